/*
 * Checks what Reporter sends: device logs, warnings and recoveries go to a recording queue, while
 * events, command logs and table-data calls go to a fake manager that stores requests and returns
 * a preset answer. Expected payloads are mostly full JSON text, so key order, escaping and number
 * format are covered too. Time output can depend on the process's zone, so tests that compare such
 * times hold a ZoneGuard for their duration. Refused reports are also checked for leaving no trace
 * on the queue or the manager.
 */
#include "framework/pipeline/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "pipeline/test_support.h"

namespace tcd::pipeline {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using testing::RecordingMQ;

// 2024-05-01T00:00:00Z
const std::chrono::system_clock::time_point kMay1 = std::chrono::sys_days{
    std::chrono::year{2024} / std::chrono::May / 1};

// Runs a test in a fixed local zone and puts the previous one back.
class ZoneGuard {
 public:
  // Changes the environment of the whole process, so code running in parallel would see the zone
  // too. The old value is copied into a string because the pointer from getenv may not survive the
  // setenv that follows.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; without it, local time conversion could keep using the
    // previous zone.
    tzset();
  }
  ~ZoneGuard() {
    // An unset TZ is restored by removing it, since an empty TZ is a different setting from a
    // missing one.
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The offset is given in seconds east of UTC, and 0 is written as "Z". Three and a half hours west
// of midnight on May 1 is 20:30 on April 30, so the date has to move as well. Fractions are cut,
// not rounded: 1999 ms gives second 01.
TEST(WarningTimeTest, WritesSecondsWithZuluOrTheOffset) {
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point tp;
    int32_t offset;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"+08:00", kMay1, 8 * 3600, "2024-05-01T08:00:00+08:00"},
           {"UTC", kMay1, 0, "2024-05-01T00:00:00Z"},
           {"negative half hour", kMay1, -(3 * 3600 + 1800), "2024-04-30T20:30:00-03:30"},
           {"fraction dropped", kMay1 + 1999ms, 0, "2024-05-01T00:00:01Z"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatWarningTime(c.tp, c.offset), c.want);
  }
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(FormatWarningTimeLocal(kMay1), "2024-05-01T00:00:00Z");
    EXPECT_EQ(FormatLogTime(kMay1 + 8h + 5s), "2024-05-01 08:00:05");
  }
  {
    // POSIX zone strings count hours west of UTC, so "CST-8" lies eight hours east and prints as
    // +08:00.
    ZoneGuard zone("CST-8");
    EXPECT_EQ(FormatWarningTimeLocal(kMay1), "2024-05-01T08:00:00+08:00");
    EXPECT_EQ(FormatLogTime(kMay1), "2024-05-01 08:00:00");
  }
}

struct Rig {
  RecordingMQ mq;
  ConfigCache configs;
  // Declared last because it is built from mq and configs above. Of the three identity strings,
  // "default" appears in topics and requests as the project, and the other two go into table-data
  // queries.
  Reporter reporter{mq, Identity{"default", "svc", "drv"}, 60s, configs};
};

