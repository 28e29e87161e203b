/*
 * Decodes JSON text into the entity types, encodes them back and prints them with Sprintf. The
 * encoded results are compared as exact text, in whole or in part, which fixes key order, number
 * spelling and the difference between null, empty and absent. Values that could lose information
 * on the way, such as bytes, large integers and time zones, have cases of their own.
 */
#include "framework/api/entity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tcd::entity {
namespace {

Tag tagOf(std::string id) {
  Tag t;
  t.ID = std::move(id);
  return t;
}

TEST(EntityTest, TagReadsOptionalPartsAndAnyKeyCase) {
  // "Name" is matched in spite of its capital, and "unit", for which Tag has no field, is skipped
  // without an error.
  Result<Tag> plain = DecodeJson<Tag>(R"({"id":"t","Name":"温度","unit":"℃","fixed":2})");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->ID, "t");
  EXPECT_EQ(plain->Name, "温度");
  EXPECT_EQ(plain->Fixed, std::optional<int32_t>(2));
  EXPECT_FALSE(plain->Range.has_value());
  EXPECT_FALSE(plain->Mod.has_value());

  // An empty object is not the same as a missing key: Range is present here, with its own parts
  // left unset.
  Result<Tag> empty_range = DecodeJson<Tag>(R"({"id":"t","range":{}})");
  ASSERT_TRUE(empty_range.ok());
  ASSERT_TRUE(empty_range->Range.has_value());
  EXPECT_EQ(empty_range->Range->Method, "");
  EXPECT_FALSE(empty_range->Range->MinValue.has_value());
  EXPECT_FALSE(empty_range->Range->FixedValue.has_value());

  Result<Tag> full = DecodeJson<Tag>(
      R"({"id":"t","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},"mod":0.1,)"
      R"("range":{"method":"invalid","conditions":[{"mode":"delta","condition":"greater","value":5,)"
      R"("defaultCondition":true,"invalidType":"jump"}],"active":"fixed","fixedValue":0,"invalidAction":"save"}})");
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(full->TagValue->MaxRaw, std::optional<double>(4095));
  ASSERT_TRUE(full->Range->Conditions.has_value());
  ASSERT_EQ(full->Range->Conditions->size(), 1u);
  EXPECT_EQ((*full->Range->Conditions)[0].Value, std::optional<double>(5));
  EXPECT_TRUE((*full->Range->Conditions)[0].DefaultCondition);
  // A zero in the JSON counts as a value, so FixedValue must hold 0 and not be empty.
  EXPECT_EQ(full->Range->FixedValue, std::optional<double>(0));

  // Fixed is an integer, so a fraction is refused and not rounded.
  EXPECT_FALSE(DecodeJson<Tag>(R"({"fixed":1.5})").ok());
  // An object stands where a list is expected; the error must give the path from the outer key
  // down.
  EXPECT_NE(DecodeJson<Tag>(R"({"range":{"conditions":{}}})").error().Text().find("range.conditions"),
            std::string::npos);
}

TEST(EntityTest, WritesWithPlatformKeys) {
  WritePoint wp;
  wp.ID = "d1";
  wp.Source = "device";
  wp.Fields = {{"t", 20.0}, {"a<b", 1e-7}, {"h", "hex__0102"}};
  wp.UnixTime = 1700000000000;
  EXPECT_EQ(EncodeJson(wp).value(),
            R"({"id":"d1","cid":"","source":"device","fields":{"a\u003cb":1e-7,"h":"hex__0102","t":20},)"
            R"("time":1700000000000,"fieldTypes":null})");
  // An unset FieldTypes is written as null, as above; once it exists but is empty, it becomes {}.
  wp.FieldTypes.emplace();
  EXPECT_NE(EncodeJson(wp).value().find(R"("fieldTypes":{})"), std::string::npos);

  EXPECT_EQ(EncodeJson(GrpcResult{200, "", Json(nullptr)}).value(), R"({"code":200,"error":"","result":null})");

  // The tag's fields and value are written side by side in one object, and unset optional parts
  // appear as null instead of being left out.
  WarnTag wt;
  wt.ID = "t";
  wt.Name = "n";
  wt.Fixed = 1;
  wt.Value = 3.5;
  EXPECT_EQ(EncodeJson(wt).value(),
            R"({"id":"t","name":"n","tagValue":null,"fixed":1,"mod":null,"range":null,"value":3.5})");
  Result<WarnTag> back = DecodeJson<WarnTag>(EncodeJson(wt).value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Fixed, std::optional<int32_t>(1));
  EXPECT_EQ(back->Value, Json(3.5));

  // Bytes travel as base64: 0x7B 0x7D, the characters {}, become e30=. The field Cmd is stored
  // under the key "command".
  Command c{"tb", "d", "s1", {'{', '}'}};
  EXPECT_EQ(EncodeJson(c).value(), R"({"table":"tb","id":"d","serialNo":"s1","command":"e30="})");
  Result<Command> cb = DecodeJson<Command>(EncodeJson(c).value());
  ASSERT_TRUE(cb.ok());
  EXPECT_EQ(cb->Cmd, c.Cmd);

  Point p;
  p.ID = "d";
  // Each value has its own trap: 0.1f widened to double would print as 0.10000000149011612, the
  // largest uint64_t cannot be held exactly by a double, and the single byte 1 must become AQ==.
  p.Fields = {Field{tagOf("t"), FieldValue(0.1f)}, Field{tagOf("u"), FieldValue(uint64_t{18446744073709551615u})},
              Field{tagOf("b"), FieldValue(std::vector<uint8_t>{1})}};
  const std::string pj = EncodeJson(p).value();
  // The closing brace is part of the search, so a longer number that merely starts with 0.1 does
  // not match.
  EXPECT_NE(pj.find(R"("value":0.1})"), std::string::npos) << pj;
  EXPECT_NE(pj.find(R"("value":18446744073709551615})"), std::string::npos) << pj;
  EXPECT_NE(pj.find(R"("value":"AQ=="})"), std::string::npos) << pj;
}

