/*
 * Turns raw readings into engineering values and decides what is published for them. The
 * constructor does the one-time work: it copies the definition, converts its numbers to decimals
 * and settles on one kind of range check. Afterwards the const methods only read those members:
 * Convert scales or clamps, rounds and multiplies, and Check dispatches on the kind, using matches
 * to test single conditions and boundaryOf to compute a replacement. The previous value comes in
 * as an argument and the request to save a new one goes out in CheckResult, so a plan holds
 * nothing that changes between values.
 */
#include "framework/pipeline/tag_plan.h"

#include <cmath>

namespace tcd::pipeline {
namespace {

Decimal dec(double v) { return Decimal::FromDouble(v); }

std::optional<Decimal> optDec(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return dec(*v);
}

// Equal doubles give equal decimals; NaN (which no JSON definition holds) equals itself so that
// such a definition is not prepared again for every value.
bool sameNumber(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

bool sameTagValue(const std::optional<entity::TagValue>& a,
                  const std::optional<entity::TagValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return sameNumber(a->MinValue, b->MinValue) && sameNumber(a->MaxValue, b->MaxValue) &&
         sameNumber(a->MinRaw, b->MinRaw) && sameNumber(a->MaxRaw, b->MaxRaw);
}

bool sameCondition(const entity::RangeCondition& a, const entity::RangeCondition& b) {
  return a.Mode == b.Mode && a.Condition == b.Condition && sameNumber(a.MinValue, b.MinValue) &&
         sameNumber(a.MaxValue, b.MaxValue) && sameNumber(a.Value, b.Value) &&
         a.DefaultCondition == b.DefaultCondition && a.InvalidType == b.InvalidType;
}

// Conditions are compared position by position, so the same conditions in another order count as a
// change: the order decides which label an invalid value gets and which default condition is used.
// A missing list and an empty one also count as different.
bool sameRange(const std::optional<entity::Range>& a, const std::optional<entity::Range>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->Method != b->Method || !sameNumber(a->MinValue, b->MinValue) ||
      !sameNumber(a->MaxValue, b->MaxValue) || a->Active != b->Active ||
      !sameNumber(a->FixedValue, b->FixedValue) || a->InvalidAction != b->InvalidAction) {
    return false;
  }
  if (a->Conditions.has_value() != b->Conditions.has_value()) return false;
  if (!a->Conditions) return true;
  if (a->Conditions->size() != b->Conditions->size()) return false;
  for (size_t i = 0; i < a->Conditions->size(); ++i) {
    if (!sameCondition((*a->Conditions)[i], (*b->Conditions)[i])) return false;
  }
  return true;
}

// (bound ÷ 100 + 1), as the replacement of a rate condition multiplies it by the previous value.
std::optional<Decimal> rateFactor(const std::optional<double>& bound) {
  // A bound of 10 gives 1.1 and one of -10 gives 0.9, so a previous value of 50 leads to 55 and
  // 45.
  if (!bound) return std::nullopt;
  return dec(*bound).Div(Decimal::FromInt(100)) + Decimal::FromInt(1);
}

// Change from p to v in percent of p: 50 to 55 gives 10. Callers rule out a zero p first, since it
// is the divisor. A negative p turns the sign round: -50 to -45 gives -10.
Decimal rateOf(const Decimal& v, const Decimal& p) {
  return (v - p).Div(p) * Decimal::FromInt(100);
}

}  // namespace

TagPlan::TagPlan(const entity::Tag& tag)
    : tag_value_(tag.TagValue), fixed_(tag.Fixed), mod_(tag.Mod), range_(tag.Range) {
  if (tag_value_) {
    const entity::TagValue& tv = *tag_value_;
    min_raw_ = optDec(tv.MinRaw);
    max_raw_ = optDec(tv.MaxRaw);
    // Scaling needs all four ends, and unequal raw ends because their difference is the divisor in
    // Convert.
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue && *tv.MaxRaw != *tv.MinRaw) {
      scale_ = true;
      raw_span_ = *max_raw_ - *min_raw_;
      min_value_ = dec(*tv.MinValue);
      value_span_ = dec(*tv.MaxValue) - min_value_;
    }
  }
  mod_dec_ = optDec(mod_);

