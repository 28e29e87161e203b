/*
 * Checks the parts of the API client that need no running server: duration and settings parsing,
 * filling a local Config from a central section, the in-memory store, instance filtering and
 * outgoing call metadata. Most tests turn JSON text into a value with parse(), pass it to one
 * function and compare the fields or the error text. Loops over cases name the current one with
 * SCOPED_TRACE, so a failure points at its input. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "apiclient/central_config.h"
#include "apiclient/config.h"
#include "apiclient/config_store.h"
#include "apiclient/conn.h"
#include "apiclient/etcd_client.h"
#include "apiclient/registry.h"
#include "common/format.h"

namespace tcd::apiclient {
namespace {

// The result is dereferenced unchecked, so the text must be valid JSON; callers pass fixed
// literals.
Json parse(const char* text) { return *ParseJson(text); }

TEST(DurationTest, ParsesGoFormsAndRefusesBareNumbers) {
  using namespace std::chrono;
  struct Case { const char* in; nanoseconds want; };
  for (const auto& c : std::vector<Case>{{"5s", seconds(5)},
                                         {"300ms", milliseconds(300)},
                                         {"1m30s", seconds(90)},
                                         {"2h", hours(2)},
                                         {"1.5s", milliseconds(1500)}}) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(*d, c.want);
  }
  // Each input breaks the format differently: no text, an unknown unit, a unit without a number, a
  // trailing 30 without a unit after a valid 1m, and a number with no unit at all.
  for (const char* bad : {"", "5x", "s", "1m30", "10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).ok());
  }
  // Formatting carries seconds into minutes, so 90 s gives 1m30s, while a value below one second
  // is written in milliseconds.
  EXPECT_EQ(FormatDuration(seconds(5)), "5s");
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
}

TEST(EtcdConfigTest, DecodesSectionInAnyCase) {
  auto cfg = ParseEtcdConfig(parse(
      R"({"ENDPOINTS":["127.0.0.1:2379","10.0.0.2:2379"],"dialtimeout":"2s","Username":"u","password":"pw"})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Endpoints, (std::vector<std::string>{"127.0.0.1:2379", "10.0.0.2:2379"}));
  EXPECT_EQ(cfg->DialTimeout, std::chrono::seconds(2));
  EXPECT_EQ(cfg->Username, "u");
  EXPECT_EQ(cfg->Password.reveal(), "pw");
  // The password never shows when the settings are logged.
  std::string shown = Sprintf("%+v", *cfg);
  // The search is for the bare letters pw, so no field name or other value in this output may
  // contain them.
  EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
  EXPECT_NE(shown.find("DialTimeout:2s"), std::string::npos) << shown;

  // Endpoints may also be one string: it is split at commas and the space after the comma is
  // dropped. Without a dialTimeout key the value is 5 s.
  auto comma = ParseEtcdConfig(parse(R"({"endpoints":"a:1, b:2"})"));
  ASSERT_TRUE(comma.ok());
  EXPECT_EQ(comma->Endpoints, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(comma->DialTimeout, std::chrono::seconds(5));

  EXPECT_FALSE(ParseEtcdConfig(parse(R"({"endpoints":7})")).ok());
  EXPECT_FALSE(ParseEtcdConfig(parse(R"({"endpoints":["a:1"],"dialTimeout":"soon"})")).ok());
  // A JSON number is refused even though its value is usable, because nothing says whether 5 means
  // seconds or another unit.
  auto bare = ParseEtcdConfig(parse(R"({"endpoints":["a:1"],"dialTimeout":5})"));
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Text(),
            "'etcd.dialTimeout' 5 has no unit; write a duration with its unit, such as \"5s\"");
}

TEST(EtcdClientTest, EmptyEndpointListIsAFailure) {
  auto c = EtcdClient::New(EtcdConfig{});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "etcdclient: no available endpoints");
}

TEST(ConfigTest, ParsesSectionAndHidesSecret) {
  auto cfg = ParseConfig(parse(
      R"({"etcdConfig":"/x","metadata":{"zone":"a"},"services":{"core":{"metadata":{"zone":"b"}}},
          "type":"project","projectId":"p1","ak":"AK1","sk":"SK-SECRET","timeout":30,"limit":8,"debug":true})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->EtcdConfig, "/x");
  EXPECT_EQ(cfg->Metadata.at("zone"), "a");
  EXPECT_EQ(cfg->Services.at("core").Metadata.at("zone"), "b");
  EXPECT_EQ(cfg->Type, "project");
  EXPECT_EQ(cfg->SK.reveal(), "SK-SECRET");
  // Unlike dialTimeout in the etcd section, this timeout is a plain number and 30 is stored as it
  // stands.
  EXPECT_EQ(cfg->Timeout, 30u);
  EXPECT_EQ(cfg->Limit, 8);
  EXPECT_TRUE(cfg->Debug);
  std::string shown = Sprintf("%+v", *cfg);
  EXPECT_EQ(shown.find("SK-SECRET"), std::string::npos) << shown;
  // Finding AK proves that the fields were really printed, so the missing secret is not just the
  // result of empty output.
  EXPECT_NE(shown.find("AK:AK1"), std::string::npos) << shown;
}

// Two merge rules apply. Most values only fill a local one that is empty or zero, while a
// non-empty projectid or etcdconfig overwrites the local one. Metadata follows the first rule
// entry by entry.
TEST(CompleteConfigTest, SectionFillsEmptyValuesAndReplacesEtcdConfigAndProjectId) {
  struct Case {
    std::string name;
    Config local;
    const char* section;  // keys in lower case, as the configuration store gives them
    std::function<void(const Config&)> check;
  };
  // Limit and Debug are left at their defaults, so the numbers case shows both outcomes at once:
  // Timeout keeps 10 against 99, while Limit becomes 4.
  Config filled;
  filled.AK = "local-ak";
  filled.ProjectId = "local-p";
  filled.EtcdConfig = "/local";
  filled.Timeout = 10;
  filled.Metadata = {{"zone", "local"}};
  std::vector<Case> cases{
      {"ak fills an empty local value", Config{}, R"({"ak":"central-ak","sk":"central-sk"})",
       [](const Config& c) {
         EXPECT_EQ(c.AK, "central-ak");
         EXPECT_EQ(c.SK.reveal(), "central-sk");
       }},
      {"a non-empty local ak stays", filled, R"({"ak":"central-ak"})",
       [](const Config& c) { EXPECT_EQ(c.AK, "local-ak"); }},
      {"projectid and etcdconfig replace local values", filled,
       R"({"projectid":"central-p","etcdconfig":"/central"})",
       [](const Config& c) {
         EXPECT_EQ(c.ProjectId, "central-p");
         EXPECT_EQ(c.EtcdConfig, "/central");
       }},
      {"an empty projectid in the section changes nothing", filled, R"({"projectid":""})",
       [](const Config& c) { EXPECT_EQ(c.ProjectId, "local-p"); }},
      {"numbers fill zero values only", filled, R"({"timeout":99,"limit":4,"debug":true})",
       [](const Config& c) {
         EXPECT_EQ(c.Timeout, 10u);
         EXPECT_EQ(c.Limit, 4);
         EXPECT_TRUE(c.Debug);
       }},
      {"metadata keeps local entries and gains new ones", filled,
       R"({"metadata":{"zone":"central","rack":"r1"}})",
       [](const Config& c) {
         EXPECT_EQ(c.Metadata.at("zone"), "local");
         EXPECT_EQ(c.Metadata.at("rack"), "r1");
       }},
      {"type fills an empty type", Config{}, R"({"type":"tenant"})",
       [](const Config& c) { EXPECT_EQ(c.Type, "tenant"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CompleteConfig changes its argument in place, so it gets a copy and the case table keeps its
    // input.
    Config cfg = c.local;
    Error e = CompleteConfig(cfg, parse(c.section));
    ASSERT_TRUE(e.ok()) << e.Text();
    c.check(cfg);
  }
}

TEST(CompleteConfigTest, ReportsBadSections) {
  Config cfg;
  // A null section and an empty object both mean there is nothing to merge, which is a success.
  EXPECT_TRUE(CompleteConfig(cfg, Json()).ok());
  EXPECT_TRUE(CompleteConfig(cfg, Json::object()).ok());
  // A section that is not an object and an object with a value of the wrong type fail with
  // different prefixes. Searching backwards from position 0 can match only at the start, so this
  // is a prefix test.
  Error e = CompleteConfig(cfg, Json("text"));
  EXPECT_EQ(e.Text().rfind("合并配置错误, ", 0), 0u) << e.Text();
  e = CompleteConfig(cfg, parse(R"({"timeout":"soon"})"));
  EXPECT_EQ(e.Text().rfind("复制结构配置错误, ", 0), 0u) << e.Text();
}

TEST(MemoryConfigStoreTest, MergesWithLowerCaseKeys) {
  MemoryConfigStore s;
  ASSERT_TRUE(s.MergeConfigMap(parse(R"({"App":{"API":{"AK":"a","Timeout":5}},"log":{"level":4}})")).ok());
  // The second map merges into app.api instead of replacing it: ak survives, sk is added and
  // timeout goes from 5 to 6. Here the later value wins, unlike in CompleteConfig.
  ASSERT_TRUE(s.MergeConfigMap(parse(R"({"app":{"api":{"sk":"s","timeout":6}}})")).ok());
  EXPECT_EQ(s.Get("App.API"), parse(R"({"ak":"a","timeout":6,"sk":"s"})"));
  EXPECT_EQ(s.Get("LOG.level"), Json(4));
  // A path that does not exist reads as null, not as an error.
  EXPECT_TRUE(s.Get("app.none").is_null());
  EXPECT_FALSE(s.MergeConfigMap(Json::array()).ok());
}

TEST(FilterNodesTest, MetadataDecidesWhichInstancesStay) {
  // Only instance 1 has no metadata, and only it offers an http endpoint. The query string on
  // instance 2 must not end up in the node's address.
  std::vector<ServiceInstance> instances{
      {"1", "core", "v1", {}, {"grpc://10.0.0.1:9000", "http://10.0.0.1:8000"}},
      {"2", "core", "v1", {{"zone", "a"}}, {"grpc://10.0.0.2:9000?isSecure=false"}},
      {"3", "core", "v1", {{"zone", "b"}}, {"grpc://10.0.0.3:9000"}},
      {"4", "core", "v1", {{"zone", "a"}, {"rack", "r9"}}, {"grpc://10.0.0.4:9000"}},
  };
  auto addresses = [](const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.Address);
    return out;
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> metadata;
    std::string scheme;
    std::vector<std::string> want;
  };
  // The match runs from the instance to the request: each entry of the instance must be in the
  // requested metadata. Asking for zone a and rack r9 keeps instance 2, which has only the zone,
  // but asking for zone a alone drops instance 4, whose rack is unmatched.
  for (const auto& c : std::vector<Case>{
           {"no metadata keeps all", {}, "grpc", {"10.0.0.1:9000", "10.0.0.2:9000", "10.0.0.3:9000", "10.0.0.4:9000"}},
           {"http scheme", {}, "http", {"10.0.0.1:8000"}},
           {"instance without metadata dropped", {{"zone", "a"}}, "grpc", {"10.0.0.2:9000"}},
           {"every instance entry must match", {{"zone", "a"}, {"rack", "r9"}}, "grpc", {"10.0.0.2:9000", "10.0.0.4:9000"}},
           {"values compared exactly", {{"zone", "A"}}, "grpc", {}},
       }) {
    SCOPED_TRACE(c.name);
    // Vectors compare in order, so the nodes must also keep the order of the instances.
    EXPECT_EQ(addresses(FilterNodes("core", c.metadata, instances, c.scheme)), c.want);
  }
}

TEST(GrpcContextTest, ReplacesOutgoingMetadataWithLowerCaseKeys) {
  Context base = GetGrpcContext(Context(), {{"Authorization", "t"}});
  // The base context already carries authorization, yet only the new key comes out, and base
  // itself stays unchanged. Keys are lowered because gRPC does not accept upper-case metadata
  // keys.
  Context ctx = GetGrpcContext(base, {{"X-Request-Project", "p"}});
  EXPECT_EQ(OutgoingMetadata(ctx), (Metadata{{"x-request-project", "p"}}));
  EXPECT_EQ(OutgoingMetadata(base), (Metadata{{"authorization", "t"}}));
  EXPECT_TRUE(OutgoingMetadata(Context()).empty());
  // Fetching a token cannot itself depend on having one, so GetToken is exempt in both services.
  EXPECT_TRUE(IsTokenExempt("/spm.UserService/GetToken"));
  EXPECT_TRUE(IsTokenExempt("/core.AppService/GetToken"));
  EXPECT_TRUE(IsTokenExempt("/grpc.health.v1.Health/Watch"));
  EXPECT_FALSE(IsTokenExempt("/core.TableDataService/Query"));
}

}  // namespace
}  // namespace tcd::apiclient