TEST(DeviceLogTest, PublishesLevelTopicAndMessageAndNeverFails) {
  Rig rig;
  rig.reporter.LogError("t1", "d1", "x");
  // Empty ids stay in the topic as empty parts, so its length remains five. The payload shows that
  // object keys are sorted and "<" is escaped.
  rig.reporter.LogDebug("", "", Json::object({{"b", 1}, {"a", "<"}}));
  rig.reporter.LogInfo("t1", "d1", 3);
  rig.reporter.LogWarn("t1", "d1", nullptr);
  rig.mq.failWith(Error::New("broker down"));
  rig.reporter.LogError("t1", "d1", "lost");  // dropped quietly

  auto got = rig.mq.got();
  // The recorder keeps the message it refuses, so the lost one counts as the fifth. The log calls
  // return nothing, and a failing queue is not visible to the caller.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].topic, (std::vector<std::string>{"logs", "default", "error", "t1", "d1"}));
  EXPECT_THAT(got[0].payload,
              MatchesRegex(R"(\{"message":"x","time":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"\})"));
  // Log messages carry no deadline, unlike the warnings and recoveries below.
  EXPECT_FALSE(got[0].deadline.has_value());
  EXPECT_EQ(got[1].topic, (std::vector<std::string>{"logs", "default", "debug", "", ""}));
  EXPECT_THAT(got[1].payload, ::testing::StartsWith(R"({"message":{"a":"\u003c","b":1},"time":")"));
  EXPECT_EQ(got[2].topic[2], "info");
  EXPECT_THAT(got[2].payload, ::testing::StartsWith(R"({"message":3,)"));
  EXPECT_EQ(got[3].topic[2], "warn");
  EXPECT_THAT(got[3].payload, ::testing::StartsWith(R"({"message":null,)"));
}

// Leaves Fields and the handled flag untouched, so the payloads show "fields" as null and "handle"
// as false. An empty table makes the reporter look it up by device.
entity::Warn warning(std::string table, std::string device) {
  entity::Warn w;
  w.ID = "w1";
  w.TableId = std::move(table);
  w.TableDataId = std::move(device);
  w.Level = "high";
  w.Ruleid = "r1";
  w.WarningType = std::vector<std::string>{"over"};
  w.Processed = "no";
  w.Time = entity::Time{kMay1};
  w.Alert = true;
  w.Status = "active";
  w.Desc = "hot";
  return w;
}

TEST(WarningTest, PublishesTheWarningUnderItsTable) {
  ZoneGuard zone("UTC0");
  Rig rig;
  entity::Instance inst;
  inst.Tables = {{"t1", {{"d1"}}}};
  rig.configs.Refill(inst);
  const auto before = Context::Clock::now();
  // The table is left empty and found through d1. The resolved t1 goes into the topic and into
  // "table", while "tableData" shows an empty table here.
  ASSERT_TRUE(rig.reporter.WriteWarning(Context(), warning("", "d1")).ok());
  auto got = rig.mq.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, (std::vector<std::string>{"warningStorage", "default", "t1", "d1"}));
  EXPECT_EQ(got[0].payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
            R"("level":"high","ruleid":"r1","fields":null,"type":["over"],"processed":"no",)"
            R"("time":"2024-05-01T00:00:00Z","alert":true,"status":"active","handle":false,"desc":"hot"})");
  ASSERT_TRUE(got[0].deadline.has_value());
  EXPECT_GE(*got[0].deadline, before + 60s);

  // Without a time the warning carries the current one.
  entity::Warn now = warning("t1", "d1");
  // The pattern ends in "Z" because the zone guard sets UTC for this test; in another zone the
  // current time would carry an offset.
  now.Time.reset();
  ASSERT_TRUE(rig.reporter.WriteWarning(Context(), now).ok());
  auto j = ParseJson(rig.mq.got().at(1).payload);
  ASSERT_TRUE(j.ok());
  EXPECT_THAT((*j)["time"].get<std::string>(),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
}

// A warning's time keeps the zone it came with, whatever the process's own zone is.
TEST(WarningTest, TimeKeepsItsOwnZone) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases{
      {"+08:00", "2024-05-01T08:00:00+08:00", "2024-05-01T08:00:00+08:00"},
      {"UTC", "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"},
      {"fraction dropped", "2024-05-01T00:00:00.75-03:30", "2024-05-01T00:00:00-03:30"},
  };
  // Running the same cases in three process zones would reveal a conversion to local time that
  // happens to match in just one of them.
  for (const char* tz : {"UTC0", "CST-8", "EST5"}) {
    ZoneGuard zone(tz);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tz) + " " + c.name);
      Rig rig;
      // The time is decoded from JSON because the offset comes with the text; setting it from a
      // bare time point would not carry +08:00 along.
      auto warn = DecodeJson<entity::Warn>(R"({"id":"w1","time":")" + c.in + R"("})");
      ASSERT_TRUE(warn.ok()) << warn.error().Text();
      warn->TableId = "t1";
      warn->TableDataId = "d1";
      auto rec = DecodeJson<entity::WarnRecovery>(R"({"id":["w1"],"data":{"recoveryTime":")" + c.in +
                                                  R"("}})");
      ASSERT_TRUE(rec.ok()) << rec.error().Text();
      ASSERT_TRUE(rig.reporter.WriteWarning(Context(), *warn).ok());
      ASSERT_TRUE(rig.reporter.WriteWarningRecovery(Context(), "t1", "d1", *rec).ok());
      // A new Rig per case leaves exactly two messages, in call order: first the warning, then the
      // recovery.
      auto got = rig.mq.got();
      ASSERT_EQ(got.size(), 2u);
      auto w = ParseJson(got[0].payload);
      auto r = ParseJson(got[1].payload);
      ASSERT_TRUE(w.ok() && r.ok());
      EXPECT_EQ((*w)["time"], c.want);
      EXPECT_EQ((*r)["data"]["recoveryTime"], c.want);
    }
  }
}

