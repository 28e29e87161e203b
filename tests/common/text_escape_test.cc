/*
 * Pins JSON string quoting and the UTF-8 decoding of single runes, with malformed bytes as the
 * main concern. Both tests feed raw byte strings from a table and compare the exact output.
 */
#include "common/text_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tcd {
namespace {

TEST(TextEscapeTest, JsonQuotingOptions) {
  struct Case {
    std::string name, in;
    JsonEscape opts;
    std::string want;
  };
  const JsonEscape plain{};
  const JsonEscape page{.html = true, .short_bf = true};
  for (const Case& c : std::vector<Case>{
           {"plain controls", "\b\f\n\x1f", plain, R"("\u0008\u000c\n\u001f")"},
           {"short b and f", "\b\f", page, R"("\b\f")"},
           {"html kept", "<a&b>", plain, R"("<a&b>")"},
           {"html escaped", "<a&b>", page, R"("\u003ca\u0026b\u003e")"},
           {"separators", "\xe2\x80\xa8\xe2\x80\xa9", plain, R"("\u2028\u2029")"},
           {"four-byte rune", "\xf0\x9f\x98\x80", plain, "\"\xf0\x9f\x98\x80\""},
           {"truncated rune", "a\xe6\xb8", plain, R"("a\ufffd\ufffd")"},
           {"overlong", "\xc0\xaf", plain, R"("\ufffd\ufffd")"},
           {"surrogate", "\xed\xa0\x80", plain, R"("\ufffd\ufffd\ufffd")"},
       }) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJsonQuoted(out, c.in, c.opts);
    EXPECT_EQ(out, c.want);
  }
}

// A bad sequence gives -1 with length 1, so a caller can step over one byte and go on. F4 90 80 80
// would be 0x110000, one past the last code point.
TEST(TextEscapeTest, DecodeRuneLengths) {
  struct Case {
    std::string in;
    int32_t want;
    size_t len;
  };
  for (const Case& c : std::vector<Case>{{"A", 'A', 1},
                                         {"\xc3\xa9", 0xE9, 2},
                                         {"\xe6\xb8\xa9", 0x6E29, 3},
                                         {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
                                         {"\xf4\x90\x80\x80", -1, 1},
                                         {"\x80", -1, 1},
                                         {"\xe6\xb8", -1, 1}}) {
    SCOPED_TRACE(c.in);
    size_t len = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, len), c.want);
    EXPECT_EQ(len, c.len);
  }
}

}  // namespace
}  // namespace tcd
