/*
 * Sends points through PointPipeline into a queue that records messages, then compares the
 * published JSON, the returned error text and the last-value cache with what is expected. Small
 * builders make tags, ranges and points, and Rig joins them to a pipeline with its own caches, so
 * a test that builds a new Rig starts with nothing saved. Large tables cover conversion, range
 * checks and their actions; later tests cover table lookup, exact message bytes, batches, logging
 * and concurrent writers. Many expectations rest on the cache key: table, device and tag id joined
 * by double underscores.
 */
#include "framework/pipeline/point_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "log/logger.h"
#include "pipeline/test_support.h"

namespace tcd::pipeline {
namespace {

using namespace std::chrono_literals;
using entity::FieldValue;
using entity::Range;
using entity::RangeCondition;
using entity::Tag;
using testing::LogCapture;
using testing::RecordingMQ;

// The default id "p" is what the expected JSON and the cache key "t1__d1__p" rely on; changing it
// breaks most tables below.
Tag tag(std::string id = "p") {
  Tag t;
  t.ID = std::move(id);
  return t;
}
// The parameters give the raw range first, but TagValue is filled with the engineering range
// first, so the order in the braces must not be made to match the signature. Absent bounds stay
// absent rather than becoming 0.
Tag scaled(std::optional<double> min_raw, std::optional<double> max_raw,
           std::optional<double> min_value, std::optional<double> max_value,
           std::optional<int32_t> fixed = {}, std::optional<double> mod = {}) {
  Tag t = tag();
  t.TagValue = entity::TagValue{min_value, max_value, min_raw, max_raw};
  t.Fixed = fixed;
  t.Mod = mod;
  return t;
}
// Leaves Method and Conditions unset, so the value is compared with lo and hi directly. The active
// string names what happens outside them, and fixed_value is what "fixed" publishes.
Tag plain(double lo, double hi, std::string active, std::optional<double> fixed_value = {}) {
  Tag t = tag();
  Range r;
  r.MinValue = lo;
  r.MaxValue = hi;
  r.Active = std::move(active);
  r.FixedValue = fixed_value;
  t.Range = r;
  return t;
}
// The range test uses lo and hi, while greater and less compare with value. Setting def marks the
// condition whose limits the boundary action takes; without such a condition that action yields no
// value. The label is published as "__invalid__type".
RangeCondition cond(std::string mode, std::string test, std::optional<double> lo,
                    std::optional<double> hi, std::optional<double> value = {}, bool def = false,
                    std::string label = "") {
  RangeCondition c;
  c.Mode = std::move(mode);
  c.Condition = std::move(test);
  c.MinValue = lo;
  c.MaxValue = hi;
  c.Value = value;
  c.DefaultCondition = def;
  c.InvalidType = std::move(label);
  return c;
}
// With "valid" a value must match the conditions to pass, with "invalid" a match rejects it. An
// invalid_action of "save" also publishes the rejected value under the tag's id plus "__invalid".
Tag conditions(std::string method, std::vector<RangeCondition> cs, std::string active,
               std::string invalid_action = "", std::optional<double> fixed_value = {}) {
  Tag t = tag();
  Range r;
  r.Method = std::move(method);
  r.Conditions = std::move(cs);
  r.Active = std::move(active);
  r.InvalidAction = std::move(invalid_action);
  r.FixedValue = fixed_value;
  t.Range = r;
  return t;
}

// The defaults t1 and d1 form the first two parts of the cache key. UnixTime stays unset, so a
// test that compares whole payloads has to set it.
entity::Point point(std::vector<entity::Field> fields, std::string table = "t1",
                    std::string device = "d1") {
  entity::Point p;
  p.Table = std::move(table);
  p.ID = std::move(device);
  p.Fields = std::move(fields);
  return p;
}

// One pipeline over a recording queue, with its own caches.
struct Rig {
  RecordingMQ mq;
  ConfigCache configs;
  LastValueCache values;
  // Built from the three members above, which must stay declared before it because members are
  // initialised in declaration order. The 60s sets the publish deadline, and "g1" is the group
  // that appears in the log lines.
  PointPipeline pipeline{mq, "proj", 60s, configs, values, [] { return std::string("g1"); }};

