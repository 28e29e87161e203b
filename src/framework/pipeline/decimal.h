#pragma once
// Exact decimal numbers for the point conversions: an arbitrary-precision integer mantissa and a
// power-of-ten exponent. Sums, differences and products are exact; quotients are rounded to
// kDivisionPlaces places, halves away from zero, so a scaled value does not depend on binary
// floating-point noise (0.1f stays 0.1, 2.675 rounds to 2.68).
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "common/error.h"

namespace tcd::pipeline {

/// Places to which every quotient is rounded.
inline constexpr int32_t kDivisionPlaces = 16;

/// An exact decimal value mantissa × 10^exponent. A plain value type; not shared between threads.
class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;

  Decimal() = default;  // zero
  Decimal(Int mantissa, int32_t exponent) : m_(std::move(mantissa)), e_(exponent) {}

  static Decimal FromInt(int64_t v) { return Decimal(Int(v), 0); }
  static Decimal FromUint(uint64_t v) { return Decimal(Int(v), 0); }
  /// The shortest decimal that reads back as the same 32-bit float. Non-finite values give 0;
  /// callers reject them first.
  static Decimal FromFloat(float v);
  /// The shortest decimal that reads back as the same double. Non-finite values give 0;
  /// callers reject them first.
  static Decimal FromDouble(double v);
  /// Reads a decimal text: optional sign, digits with an optional point, optional exponent
  /// ("-2.45", "1e-7", "18446744073709551615").
  static Result<Decimal> Parse(std::string_view text);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  /// This ÷ `o`, rounded to kDivisionPlaces places, halves away from zero. A zero divisor gives
  /// zero: every caller checks its divisor, this only keeps a slip from crashing the process.
  Decimal Div(const Decimal& o) const;
  /// Rounded to `places` decimal places, halves away from zero; negative places round to tens,
  /// hundreds and so on.
  Decimal Round(int32_t places) const;

  int Sign() const { return m_.sign(); }
  bool IsZero() const { return m_.is_zero(); }
  /// The nearest double (ties to even); beyond the double range ±infinity.
  double ToDouble() const;
  /// Plain decimal text without exponent ("50.01", "-0.5", "1200").
  std::string String() const;

  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

 private:
  Int m_;
  int32_t e_ = 0;
};

}  // namespace tcd::pipeline