  if (!range_) return;
  const entity::Range& r = *range_;
  // An unknown text leaves active_ at kOther, which publishes an out-of-range value unchanged in a
  // plain range but publishes nothing for a value that fails a valid or invalid check.
  if (r.Active == entity::kActiveFixed) {
    active_ = Active::kFixed;
  } else if (r.Active == entity::kActiveLatest) {
    active_ = Active::kLatest;
  } else if (r.Active == entity::kActiveDiscard) {
    active_ = Active::kDiscard;
  } else if (r.Active == entity::kActiveBoundary) {
    active_ = Active::kBoundary;
  }
  fixed_value_ = optDec(r.FixedValue);
  save_invalid_ = r.InvalidAction == entity::kInvalidActionSave;
  // Two bounds win over Method and Conditions, which are then not read; with only one bound,
  // Method decides. Check leaves save false for this kind, so the previous value matters only to
  // kLatest.
  if (r.MinValue && r.MaxValue) {
    kind_ = Kind::kPlainRange;
    lo_ = dec(*r.MinValue);
    hi_ = dec(*r.MaxValue);
    uses_previous_ = active_ == Active::kLatest;
    return;
  }
  if (r.Method == entity::kRangeMethodValid) {
    kind_ = Kind::kValid;
  } else if (r.Method == entity::kRangeMethodInvalid) {
    kind_ = Kind::kInvalid;
  } else {
    return;  // kPass: the value as it is, nothing saved
  }
  uses_previous_ = true;  // both save what they publish
  if (!r.Conditions) return;
  conds_.reserve(r.Conditions->size());
  for (size_t i = 0; i < r.Conditions->size(); ++i) {
    const entity::RangeCondition& c = (*r.Conditions)[i];
    Cond p;
    p.index = i;
    // An unknown mode or test stays kOther and cannot match, but the condition is still added: an
    // empty conds_ would make validConditions accept every value.
    if (c.Mode == entity::kConditionModeNumber) {
      p.mode = Mode::kNumber;
    } else if (c.Mode == entity::kConditionModeDelta) {
      p.mode = Mode::kDelta;
    } else if (c.Mode == entity::kConditionModeRate) {
      p.mode = Mode::kRate;
    }
    if (c.Condition == entity::kConditionRange) {
      p.test = Test::kRange;
    } else if (c.Condition == entity::kConditionGreater) {
      p.test = Test::kGreater;
    } else if (c.Condition == entity::kConditionLess) {
      p.test = Test::kLess;
    }
    p.has_range = p.test == Test::kRange && c.MinValue && c.MaxValue;
    p.is_default = c.DefaultCondition;
    p.min = optDec(c.MinValue);
    p.max = optDec(c.MaxValue);
    p.value = optDec(c.Value);
    // min, max and value stay percentages for the test in matches; the factors serve boundaryOf
    // alone.
    if (p.mode == Mode::kRate) {
      p.rate_min = rateFactor(c.MinValue);
      p.rate_max = rateFactor(c.MaxValue);
      p.rate_value = rateFactor(c.Value);
    }
    conds_.push_back(std::move(p));
  }
}

// Compares the stored copies, not the derived decimals. A field the constructor starts to use must
// be compared here too, or a changed definition passes for the same one.
bool TagPlan::SameDefinition(const entity::Tag& tag) const {
  return fixed_ == tag.Fixed && sameNumber(mod_, tag.Mod) && sameTagValue(tag_value_, tag.TagValue) &&
         sameRange(range_, tag.Range);
}

// With raw 0 to 100 mapped to 0 to 10, a raw 50 becomes 5 and a raw 120 becomes 12. Rounding comes
// before the factor: if it turns 1.26 into 1.3, a factor of 2 gives 2.6 rather than 2.52, so the
// result may carry digits that rounding had removed.
Decimal TagPlan::Convert(const Decimal& raw) const {
  Decimal v = raw;
  if (tag_value_) {
    if (scale_) {
      // The unclamped raw value: readings outside the raw range are extrapolated.
      v = (raw - *min_raw_).Div(raw_span_) * value_span_ + min_value_;
    } else {
      // Without a scale, each raw limit that is present clamps on its own, and the engineering
      // limits play no part.
      if (min_raw_ && v < *min_raw_) v = *min_raw_;
      if (max_raw_ && v > *max_raw_) v = *max_raw_;
    }
  }
  if (fixed_) v = v.Round(*fixed_);
  if (mod_dec_) v = v * *mod_dec_;
  return v;
}

// The quantity a condition tests: the value itself, its difference from the previous value, or its
// change in percent. Empty means it cannot be computed, as for a delta on the first value, and
// matches then reports no match.
std::optional<Decimal> TagPlan::measure(const Cond& c, const Decimal& v,
                                        const std::optional<Decimal>& p) const {
  switch (c.mode) {
    case Mode::kNumber: return v;
    case Mode::kDelta:
      if (!p) return std::nullopt;
      return v - *p;
    case Mode::kRate:
      if (!p || p->IsZero()) return std::nullopt;
      return rateOf(v, *p);
    case Mode::kOther: break;
  }
  return std::nullopt;
}

bool TagPlan::matches(const Cond& c, const Decimal& v, const std::optional<Decimal>& p) const {
  // A test that can never hold is settled before computing the quantity.
  switch (c.test) {
    case Test::kRange:
      if (!c.has_range) return false;
      break;
    case Test::kGreater:
    case Test::kLess:
      if (!c.value) return false;
      break;
    case Test::kOther: return false;
  }
  const std::optional<Decimal> x = measure(c, v, p);
  if (!x) return false;
  // The first switch has made sure that the bounds dereferenced here exist. Range ends are
  // inclusive, while greater and less are strict, so a value equal to the limit matches neither.
  switch (c.test) {
    case Test::kRange: return *c.min <= *x && *x <= *c.max;
    case Test::kGreater: return *x > *c.value;
    case Test::kLess: return *x < *c.value;
    case Test::kOther: break;
  }
  return false;
}