TEST(WarningTest, RefusesWarningsAndRecoveriesWithoutIds) {
  Rig rig;
  entity::Instance inst;
  // d2 belongs to two tables and is ambiguous. The table with an empty id makes the lookup for d3
  // succeed with an unusable result, which has to be caught by a separate check after the lookup.
  inst.Tables = {{"t1", {{"d2"}}}, {"t2", {{"d2"}}}, {"", {{"d3"}}}};
  rig.configs.Refill(inst);
  struct Case {
    std::string name;
    Error got;
    std::string want;
  };
  entity::WarnRecovery rec;
  rec.ID = std::vector<std::string>{"w1"};
  entity::WarnRecovery no_ids;
  // The calls run while this list is being built, so all of them are done before the first
  // comparison. A recovery gets no table lookup: d1 is in no table here, yet the error is the
  // plain one for an empty table id, not the one for a device that is not configured.
  for (const Case& c : std::vector<Case>{
           {"not configured", rig.reporter.WriteWarning(Context(), warning("", "d9")),
            "传入表id为空且未在配置中找到"},
           {"several tables", rig.reporter.WriteWarning(Context(), warning("", "d2")),
            "传入表id为空且在配置中找到多个表id"},
           {"no device", rig.reporter.WriteWarning(Context(), warning("t1", "")), "设备id为空"},
           {"table resolved empty", rig.reporter.WriteWarning(Context(), warning("", "d3")),
            "表id为空"},
           {"recovery without table",
            rig.reporter.WriteWarningRecovery(Context(), "", "d1", rec), "表id为空"},
           {"recovery without device",
            rig.reporter.WriteWarningRecovery(Context(), "t1", "", rec), "设备id为空"},
           {"recovery without warning ids",
            rig.reporter.WriteWarningRecovery(Context(), "t1", "d1", no_ids), "报警id为空"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Text(), c.want);
  }
  EXPECT_TRUE(rig.mq.got().empty());
}

TEST(WarningTest, PublishesRecoveryAndReturnsTheQueueError) {
  ZoneGuard zone("CST-8");
  Rig rig;
  entity::WarnRecovery rec;
  rec.ID = std::vector<std::string>{"w1", "w2"};
  // Time::Local takes the zone of the process, here +08:00, so midnight UTC is written as 08:00
  // with that offset.
  rec.Data.Time = entity::Time::Local(kMay1);
  ASSERT_TRUE(rig.reporter.WriteWarningRecovery(Context(), "t1", "d1", rec).ok());
  auto got = rig.mq.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, (std::vector<std::string>{"warningUpdate", "default", "t1", "d1"}));
  EXPECT_EQ(got[0].payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-05-01T08:00:00+08:00","recoveryFields":null}})");
  EXPECT_TRUE(got[0].deadline.has_value());

  // From here on the queue refuses messages. Unlike the log calls, both warning calls hand the
  // queue's error text back unchanged.
  rig.mq.failWith(Error::New("publish timeout"));
  EXPECT_EQ(rig.reporter.WriteWarningRecovery(Context(), "t1", "d1", rec).Text(), "publish timeout");
  EXPECT_EQ(rig.reporter.WriteWarning(Context(), warning("t1", "d1")).Text(), "publish timeout");
}

