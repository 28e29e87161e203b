/*
 * Pins the printf-style formatter to Go's output for verbs, flags, widths and malformed
 * directives, and checks how errors are wrapped and printed through it. The table tests call
 * Sprintf while the table is being filled, so their loops only compare. A record takes part
 * through a goFormat method that hands its fields, in order, to a FieldWriter.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace tcd {
namespace {

// One goFormat serves both %v and %+v: the spec passed to the FieldWriter decides whether names
// are printed, giving {a 7} or {Name:a Size:7}.
struct Rec {
  std::string Name;
  int Size = 0;
  void goFormat(std::string& out, const FmtSpec& s) const { FieldWriter(out, s)("Name", Name)("Size", Size); }
};

// %v of a double changes to exponent form at 1e21 and below 0.0001, so 1e20 is still written in
// full digits. A float prints the shortest digits for its own width, hence 0.1. A verb without an
// operand leaves a MISSING mark in the text instead of failing.
TEST(FormatTest, GoVerbs) {
  std::vector<uint8_t> bytes{1, 2, 3};
  Rec rec{"a", 7};
  struct Case { std::string name, got, want; };
  for (const auto& c : std::vector<Case>{
           {"string", Sprintf("%s=%d", "k", 42), "k=42"},
           {"value", Sprintf("%v %v %v", 1.5, true, std::string("x")), "1.5 true x"},
           {"bytes v", Sprintf("%v", bytes), "[1 2 3]"},
           {"bytes +v", Sprintf("%+v", bytes), "[1 2 3]"},
           {"bytes x", Sprintf("%x", bytes), "010203"},
           {"string x", Sprintf("%x", "AB"), "4142"},
           {"int x", Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
           {"float f", Sprintf("%f %.2f", 1.0, 3.14159), "1.000000 3.14"},
           {"float big", Sprintf("%v %v", 1e21, 1e20), "1e+21 100000000000000000000"},
           {"float small", Sprintf("%v %v", 0.0001, 0.00001), "0.0001 1e-05"},
           {"float32", Sprintf("%v", 0.1f), "0.1"},
           {"percent", Sprintf("100%%"), "100%"},
           {"record v", Sprintf("%v", rec), "{a 7}"},
           {"record +v", Sprintf("%+v", rec), "{Name:a Size:7}"},
           {"vector", Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
           {"map", Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
           {"width", Sprintf("[%5d|%-3s|%03d]", 42, "a", 7), "[   42|a  |007]"},
           {"uint64 max", Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
           {"missing", Sprintf("%d %s", 1), "1 %!s(MISSING)"},
           {"nil error", Sprintf("%v", Error()), "<nil>"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// %w and %v give the same text, but only %w keeps the cause where Is can find it. Is goes by
// identity, not text: a new error that also reads EOF does not match.
TEST(FormatTest, ErrorfWrapsCauseWithW) {
  Error eof = ErrEOF();
  Error e = Errorf("read: %w", eof);
  EXPECT_EQ(e.Text(), "read: EOF");
  EXPECT_TRUE(e.Is(ErrEOF()));
  Error plain = Errorf("read: %v", eof);
  EXPECT_EQ(plain.Text(), "read: EOF");
  EXPECT_FALSE(plain.Is(ErrEOF()));
  EXPECT_FALSE(Error::New("EOF").Is(ErrEOF()));
}

TEST(FormatTest, DetailFormPrintsStack) {
  Error e = Error::WithStack(Error::New("boom"));
  EXPECT_EQ(Sprintf("%v", e), "boom");
  std::string detail = Sprintf("%+v", e);
  EXPECT_EQ(detail.rfind("boom\n", 0), 0u) << detail;
  // The message and its newline take 5 characters, so this asks for at least two more after them.
  EXPECT_GT(detail.size(), 6u);
}

// An oversized number written in the format ends the output there: the text after it is dropped
// and the unused operand is listed as EXTRA. The same number taken from a * operand only loses the
// width, and the value still prints after the BADWIDTH mark.
TEST(FormatTest, RefusesWidthsAndPrecisionsAboveOneMillion) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // A negative width from an operand means left alignment, so -3 gives 7 and two spaces, while a
  // negative precision is refused. A point without digits is precision 0, and the tie 2.5 rounds
  // to the even 2.
  for (const auto& c : std::vector<Case>{
           {"written width ends the directive", Sprintf("a%99999999999d b", 1), "a%!(NOVERB)%!(EXTRA 1)"},
           {"written precision ends the directive", Sprintf("%.99999999f", 1.5), "%!(NOVERB)%!(EXTRA 1.5)"},
           {"width from operand", Sprintf("%*d", 2000000000, 7), "%!(BADWIDTH)7"},
           {"negative precision from operand", Sprintf("[%.*d]", -1, 7), "[%!(BADPREC)7]"},
           {"precision operand not a number", Sprintf("%.*d", "x", 7), "%!(BADPREC)7"},
           {"negative width pads right", Sprintf("[%*d]", -3, 7), "[7  ]"},
           {"width one from operand", Sprintf("[%*d]", -1, 7), "[7]"},
           {"point without digits", Sprintf("[%.f]", 2.5), "[2]"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The largest width Go accepts still works.
  EXPECT_EQ(Sprintf("%1000000d", 1).size(), 1000000u);
}

// With %#08x the 8 counts digits only and the prefix comes on top, ten characters in all; a sign
// is counted in the width. %#05o adds no extra zero because the padding already leads with one.
TEST(FormatTest, ZeroPaddingOfIntegersFollowsGo) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"zeros after the 0x prefix", Sprintf("%#08x", 255), "0x000000ff"},
           {"zeros after the sign", Sprintf("%08d|%+05d", -5, 3), "-0000005|+0003"},
           {"precision zero prints no zero", Sprintf("[%.0d][%5.0d]", 0, 0), "[][     ]"},
           {"octal prefix only when needed", Sprintf("%#o %#05o", 8, 8), "010 00010"},
           {"minus pads with spaces", Sprintf("[%-05d]", 7), "[7    ]"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace tcd
