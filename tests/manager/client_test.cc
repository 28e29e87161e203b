// The manager client against a real gRPC driver manager (the fake manager) on 127.0.0.1.
#include "framework/manager/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fake-manager/fake_manager.h"
#include "framework/manager/config_cache.h"
#include "framework/manager/metadata.h"
#include "log/logger.h"
#include "support/manager_recording_driver.h"

namespace tcd::manager {
namespace {

using namespace std::chrono_literals;
using fakemgr::FakeManager;
using fakemgr::StreamKind;

// Upper bound for the blocking waits, so a lost stream or result fails the test instead of hanging
// it.
constexpr auto kWait = 10s;

/// Polls `pred` every few milliseconds until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The deadline normally ends the loop: 100000 rounds of 5 ms would take at least 500 seconds,
  // far beyond the default 10.
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, because the condition may have become true during the final sleep.
  return pred();
}

TEST(MetadataTest, HexOfUtf8Text) {
  struct Case { std::string in, want; };
  // Each byte becomes two lowercase digits, so the three UTF-8 bytes of the Chinese character give
  // six. The last case covers a leading zero and a byte above 0x7f, which must not be
  // sign-extended.
  for (const auto& c : std::vector<Case>{{"ab", "6162"}, {"", ""}, {"中", "e4b8ad"}, {"\x01\xff", "01ff"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HexText(c.in), c.want);
  }
  auto md = StreamMetadata("ab", "p", "", "n");
  // An empty driver id still gets its entry, with an empty value, so there are four pairs whatever
  // the arguments hold.
  ASSERT_EQ(md.size(), 4u);
  EXPECT_EQ(md[0], (std::pair<std::string, std::string>{"serviceid", "6162"}));
  EXPECT_EQ(md[2], (std::pair<std::string, std::string>{"driverid", ""}));
}

TEST(ConfigCacheTest, LastTableWinsAndAllTablesKept) {
  ConfigCache cache;
  Result<entity::Instance> inst = DecodeJson<entity::Instance>(
      R"({"tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},{"id":"t2","devices":[{"id":"d1"}]}]})");
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  // d1 is listed under t1 and then t2: TableOf answers with the later table, TablesOf with both in
  // configuration order.
  cache.Refill(*inst);
  EXPECT_EQ(cache.TableOf("d1"), "t2");
  EXPECT_EQ(cache.TablesOf("d1"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(cache.TableOf("d2"), "t1");
  EXPECT_FALSE(cache.TableOf("zz").has_value());
  // Refill replaces the old content instead of merging, so an instance without tables empties the
  // cache.
  cache.Refill(entity::Instance{});
  EXPECT_FALSE(cache.TableOf("d1").has_value());
}

// Gives each test a running fake manager, a recording driver and a client that is built but not
// started. A test can therefore change the limits, the driver or the manager's behaviour before it
// calls Start.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakemgr::Options o;
    // Tests that compare the whole result list expect only the requests they sent themselves.
    o.send_schema_on_open = false;
    mgr_ = std::make_unique<FakeManager>(o);
    ASSERT_TRUE(mgr_->Start().ok());
    ClientSettings s;
    s.ServiceID = "ab";
    s.Project = "p1";
    s.DriverID = "drv-1";
    s.DriverName = "驱动";
    s.Host = "127.0.0.1";
    // The port is read from the running manager, so Start has to come before the settings are
    // filled in.
    s.Port = mgr_->port();
    s.RequestTime = 2000ms;
    s.Retry = 3;
    s.WaitTime = 100ms;
    s.Timeout = 30s;
    s.Limit = 4;
    ApplySettings(s);
    // Settings, group id and logger are shared by the whole process, so each test sets them again;
    // otherwise a group id stored by an earlier start request would remain.
    SetGroupID("");
    logger::Config lc;
    lc.Level = 4;
    lc.Format = "text";
    lc.Output = "stderr";
    logger::InitLogger(lc);
    driver_ = std::make_shared<testing::RecordingDriver>();
    client_ = std::make_unique<Client>(app_, driver_);
  }
  void TearDown() override {
    // Handlers held by the driver are let go first, so destroying the client does not have to wait
    // for them. The pointer is null when SetUp stopped early, since gtest runs TearDown even then.
    if (driver_) driver_->Release();
    client_.reset();
    mgr_.reset();
  }

  /// Replaces the client by one with `limits` (before it starts).
  void useLimits(RequestLimits limits) {
    client_ = std::make_unique<Client>(app_, driver_, limits);
  }

  /// Starts the client and waits for all seven streams on both sides.
  void startAndWaitStreams() {
    client_->Start();
    ASSERT_TRUE(mgr_->WaitOpenStreams(kStreamTotal, kWait));
    // The manager may see a stream open before the client has counted it, so both counts are
    // awaited.
    ASSERT_TRUE(eventually([&] { return client_->streamCount() == kStreamTotal; }));
  }

  // Waits for the answer to a request that was just sent. ASSERT macros need a void function, so a
  // failed send is recorded with EXPECT and returns an empty string; an answer that never comes
  // returns a marker. Either way the caller's comparison fails.
  std::string resultOf(const Result<std::string>& id) {
    EXPECT_TRUE(id.ok()) << id.error().Text();
    if (!id.ok()) return "";
    return mgr_->WaitResult(*id, kWait).value_or("<no result>");
  }

  // Members are destroyed in reverse order, so the app and the driver outlive the client that uses
  // them.
  testing::UnusedApp app_;
  std::shared_ptr<testing::RecordingDriver> driver_;
  std::unique_ptr<FakeManager> mgr_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, SevenStreamsOpenWithHexMetadata) {
  startAndWaitStreams();
  for (int k = 0; k < fakemgr::kStreamKinds; ++k) {
    SCOPED_TRACE(fakemgr::StreamName(static_cast<StreamKind>(k)));
    auto md = mgr_->streamMetadata(static_cast<StreamKind>(k));
    // The marker keeps an absent key apart from one sent with an empty value.
    auto value = [&](const std::string& key) {
      auto it = md.find(key);
      return it == md.end() ? std::string("<missing>") : it->second;
    };
    EXPECT_EQ(value("serviceid"), "6162");
    EXPECT_EQ(value("projectid"), "7031");
    EXPECT_EQ(value("driverid"), HexText("drv-1"));
    EXPECT_EQ(value("drivername"), "e9a9b1e58aa8");
  }
}