// The replacement "boundary" takes from the default condition of a valid-conditions range.
std::optional<Decimal> TagPlan::boundaryOf(const Cond* d, const Decimal& v,
                                           const std::optional<Decimal>& p) const {
  // Without a default condition there is no boundary to take, and nothing is published.
  if (d == nullptr) return std::nullopt;
  const bool greater_or_less = d->test == Test::kGreater || d->test == Test::kLess;
  switch (d->mode) {
    case Mode::kNumber:
      if (d->has_range) {
        if (v < *d->min) return d->min;
        if (v > *d->max) return d->max;
        return std::nullopt;
      }
      if (greater_or_less && d->value) return d->value;
      return std::nullopt;
    case Mode::kDelta:
      // With no previous value there is no base to add a limit to, so the value itself is used.
      // Otherwise, with a previous 20 and a range of -5 to 5, a value of 30 has delta 10 and is
      // replaced by 25.
      if (!p) return v;
      if (d->has_range) {
        const Decimal delta = v - *p;
        if (delta < *d->min) return *p + *d->min;
        if (delta > *d->max) return *p + *d->max;
        return std::nullopt;
      }
      if (greater_or_less && d->value) return *p + *d->value;
      return std::nullopt;
    case Mode::kRate:
      if (!p || p->IsZero()) return v;
      if (d->has_range) {
        // With a previous 50 and a range of -10 to 10 percent, a value of 60 has rate 20 and is
        // replaced by 1.1 times 50, which is 55.
        const Decimal x = rateOf(v, *p);
        if (x < *d->min) return *d->rate_min * *p;
        if (x > *d->max) return *d->rate_max * *p;
        return std::nullopt;
      }
      if (greater_or_less && d->value) return *d->rate_value * *p;
      return std::nullopt;
    case Mode::kOther: break;
  }
  return std::nullopt;
}

// Accepts a value as soon as one condition matches. Each outcome asks for saving, so a
// replacement, too, becomes the base of the next delta or rate test.
CheckResult TagPlan::validConditions(const Decimal& v, const std::optional<Decimal>& p) const {
  CheckResult out;
  out.save = true;
  if (conds_.empty()) {
    out.value = v;
    return out;
  }
  const Cond* def = nullptr;
  for (const Cond& c : conds_) {
    // The loop reaches its end only when nothing matched, so def is then the last condition marked
    // as default.
    if (c.is_default) def = &c;
    if (matches(c, v, p)) {
      out.value = v;
      return out;
    }
  }
  if (save_invalid_) out.rejected = v;
  switch (active_) {
    case Active::kFixed: out.value = fixed_value_; break;
    case Active::kLatest: out.value = p ? *p : v; break;
    case Active::kBoundary: out.value = boundaryOf(def, v, p); break;
    case Active::kDiscard:
    case Active::kOther: break;
  }
  return out;
}

CheckResult TagPlan::invalidConditions(const Decimal& v, const std::optional<Decimal>& p) const {
  CheckResult out;
  out.save = true;
  const Cond* hit = nullptr;
  // The first match decides the label, so the order of the conditions matters when several
  // overlap.
  for (const Cond& c : conds_) {
    if (matches(c, v, p)) {
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) {
    out.value = v;
    return out;
  }
  out.label = (*range_->Conditions)[hit->index].InvalidType;
  if (save_invalid_) out.rejected = v;
  // Boundary, discard and unknown actions leave the value empty here; only the label and, if asked
  // for, the rejected value go out.
  if (active_ == Active::kFixed) {
    out.value = fixed_value_;
  } else if (active_ == Active::kLatest) {
    out.value = p ? *p : v;
  }
  return out;
}

CheckResult TagPlan::Check(const Decimal& v, const std::optional<Decimal>& prev) const {
  CheckResult out;
  switch (kind_) {
    case Kind::kPass: out.value = v; return out;
    case Kind::kPlainRange:
      if (lo_ <= v && v <= hi_) {
        out.value = v;
        return out;
      }
      switch (active_) {
        // The fallbacks differ from those of the condition checks: a missing fixed value publishes
        // v here but nothing there, and a missing previous value publishes nothing here but v
        // there.
        case Active::kFixed: out.value = fixed_value_ ? *fixed_value_ : v; break;
        case Active::kLatest: out.value = prev; break;
        case Active::kDiscard: break;  // nothing published
        case Active::kBoundary: out.value = v < lo_ ? lo_ : hi_; break;
        case Active::kOther: out.value = v; break;
      }
      return out;
    case Kind::kValid: return validConditions(v, prev);
    case Kind::kInvalid: return invalidConditions(v, prev);
  }
  return out;
}

}  // namespace tcd::pipeline