// The manager's side of the unary calls: records the requests, answers as told.
class FakeManager : public ManagerCalls {
 public:
  // A success with an empty object as its result, which suits calls that decode an answer. Tests
  // replace it before a call to play a refusal, a bad result or a failed connection.
  Result<UnaryResponse> answer = UnaryResponse{true, 200, "", "", "{}"};
  // Keeps the method name with each request, so a test can tell which call was used and in what
  // order.
  std::vector<std::pair<std::string, UnaryRequest>> requests;
  std::vector<TableDataQuery> queries;

  Result<UnaryResponse> Event(const Context&, const UnaryRequest& r) override { return record("Event", r); }
  Result<UnaryResponse> CommandLog(const Context&, const UnaryRequest& r) override {
    return record("CommandLog", r);
  }
  Result<UnaryResponse> UpdateTableData(const Context&, const UnaryRequest& r) override {
    return record("UpdateTableData", r);
  }
  // Stored apart from the other calls because it takes a query structure instead of encoded data.
  Result<UnaryResponse> FindTableData(const Context&, const TableDataQuery& q) override {
    queries.push_back(q);
    return answer;
  }

 private:
  // Stores a copy of the request, so it can be inspected after the reporter's own object is gone,
  // and returns the preset answer whatever was asked.
  Result<UnaryResponse> record(std::string method, const UnaryRequest& r) {
    requests.emplace_back(std::move(method), r);
    return answer;
  }
};

TEST(UnaryReportTest, SendsRecordsAndAppliesTheAnswerRule) {
  Rig rig;
  entity::Event ev{"t1", "d1", "e1", 1714521600000, Json::object({{"k", 1}})};
  entity::Log log{"s1", "Success", 1714521600000, "done"};

  FakeManager m;
  ASSERT_TRUE(rig.reporter.WriteEvent(m, Context(), ev).ok());
  ASSERT_TRUE(rig.reporter.RunLog(m, Context(), log).ok());
  // The values are passed as b, a and expected as a, b: map keys are written in sorted order.
  ASSERT_TRUE(rig.reporter.UpdateTableData(m, Context(), "t1", "r1", {{"b", 2}, {"a", 1}}).ok());
  ASSERT_EQ(m.requests.size(), 3u);
  EXPECT_EQ(m.requests[0].first, "Event");
  EXPECT_EQ(m.requests[0].second.project, "default");
  EXPECT_EQ(m.requests[0].second.data,
            R"({"table":"t1","id":"d1","eventId":"e1","time":1714521600000,"data":{"k":1}})");
  EXPECT_EQ(m.requests[1].first, "CommandLog");
  EXPECT_EQ(m.requests[1].second.data,
            R"({"serialNo":"s1","status":"Success","time":1714521600000,"desc":"done"})");
  EXPECT_EQ(m.requests[2].first, "UpdateTableData");
  EXPECT_EQ(m.requests[2].second.data, R"({"table":"t1","id":"r1","data":{"a":1,"b":2}})");

  // Refusals return exactly the manager's info; call errors come back unchanged.
  FakeManager refusing;
  // The text contains percent signs on purpose. It must come back exactly as it is, which would
  // fail if it were ever used as a format string.
  refusing.answer = UnaryResponse{false, 400, "100% 失败 %s", "", ""};
  EXPECT_EQ(rig.reporter.WriteEvent(refusing, Context(), ev).Text(), "100% 失败 %s");
  EXPECT_EQ(rig.reporter.RunLog(refusing, Context(), log).Text(), "100% 失败 %s");
  EXPECT_EQ(rig.reporter.UpdateTableData(refusing, Context(), "t1", "r1", {}).Text(), "100% 失败 %s");
  Json holder;
  EXPECT_EQ(rig.reporter.FindDevice(refusing, Context(), "t1", "d1", holder).Text(),
            "100% 失败 %s");
  FakeManager down;
  const Error unreachable = Error::New("connection refused");
  down.answer = unreachable;
  // Tests for the same error rather than the same text, so wrapping it or building a new one with
  // equal wording would not do.
  EXPECT_TRUE(rig.reporter.RunLog(down, Context(), log).Is(unreachable));
}

