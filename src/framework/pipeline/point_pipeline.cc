#include "framework/pipeline/point_pipeline.h"

#include <cmath>
#include <utility>
#include <variant>

#include "common/format.h"
#include "log/logger.h"

namespace tcd::pipeline {
namespace {

using entity::Range;
using entity::RangeCondition;

constexpr char kNormaliseError[] =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

Decimal dec(double v) { return Decimal::FromDouble(v); }

bool isBlank(const std::string& s) {
  for (unsigned char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The quantity a condition tests; none when it cannot be computed.
std::optional<Decimal> measure(const RangeCondition& c, const Decimal& v,
                               const std::optional<Decimal>& p) {
  if (c.Mode == entity::kConditionModeNumber) return v;
  if (c.Mode == entity::kConditionModeDelta) {
    if (!p) return std::nullopt;
    return v - *p;
  }
  if (c.Mode == entity::kConditionModeRate) {
    if (!p || p->IsZero()) return std::nullopt;
    return (v - *p).Div(*p) * Decimal::FromInt(100);
  }
  return std::nullopt;
}

bool matches(const RangeCondition& c, const Decimal& v, const std::optional<Decimal>& p) {
  const std::optional<Decimal> x = measure(c, v, p);
  if (!x) return false;
  if (c.Condition == entity::kConditionRange) {
    return c.MinValue && c.MaxValue && dec(*c.MinValue) <= *x && *x <= dec(*c.MaxValue);
  }
  if (c.Condition == entity::kConditionGreater) return c.Value && *x > dec(*c.Value);
  if (c.Condition == entity::kConditionLess) return c.Value && *x < dec(*c.Value);
  return false;
}

bool isRange(const RangeCondition& c) {
  return c.Condition == entity::kConditionRange && c.MinValue && c.MaxValue;
}
bool isGreaterOrLess(const RangeCondition& c) {
  return c.Condition == entity::kConditionGreater || c.Condition == entity::kConditionLess;
}

// (bound ÷ 100 + 1) × p: the value that a change of `bound` percent from p reaches.
Decimal ratePoint(double bound, const Decimal& p) {
  return (dec(bound).Div(Decimal::FromInt(100)) + Decimal::FromInt(1)) * p;
}

// The replacement "boundary" takes from the default condition of a valid-conditions range.
std::optional<Decimal> boundaryOf(const RangeCondition* d, const Decimal& v,
                                  const std::optional<Decimal>& p) {
  if (d == nullptr) return std::nullopt;
  if (d->Mode == entity::kConditionModeNumber) {
    if (isRange(*d)) {
      if (v < dec(*d->MinValue)) return dec(*d->MinValue);
      if (v > dec(*d->MaxValue)) return dec(*d->MaxValue);
      return std::nullopt;
    }
    if (isGreaterOrLess(*d) && d->Value) return dec(*d->Value);
    return std::nullopt;
  }
  if (d->Mode == entity::kConditionModeDelta) {
    if (!p) return v;
    if (isRange(*d)) {
      const Decimal delta = v - *p;
      if (delta < dec(*d->MinValue)) return *p + dec(*d->MinValue);
      if (delta > dec(*d->MaxValue)) return *p + dec(*d->MaxValue);
      return std::nullopt;
    }
    if (isGreaterOrLess(*d) && d->Value) return *p + dec(*d->Value);
    return std::nullopt;
  }
  if (d->Mode == entity::kConditionModeRate) {
    if (!p || p->IsZero()) return v;
    if (isRange(*d)) {
      const Decimal x = (v - *p).Div(*p) * Decimal::FromInt(100);
      if (x < dec(*d->MinValue)) return ratePoint(*d->MinValue, *p);
      if (x > dec(*d->MaxValue)) return ratePoint(*d->MaxValue, *p);
      return std::nullopt;
    }
    if (isGreaterOrLess(*d) && d->Value) return ratePoint(*d->Value, *p);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Decimal> optDec(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return dec(*v);
}

CheckResult validConditions(const Range& r, const Decimal& v, const std::optional<Decimal>& p) {
  CheckResult out;
  out.save = true;
  if (!r.Conditions || r.Conditions->empty()) {
    out.value = v;
    return out;
  }
  const RangeCondition* def = nullptr;
  for (const RangeCondition& c : *r.Conditions) {
    if (c.DefaultCondition) def = &c;
    if (matches(c, v, p)) {
      out.value = v;
      return out;
    }
  }
  if (r.InvalidAction == entity::kInvalidActionSave) out.rejected = v;
  if (r.Active == entity::kActiveFixed) {
    out.value = optDec(r.FixedValue);
  } else if (r.Active == entity::kActiveLatest) {
    out.value = p ? *p : v;
  } else if (r.Active == entity::kActiveBoundary) {
    out.value = boundaryOf(def, v, p);
  }
  return out;
}

CheckResult invalidConditions(const Range& r, const Decimal& v, const std::optional<Decimal>& p) {
  CheckResult out;
  out.save = true;
  const RangeCondition* hit = nullptr;
  if (r.Conditions) {
    for (const RangeCondition& c : *r.Conditions) {
      if (matches(c, v, p)) {
        hit = &c;
        break;
      }
    }
  }
  if (hit == nullptr) {
    out.value = v;
    return out;
  }
  out.label = hit->InvalidType;
  if (r.InvalidAction == entity::kInvalidActionSave) out.rejected = v;
  if (r.Active == entity::kActiveFixed) {
    out.value = optDec(r.FixedValue);
  } else if (r.Active == entity::kActiveLatest) {
    out.value = p ? *p : v;
  }
  return out;
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "hex__";
  out.reserve(out.size() + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Texts of ASCII letters, digits and harmless punctuation are written as they are; anything else
// goes through the JSON writer for its escapes.
void appendString(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += MarshalString(s);
      return;
    }
  }
  out += '"';
  out.append(s);
  out += '"';
}

Error appendValue(std::string& out, const Json& v) {
  if (v.is_string()) {
    appendString(out, v.get_ref<const std::string&>());
    return {};
  }
  Result<std::string> text = Marshal(v, /*sort_keys=*/true);
  if (!text.ok()) return text.error();
  out += *text;
  return {};
}

}  // namespace

Result<std::string> EncodeWritePoint(const entity::WritePoint& wp) {
  std::string out;
  out.reserve(128 + wp.Fields.size() * 32);
  out += "{\"id\":";
  appendString(out, wp.ID);
  out += ",\"cid\":";
  appendString(out, wp.CID);
  out += ",\"source\":";
  appendString(out, wp.Source);
  out += ",\"fields\":{";
  bool first = true;
  for (const auto& [key, value] : wp.Fields) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (Error e = appendValue(out, value); e.failed()) return e;
  }
  out += "},\"time\":";
  out += std::to_string(wp.UnixTime);
  out += ",\"fieldTypes\":";
  if (!wp.FieldTypes) {
    out += "null";
  } else {
    out += '{';
    first = true;
    for (const auto& [key, value] : *wp.FieldTypes) {
      if (!first) out += ',';
      first = false;
      appendString(out, key);
      out += ':';
      appendString(out, value);
    }
    out += '}';
  }
  out += '}';
  return out;
}

Decimal ConvertValue(const Decimal& raw, const entity::Tag& tag) {
  Decimal v = raw;
  if (tag.TagValue) {
    const entity::TagValue& tv = *tag.TagValue;
    Decimal c = raw;
    if (tv.MinRaw && raw < dec(*tv.MinRaw)) c = dec(*tv.MinRaw);
    if (tv.MaxRaw && c > dec(*tv.MaxRaw)) c = dec(*tv.MaxRaw);
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue && *tv.MaxRaw != *tv.MinRaw) {
      const Decimal min_raw = dec(*tv.MinRaw);
      const Decimal min_value = dec(*tv.MinValue);
      // The unclamped raw value: readings outside the raw range are extrapolated.
      v = (raw - min_raw).Div(dec(*tv.MaxRaw) - min_raw) * (dec(*tv.MaxValue) - min_value) +
          min_value;
    } else {
      v = c;
    }
  }
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  if (tag.Mod) v = v * dec(*tag.Mod);
  return v;
}

CheckResult CheckRange(const Decimal& v, const std::optional<Decimal>& prev,
                       const std::optional<entity::Range>& range) {
  CheckResult out;
  if (!range) {
    out.value = v;
    return out;
  }
  const Range& r = *range;
  if (r.MinValue && r.MaxValue) {
    const Decimal lo = dec(*r.MinValue);
    const Decimal hi = dec(*r.MaxValue);
    if (lo <= v && v <= hi) {
      out.value = v;
    } else if (r.Active == entity::kActiveFixed) {
      out.value = r.FixedValue ? dec(*r.FixedValue) : v;
    } else if (r.Active == entity::kActiveLatest) {
      out.value = prev;
    } else if (r.Active == entity::kActiveDiscard) {
      // nothing published
    } else if (r.Active == entity::kActiveBoundary) {
      out.value = v < lo ? lo : hi;
    } else {
      out.value = v;
    }
    return out;
  }
  if (r.Method == entity::kRangeMethodValid) return validConditions(r, v, prev);
  if (r.Method == entity::kRangeMethodInvalid) return invalidConditions(r, v, prev);
  out.value = v;
  return out;
}

PointPipeline::PointPipeline(mq::MQ& mq, std::string project_id,
                             std::chrono::nanoseconds mq_timeout, const ConfigCache& configs,
                             LastValueCache& values, std::function<std::string()> group_id)
    : mq_(mq),
      project_id_(std::move(project_id)),
      mq_timeout_(mq_timeout),
      configs_(configs),
      values_(values),
      group_id_(std::move(group_id)) {}

Error PointPipeline::WritePoints(const Context& ctx, const entity::Point& point) {
  std::string table = point.Table;
  if (table.empty()) {
    Result<std::string> found = configs_.Resolve(point.ID);
    if (!found.ok()) return found.error();
    table = std::move(*found);
  }
  if (point.ID.empty()) return Error::New("设备id为空");
  if (point.Fields.empty()) return Error::New("采集数据有空值");

  Context log_ctx = logger::NewTableContext(ctx, table);
  if (group_id_) {
    if (std::string group = group_id_(); !group.empty()) {
      log_ctx = logger::NewGroupContext(log_ctx, std::move(group));
    }
  }
  const Context pub_ctx = log_ctx.WithTimeout(mq_timeout_);

  std::map<std::string, Json> fields;
  for (const entity::Field& f : point.Fields) processField(log_ctx, table, point.ID, f, fields);
  if (fields.empty()) return Error::New("数据点为空值");

  int64_t time_ms = point.UnixTime;
  if (time_ms == 0) {
    time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }
  entity::WritePoint wp;
  wp.ID = point.ID;
  wp.CID = point.CID;
  wp.Source = "device";
  wp.Fields = std::move(fields);
  wp.UnixTime = time_ms;
  wp.FieldTypes = point.FieldTypes;
  Result<std::string> encoded = EncodeWritePoint(wp);
  if (!encoded.ok()) return encoded.error();
  const std::string& payload = *encoded;

  if (logger::IsLevelEnabled(5)) {
    logger::Default()->DebugContext(log_ctx, "存数据点: 设备表=%s,设备=%s,数据=%s. 保存数据成功",
                                    table, point.ID, payload);
  }
  return mq_.Publish(pub_ctx, {"data", project_id_, table, point.ID}, payload);
}

void PointPipeline::processField(const Context& log_ctx, const std::string& table,
                                 const std::string& device, const entity::Field& field,
                                 std::map<std::string, Json>& out) {
  const entity::Tag& tag = field.Tag;
  // A JSON scalar is read as the plain value it holds, so that a number is converted and
  // checked like any number.
  entity::FieldValue unwrapped;
  const entity::FieldValue* value = &field.Value;
  if (const Json* j = std::get_if<Json>(&field.Value)) {
    switch (j->type()) {
      case Json::value_t::null:
      case Json::value_t::discarded: unwrapped = std::monostate{}; break;
      case Json::value_t::boolean: unwrapped = j->get<bool>(); break;
      case Json::value_t::number_integer: unwrapped = j->get<int64_t>(); break;
      case Json::value_t::number_unsigned: unwrapped = j->get<uint64_t>(); break;
      case Json::value_t::number_float: unwrapped = j->get<double>(); break;
      case Json::value_t::string: unwrapped = j->get<std::string>(); break;
      case Json::value_t::binary:
        unwrapped = std::vector<uint8_t>(j->get_binary().begin(), j->get_binary().end());
        break;
      default: unwrapped = *j; break;
    }
    value = &unwrapped;
  }

  if (value->isNull()) {
    logger::Default()->WarnContext(log_ctx, "存数据点: 设备表=%s,设备=%s. 设备数据点值为空", table,
                                   device);
    return;
  }
  if (isBlank(tag.ID)) {
    logger::Default()->ErrorContext(log_ctx, "存数据点: 设备表=%s,设备=%s. 设备数据点标识为空",
                                    table, device);
    return;
  }
  const auto invalid_float = [&](const auto& v) {
    logger::Default()->ErrorContext(
        log_ctx, "存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", table, device,
        tag.ID, v);
  };
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, int64_t>) {
          processNumber(table, device, tag, Decimal::FromInt(v), out);
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          processNumber(table, device, tag, Decimal::FromUint(v), out);
        } else if constexpr (std::is_same_v<V, float>) {
          if (!std::isfinite(v)) return invalid_float(v);
          processNumber(table, device, tag, Decimal::FromFloat(v), out);
        } else if constexpr (std::is_same_v<V, double>) {
          if (!std::isfinite(v)) return invalid_float(v);
          processNumber(table, device, tag, Decimal::FromDouble(v), out);
        } else if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
          out[tag.ID] = hexOf(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out[tag.ID] = v ? 1.0 : 0.0;
        } else if constexpr (std::is_same_v<V, std::string>) {
          out[tag.ID] = v;
        } else if constexpr (std::is_same_v<V, Json>) {
          // Lists and maps (scalars were unwrapped above) have no point value.
          const Context err_ctx = logger::NewErrorContext(log_ctx, Error::New(kNormaliseError));
          logger::Default()->ErrorContext(
              err_ctx, "存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", table,
              device, tag.ID);
        }
      },
      static_cast<const entity::FieldValue::variant&>(*value));
}

void PointPipeline::processNumber(const std::string& table, const std::string& device,
                                  const entity::Tag& tag, const Decimal& raw,
                                  std::map<std::string, Json>& out) {
  const Decimal v = ConvertValue(raw, tag);
  const std::string key = LastValueCache::Key(table, device, tag.ID);
  std::optional<Decimal> prev;
  if (std::optional<double> p = values_.Load(key); p && std::isfinite(*p)) prev = dec(*p);
  CheckResult r = CheckRange(v, prev, tag.Range);
  if (r.value) {
    const double d = r.value->ToDouble();
    out[tag.ID] = d;
    if (r.save) values_.Store(key, d);
  }
  if (r.rejected) out[tag.ID + "__invalid"] = r.rejected->ToDouble();
  if (!r.label.empty()) out[tag.ID + "__invalid__type"] = r.label;
}

}  // namespace tcd::pipeline