  // The "fields" object of the only message published, keys sorted.
  std::string fields() {
    // Expects exactly one recorded message; otherwise it records a failure and returns an empty
    // string, which keeps the caller from indexing an empty list. A Rig used for several writes
    // must clear the queue in between.
    auto got = mq.got();
    if (got.size() != 1) {
      ADD_FAILURE() << "published " << got.size() << " messages";
      return "";
    }
    auto j = ParseJson(got[0].payload);
    // Returning the broken payload as text makes the caller's comparison fail and show it, without
    // touching a result that holds no JSON.
    if (!j.ok()) return "unparsable: " + got[0].payload;
    return Marshal((*j)["fields"], true).value();
  }
};

struct FieldCase {
  std::string name;
  Tag tag;
  FieldValue value;
  // Stored in the cache before the write. Absent means an empty cache, which differs from a
  // previous value of 0: a rate cannot be formed against 0, so that case rejects the value.
  std::optional<double> prev;
  std::string want;                   // "fields" as sorted JSON; "" when nothing is published
  std::optional<double> want_saved;   // the cache entry afterwards (absent: none)
};

TEST(PointPipelineTest, ConvertsChecksAndPublishesEachKindOfValue) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  // Accepts a change between -10 and 10 against the previous value. After 100, a value of 130 is
  // outside and becomes 110, and 80 becomes 90, with the original kept under "p__invalid". Without
  // a previous value, 130 itself is published.
  const auto rate = conditions("valid", {cond("rate", "range", -10, 10, {}, true)}, "boundary", "save");
  // Rejects values above 50. The label goes out as "p__invalid__type" whichever action is chosen;
  // the rejected number itself goes out only with "save".
  const auto high = [](std::string active, std::string action) {
    return conditions("invalid", {cond("number", "greater", {}, {}, 50, false, "high")},
                      std::move(active), std::move(action));
  };
  // Raw values map linearly: 2048 of 0..4095 onto 0..100 is 50.012, rounded to 50.01. Beyond the
  // raw range the line is extended if an engineering range exists (5000 gives 122.1) and clamped
  // if not; equal raw bounds clamp too, since the slope would divide by zero. Rounding precedes
  // the factor: 2.45 becomes 2.5, then 25, where the other order gives 24.5. A plain range leaves
  // the cache alone, while conditions save the value published under the tag's own id.
  const std::vector<FieldCase> cases = {
      // conversion
      {"scaled and rounded", scaled(0, 4095, 0, 100, 2), 2048, {}, R"({"p":50.01})", {}},
      {"extrapolated beyond the raw range", scaled(0, 4095, 0, 100, 2), 5000, {}, R"({"p":122.1})", {}},
      {"clamped above without engineering range", scaled(0, 100, {}, {}), 150, {}, R"({"p":100})", {}},
      {"clamped below without engineering range", scaled(0, 100, {}, {}), -5, {}, R"({"p":0})", {}},
      {"equal raw bounds only clamp", scaled(10, 10, 0, 100), 50, {}, R"({"p":10})", {}},
      {"factor after rounding", scaled({}, {}, {}, {}, 1, 10), 2.45, {}, R"({"p":25})", {}},
      {"negative places round to tens", scaled({}, {}, {}, {}, -1), 1234.5, {}, R"({"p":1230})", {}},
      {"uint64 max as the nearest double, shortest digits", tag(), UINT64_MAX, {},
       R"({"p":18446744073709552000})", {}},
      {"int64 2^60 as a double", tag(), int64_t{1} << 60, {}, R"({"p":1152921504606847000})", {}},
      {"from 1e21 in exponent form", tag(), 1e21, {}, R"({"p":1e+21})", {}},
      {"negative zero loses its sign", tag(), -0.0, {}, R"({"p":0})", {}},
      {"JSON negative zero likewise", tag(), Json(-0.0), {}, R"({"p":0})", {}},
      {"float without definition by its shortest decimal", tag(), 0.1f, {}, R"({"p":0.1})", {}},
      {"below 1e-6 in exponent form", tag(), 1e-7, {}, R"({"p":1e-7})", {}},
      {"float 0.1 with Fixed 3", scaled({}, {}, {}, {}, 3), 0.1f, {}, R"({"p":0.1})", {}},
      {"JSON integer is a number", scaled(0, 4095, 0, 100, 2), Json(2048), {}, R"({"p":50.01})", {}},
      // values that bypass conversion and checks
      {"bool true", plain(5, 10, "discard"), true, {}, R"({"p":1})", {}},
      {"bool false", plain(5, 10, "discard"), false, {}, R"({"p":0})", {}},
      {"text", plain(5, 10, "discard"), "on", {}, R"({"p":"on"})", {}},
      {"byte string", tag(), std::vector<uint8_t>{0x01, 0xAB}, {}, R"({"p":"hex__01ab"})", {}},
      {"list cannot be normalised", tag(), Json::array({1, 2}), {}, "", {}},
      {"NaN skipped", tag(), kNaN, {}, "", {}},
      {"infinite float skipped", tag(), kInf, {}, "", {}},
      {"absent value skipped", tag(), FieldValue(), {}, "", {}},
      // plain range: never saves
      {"plain inside", plain(0, 100, "boundary"), 50, {}, R"({"p":50})", {}},
      {"plain boundary above", plain(0, 100, "boundary"), 120, {}, R"({"p":100})", {}},
      {"plain boundary below", plain(0, 100, "boundary"), -3, {}, R"({"p":0})", {}},
      {"plain latest, empty cache", plain(0, 100, "latest"), 120, {}, "", {}},
      {"plain latest with previous", plain(0, 100, "latest"), 120, 42, R"({"p":42})", 42},
      {"plain fixed", plain(0, 100, "fixed", 7), 120, {}, R"({"p":7})", {}},
      {"plain fixed without value", plain(0, 100, "fixed"), 120, {}, R"({"p":120})", {}},
      {"plain discard", plain(0, 100, "discard"), 120, {}, "", {}},
      {"plain unknown action", plain(0, 100, "whatever"), 120, {}, R"({"p":120})", {}},
      {"no range", tag(), 120, 7, R"({"p":120})", 7},
      {"unknown method", conditions("other", {}, "discard"), 120, {}, R"({"p":120})", {}},
      // valid conditions: always save
      {"valid rate boundary with previous", rate, 130, 100, R"({"p":110,"p__invalid":130})", 110},
      {"valid rate boundary below", rate, 80, 100, R"({"p":90,"p__invalid":80})", 90},
      {"valid rate boundary without previous", rate, 130, {}, R"({"p":130,"p__invalid":130})", 130},
      {"valid condition matches", rate, 105, 100, R"({"p":105})", 105},
      {"valid without conditions", conditions("valid", {}, "discard"), 5, {}, R"({"p":5})", 5},
      {"rate against zero never matches",
       conditions("valid", {cond("rate", "greater", {}, {}, -1000)}, "discard", "save"), 5, 0,
       R"({"p__invalid":5})", 0},
      {"valid latest without previous",
       conditions("valid", {cond("number", "range", 0, 10)}, "latest"), 20, {}, R"({"p":20})", 20},
      {"valid latest with previous",
       conditions("valid", {cond("number", "range", 0, 10)}, "latest"), 20, 3, R"({"p":3})", 3},
      {"valid fixed without value",
       conditions("valid", {cond("number", "range", 0, 10)}, "fixed"), 20, {}, "", {}},
      {"valid fixed", conditions("valid", {cond("number", "range", 0, 10)}, "fixed", "", 9), 20,
       {}, R"({"p":9})", 9},
      {"valid delta boundary above",
       conditions("valid", {cond("delta", "range", -5, 5, {}, true)}, "boundary"), 20, 10,
       R"({"p":15})", 15},
      {"valid delta boundary below",
       conditions("valid", {cond("delta", "range", -5, 5, {}, true)}, "boundary"), 2, 10,
       R"({"p":5})", 5},
      {"valid number greater boundary",
       conditions("valid", {cond("number", "greater", {}, {}, 50, true)}, "boundary"), 40, {},
       R"({"p":50})", 50},
      {"valid boundary without default condition",
       conditions("valid", {cond("number", "range", 0, 10)}, "boundary"), 20, {}, "", {}},
      {"later default condition wins",
       conditions("valid", {cond("number", "range", 0, 10, {}, true),
                            cond("number", "range", 0, 15, {}, true)}, "boundary"),
       20, {}, R"({"p":15})", 15},
      // invalid conditions: always save
      {"invalid labelled, discard, save", high("discard", "save"), 60, {},
       R"({"p__invalid":60,"p__invalid__type":"high"})", {}},
      {"invalid labelled, discard", high("discard", ""), 60, {}, R"({"p__invalid__type":"high"})", {}},
      {"invalid not matched", high("discard", "save"), 40, {}, R"({"p":40})", 40},
      {"invalid latest without previous", high("latest", ""), 60, {},
       R"({"p":60,"p__invalid__type":"high"})", 60},
      {"invalid boundary gives nothing", high("boundary", ""), 60, 1,
       R"({"p__invalid__type":"high"})", 1},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig per row keeps values saved by the condition rows away from the rows that expect an
    // empty cache.
    Rig rig;
    if (c.prev) rig.values.Store("t1__d1__p", *c.prev);
    Error err = rig.pipeline.WritePoints(Context(), point({{c.tag, c.value}}));
    // An empty expectation means that the point's single field was dropped. A point with no field
    // left is an error and must not reach the queue as an empty message.
    if (c.want.empty()) {
      EXPECT_EQ(err.Text(), "数据点为空值");
      EXPECT_TRUE(rig.mq.got().empty());
    } else {
      ASSERT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(rig.fields(), c.want);
    }
    // Checked for refused points as well: a dropped value must neither enter the cache nor remove
    // the previous one, as with the boundary action under "invalid", which leaves the stored 1 in
    // place.
    EXPECT_EQ(rig.values.Load("t1__d1__p"), c.want_saved);
  }
}

// Definitions are prepared once and reused: each step changes one setting of the same point's
// definition, and the next value must follow it, also when an earlier definition comes back.
TEST(PointPipelineTest, EveryChangeOfTheDefinitionTakesEffectAtTheNextValue) {
  // Wraps one condition with defaults that suit the "invalid" steps, so each step below spells out
  // just the settings it changes.
  const auto cond_tag = [](RangeCondition c, std::string method = "invalid",
                           std::string active = "discard", std::string action = "save",
                           std::optional<double> fixed = {}) {
    return conditions(std::move(method), {std::move(c)}, std::move(active), std::move(action),
                      fixed);
  };
  const RangeCondition high = cond("number", "greater", {}, {}, 50, false, "high");
  RangeCondition renamed = high;
  renamed.InvalidType = "hot";
  // Despite its name this moves the bound up to 70, so that 60 is no longer greater and passes
  // unchanged.
  RangeCondition lower = high;
  lower.Value = 70;
  RangeCondition less = high;
  less.Condition = "less";
  // A delta needs a previous value. Each step has none, so the condition cannot match and 60
  // passes.
  RangeCondition delta = high;
  delta.Mode = "delta";
  // As a default condition its upper limit is what the boundary action publishes: 60 becomes 50
  // here and 55 with the wider copy.
  RangeCondition ranged = cond("number", "range", 0, 50, {}, true);
  RangeCondition wider = ranged;
  wider.MaxValue = 55;
  Tag with_mod = scaled(0, 4095, 0, 100, 2, 10);
  struct Step {
    std::string name;
    Tag tag;
    std::string want;
  };
  // Every step sends 60 under the same tag id, so a definition remembered by id alone would give
  // the previous step's answer. For example, 60 of 4095 is 1.465 percent: 1.47 with two places,
  // 1.5 with one, and 14.7 when the factor 10 is applied to 1.47.
  const std::vector<Step> steps = {
      {"scaled", scaled(0, 4095, 0, 100, 2), R"({"p":1.47})"},
      {"other raw range", scaled(0, 1000, 0, 100, 2), R"({"p":6})"},
      {"other engineering range", scaled(0, 1000, 0, 10, 2), R"({"p":0.6})"},
      {"fewer places", scaled(0, 4095, 0, 100, 1), R"({"p":1.5})"},
      {"a factor", with_mod, R"({"p":14.7})"},
      {"no definition", tag(), R"({"p":60})"},
      {"plain range", plain(0, 50, "boundary"), R"({"p":50})"},
      {"plain range wider", plain(0, 100, "boundary"), R"({"p":60})"},
      {"plain range fixed", plain(0, 50, "fixed", 1), R"({"p":1})"},
      {"plain range other fixed", plain(0, 50, "fixed", 2), R"({"p":2})"},
      {"invalid greater", cond_tag(high), R"({"p__invalid":60,"p__invalid__type":"high"})"},
      {"label renamed", cond_tag(renamed), R"({"p__invalid":60,"p__invalid__type":"hot"})"},
      {"bound moved", cond_tag(lower), R"({"p":60})"},
      {"test changed", cond_tag(less), R"({"p":60})"},
      {"mode changed, no previous", cond_tag(delta), R"({"p":60})"},
      {"not saved any more", cond_tag(high, "invalid", "discard", ""),
       R"({"p__invalid__type":"high"})"},
      {"latest instead", cond_tag(high, "invalid", "latest", ""),
       R"({"p":60,"p__invalid__type":"high"})"},
      {"valid boundary", cond_tag(ranged, "valid", "boundary", ""), R"({"p":50})"},
      {"valid boundary wider", cond_tag(wider, "valid", "boundary", ""), R"({"p":55})"},
      {"valid fixed", cond_tag(wider, "valid", "fixed", "", 3), R"({"p":3})"},
      {"valid other fixed", cond_tag(wider, "valid", "fixed", "", 4), R"({"p":4})"},
      {"unknown method", cond_tag(wider, "other", "fixed", "", 4), R"({"p":60})"},
  };
  // One Rig serves all steps, since a new pipeline each time would have no earlier definition to
  // reuse. The second round brings every definition back after the others have been in use.
  Rig rig;
  for (int round = 0; round < 2; ++round) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name + (round == 0 ? " (first)" : " (again)"));
      // Needed because fields() accepts just one recorded message.
      rig.mq.clear();
      // A device of its own per step, so that no previous value is in play.
      const std::string device = "d" + std::to_string(round) + s.name;
      // The round is part of the device name because some steps save their result, which the
      // second round would otherwise find as a previous value.
      ASSERT_TRUE(rig.pipeline.WritePoints(Context(), point({{s.tag, 60}}, "t1", device)).ok());
      EXPECT_EQ(rig.fields(), s.want);
    }
  }
}