TEST_F(ClientTest, RequestsAnsweredWithGrpcResults) {
  startAndWaitStreams();
  // The request is held as a function so that it is sent inside the loop, under the trace with the
  // case's name.
  struct Case { std::string name; std::function<Result<std::string>()> send; std::string want; };
  // An error returned by the driver and an exception thrown by it both become code 400 with a null
  // result. The schema is text that happens to hold JSON, so it comes back as an escaped string,
  // while the run value 5 comes back as a number.
  std::vector<Case> cases = {
      {"run value", [&] { return mgr_->SendRun("t1", "d1", "s1", "5"); },
       R"({"code":200,"error":"","result":5})"},
      {"run error", [&] { return mgr_->SendRun("t1", "d1", "s2", "err"); },
       R"({"code":400,"error":"boom","result":null})"},
      {"run throws", [&] { return mgr_->SendRun("t1", "d1", "s3", "throw"); },
       R"({"code":400,"error":"bad","result":null})"},
      {"write tag", [&] { return mgr_->SendWriteTag("t1", "d1", "s4", R"({"x":1})"); },
       R"({"code":200,"error":"","result":{"x":1}})"},
      {"schema", [&] { return mgr_->SendSchema(); },
       R"({"code":200,"error":"","result":"{\"a\":1}"})"},
      {"batch", [&] { return mgr_->SendBatchRun("t1", {"d1", "d2"}, "s5", "{}"); },
       R"({"code":200,"error":"","result":2})"},
      {"debug", [&] { return mgr_->SendDebug("hi"); }, R"({"code":200,"error":"","result":"hi"})"},
      {"start empty config", [&] { return mgr_->SendStart(""); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = resultOf(c.send());
    // An empty expectation stands for a refusal whose exact wording is left open; only the code is
    // checked.
    if (c.want.empty()) {
      EXPECT_NE(got.find(R"("code":400)"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(ClientTest, ResultsPairedByIdWhenFinishedOutOfOrder) {
  startAndWaitStreams();
  Result<std::string> slow = mgr_->SendRun("t1", "d1", "s1", "block");
  // The slow run must already be inside the driver, or the second request would not prove that the
  // two overlap.
  ASSERT_TRUE(driver_->WaitRuns(1, kWait));
  Result<std::string> fast = mgr_->SendRun("t1", "d1", "s2", "7");
  ASSERT_EQ(resultOf(fast), R"({"code":200,"error":"","result":7})");
  // This checks for absence, so the short wait is spent in full when the test passes.
  EXPECT_FALSE(mgr_->WaitResult(*slow, 50ms).has_value());
  driver_->Release();
  ASSERT_EQ(resultOf(slow), R"({"code":200,"error":"","result":"released"})");
  std::vector<std::string> order;
  for (const auto& r : mgr_->results()) order.push_back(r.request);
  EXPECT_EQ(order, (std::vector<std::string>{*fast, *slow}));  // each once, in finishing order
}

TEST_F(ClientTest, StartRequestFillsCachesGroupAndCallsDriver) {
  startAndWaitStreams();
  const std::string good =
      R"({"id":"i1","groupId":"g1","tables":[{"id":"t1","devices":[{"id":"d1"}]},{"id":"t2","devices":[{"id":"d1"}]}]})";
  ASSERT_EQ(resultOf(mgr_->SendStart(good)), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(driver_->WaitStarts(1, kWait));
  // The driver gets the configuration text exactly as sent, not a version encoded again from the
  // parsed instance.
  EXPECT_EQ(driver_->starts()[0].config, good);
  EXPECT_EQ(GroupID(), "g1");
  EXPECT_EQ(client_->CachedTable("d1"), "t2");
  EXPECT_EQ(client_->CachedTables("d1"), (std::vector<std::string>{"t1", "t2"}));

  // Not JSON: answered 400 at once, driver not called, caches and group untouched.
  std::string bad = resultOf(mgr_->SendStart(R"({"tables":[)"));
  EXPECT_NE(bad.find(R"("code":400)"), std::string::npos) << bad;
  EXPECT_NE(bad.find(R"("result":null)"), std::string::npos) << bad;
  // An empty group id keeps the configured one.
  ASSERT_EQ(resultOf(mgr_->SendStart(R"({"tables":[{"id":"t3","devices":[{"id":"d1"}]}]})")),
            R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(driver_->WaitStarts(2, kWait));
  // Still two after three requests, which shows that the malformed one never reached the driver.
  EXPECT_EQ(driver_->starts().size(), 2u);
  EXPECT_EQ(GroupID(), "g1");
  // Only t3 remains, because the new configuration replaced the earlier t1 and t2 entries for d1.
  EXPECT_EQ(client_->CachedTables("d1"), (std::vector<std::string>{"t3"}));
}

TEST_F(ClientTest, DebugFlagSwitchesLevelBeforeDriverStart) {
  startAndWaitStreams();
  // Waiting for each answer before sending the next request keeps the recorded starts in this
  // order. The level goes on, stays on when the key is absent, and goes off.
  resultOf(mgr_->SendStart(R"({"debug":true})"));
  resultOf(mgr_->SendStart(R"({"id":"no debug key"})"));
  resultOf(mgr_->SendStart(R"({"debug":false})"));
  ASSERT_TRUE(driver_->WaitStarts(3, kWait));
  auto starts = driver_->starts();
  EXPECT_TRUE(starts[0].debug_enabled);
  EXPECT_TRUE(starts[1].debug_enabled);  // level left alone
  EXPECT_FALSE(starts[2].debug_enabled);
}

TEST_F(ClientTest, HttpProxyHeaders) {
  startAndWaitStreams();
  std::string bad = resultOf(mgr_->SendHttpProxy("get", "{not json", ""));
  EXPECT_NE(bad.find(R"("code":400,"error":"httpProxy流错误:)"), std::string::npos) << bad;
  // The headers are parsed before the driver is called, so malformed ones cost no driver call.
  EXPECT_EQ(driver_->httpCalls(), 0);

  // Empty header text is valid and means no headers, unlike text that fails to parse.
  EXPECT_EQ(resultOf(mgr_->SendHttpProxy("get", "", "")), R"({"code":200,"error":"","result":"get"})");
  EXPECT_TRUE(driver_->lastHeader().empty());
  resultOf(mgr_->SendHttpProxy("post", R"({"A":["1","2"]})", "body"));
  EXPECT_EQ(driver_->lastHeader(),
            (std::map<std::string, std::vector<std::string>>{{"A", {"1", "2"}}}));
}

TEST_F(ClientTest, UnaryReportsReachManager) {
  ::driver::Request req;
  req.set_project("p1");
  req.set_data(R"({"serialNo":"s1"})");
  // Without a connection the call returns an error; it does not wait for one to appear.
  Result<::driver::Response> before = client_->CommandLog(Context(), req);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().Text(), "驱动管理连接未建立");

  startAndWaitStreams();
  Result<::driver::Response> r = client_->CommandLog(Context().WithTimeout(5s), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->status());
  mgr_->SetTableData("t1", "d1", R"({"id":"d1"})");
  ::driver::TableDataRequest find;
  find.set_tableid("t1");
  find.set_tabledataid("d1");
  Result<::driver::Response> f = client_->FindTableData(Context().WithTimeout(5s), find);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->result(), R"({"id":"d1"})");
  auto reports = mgr_->reports();
  // Only the two calls made after the start are counted; the failed CommandLog never reached the
  // manager.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].method, "CommandLog");
  EXPECT_EQ(reports[0].data, R"({"serialNo":"s1"})");
}

TEST_F(ClientTest, ServiceUnknownRebuildsConnection) {
  startAndWaitStreams();
  // All seven streams share one connection, so a second peer can only come from a rebuild.
  ASSERT_EQ(mgr_->peers().size(), 1u);
  mgr_->SetHealth(fakemgr::Health::kServiceUnknown);
  ASSERT_TRUE(mgr_->WaitPeers(2, kWait));
  // Health is restored once the second connection is seen, so that the health check does not give
  // up that one too.
  mgr_->SetHealth(fakemgr::Health::kServing);
  ASSERT_TRUE(mgr_->WaitOpenStreams(kStreamTotal, kWait));
}

TEST_F(ClientTest, MissingStreamRebuildsConnection) {
  mgr_->RefuseStream(StreamKind::kRun, true);
  client_->Start();
  // With the run stream refused, six of the seven can open, so this state is stable enough to wait
  // for.
  ASSERT_TRUE(mgr_->WaitOpenStreams(kStreamTotal - 1, kWait));
  // Fewer than seven streams at a stream-count check: a fresh connection is made.
  ASSERT_TRUE(mgr_->WaitPeers(2, kWait));
  // The refusal is lifted only after the rebuild has been seen; a client that merely reopened the
  // missing stream on the old connection would not get this far.
  mgr_->RefuseStream(StreamKind::kRun, false);
  ASSERT_TRUE(mgr_->WaitOpenStreams(kStreamTotal, kWait));
  ASSERT_TRUE(eventually([&] { return client_->streamCount() == kStreamTotal; }));
}

TEST_F(ClientTest, ManagerRestartBringsStreamsBack) {
  startAndWaitStreams();
  mgr_->Stop();
  // The count must reach zero first, or the later wait for seven could be met by the streams from
  // before the stop.
  ASSERT_TRUE(eventually([&] { return client_->streamCount() == 0; }));
  // The client keeps the settings from SetUp, so the manager has to come back on the same port.
  ASSERT_TRUE(mgr_->Start().ok());
  ASSERT_TRUE(mgr_->WaitOpenStreams(kStreamTotal, kWait));
  ASSERT_TRUE(eventually([&] { return client_->streamCount() == kStreamTotal; }));
  // A full round trip shows that the new streams carry requests and results, not just that they
  // are open.
  EXPECT_EQ(resultOf(mgr_->SendRun("t1", "d1", "s1", "5")), R"({"code":200,"error":"","result":5})");
}

// Builds balanced brackets: a depth of 3 gives "[[[]]]".
std::string nestedArrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(ClientTest, DeepJsonIsRefusedAndTheClientGoesOn) {
  startAndWaitStreams();
  const std::string deep = nestedArrays(100000);  // about 200 KB, well under the message limit
  struct Case { std::string name; std::function<Result<std::string>()> send; std::string want; };
  // Depth is limited even under a key the configuration does not use, so skipped values count as
  // well. NaN fails later, when the driver's result is encoded, since JSON has no such number. The
  // last case uses the same client to show that the refusals did no lasting harm.
  for (auto& c : std::vector<Case>{
           {"start configuration", [&] { return mgr_->SendStart(R"({"tables":)" + deep + "}"); },
            R"({"code":400,"error":"json: nesting deeper than 1000 levels","result":null})"},
           {"start configuration in an unknown key",
            [&] { return mgr_->SendStart(R"({"extra":)" + deep + "}"); },
            R"({"code":400,"error":"json: nesting deeper than 1000 levels","result":null})"},
           {"run command", [&] { return mgr_->SendRun("t1", "d1", "s1", deep); },
            R"({"code":400,"error":"json: nesting deeper than 1000 levels","result":null})"},
           {"http proxy headers", [&] { return mgr_->SendHttpProxy("get", deep, ""); },
            R"({"code":400,"error":"httpProxy流错误:json: nesting deeper than 1000 levels","result":null})"},
           {"run answering NaN", [&] { return mgr_->SendRun("t1", "d1", "s2", "nan"); },
            R"({"code":400,"error":"json: unsupported value: NaN","result":null})"},
           {"still serving", [&] { return mgr_->SendRun("t1", "d1", "s3", "[[1]]"); },
            R"({"code":200,"error":"","result":[[1]]})"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resultOf(c.send()), c.want);
  }
  // The refusals happen during parsing, so neither the start nor the proxy handler of the driver
  // has run.
  EXPECT_TRUE(driver_->starts().empty());
  EXPECT_EQ(driver_->httpCalls(), 0);
}

TEST_F(ClientTest, LastStartRequestWinsInDriverCachesAndGroup) {
  // A slower first Start gives a later request every chance to overtake it.
  driver_->on_start = [](const std::string& config) {
    // Only the A configurations match. They sleep for 2 ms while B follows after about 1 ms, so B
    // usually arrives with A's start still running.
    if (config.find(R"("id":"A)") != std::string::npos) std::this_thread::sleep_for(2ms);
  };
  // The hook is set before the client starts, so no request can be running while it is assigned.
  startAndWaitStreams();
  // Round 3 of B gives id B3, group g-B3 and table t-B3 with devices d-B and shared. Both names
  // list "shared", so its table tells which configuration was stored last.
  auto config = [](const std::string& name, int round) {
    const std::string n = name + std::to_string(round);
    return R"({"id":")" + n + R"(","groupId":"g-)" + n + R"(","tables":[{"id":"t-)" + n +
           R"(","devices":[{"id":"d-)" + name + R"("},{"id":"shared"}]}]})";
  };
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Result<std::string> a = mgr_->SendStart(config("A", round));
    std::this_thread::sleep_for(1ms);
    Result<std::string> b = mgr_->SendStart(config("B", round));
    ASSERT_EQ(resultOf(a), R"({"code":200,"error":"","result":null})");
    ASSERT_EQ(resultOf(b), R"({"code":200,"error":"","result":null})");
    auto starts = driver_->starts();
    // Both answers are in, so both starts must be recorded by now: 2 after the first round, 4
    // after the second.
    ASSERT_EQ(starts.size(), static_cast<size_t>(2 * (round + 1)));
    EXPECT_EQ(starts[starts.size() - 2].config, config("A", round));
    EXPECT_EQ(starts.back().config, config("B", round));
    // Each Start ran with its own group, and the last one's caches and group stayed.
    EXPECT_EQ(starts.back().group, "g-B" + std::to_string(round));
    EXPECT_EQ(GroupID(), "g-B" + std::to_string(round));
    EXPECT_EQ(client_->CachedTable("shared"), "t-B" + std::to_string(round));
    EXPECT_EQ(client_->CachedTable("d-B"), "t-B" + std::to_string(round));
    // B does not list d-A, so finding it would mean that A's tables had been stored after B's or
    // merged with them.
    EXPECT_FALSE(client_->CachedTable("d-A").has_value());
    // EXPECT failures do not end a test, so this stops at the first bad round instead of repeating
    // the messages up to 100 times.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(ClientTest, RequestsPastTheBoundAreAnsweredBusy) {
  // Two running requests fill a stream, so the third is the first one over the bound.
  useLimits({.per_stream = 2, .stop_grace = 5s});
  startAndWaitStreams();
  Result<std::string> first = mgr_->SendRun("t1", "d1", "s1", "block");
  Result<std::string> second = mgr_->SendRun("t1", "d1", "s2", "block");
  // Both places must be taken before the third request is sent, or it could still be accepted.
  ASSERT_TRUE(driver_->WaitRuns(2, kWait));
  // The answer arrives while both blocked runs are still held: a request over the bound is
  // refused, not queued.
  EXPECT_EQ(resultOf(mgr_->SendRun("t1", "d1", "s3", "5")),
            R"({"code":400,"error":"驱动繁忙: 正在处理的请求数已达上限 2, 请稍后重试","result":null})");
  // Other streams have bounds of their own.
  EXPECT_EQ(resultOf(mgr_->SendDebug("hi")), R"({"code":200,"error":"","result":"hi"})");
  driver_->Release();
  EXPECT_EQ(resultOf(first), R"({"code":200,"error":"","result":"released"})");
  EXPECT_EQ(resultOf(second), R"({"code":200,"error":"","result":"released"})");
  // Finished tasks leave the count at once, so the next request is served.
  ASSERT_TRUE(eventually([&] { return client_->runningRequests() == 0; }));
  EXPECT_EQ(resultOf(mgr_->SendRun("t1", "d1", "s4", "5")), R"({"code":200,"error":"","result":5})");
}

TEST_F(ClientTest, StopGivesUpAStuckHandlerAfterTheGracePeriod) {
  useLimits({.per_stream = 8, .stop_grace = 300ms});
  startAndWaitStreams();
  // Unlike "block", which ends when its context is cancelled, this run goes on until Release, so
  // only the grace period can end the wait in Stop.
  ASSERT_TRUE(mgr_->SendRun("t1", "d1", "s1", "stuck").ok());
  ASSERT_TRUE(driver_->WaitRuns(1, kWait));
  const auto before = std::chrono::steady_clock::now();
  client_->Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  // The 5 seconds on top of the 300 ms are slack for a slow machine; a Stop without a limit would
  // hang here, as Release comes later.
  EXPECT_LT(took, 300ms + 5s) << "Stop waited for the stuck handler";
  EXPECT_EQ(client_->runningRequests(), 1u);  // given up, still running
  EXPECT_EQ(client_->streamCount(), 0);
  // The given-up task owns what it uses: it finishes safely after the client is gone.
  client_.reset();
  driver_->Release();
}

TEST_F(ClientTest, StopEndsStreamsAndRunningRequests) {
  startAndWaitStreams();
  // Nothing releases this run before Stop, so it can end only through the cancelled context.
  ASSERT_TRUE(mgr_->SendRun("t1", "d1", "s1", "block").ok());
  ASSERT_TRUE(driver_->WaitRuns(1, kWait));
  client_->Stop();  // cancels the blocked request's context and joins every task
  EXPECT_EQ(client_->streamCount(), 0);
  // The manager must see the streams close too, not only the client's own count.
  EXPECT_TRUE(mgr_->WaitOpenStreams(0, kWait));
  client_->Stop();  // idempotent
}

}  // namespace
}  // namespace tcd::manager