TEST(UnaryReportTest, RefusesReportsWithoutIds) {
  Rig rig;
  FakeManager m;
  Json holder;
  struct Case {
    std::string name;
    Error got;
    std::string want;
  };
  // A missing id is found before the manager is called, which the two empty lists after the loop
  // confirm. For events, table, device and event id share one message, so each is left out in
  // turn.
  for (const Case& c : std::vector<Case>{
           {"event without table", rig.reporter.WriteEvent(m, Context(), {"", "d1", "e1", 0, {}}),
            "表、设备或事件ID为空"},
           {"event without device", rig.reporter.WriteEvent(m, Context(), {"t1", "", "e1", 0, {}}),
            "表、设备或事件ID为空"},
           {"event without event id", rig.reporter.WriteEvent(m, Context(), {"t1", "d1", "", 0, {}}),
            "表、设备或事件ID为空"},
           {"log without serial", rig.reporter.RunLog(m, Context(), {"", "Success", 0, ""}), "流水号为空"},
           {"update without table", rig.reporter.UpdateTableData(m, Context(), "", "r1", {}),
            "表或记录id为空"},
           {"update without record", rig.reporter.UpdateTableData(m, Context(), "t1", "", {}),
            "表或记录id为空"},
           {"find without device", rig.reporter.FindDevice(m, Context(), "t1", "", holder),
            "设备ID为空"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Text(), c.want);
  }
  EXPECT_TRUE(m.requests.empty());
  EXPECT_TRUE(m.queries.empty());
}

TEST(UnaryReportTest, DecodesResults) {
  Rig rig;
  FakeManager m;
  m.answer = UnaryResponse{true, 200, "", "", R"({"id":"d1","name":"泵"})"};
  Json holder;
  // An empty table is accepted for a device search and passed on as it is; the device id is the
  // part that must be present.
  ASSERT_TRUE(rig.reporter.FindDevice(m, Context(), "", "d1", holder).ok());
  EXPECT_EQ(holder["name"], "泵");
  ASSERT_EQ(m.queries.size(), 1u);
  // Refers into the list of queries. The next FindDevice call appends to that list and may move
  // its elements, so q must not be used after the check below.
  const TableDataQuery& q = m.queries[0];
  EXPECT_EQ(std::vector<std::string>({q.projectId, q.service, q.driverId, q.tableId, q.tableDataId}),
            std::vector<std::string>({"default", "svc", "drv", "", "d1"}));

  m.answer = UnaryResponse{true, 200, "", "", "{not json"};
  Error err = rig.reporter.FindDevice(m, Context(), "t1", "d1", holder);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("解析请求结果错误: "));
  // The readable message wraps the parser's error, which stays reachable as the cause.
  EXPECT_FALSE(err.Cause().ok());

  // An update's answer must be a readable record; a list or nothing is not.
  for (const std::string result : {"[1]", "", "{bad"}) {
    SCOPED_TRACE(result);
    m.answer = UnaryResponse{true, 200, "", "", result};
    EXPECT_TRUE(rig.reporter.UpdateTableData(m, Context(), "t1", "r1", {}).failed());
  }
  // A JSON null still counts as a readable record, in contrast to an empty result, which is not
  // JSON at all.
  m.answer = UnaryResponse{true, 200, "", "", "null"};
  EXPECT_TRUE(rig.reporter.UpdateTableData(m, Context(), "t1", "r1", {}).ok());
}