// The first write publishes 100 for 120 but leaves the cache empty, as plain ranges do. The
// "latest" action then has nothing to fall back on, so the second point loses its only field and
// is refused.
TEST(PointPipelineTest, BoundaryValueIsNotSavedForALaterLatest) {
  Rig rig;
  ASSERT_TRUE(rig.pipeline.WritePoints(Context(), point({{plain(0, 100, "boundary"), 120}})).ok());
  Error err = rig.pipeline.WritePoints(Context(), point({{plain(0, 100, "latest"), 130}}));
  EXPECT_EQ(err.Text(), "数据点为空值");
}

TEST(PointPipelineTest, ResolvesTheTableOrRefusesThePoint) {
  entity::Instance inst;
  // d2 is listed under two tables, which makes a lookup by device ambiguous; d1 and d9 have one
  // table each.
  inst.Tables = {{"t1", {{"d1"}, {"d2"}}}, {"t2", {{"d2"}}}, {"t9", {{"d9"}}}};
  struct Case {
    std::string name;
    entity::Point point;
    std::string want_error;
    std::vector<std::string> want_topic;
  };
  // A table given with the point is used without a lookup, so "tx" passes although it is not
  // configured. The table is settled before the device id is checked: with both empty the error is
  // about the table, and the device error appears once a table is given.
  const std::vector<Case> cases = {
      {"one table found", point({{tag(), 1}}, "", "d9"), "", {"data", "proj", "t9", "d9"}},
      {"given table wins", point({{tag(), 1}}, "tx", "d2"), "", {"data", "proj", "tx", "d2"}},
      {"not configured", point({{tag(), 1}}, "", "d5"), "传入表id为空且未在配置中找到", {}},
      {"several tables", point({{tag(), 1}}, "", "d2"), "传入表id为空且在配置中找到多个表id", {}},
      {"empty device without table", point({{tag(), 1}}, "", ""), "传入表id为空且未在配置中找到", {}},
      {"empty device", point({{tag(), 1}}, "t1", ""), "设备id为空", {}},
      {"no fields", point({}, "t1", "d1"), "采集数据有空值", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.configs.Refill(inst);
    Error err = rig.pipeline.WritePoints(Context(), c.point);
    // A successful write has an empty error text, so this one comparison covers both outcomes.
    EXPECT_EQ(err.Text(), c.want_error);
    auto got = rig.mq.got();
    if (c.want_error.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].topic, c.want_topic);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // A refill replaces the whole listing.
  Rig rig;
  rig.configs.Refill(inst);
  rig.configs.Refill(entity::Instance{});
  // d9 resolved in the loop above with this listing, so the error shows that the empty refill
  // removed it instead of merging.
  EXPECT_EQ(rig.pipeline.WritePoints(Context(), point({{tag(), 1}}, "", "d9")).Text(),
            "传入表id为空且未在配置中找到");
}

// TableOf returns the last table listed for a device, while TablesOf keeps them all in listing
// order, which lets a caller notice an ambiguous device. An unknown device gives nullopt from the
// first and an empty list from the second.
TEST(PointPipelineTest, ConfigCacheKeepsLastTableAndAllTables) {
  ConfigCache cache;
  entity::Instance inst;
  inst.Tables = {{"t1", {{"d1"}}}, {"t2", {{"d1"}}}};
  cache.Refill(inst);
  EXPECT_EQ(cache.TableOf("d1"), "t2");
  EXPECT_EQ(cache.TablesOf("d1"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(cache.TableOf("dx"), std::nullopt);
  EXPECT_TRUE(cache.TablesOf("dx").empty());
}

TEST(PointPipelineTest, WritesTheMessageShapeUnderThePublishDeadline) {
  Rig rig;
  entity::Point p = point({{tag("a"), 1.5}, {tag("b"), "x<y"}});
  p.CID = "c7";
  p.UnixTime = 1714521600123;
  p.FieldTypes = std::map<std::string, std::string>{{"a", "number"}};
  // The clock is read on both sides of the call, so the deadline must lie between the two readings
  // plus 60 seconds, however long the write takes.
  const auto before = Context::Clock::now();
  ASSERT_TRUE(rig.pipeline.WritePoints(Context(), p).ok());
  const auto after = Context::Clock::now();
  auto got = rig.mq.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, (std::vector<std::string>{"data", "proj", "t1", "d1"}));
  EXPECT_EQ(got[0].payload,
            R"({"id":"d1","cid":"c7","source":"device","fields":{"a":1.5,"b":"x\u003cy"},)"
            R"("time":1714521600123,"fieldTypes":{"a":"number"}})");
  ASSERT_TRUE(got[0].deadline.has_value());
  EXPECT_GE(*got[0].deadline, before + 60s);
  EXPECT_LE(*got[0].deadline, after + 60s);

  // Time 0 means now; absent field types are written as null.
  Rig now_rig;
  const int64_t t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(now_rig.pipeline.WritePoints(Context(), point({{tag("a"), 1}})).ok());
  auto j = ParseJson(now_rig.mq.got().at(0).payload);
  ASSERT_TRUE(j.ok());
  EXPECT_GE((*j)["time"].get<int64_t>(), t0);
  // The upper limit is there to catch a wrong unit or epoch; a full minute of slack keeps a slow
  // run from failing.
  EXPECT_LE((*j)["time"].get<int64_t>(), t0 + 60000);
  EXPECT_TRUE((*j)["fieldTypes"].is_null());
}

// EncodeWritePoint and EncodeJson must agree byte for byte on the same record. A change to the
// escaping or number format of one therefore has to be made in the other too.
TEST(PointPipelineTest, WritesPointsExactlyAsTheRecordEncoderDoes) {
  entity::WritePoint wp;
  wp.ID = "d\"1";
  wp.CID = "泵<1>&\n";
  wp.Source = "device";
  wp.UnixTime = -5;
  // Picks values where two encoders easily differ: numbers on both sides of the exponent limits, a
  // whole number held as a double, 2^64, a backslash in a key, a control character, a byte that is
  // not valid UTF-8, and a nested object whose keys arrive unsorted.
  for (auto& [k, v] : std::vector<std::pair<std::string, Json>>{
           {"a", 1e-7}, {"b", 1e21}, {"c", 20.0}, {"d", -0.5}, {"e", "hex__01ab"},
           {"f\\", "\x01"}, {"g", 18446744073709551616.0}, {"h", "\xff"}, {"i", Json::object({{"z", 1}, {"y", 2}})}}) {
    wp.Fields[k] = v;
  }
  EXPECT_EQ(EncodeWritePoint(wp).value(), EncodeJson(wp).value());
  // An empty map is a different state from the absent one encoded before, so it is compared
  // separately.
  wp.FieldTypes = std::map<std::string, std::string>{};
  EXPECT_EQ(EncodeWritePoint(wp).value(), EncodeJson(wp).value());
  wp.FieldTypes = std::map<std::string, std::string>{{"a", "<n>"}, {"b", "x"}};
  wp.Fields.clear();
  EXPECT_EQ(EncodeWritePoint(wp).value(), EncodeJson(wp).value());
}

// The first field publishes 60 under "p", as "latest" finds no previous value, plus "p__invalid"
// and the label. The second writes "p" alone, so 7 replaces 60 and the two extra entries stay.
TEST(PointPipelineTest, SecondFieldWithTheSameIdOverwritesOnlyWhatItWrites) {
  Rig rig;
  const Tag first = conditions("invalid", {cond("number", "greater", {}, {}, 50, false, "high")},
                               "latest", "save");
  ASSERT_TRUE(rig.pipeline.WritePoints(Context(), point({{first, 60}, {tag(), 7}})).ok());
  EXPECT_EQ(rig.fields(), R"({"p":7,"p__invalid":60,"p__invalid__type":"high"})");
}

// The "valid" method without conditions accepts and saves every value. Saving happens before
// publishing and is not undone, so 5 remains in the cache although the message failed.
TEST(PointPipelineTest, ReturnsTheQueueErrorAndKeepsWhatWasSaved) {
  Rig rig;
  rig.mq.failWith(Error::New("publish timeout"));
  Error err = rig.pipeline.WritePoints(
      Context(), point({{conditions("valid", {}, "discard"), 5}}));
  EXPECT_EQ(err.Text(), "publish timeout");
  EXPECT_EQ(rig.values.Load("t1__d1__p"), 5.0);
}

// A batch gives each point what WritePoints gives it: the same messages in order, its own error.
TEST(PointPipelineTest, BatchPublishesWhatSingleWritesWouldWithAnErrorPerPoint) {
  std::vector<entity::Point> points;
  points.push_back(point({{tag("a"), 1.5}, {tag("b"), "x"}}));
  points.push_back(point({{tag("a"), 2}}, "t1", ""));                // no device id
  points.push_back(point({{tag("a"), Json::array({1})}}, "t1", "d2"));  // nothing left to publish
  points.push_back(point({{scaled(0, 4095, 0, 100, 2), 2048}}, "t2", "d3"));
  // Fixed, nonzero times are needed for the payload comparison: 0 would be replaced by the current
  // time, which differs between the two runs.
  for (size_t i = 0; i < points.size(); ++i) points[i].UnixTime = 1000 + static_cast<int64_t>(i);

  Rig single;
  std::vector<std::string> want_errs;
  for (const entity::Point& p : points) want_errs.push_back(single.pipeline.WritePoints(Context(), p).Text());
  Rig batch;
  // Sized before the call, one slot per point; slot i belongs to points[i], whether or not that
  // point was published.
  std::vector<Error> errs(points.size());
  batch.pipeline.WritePointsBatch(Context(), points, errs);
  std::vector<std::string> got_errs;
  for (const Error& e : errs) got_errs.push_back(e.Text());
  EXPECT_EQ(got_errs, want_errs);
  EXPECT_EQ(got_errs[1], "设备id为空");
  const auto want = single.mq.got();
  const auto got = batch.mq.got();
  // Points 0 and 3 are published. Point 1 has no device id, and point 2 holds a list, which cannot
  // be normalised and leaves no field.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].topic, want[i].topic);
    EXPECT_EQ(got[i].payload, want[i].payload);
    // The two rigs publish at different moments, so their deadlines cannot be compared with each
    // other.
    EXPECT_TRUE(got[i].deadline.has_value());
  }

  // The queue's error reaches every point it refused.
  batch.mq.failWith(Error::New("publish timeout"));
  // Reuses the error slots from the first run, where 0 and 3 were successes; these must now be
  // overwritten. Point 1 keeps its own error because it is refused before the queue is asked.
  batch.pipeline.WritePointsBatch(Context(), points, errs);
  EXPECT_EQ(errs[0].Text(), "publish timeout");
  EXPECT_EQ(errs[1].Text(), "设备id为空");
  EXPECT_EQ(errs[3].Text(), "publish timeout");
}

// The input 1e300 is finite and passes the check on incoming values; multiplying by the factor
// 1e300 then overflows to infinity. The encoder refuses that result, so the write fails as a whole
// and nothing is published.
TEST(PointPipelineTest, RefusesAValueBeyondTheDoubleRangeLikeAnEncoder) {
  Rig rig;
  Error err = rig.pipeline.WritePoints(Context(), point({{scaled({}, {}, {}, {}, {}, 1e300), 1e300}}));
  EXPECT_EQ(err.Text(), "json: unsupported value: +Inf");
  EXPECT_TRUE(rig.mq.got().empty());
}

TEST(PointPipelineTest, LogsSkippedFieldsAndTheDebugLine) {
  {
    // Each block has its own capture, so the absence checked at the end of this one is not
    // affected by lines from the other.
    LogCapture log(4);
    Rig rig;
    // An id made of whitespace counts as empty.
    Tag blank = tag(" \t");
    // Each of the four fields is dropped for a different reason: no value, blank id, NaN, and an
    // object that cannot be converted. The write goes on after each, so all four messages are
    // logged before the point is refused.
    EXPECT_EQ(rig.pipeline
                  .WritePoints(Context(), point({{tag("a"), FieldValue()},
                                                 {blank, 1},
                                                 {tag("n"), std::numeric_limits<double>::quiet_NaN()},
                                                 {tag("m"), Json::object({{"k", 1}})}}))
                  .Text(),
              "数据点为空值");
    const std::string text = log.text();
    EXPECT_NE(text.find("存数据点: 设备表=t1,设备=d1. 设备数据点值为空"), std::string::npos) << text;
    EXPECT_NE(text.find("存数据点: 设备表=t1,设备=d1. 设备数据点标识为空"), std::string::npos);
    EXPECT_NE(text.find("存数据点: 设备表=t1,设备=d1,数据点=n,值=NaN. 设备数据点值不合法"),
              std::string::npos);
    EXPECT_NE(text.find("存数据点: 设备表=t1,设备=d1,数据点=m. 设备数据点转类型失败"),
              std::string::npos);
    EXPECT_NE(text.find("数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, "
                        "uint64, float32, float64, string, bool"),
              std::string::npos);
    EXPECT_NE(text.find("\"group\":\"g1\""), std::string::npos);
    EXPECT_EQ(text.find("保存数据成功"), std::string::npos);
  }
  {
    // The higher level lets the debug line with the point's data through.
    LogCapture log(5);
    Rig rig;
    ASSERT_TRUE(rig.pipeline.WritePoints(Context(), point({{tag("a"), 2}})).ok());
    const std::string text = log.text();
    EXPECT_NE(text.find("存数据点: 设备表=t1,设备=d1,数据="), std::string::npos) << text;
    EXPECT_NE(text.find("保存数据成功"), std::string::npos);
  }
}

TEST(PointPipelineTest, ConcurrentPointsWhileTheConfigurationIsRefilled) {
  Rig rig;
  entity::Instance inst;
  inst.Tables = {{"t1", {{"d1"}}}};
  rig.configs.Refill(inst);
  // Accepts and saves each value, so the threads write to the value cache as well as reading the
  // configuration.
  const Tag saved = conditions("valid", {}, "discard");
  constexpr int kThreads = 4;
  constexpr int kPoints = 200;
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so the checks after it read final results.
    std::vector<std::jthread> threads;
    // Refills with an identical listing while the points arrive without a table. If a refill
    // exposed a half-filled or empty listing, a lookup of d1 would fail and be counted.
    threads.emplace_back([&] {
      for (int i = 0; i < kPoints; ++i) rig.configs.Refill(inst);
    });
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPoints; ++i) {
          Tag own = saved;
          own.ID = "own" + std::to_string(t);
          if (rig.pipeline.WritePoints(Context(), point({{saved, i}, {own, t}}, "", "d1")).failed()) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto got = rig.mq.got();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPoints));
  for (const auto& m : got) ASSERT_TRUE(ParseJson(m.payload).ok()) << m.payload;
  // Thread 3 writes 3 each time, so this entry has one possible value. The shared "p" entry
  // depends on which thread came last and is not checked.
  EXPECT_EQ(rig.values.Load("t1__d1__own3"), 3.0);
  // One entry for "p", shared by all threads, and one for each thread's own tag: five in all.
  EXPECT_EQ(rig.values.Size(), static_cast<size_t>(kThreads + 1));
}

}  // namespace
}  // namespace tcd::pipeline
