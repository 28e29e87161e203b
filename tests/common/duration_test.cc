/*
 * Pins how durations are read and printed. Each test walks a table of cases under SCOPED_TRACE, so
 * a failure names its row, and error texts are compared whole. The first test sends good text
 * through ParseDuration and the result on through FormatDuration, then checks the refusals. The
 * second starts one layer up, at DurationSetting, which takes a Json value and puts the quoted key
 * in front of its errors.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tcd {
namespace {

using namespace std::chrono_literals;

// The canonical text need not equal the input: 600s comes back as 10m0s, .5s as 500ms, and the
// ASCII u is printed as the micro sign, the two bytes C2 B5.
TEST(DurationTest, ParsesUnitsAndPrintsTheCanonicalText) {
  struct Case {
    std::string text;
    Duration want;
    std::string canonical;
  };
  for (const auto& c : std::vector<Case>{{"5s", 5s, "5s"},
                                         {"600s", 600s, "10m0s"},
                                         {"1h2m3.5s", 3723500ms, "1h2m3.5s"},
                                         {"250ms", 250ms, "250ms"},
                                         {".5s", 500ms, "500ms"},
                                         {"1.5us", 1500ns, "1.5\xC2\xB5s"},
                                         {"1.5\xC2\xB5s", 1500ns, "1.5\xC2\xB5s"},
                                         {"0", 0s, "0s"},
                                         {"-2s", -2s, "-2s"}}) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(*d, c.want);
    EXPECT_EQ(FormatDuration(*d), c.canonical);
  }
  // Each number needs a unit, so 1m30 fails although 1m alone would do. 99999999999h is well
  // formed but comes to about 3.6e23 ns, far past the 9.2e18 an int64 holds, and must be refused
  // rather than wrap.
  struct Bad {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Bad>{{"", "time: invalid duration \"\""},
                                        {"-", "time: invalid duration \"-\""},
                                        {"10", "time: missing unit in duration \"10\""},
                                        {"1m30", "time: missing unit in duration \"1m30\""},
                                        {"5x", "time: unknown unit \"x\" in duration \"5x\""},
                                        {"s", "time: invalid duration \"s\""},
                                        {"99999999999h", "time: invalid duration \"99999999999h\""}}) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

// What YAML, JSON and the environment hand over for a duration key.
TEST(DurationTest, SettingTakesTextWithUnitsOrZeroAndNamesTheKeyOtherwise) {
  struct Case {
    std::string name;
    Json value;
    // Compared only when error is empty; the 0s in a refused row is filler.
    Duration want;
    std::string error;  // empty: accepted
  };
  // Numbers and numeric text share this ending: 5 and "5" give the same message, with the number
  // unquoted in both.
  const std::string no_unit = " has no unit; write a duration with its unit, such as \"5s\"";
  for (const auto& c : std::vector<Case>{
           {"text with unit", "5s", 5s, ""},
           {"zero number", 0, 0s, ""},
           {"zero float", 0.0, 0s, ""},
           {"zero text", "0", 0s, ""},
           {"zero text with point", "0.0", 0s, ""},
           {"bare integer", 5, 0s, "'k.waitTime' 5" + no_unit},
           {"bare unsigned", Json(uint64_t{120}), 0s, "'k.waitTime' 120" + no_unit},
           {"bare negative", -3, 0s, "'k.waitTime' -3" + no_unit},
           {"bare float", 1.5, 0s, "'k.waitTime' 1.5" + no_unit},
           {"bare number as text", "5", 0s, "'k.waitTime' 5" + no_unit},
           {"bare decimal as text", "2.5", 0s, "'k.waitTime' 2.5" + no_unit},
           {"unknown unit", "5x", 0s, "'k.waitTime' time: unknown unit \"x\" in duration \"5x\""},
           {"words", "soon", 0s, "'k.waitTime' time: invalid duration \"soon\""},
           {"bool", true, 0s, "'k.waitTime' expected a duration such as \"5s\", got 'bool'"},
           {"list", Json::array({1}), 0s, "'k.waitTime' expected a duration such as \"5s\", got 'array'"},
       }) {
    SCOPED_TRACE(c.name);
    auto d = DurationSetting(c.value, "k.waitTime");
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().Text();
      EXPECT_EQ(*d, c.want);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tcd
