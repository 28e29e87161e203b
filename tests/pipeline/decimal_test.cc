/*
 * Pins down the arithmetic of Decimal, mostly by comparing its printed text with the expected
 * digits. Values come in through parsing or from native numbers, pass through rounding, division
 * or exact operations, and go out as text or as the nearest double. Results are printed without
 * exponents or trailing zeros, so equal values have one expected text.
 */
#include "framework/pipeline/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tcd::pipeline {
namespace {

// Parses a literal that is expected to be valid. On failure it records the text and returns a
// default Decimal, so the test carries on and may report further mismatches.
Decimal D(const std::string& text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.ok() ? *d : Decimal();
}

TEST(DecimalTest, ConvertsNumbersToTheirShortestDecimal) {
  struct Case {
    std::string name;
    Decimal got;
    std::string want;
  };
  // The shortest decimal that reads back as the same float or double is used, not its exact binary
  // value: 0.1f is stored as about 0.10000000149 but gives "0.1". Negative zero loses its sign,
  // and NaN becomes 0.
  for (const Case& c : std::vector<Case>{
           {"float 0.1", Decimal::FromFloat(0.1f), "0.1"},
           {"float 1.1", Decimal::FromFloat(1.1f), "1.1"},
           {"float 16777216", Decimal::FromFloat(16777216.0f), "16777216"},
           {"float tiny", Decimal::FromFloat(1e-45f), "0.000000000000000000000000000000000000000000001"},
           {"double 0.1", Decimal::FromDouble(0.1), "0.1"},
           {"double 2.675", Decimal::FromDouble(2.675), "2.675"},
           {"double -1e-7", Decimal::FromDouble(-1e-7), "-0.0000001"},
           {"double 1e21", Decimal::FromDouble(1e21), "1000000000000000000000"},
           {"double zero", Decimal::FromDouble(-0.0), "0"},
           {"uint64 max", Decimal::FromUint(UINT64_MAX), "18446744073709551615"},
           {"int64 min", Decimal::FromInt(INT64_MIN), "-9223372036854775808"},
           {"non-finite", Decimal::FromDouble(NAN), "0"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.String(), c.want);
  }
}

TEST(DecimalTest, RoundsHalvesAwayFromZero) {
  struct Case {
    std::string value;
    int32_t places;
    std::string want;
  };
  // Negative places round to the left of the point: 1250 at -2 is 12.5 hundreds, which goes to 13
  // and gives 1300. Places beyond the existing digits add no padding, so 7 at 3 stays "7". The
  // INT32 limits must work without overflow.
  for (const Case& c : std::vector<Case>{{"2.675", 2, "2.68"},
                                         {"-2.45", 1, "-2.5"},
                                         {"2.45", 1, "2.5"},
                                         {"0.125", 2, "0.13"},
                                         {"1.005", 2, "1.01"},
                                         {"-0.005", 2, "-0.01"},
                                         {"0.0049", 2, "0"},
                                         {"50.01221001221001", 2, "50.01"},
                                         {"7", 3, "7"},
                                         {"1234.5", -1, "1230"},
                                         {"1250", -2, "1300"},
                                         {"-1250", -2, "-1300"},
                                         {"0.4", -3, "0"},
                                         {"500", -3, "1000"},
                                         {"123", INT32_MIN, "0"},
                                         {"123", INT32_MAX, "123"}}) {
    SCOPED_TRACE(c.value + " @" + std::to_string(c.places));
    EXPECT_EQ(D(c.value).Round(c.places).String(), c.want);
  }
  // Rounding the float 0.1 works on 0.1, not on the float's binary expansion.
  EXPECT_EQ(Decimal::FromFloat(0.1f).Round(3).ToDouble(), 0.1);
}

TEST(DecimalTest, DividesToSixteenPlacesAndKeepsOtherOperationsExact) {
  struct Case {
    std::string name;
    Decimal got;
    std::string want;
  };
  // A quotient is rounded at the 16th place, halves away from zero: 5e-17 is half a unit there and
  // becomes 1e-16. Scaling comes after that rounding, so 2048/4095 times 100 has just 14 places.
  // Division by zero yields 0 instead of failing.
  for (const Case& c : std::vector<Case>{
           {"2048/4095", D("2048").Div(D("4095")), "0.5001221001221001"},
           {"scaled", D("2048").Div(D("4095")) * D("100"), "50.01221001221001"},
           {"1/3", D("1").Div(D("3")), "0.3333333333333333"},
           {"2/3", D("2").Div(D("3")), "0.6666666666666667"},
           {"-2/3", D("-2").Div(D("3")), "-0.6666666666666667"},
           {"2/-3", D("2").Div(D("-3")), "-0.6666666666666667"},
           {"half up at 17th", D("5e-17").Div(D("1")), "0.0000000000000001"},
           {"half away negative", D("-5e-17").Div(D("1")), "-0.0000000000000001"},
           {"by zero", D("1").Div(D("0")), "0"},
           {"exact sum", D("0.1") + D("0.2"), "0.3"},
           {"exact difference", D("130") - D("100"), "30"},
           {"exact product", D("1.1") * D("1.1"), "1.21"},
           {"rate bound", D("-10").Div(D("100")) + D("1"), "0.9"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.String(), c.want);
  }
}

TEST(DecimalTest, ComparesAcrossExponentsAndConvertsToNearestDouble) {
  EXPECT_LT(D("0.1"), D("0.10000001"));
  EXPECT_LT(D("-1"), D("0"));
  // Equality goes by value, not by how many digits or which exponent the text had.
  EXPECT_EQ(D("1e2"), D("100.000"));
  EXPECT_GT(D("-0.5"), D("-0.51"));

  struct Case {
    std::string text;
    double want;
  };
  // 9007199254740993 is 2^53 + 1, midway between two doubles, and goes to the even neighbour. 2^64
  // - 1 rounds up to 2^64. Values outside the range of double become 0 or infinity.
  for (const Case& c : std::vector<Case>{
           {"0.1", 0.1},
           {"50.01", 50.01},
           {"0.1000000000000000055511151231257827", 0.1},
           {"18446744073709551615", 18446744073709551616.0},
           {"9007199254740993", 9007199254740992.0},  // tie goes to even
           {"-123456789012345678901234567890", -1.2345678901234568e29},
           {"1e-400", 0.0},
           {"1e400", std::numeric_limits<double>::infinity()},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(D(c.text).ToDouble(), c.want);
  }
}

TEST(DecimalTest, ParseRejectsWhatIsNotADecimal) {
  // "1e999999" is well-formed but its exponent is too large to be accepted, while the 1e400 used
  // above still parses. An exponent takes one sign and needs at least one digit.
  for (const std::string text : {"", "-", "abc", "1.2.3", "1e", "1e+", "1x", "1e999999", "1e+-5", "1e-+5"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Decimal::Parse(text).ok());
  }
}

}  // namespace
}  // namespace tcd::pipeline
