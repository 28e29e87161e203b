/*
 * Checks that PlainResults, the direct decoder of parse answers, gives the same records as the
 * general route through a JSON tree and CopyByJson, or declines the text. A table of texts goes
 * through decode; what it accepts is decoded again by general and compared record by record, down
 * to the JSON type of each value. Two further tests cover the reuse of one PlainResults object for
 * several texts, and records filled by assign from generally decoded results.
 */
#include "driver/parse_reader.h"

#include <gtest/gtest.h>

#include "common/json_copy.h"

namespace tcd::driver {
namespace {

// The general decoding of a parse answer: JSON tree, then records.
Result<std::vector<ParseResult>> general(std::string_view text) {
  std::vector<ParseResult> out;
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  // A text can be valid JSON and still fail here because its shape does not fit the records, so
  // both steps report their own error.
  if (Error e = CopyByJson(&out, &*parsed); e.failed()) return e;
  return out;
}

// Same value and the same JSON type (1 unsigned and 1 signed compare equal in nlohmann).
void expectSameValue(const Json& got, const Json& want, const std::string& key) {
  SCOPED_TRACE(key);
  EXPECT_EQ(got.type(), want.type()) << got.dump() << " vs " << want.dump();
  EXPECT_EQ(got, want);
  // The values are also converted as they would be for a point. Equal indexes mean both land in
  // the same alternative, so an integer from one route cannot pass for a floating-point number
  // from the other.
  entity::FieldValue a, b;
  ASSERT_TRUE(a.fromJson(got, "").ok());
  ASSERT_TRUE(b.fromJson(want, "").ok());
  EXPECT_EQ(a.index(), b.index());
}

TEST(PlainResultsTest, DecodesLikeTheGeneralWayOrDeclines) {
  struct Case {
    std::string text;
    bool decoded;  // by the direct decoder; otherwise the general way answers
  };
  // Several accepted numbers sit on both sides of a 64-bit limit: 18446744073709551615 is the
  // largest unsigned value and 18446744073709551616 no longer fits, likewise -9223372036854775808
  // and one below it. Since types are compared too, both decoders must switch type at the same
  // number. 9007199254740993 is 2^53 + 1, which a double cannot hold exactly.
  const std::vector<Case> cases = {
      {R"([])", true},
      {R"( [ ] )", true},
      {R"([{"id":"dev1","values":{"t":1.5,"x":2}}])", true},
      {R"([{"id":" dev1 ","time":1700000000123,"values":{"b":true,"a":null,"s":"x","n":-7}}])", true},
      {R"([null,{},{"id":null,"time":null,"values":null},{"values":{}}])", true},
      {R"([ {"id" : "a" , "values" : { "t" : 1 } } ,{"id":"b","values":{"t":2}} ])", true},
      {R"([{"id":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00","values":{"温度":"\u6e29"}}])", true},
      {R"([{"id":"x","values":{"a":0,"b":-0,"c":18446744073709551615,"d":18446744073709551616}}])", true},
      {R"([{"id":"x","values":{"a":-9223372036854775808,"b":-9223372036854775809,"c":1e21,"d":1E+2}}])", true},
      {R"([{"id":"x","values":{"a":0.1,"b":-2.5e-3,"c":123456789.125,"d":9007199254740993}}])", true},
      {R"([{"id":"x","time":-5,"values":{"a":1}}])", true},
      {R"([{"id":"x","time":9223372036854775807,"values":{"a":1}}])", true},
      // Left to the general way: other shapes, other keys, errors, odd text.
      {R"({"id":"dev1","values":{"t":1}})", false},
      {R"([{"ID":"dev1","values":{"t":1}}])", false},
      {R"([{"id":"dev1","raw":[1,2],"values":{"t":1}}])", false},
      {R"([{"id":1}])", false},
      {R"([{"time":1.5}])", false},
      {R"([{"time":1e3}])", false},
      {R"([{"time":"1"}])", false},
      {R"([{"time":9223372036854775808}])", false},
      {R"([{"values":[1]}])", false},
      {R"([{"values":{"a":{"b":1}}}])", false},
      {R"([{"values":{"a":[1]}}])", false},
      {R"([{"values":{"a":1,"a":2}}])", false},
      {R"([{"id":"a","id":"b"}])", false},
      {R"([1])", false},
      {R"(["x"])", false},
      {R"([{"id":"\ud800"}])", false},
      {R"([{"id":"\udc00"}])", false},
      {"[{\"id\":\"\xff\"}]", false},
      {"[{\"id\":\"\xed\xa0\x80\"}]", false},
      {"[{\"id\":\"a\nb\"}]", false},
      {R"([{"values":{"a":01}}])", false},
      {R"([{"values":{"a":1.}}])", false},
      {R"([{"values":{"a":nul}}])", false},
      {R"([{"values":{"a":1e400}}])", false},
      {R"([{"id":"a"},])", false},
      {R"([] x)", false},
      {R"()", false},
      {R"(undefined)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PlainResults fast;
    const bool decoded = fast.decode(c.text);
    EXPECT_EQ(decoded, c.decoded);
    if (!decoded) continue;
    auto want = general(c.text);
    // The direct decoder may decline a good text but must not accept one that the general route
    // refuses.
    ASSERT_TRUE(want.ok()) << want.error().Text();
    auto got = fast.results();
    ASSERT_EQ(got.size(), want->size());
    for (size_t i = 0; i < got.size(); ++i) {
      const ParseResult& w = (*want)[i];
      EXPECT_EQ(got[i].id, w.ID);
      EXPECT_EQ(got[i].time, w.Time);
      // Equal counts together with a successful find for each expected key leave no room for an
      // extra or a lost value, whatever order the record keeps them in.
      ASSERT_EQ(got[i].value_count, w.Values.size());
      for (const auto& [k, v] : w.Values) {
        const Json* g = got[i].find(k);
        ASSERT_NE(g, nullptr) << k;
        expectSameValue(*g, v, k);
      }
      // Printing the converted record compares it as a whole, so toParseResult is covered as well
      // as the direct accessors.
      EXPECT_EQ(Sprintf("%+v", got[i].toParseResult()), Sprintf("%+v", w));
    }
  }
}

TEST(PlainResultsTest, ReusedRecordsCarryNothingOver) {
  PlainResults r;
  ASSERT_TRUE(r.decode(R"([{"id":"a","time":5,"values":{"x":1,"y":"long enough to leave the small buffer"}},)"
                       R"({"id":"b","values":{"z":2}}])"));
  // One record without id and time now follows two fuller ones. Its first slot held "a", 5, x and
  // a long string y, so a field that decode does not reset would show up below; y must even change
  // from string to number.
  ASSERT_TRUE(r.decode(R"([{"values":{"y":3}}])"));
  auto got = r.results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "");
  EXPECT_EQ(got[0].time, 0);
  EXPECT_EQ(got[0].value_count, 1u);
  EXPECT_EQ(got[0].find("x"), nullptr);
  ASSERT_NE(got[0].find("y"), nullptr);
  EXPECT_EQ(*got[0].find("y"), Json(3));
  // A declined text leaves no results behind either.
  EXPECT_FALSE(r.decode(R"([{"id":"a"},{"id":1}])"));
  // The first record of the declined text is valid and the second is not, so an empty result shows
  // that the part already decoded is discarded.
  EXPECT_TRUE(r.results().empty());
}

TEST(PlainResultsTest, GeneralResultsAreTakenOverSorted) {
  // Capitalised keys and a nested object are both shapes that the direct decoder declines, so such
  // an answer gets into the records through assign.
  auto decoded = general(R"([{"ID":"a","Time":7,"Values":{"b":2,"a":{"k":1}}}])");
  ASSERT_TRUE(decoded.ok());
  PlainResults r;
  auto slots = r.resize(1);
  // assign consumes its argument, and the decoded original is still needed for the comparison at
  // the end.
  ParseResult copy = (*decoded)[0];
  slots[0].assign(std::move(copy));
  EXPECT_EQ(slots[0].id, "a");
  EXPECT_EQ(slots[0].time, 7);
  ASSERT_EQ(slots[0].value_count, 2u);
  // The text lists b before a, yet a comes first in the record.
  EXPECT_EQ(slots[0].values[0].first, "a");
  EXPECT_EQ(Sprintf("%+v", slots[0].toParseResult()), Sprintf("%+v", (*decoded)[0]));
}

}  // namespace
}  // namespace tcd::driver
