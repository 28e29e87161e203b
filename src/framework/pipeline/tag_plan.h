#pragma once
// A point definition made ready for arithmetic: its raw and engineering ranges, factor, bounds,
// fixed value and conditions converted to decimals once, its texts read into enumerations, so
// that converting and checking a value does no text comparison or double-to-decimal conversion.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/entity.h"
#include "framework/pipeline/decimal.h"

namespace tcd::pipeline {

/// What the range check decides for one value.
struct CheckResult {
  std::optional<Decimal> value;     // published under the point id
  std::optional<Decimal> rejected;  // published under "<id>__invalid"
  std::string label;                // published under "<id>__invalid__type" when not empty
  bool save = false;                // the published value becomes the previous value
};

/// One point definition, prepared. Immutable once made; any thread may use it.
class TagPlan {
 public:
  explicit TagPlan(const entity::Tag& tag);

  /// Whether `tag` has the conversion and checks this plan was made from (id and name aside).
  bool SameDefinition(const entity::Tag& tag) const;
  /// Whether a definition converts or checks nothing: the raw value is the published one.
  static bool IsPlain(const entity::Tag& tag) {
    return !tag.TagValue && !tag.Fixed && !tag.Mod && !tag.Range;
  }

  /// Raw range → engineering range (extrapolated outside the raw range), rounding, factor.
  Decimal Convert(const Decimal& raw) const;
  /// The range check of `v`, with the previous value `prev` when there is one.
  CheckResult Check(const Decimal& v, const std::optional<Decimal>& prev) const;
  /// Whether Check reads the previous value or may ask for the result to be saved; when false
  /// the last-value cache need not be consulted.
  bool UsesPrevious() const { return uses_previous_; }

 private:
  enum class Kind : uint8_t { kPass, kPlainRange, kValid, kInvalid };
  enum class Active : uint8_t { kFixed, kLatest, kDiscard, kBoundary, kOther };
  enum class Mode : uint8_t { kNumber, kDelta, kRate, kOther };
  enum class Test : uint8_t { kRange, kGreater, kLess, kOther };

  struct Cond {
    Mode mode = Mode::kOther;
    Test test = Test::kOther;
    bool has_range = false;  // "range" with both bounds
    bool is_default = false;
    std::optional<Decimal> min, max, value;
    // (bound ÷ 100 + 1): the factor a change of `bound` percent applies to the previous value.
    std::optional<Decimal> rate_min, rate_max, rate_value;
    size_t index = 0;  // in the definition's condition list (for its label)
  };

  std::optional<Decimal> measure(const Cond& c, const Decimal& v,
                                 const std::optional<Decimal>& p) const;
  bool matches(const Cond& c, const Decimal& v, const std::optional<Decimal>& p) const;
  std::optional<Decimal> boundaryOf(const Cond* d, const Decimal& v,
                                    const std::optional<Decimal>& p) const;
  CheckResult validConditions(const Decimal& v, const std::optional<Decimal>& p) const;
  CheckResult invalidConditions(const Decimal& v, const std::optional<Decimal>& p) const;

  // The definition as it was given, for SameDefinition and the condition labels.
  std::optional<entity::TagValue> tag_value_;
  std::optional<int32_t> fixed_;
  std::optional<double> mod_;
  std::optional<entity::Range> range_;

  // Conversion.
  std::optional<Decimal> min_raw_, max_raw_;
  bool scale_ = false;  // all four ends present and a non-empty raw range
  Decimal raw_span_, value_span_, min_value_;
  std::optional<Decimal> mod_dec_;

  // Checks.
  Kind kind_ = Kind::kPass;
  Active active_ = Active::kOther;
  bool save_invalid_ = false;
  bool uses_previous_ = false;
  Decimal lo_, hi_;
  std::optional<Decimal> fixed_value_;
  std::vector<Cond> conds_;
};

}  // namespace tcd::pipeline