// The encoder refuses what JSON cannot hold instead of writing null (which would turn a failure
// into a success downstream); nothing reaches the broker or the manager then.
TEST(PublishedFormsTest, NonFiniteNumbersAreRefusedEverywhere) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  Rig rig;
  FakeManager m;
  entity::WarnTag hot;
  hot.ID = "t";
  hot.Value = nan;
  entity::Warn w = warning("t1", "d1");
  // Copies the tag into the list, so changing the value to minus infinity below leaves the NaN in
  // this warning. One variable can thus serve both records.
  w.Fields = std::vector<entity::WarnTag>{hot};
  entity::WarnRecovery rec;
  rec.ID = std::vector<std::string>{"w1"};
  hot.Value = -inf;
  rec.Data.Fields = std::vector<entity::WarnTag>{hot};
  struct Case { std::string name; Error got; std::string want; };
  // The bad number sits at a different depth in each record, from a tag in a list to an element of
  // an array, so the refusal must come from the encoder as a whole. The text names the value,
  // including the sign of an infinity.
  for (const Case& c : std::vector<Case>{
           {"warning", rig.reporter.WriteWarning(Context(), w), "json: unsupported value: NaN"},
           {"recovery", rig.reporter.WriteWarningRecovery(Context(), "t1", "d1", rec),
            "json: unsupported value: -Inf"},
           {"event", rig.reporter.WriteEvent(m, Context(), {"t1", "d1", "e1", 1, Json::array({inf})}),
            "json: unsupported value: +Inf"},
           {"table data", rig.reporter.UpdateTableData(m, Context(), "t1", "r1", {{"v", nan}}),
            "json: unsupported value: NaN"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Text(), c.want);
  }
  // The log call has no error to return, so the proof is the empty queue checked next.
  rig.reporter.LogInfo("t1", "d1", Json::object({{"v", nan}}));  // logged, not published
  EXPECT_TRUE(rig.mq.got().empty());
  EXPECT_TRUE(m.requests.empty());
}

TEST(PublishedFormsTest, UnsetListsAndMapsAreNullAndNumbersShortest) {
  ZoneGuard zone("UTC0");
  Rig rig;
  FakeManager m;
  entity::WarnTag big;
  big.ID = "b";
  big.Value = 18446744073709551616.0;  // 2^64
  entity::Warn with_fields = warning("t1", "d1");
  with_fields.Fields = std::vector<entity::WarnTag>{big};
  // An empty list is set, which is written as []; the plain warning leaves Fields unset, which is
  // written as null.
  with_fields.WarningType = std::vector<std::string>{};
  entity::WarnRecovery rec;
  rec.ID = std::vector<std::string>{"w1"};
  rec.Data.Time = entity::Time{kMay1};
  ASSERT_TRUE(rig.reporter.WriteWarning(Context(), warning("t1", "d1")).ok());
  ASSERT_TRUE(rig.reporter.WriteWarning(Context(), with_fields).ok());
  ASSERT_TRUE(rig.reporter.WriteWarningRecovery(Context(), "t1", "d1", rec).ok());
  // The same number goes out twice in different types. As a double it is written with the shortest
  // digits that identify it, padded with zeros (…847000); as an integer in the next call it keeps
  // all its digits (…846976).
  rig.reporter.LogInfo("t1", "d1", 1152921504606846976.0);
  rig.reporter.LogInfo("t1", "d1", int64_t{1} << 60);
  // Marks the limits of plain notation: 1e20 is written out in full, while 1e21 and 1e-7 use an
  // exponent.
  rig.reporter.LogInfo("t1", "d1", Json::array({1e21, 1e-7, 1e20}));
  auto got = rig.mq.got();
  struct Case { std::string name; size_t message; std::string want; };
  // The message numbers follow the order of the six calls above, so inserting a call means
  // renumbering the rows.
  const std::vector<Case> cases = {
      {"warning without lists", 0, R"("fields":null,"type":["over"])"},
      {"warning with an empty list and 2^64", 1, R"("value":18446744073709552000}],"type":[])"},
      {"recovery without fields", 2, R"("recoveryFields":null)"},
      {"2^60 as a double", 3, R"({"message":1152921504606847000,)"},
      {"2^60 as an integer", 4, R"({"message":1152921504606846976,)"},
      {"exponent limits", 5, R"({"message":[1e+21,1e-7,100000000000000000000],)"},
  };
  // Must stop the test if a message is missing, because the loop indexes the list by these
  // numbers.
  ASSERT_EQ(got.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(got[c.message].payload, ::testing::HasSubstr(c.want));
  }
  // A table-data record with no data map, as a look-up answer would carry it, is null.
  EXPECT_EQ(EncodeJson(entity::TableData{"t1", "r1", std::nullopt}).value(),
            R"({"table":"t1","id":"r1","data":null})");
}

}  // namespace
}  // namespace tcd::pipeline
