/*
 * Checks how JSON documents become the records of tcd::model and how those records are written
 * back, and examines the schema text that carries the default scripts. Literal documents go
 * through DecodeDriverInstance or DecodeCommand, whose Result holds either the record or an error
 * text that is compared in turn. Commands also make the return trip through CopyByJson, Marshal
 * and EncodeJson, which fixes key names, key order and the form of absent values. The schema is
 * treated first as plain text and then, after small edits, as a parsed JSON tree.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_copy.h"
#include "model/schema.h"

namespace tcd::model {
namespace {

// The two devices differ on purpose: one spells its key customId, the other customID with a null
// tag list, and both must decode.
constexpr char kInstance[] = R"({
  "id": "inst", "name": "n", "driverType": "tcp-client",
  "tables": [{
    "id": "tb1", "project": "p1",
    "device": {
      "tags": [{"id": "t1", "name": "温度", "unit": "℃", "fixed": 1}],
      "commands": [{"id": "c1", "name": "open", "ops": [{"value": "01"}]}],
      "settings": {
        "address": "127.0.0.1:9000", "bufferSize": 0, "reconnectInterval": 5,
        "parseHandler": "p", "splitHandler": "s", "connectionHandler": "c", "commandHandler": "k",
        "timers": [{"enabled": true, "delay": 100, "interval": 2, "times": 0, "script": "t"}]
      },
      "network": {"timeout": 9}
    },
    "devices": [
      {"id": "d1", "project": "p1", "modelId": "tb1",
       "device": {"settings": {"customId": "meter-1", "address": "127.0.0.1:9001"}}},
      {"id": "d2", "device": {"settings": {"customID": "meter-2"}, "tags": null}}
    ]
  }]
})";

TEST(ModelTest, DecodesDriverInstance) {
  Result<DriverInstance> r = DecodeDriverInstance(kInstance);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Models.size(), 1u);
  const Model& m = r->Models[0];
  EXPECT_EQ(m.ProjectId, "p1");
  // A buffer size of 0 in the document stays 0 after decoding; no default is put in its place
  // here.
  EXPECT_EQ(m.Config.Settings.BufferSize, 0);
  EXPECT_EQ(m.Config.Settings.ReconnectInterval, 5);
  EXPECT_EQ(m.Config.Settings.CommandScript, "k");
  ASSERT_EQ(m.Config.Settings.Timers.size(), 1u);
  EXPECT_EQ(m.Config.Settings.Timers[0].DelayMs, 100);
  EXPECT_TRUE(m.Config.Settings.Timers[0].Enabled);
  ASSERT_EQ(m.Config.Tags.size(), 1u);
  EXPECT_EQ(m.Config.Tags[0].Fixed, std::optional<int32_t>(1));
  EXPECT_EQ(m.Config.Commands[0].Ops[0].Value, Json("01"));
  ASSERT_EQ(m.Devices.size(), 2u);
  EXPECT_EQ(m.Devices[0].Config.Settings.CustomId, "meter-1");
  EXPECT_EQ(m.Devices[0].Config.Settings.Address, "127.0.0.1:9001");
  EXPECT_EQ(m.Devices[1].Config.Settings.CustomId, "meter-2");
  EXPECT_TRUE(m.Devices[1].Config.Tags.empty());

  // A missing, an empty and a null table list all mean no models, and none of them is an error.
  for (const char* empty : {R"({"id":"x"})", R"({"id":"x","tables":[]})", R"({"tables":null})"}) {
    Result<DriverInstance> e = DecodeDriverInstance(empty);
    ASSERT_TRUE(e.ok()) << empty;
    EXPECT_TRUE(e->Models.empty());
  }
}

TEST(ModelTest, WrongTypesFailTheWholeDocument) {
  struct Case { std::string name, doc, field; };
  // Values are not converted: the text "4096" is no integer, 1.5 is not cut to 1, and the number 1
  // is no boolean. The error gives the path to the offending value with zero-based list positions,
  // such as tables[0].device.settings.timers[0].enabled.
  for (const auto& c : std::vector<Case>{
           {"string buffer size", R"({"tables":[{"device":{"settings":{"bufferSize":"4096"}}}]})",
            "tables[0].device.settings.bufferSize"},
           {"fraction interval", R"({"tables":[{"device":{"settings":{"reconnectInterval":1.5}}}]})",
            "tables[0].device.settings.reconnectInterval"},
           {"object for list", R"({"tables":{}})", "tables"},
           {"timer flag", R"({"tables":[{"device":{"settings":{"timers":[{"enabled":1}]}}}]})",
            "tables[0].device.settings.timers[0].enabled"},
           {"device address", R"({"tables":[{"devices":[{"device":{"settings":{"address":5}}}]}]})",
            "tables[0].devices[0].device.settings.address"},
           {"not json", "{", ""},
       }) {
    SCOPED_TRACE(c.name);
    Result<DriverInstance> r = DecodeDriverInstance(c.doc);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.field), std::string::npos) << r.error().Text();
  }
}

TEST(ModelTest, CommandOpsKeepIndexAbsenceAndValueKey) {
  Result<Command> r = DecodeCommand(
      R"({"id":"c","name":"n","ops":[{"value":"AA","index":null},{"Value":5,"index":0},{"offset":3}],)"
      R"("params":{"b":1,"a":"x"}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Ops.size(), 3u);
  // A null index and a missing one both decode to no value, while an explicit 0 in the second op
  // stays a real index. Code that tests the index must therefore ask whether it is present, not
  // whether it is zero.
  EXPECT_FALSE(r->Ops[0].Index.has_value());
  EXPECT_EQ(r->Ops[1].Index, std::optional<int64_t>(0));
  EXPECT_FALSE(r->Ops[2].Index.has_value());
  EXPECT_EQ(r->Ops[0].Value, Json("AA"));
  // The key is accepted as both value and Value, and the content keeps its JSON type: 5 remains a
  // number and "AA" a string.
  EXPECT_EQ(r->Ops[1].Value, Json(5));

  // Re-encoded for the command handler: "Value", null index, null working bytes, sorted params.
  Json plain;
  ASSERT_TRUE(CopyByJson(&plain, &*r).ok());
  // The whole text is compared, so the order of the keys counts as well as their spelling; the op
  // came in with value and goes out with Value.
  EXPECT_EQ(Marshal(plain["ops"][0]).value(),
            R"({"index":null,"offset":0,"area":"","dataType":"","single":false,"param":"","Value":"AA",)"
            R"("Length":0,"ValueBytes":null})");
  EXPECT_EQ(Marshal(plain["params"]).value(), R"({"a":"x","b":1})");

  Result<Command> bare = DecodeCommand(R"({"id":"c"})");
  ASSERT_TRUE(bare.ok());
  // Absent lists and absent parameters are written differently: ops becomes an empty array, params
  // becomes null.
  EXPECT_EQ(EncodeJson(*bare).value(), R"({"id":"c","name":"","ops":[],"params":null})");
  EXPECT_FALSE(DecodeCommand(R"({"ops":[{"index":"1"}]})").ok());
}

TEST(ModelTest, FormatsSettingsWithFieldNames) {
  // The initializer is positional, so the fields must stay in the order enabled, delay, interval,
  // times, script; the printed text follows the same order.
  TimerConfig t{true, 0, 2, 3, "s"};
  EXPECT_EQ(Sprintf("%+v", t), "{Enabled:true DelayMs:0 Interval:2 Times:3 Script:s}");
}

TEST(SchemaTest, HoldsTheTemplatesInOrder) {
  const std::string& s = Schema();
  ASSERT_EQ(s.rfind("({", 0), 0u);
  ASSERT_EQ(s.substr(s.size() - 2), "})");
  EXPECT_EQ(&s, &Schema()) << "built once";
  size_t pos = 0;
  for (const char* tpl : {parseScript, splitScript, connectionScript, commandScript, timerScript}) {
    // The template is encoded as a JSON string before the search, because its newlines and quotes
    // appear escaped in the schema.
    const std::string encoded = "\"defaultScript\": " + Marshal(Json(std::string(tpl))).value();
    const size_t at = s.find(encoded, pos);
    ASSERT_NE(at, std::string::npos) << tpl;
    // The next search starts behind this hit, so the five templates must appear in the order
    // listed, not merely be present.
    pos = at + encoded.size();
  }
  EXPECT_NE(s.find(R"("description": "开启定时器, 驱动会定期执行脚本",)"), std::string::npos);
  EXPECT_NE(s.find("如果未填写则使用所属模型的配置\",\n"), std::string::npos);
  EXPECT_NE(s.find(R"("required": ["address", "parseHandler", "splitHandler", "connectionHandler", "commandHandler"])"),
            std::string::npos);

  // With the two trailing commas removed and the parentheses dropped it is a JSON document with
  // the expected tree.
  std::string body = s.substr(1, s.size() - 2);
  for (const char* trailing : {"执行脚本\",", "所属模型的配置\","}) {
    const size_t at = body.find(trailing);
    ASSERT_NE(at, std::string::npos);
    // Sizes are in bytes, and the comma is the fragment's last byte, so the offset is the hit plus
    // the size less one. Only the first hit is edited, so the first occurrence of each fragment
    // has to be the one with the surplus comma.
    body.erase(at + std::string(trailing).size() - 1, 1);
  }
  Result<Json> j = ParseJson(body);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ((*j)["key"], "tcp-client-driver");
  const Json& settings = (*j)["model"]["properties"]["settings"]["properties"];
  EXPECT_EQ(settings["bufferSize"]["title"], "缓存冲大小(byte)");
  EXPECT_EQ(settings["parseHandler"]["defaultScript"], parseScript);
  EXPECT_EQ(settings["timers"]["items"]["properties"]["script"]["defaultScript"], timerScript);
  EXPECT_EQ(settings["timers"]["items"]["required"], (Json{"interval", "script"}));
  EXPECT_EQ((*j)["device"]["properties"]["tags"]["items"]["properties"].begin().key(), "name");
  EXPECT_EQ((*j)["device"]["properties"]["commands"]["items"]["required"], Json::array());
  // Device settings have no required list at all, whereas the command items just above have one
  // that is present and empty.
  EXPECT_TRUE((*j)["device"]["properties"]["settings"].find("required") ==
              (*j)["device"]["properties"]["settings"].end());
  // The templates keep their outer whitespace as written: this one ends at its brace without a
  // final newline, and the parse script begins with a newline.
  EXPECT_EQ(std::string(connectionScript).back(), '}');
  EXPECT_EQ(std::string(parseScript).front(), '\n');
}

}  // namespace
}  // namespace tcd::model

namespace tcd::model {
namespace {

// Outside documents nested past the parser's limit are refused with its error wherever the depth
// sits, including inside values the records keep untyped (command values and parameters).
TEST(ModelTest, DeepDocumentsAreRefused) {
  // The brackets are balanced and the documents below close properly, so depth is the only reason
  // to refuse them: 100000 levels against a limit of 1000.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string want = "json: nesting deeper than 1000 levels";
  struct Case { std::string name; Error got; };
  // All four documents are decoded while this list is being built, before the first trace is set,
  // so a crash in the parser would not show a case name.
  for (const Case& c : std::vector<Case>{
           {"instance tables", DecodeDriverInstance(R"({"tables":)" + deep + "}").error()},
           {"instance unknown key", DecodeDriverInstance(R"({"x":)" + deep + "}").error()},
           {"command params", DecodeCommand(R"({"params":{"a":)" + deep + "}}").error()},
           {"command op value", DecodeCommand(R"({"ops":[{"value":)" + deep + "}]}").error()},
       }) {
    SCOPED_TRACE(c.name);
    // The text must match completely, so unlike the type errors above this one carries no path to
    // the place in the document.
    EXPECT_EQ(c.got.Text(), want);
  }
}

}  // namespace
}  // namespace tcd::model