TEST(EntityTest, InstanceAndWarningsRoundTrip) {
  Result<Instance> in = DecodeJson<Instance>(
      R"({"id":"i","debug":false,"groupId":"g","tables":[{"id":"tb","devices":[{"id":"d1"},{"id":"d2"}]}],"name":"x"})");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  // An explicit false has to stay distinct from a missing key, which is checked further down.
  EXPECT_EQ(in->Debug, std::optional<bool>(false));
  ASSERT_EQ(in->Tables.size(), 1u);
  EXPECT_EQ(in->Tables[0].Devices[1].Id, "d2");
  EXPECT_FALSE(DecodeJson<Instance>(R"({"id":"i"})")->Debug.has_value());

  Warn w;
  w.ID = "w";
  Result<std::chrono::system_clock::time_point> t = ParseRFC3339("2024-01-02T03:04:05.5+08:00");
  ASSERT_TRUE(t.ok());
  // A Time made from a bare time point has no zone and is written in UTC: 03:04:05.5 at +08:00 is
  // 19:04:05.5 on the day before.
  w.Time = Time{*t};
  const std::string wj = EncodeJson(w).value();
  EXPECT_NE(wj.find(R"("time":"2024-01-01T19:04:05.5Z")"), std::string::npos) << wj;
  Result<Warn> wb = DecodeJson<Warn>(wj);
  ASSERT_TRUE(wb.ok()) << wb.error().Text();
  EXPECT_EQ(wb->Time, w.Time);
  EXPECT_FALSE(DecodeJson<Warn>(R"({"time":"yesterday"})").ok());
  // A time read from JSON keeps its zone through a round trip.
  for (const char* text : {"2024-05-01T08:00:00.25+08:00", "2024-05-01T00:00:00Z", "2024-04-30T20:30:00-03:30"}) {
    SCOPED_TRACE(text);
    Result<Warn> zoned = DecodeJson<Warn>(std::string(R"({"time":")") + text + R"("})");
    ASSERT_TRUE(zoned.ok()) << zoned.error().Text();
    // The text must return to the letter: .25 gains no zeros, Z is not turned into +00:00, and the
    // half-hour offset is kept.
    EXPECT_NE(EncodeJson(*zoned).value().find(std::string(R"("time":")") + text + "\""), std::string::npos)
        << EncodeJson(*zoned).value();
  }

  WarnRecoverySend rs{std::vector<std::string>{"w1"}, {"2024-01-01T00:00:00Z", {}}};
  EXPECT_EQ(EncodeJson(rs).value(), R"({"id":["w1"],"data":{"recoveryTime":"2024-01-01T00:00:00Z","recoveryFields":null}})");
}

TEST(EntityTest, FormatsWithFieldNames) {
  Tag t;
  t.ID = "t";
  t.Fixed = 2;
  EXPECT_EQ(Sprintf("%+v", t), "{ID:t Name: TagValue:<nil> Fixed:2 Mod:<nil> Range:<nil>}");
  // Without the plus sign field names are left out, and map keys are printed in order, a before b,
  // although b was entered first.
  EXPECT_EQ(Sprintf("%v", GrpcResult{400, "bad", Json{{"b", 1}, {"a", "x"}}}), "{400 bad map[a:x b:1]}");
  Point p;
  p.ID = "d";
  p.Fields = {Field{tagOf("t"), FieldValue(1.5)}};
  // The names reach into nested values too, and unset optional parts print as <nil>.
  EXPECT_EQ(Sprintf("%+v", p),
            "{Table: ID:d CID: Fields:[{Tag:{ID:t Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} "
            "Value:1.5}] UnixTime:0 FieldTypes:<nil>}");
}

}  // namespace
}  // namespace tcd::entity
