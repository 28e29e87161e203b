/*
 * Pins TrimSpace: white space, ASCII or Unicode, goes from both ends, while inner space stays.
 */
#include "common/trim.h"

#include <string>

#include <gtest/gtest.h>

namespace tcd {
namespace {

TEST(TrimTest, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string name, in, want;
  };
  // E3 80 is the start of the ideographic space E3 80 80; cut short, it is not a space and must
  // stay, as must a stray FF.
  for (const auto& c : std::vector<Case>{
           {"empty", "", ""},
           {"only blanks", " \t\r\n\v\f", ""},
           {"ascii", "  a b \t", "a b"},
           {"inner kept", "a \u3000 b", "a \u3000 b"},
           {"ideographic and nbsp", "\u3000\u00a0值\u2003\u0085", "值"},
           {"multibyte content", " 温度 ", "温度"},
           {"invalid byte kept", " \xff ", "\xff"},
           {"truncated sequence kept", "a\xe3\x80", "a\xe3\x80"},
           {"no space", "192.168.1.1:502", "192.168.1.1:502"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(TrimSpace(c.in)), c.want);
  }
}

}  // namespace
}  // namespace tcd
