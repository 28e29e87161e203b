/*
 * Checks the JSON layer in both directions: text parsed into Json or records, and values written
 * back as text. A record names its keys in readJson and writeJson; DecodeJson and DecodeJsonInto
 * drive the reader, EncodeJson and ToJson the writer. The tests pin number forms, key order,
 * merging into filled objects and the field path in errors. The limit of 1000 nested levels holds
 * for parsing and writing alike.
 */
#include "common/json.h"
#include "common/json_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tcd {
namespace {

// Min is optional so that an absent number can be told from zero; Label shows whether a merge
// keeps what the document leaves out.
struct Inner {
  std::optional<double> Min;
  std::string Label;
  void readJson(JsonReader& r) { r("min", Min)("label", Label); }
  void writeJson(JsonWriter& w) const { w("min", Min)("label", Label); }
};

// Has a field for each conversion under test: integers of several widths for range checks,
// optionals for null, a nested record and a list of them for error paths, bytes for base64 and an
// untyped value. readJson and writeJson must name the same keys, or a round trip loses a field.
// The order in writeJson is the order in the output.
struct Outer {
  std::string Name;
  int64_t Size = 0;
  int32_t Small = 0;
  uint64_t Big = 0;
  bool On = false;
  double Ratio = 0;
  std::optional<int32_t> Fixed;
  std::optional<Inner> In;
  std::vector<Inner> List;
  std::map<std::string, std::string> Types;
  std::vector<uint8_t> Bytes;
  Json Any;
  void readJson(JsonReader& r) {
    r("name", Name)("size", Size)("small", Small)("big", Big)("on", On)("ratio", Ratio)(
        "fixed", Fixed)("in", In)("list", List)("types", Types)("bytes", Bytes)("any", Any);
  }
  void writeJson(JsonWriter& w) const {
    w("name", Name)("size", Size)("small", Small)("big", Big)("on", On)("ratio", Ratio)(
        "fixed", Fixed)("in", In)("list", List)("types", Types)("bytes", Bytes)("any", Any);
  }
};

// Doubles are written in plain digits from 1e-6 up to, but not including, 1e21, and with an
// exponent outside that range. The shortest digits that read back as the same double are filled up
// with zeros, so the type held matters: 2^60 ends in 846976 as an integer and in 847000 as a
// double.
TEST(JsonTest, MarshalFollowsPlatformConventions) {
  struct Case { std::string name; Json value; std::string want; };
  for (const auto& c : std::vector<Case>{
           {"whole double", 20.0, "20"},
           {"fraction", 0.1, "0.1"},
           {"small exponent", 1e-7, "1e-7"},
           {"just above small limit", 0.000001, "0.000001"},
           {"large exponent", 1e21, "1e+21"},
           {"just below large limit", 1e20, "100000000000000000000"},
           {"2^53", 9007199254740992.0, "9007199254740992"},
           {"2^60 as an integer is exact", int64_t{1} << 60, "1152921504606846976"},
           {"2^60 as a double in shortest digits", 1152921504606846976.0, "1152921504606847000"},
           {"2^64 shortest digits then zeros", 18446744073709551616.0, "18446744073709552000"},
           {"largest below 1e21", 999999999999999900000.0, "999999999999999900000"},
           {"negative whole", -123456789012345680000.0, "-123456789012345680000"},
           {"fraction beside whole digits", 1234.5678, "1234.5678"},
           {"small fraction", 0.00012, "0.00012"},
           {"small exponent with digits", 1.5e-7, "1.5e-7"},
           {"large exponent with digits", 1.5e300, "1.5e+300"},
           {"negative zero", -0.0, "-0"},
           {"negative", -2.5, "-2.5"},
           {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
           {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
           {"html", "<a>&b", R"("\u003ca\u003e\u0026b")"},
           {"controls", "a\n\t\"\\\x01", R"("a\n\t\"\\\u0001")"},
           {"utf8", "温度", "\"温度\""},
           {"invalid utf8", std::string("a\xff"), R"("a\ufffd")"},
           {"null", nullptr, "null"},
           {"bytes", Json::binary({1, 2, 3, 255}), R"("AQID/w==")"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.value).value(), c.want);
  }
}

// Without the second argument the keys stay in the order they were parsed. ToJson sorts an untyped
// value by itself, so its output is sorted even when Marshal is not asked to.
TEST(JsonTest, MarshalSortsKeysOnlyWhenAsked) {
  Json j = ParseJson(R"({"b":1,"a":{"d":2,"c":3}})").value();
  EXPECT_EQ(Marshal(j).value(), R"({"b":1,"a":{"d":2,"c":3}})");
  EXPECT_EQ(Marshal(j, true).value(), R"({"a":{"c":3,"d":2},"b":1})");
  // Untyped values inside records are written like maps.
  EXPECT_EQ(Marshal(ToJson(j)).value(), R"({"a":{"c":3,"d":2},"b":1})");
}

// Starts from a mostly empty record: unset optionals and the untyped value become null, but an
// empty list becomes []. Map keys are sorted while record fields keep their own order.
TEST(JsonTest, RecordRoundTripKeepsOrderAndWritesAbsentAsNull) {
  Outer o;
  o.Name = "x";
  o.Big = std::numeric_limits<uint64_t>::max();
  o.Types = {{"b", "int"}, {"a", "float"}};
  o.Bytes = {0, 1};
  EXPECT_EQ(EncodeJson(o).value(),
            R"({"name":"x","size":0,"small":0,"big":18446744073709551615,"on":false,"ratio":0,)"
            R"("fixed":null,"in":null,"list":[],"types":{"a":"float","b":"int"},"bytes":"AAE=",)"
            R"("any":null})");
  // An unordered_map has no order to keep, so only sorting makes its text repeatable.
  std::unordered_map<std::string, int> um{{"z", 1}, {"m", 2}, {"a", 3}};
  EXPECT_EQ(EncodeJson(um).value(), R"({"a":3,"m":2,"z":1})");

  // A set zero must come back as a set zero, not as an empty optional.
  o.Fixed = 0;
  o.In = Inner{1.5, "l"};
  o.Any = Json{{"k", 1}};
  Result<Outer> back = DecodeJson<Outer>(EncodeJson(o).value());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Big, o.Big);
  EXPECT_EQ(back->Fixed, std::optional<int32_t>(0));
  ASSERT_TRUE(back->In.has_value());
  EXPECT_EQ(back->In->Min, std::optional<double>(1.5));
  EXPECT_EQ(back->Bytes, o.Bytes);
  EXPECT_EQ(back->Types, o.Types);
  EXPECT_EQ(back->Any, o.Any);
}

// Keys match without regard to case, but only as whole names, so name2 does not fill Name. Unknown
// keys are skipped, and null leaves the optionals empty and the double at zero.
TEST(JsonTest, DecodingMatchesKeysAndLeavesMissingAtZero) {
  Result<Outer> r = DecodeJson<Outer>(
      R"({"NAME":"n","Size":5,"unknown":{"x":1},"fixed":null,"in":null,"ratio":null,)"
      R"("list":[{"MIN":2}],"name2":"ignored"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Name, "n");
  EXPECT_EQ(r->Size, 5);
  EXPECT_FALSE(r->Fixed.has_value());
  EXPECT_FALSE(r->In.has_value());
  EXPECT_EQ(r->Ratio, 0);
  ASSERT_EQ(r->List.size(), 1u);
  EXPECT_EQ(r->List[0].Min, std::optional<double>(2));

  // An exact match wins over a case-insensitive one, wherever it stands.
  Result<Outer> exact = DecodeJson<Outer>(R"({"Name":"upper","name":"exact"})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Name, "exact");
}

TEST(JsonTest, WrongTypeFailsNamingTheField) {
  // field is only a part of the message. It holds the path to the bad value: list[1].min is a
  // member of the second element, types.a a key of the map. Numbers are refused rather than bent
  // to fit: 1.5 is not cut to 1, and 3000000000 is past the int32 limit of 2147483647.
  struct Case { std::string name, doc, field; };
  for (const auto& c : std::vector<Case>{
           {"string for int", R"({"size":"4096"})", "field size of type int64"},
           {"fraction for int", R"({"size":1.5})", "number 1.5 into field size"},
           {"out of range", R"({"small":3000000000})", "field small of type int32"},
           {"negative unsigned", R"({"big":-1})", "field big of type uint64"},
           {"object for list", R"({"list":{}})", "field list of type array"},
           {"nested", R"({"list":[{},{"min":"x"}]})", "field list[1].min of type number"},
           {"map value", R"({"types":{"a":1}})", "field types.a of type string"},
           {"bad base64", R"({"bytes":"!!"})", "field bytes"},
           {"bool", R"({"on":"true"})", "field on of type bool"},
       }) {
    SCOPED_TRACE(c.name);
    Result<Outer> r = DecodeJson<Outer>(c.doc);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.field), std::string::npos) << r.error().Text();
  }
  // A record needs an object at the top level, so a valid array is refused just as broken text is.
  EXPECT_FALSE(DecodeJson<Outer>("not json").ok());
  EXPECT_FALSE(DecodeJson<Outer>("[1]").ok());
}

// Decoding into a filled object changes only what the document names. Name survives because its
// key is absent, the map gains an entry beside the old one, the nested record keeps its Label, and
// untyped objects merge level by level, so n ends with both x and y.
TEST(JsonTest, DecodingIntoExistingValuesMerges) {
  Outer o;
  o.Name = "keep";
  o.Types = {{"old", "x"}};
  o.In = Inner{1, "keep"};
  o.Any = Json{{"a", 1}, {"n", {{"x", 1}}}};
  ASSERT_TRUE(DecodeJsonInto(R"({"types":{"new":"y"},"in":{"min":2},"any":{"n":{"y":2}}})", o).ok());
  EXPECT_EQ(o.Name, "keep");
  EXPECT_EQ(o.Types, (std::map<std::string, std::string>{{"new", "y"}, {"old", "x"}}));
  EXPECT_EQ(o.In->Label, "keep");
  EXPECT_EQ(o.In->Min, std::optional<double>(2));
  EXPECT_EQ(o.Any, (Json{{"a", 1}, {"n", {{"x", 1}, {"y", 2}}}}));
}

TEST(JsonTest, Base64RoundTripAndRejectsBadInput) {
  // The prefixes of foobar have lengths 0 to 6, which covers each remainder modulo 3 and so output
  // with no, one and two padding signs.
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    Result<std::string> back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  // In order: a length that is not a multiple of four, padding before a digit, three padding signs
  // (one digit is 6 bits, less than a byte), a character outside the alphabet, and padding at the
  // start.
  for (const std::string bad : {"Zm9", "Zm=v", "Z===", "Zm9v!A==", "=m9v"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

// Repeats open, then writes inner, then repeats close equally often. An empty close leaves the
// document unterminated. One open may hold two levels: 500 times an object with an array in it is
// 1000 levels, and {} as inner makes 1001.
std::string nested(size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "1") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Only containers count as levels, so the 1 in the middle adds none. The inputs of 100000 levels
// must be refused while the text is being read, since a parser that recursed that far could run
// out of stack.
TEST(JsonTest, ParsingRefusesNestingDeeperThanTheLimit) {
  struct Case { std::string name, doc; bool ok; };
  for (const auto& c : std::vector<Case>{
           {"arrays at the limit", nested(1000, "[", "]"), true},
           {"objects at the limit", nested(1000, R"({"a":)", "}"), true},
           {"arrays one past", nested(1001, "[", "]"), false},
           {"mixed one past", nested(500, R"({"a":[)", "]}", "{}"), false},
           {"arrays far past", nested(100000, "[", "]"), false},
           {"unclosed far past", nested(100000, "[", ""), false},
           {"brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\"]", true},
       }) {
    SCOPED_TRACE(c.name);
    Result<Json> r = ParseJson(c.doc);
    EXPECT_EQ(r.ok(), c.ok);
    // The unclosed text is wrong in two ways, so only the refusal is pinned, not which message
    // wins.
    if (!c.ok && c.name != "unclosed far past") {
      EXPECT_EQ(r.error().Text(), "json: nesting deeper than 1000 levels");
    }
    if (c.ok) {
      // Everything that walks the value recursively copes with the deepest accepted value.
      Json copy = *r;
      // The accepted documents have no blanks and at most one key per object, so neither compact
      // output nor sorting can change them and the text must come back exactly.
      EXPECT_EQ(Marshal(ToJson(copy)).value(), c.doc);
      EXPECT_FALSE(Sprintf("%v", copy).empty());
    }
  }
  // Records decode through the same parser.
  Result<Outer> deep = DecodeJson<Outer>(R"({"any":)" + nested(100000, "[", "]") + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "json: nesting deeper than 1000 levels");
}

// A value built in memory can hold what no parsed text yields: NaN, infinities or too many levels.
// Marshal, CheckEncodable and CopyByJson must give the same reason, the last behind its own
// prefix.
TEST(JsonTest, WriterRefusesWhatJsonCannotHold) {
  Json too_deep = Json::array();
  // at follows the newest array: emplace_back returns a reference to the element just added, so
  // each pass goes one level deeper. The root and 1000 more make 1001.
  Json* at = &too_deep;
  for (int i = 0; i < 1000; ++i) at = &at->emplace_back(Json::array());  // 1001 levels
  struct Case { std::string name; Json value; std::string want; };
  for (const auto& c : std::vector<Case>{
           {"NaN", std::nan(""), "json: unsupported value: NaN"},
           {"+Inf inside a map", Json{{"a", std::numeric_limits<double>::infinity()}},
            "json: unsupported value: +Inf"},
           {"-Inf inside a list", Json::array({1, -std::numeric_limits<double>::infinity()}),
            "json: unsupported value: -Inf"},
           {"float NaN field", ToJson(std::vector<float>{std::nanf("")}),
            "json: unsupported value: NaN"},
           {"built deeper than parsing allows", too_deep, "json: nesting deeper than 1000 levels"},
       }) {
    SCOPED_TRACE(c.name);
    Result<std::string> text = Marshal(c.value, true);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().Text(), c.want);
    EXPECT_EQ(CheckEncodable(c.value).Text(), c.want);
    Json dst;
    EXPECT_EQ(CopyByJson(&dst, &c.value).Text(), "unable to marshal src: " + c.want);
  }
}

// A float must be written from its own precision; widened to double first, 0.1f would come out as
// 0.10000000149011612.
TEST(JsonTest, FloatFieldsUseTheirShortestForm) {
  EXPECT_EQ(Marshal(ToJson(0.1f)).value(), "0.1");
  EXPECT_EQ(Marshal(ToJson(std::vector<double>{1e-7, 123456789.0})).value(), "[1e-7,123456789]");
}

}  // namespace
}  // namespace tcd
