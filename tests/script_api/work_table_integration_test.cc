// The work-table methods against a real table-data service: a gRPC test server found through the
// service registry in a real etcd, reached by the real API client.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "api_host.h"
#include "apiclient/client.h"
#include "apiclient/etcd_fixture.h"
#include "apiclient/registry.h"
#include "support/api_servers.h"

namespace tcd::script::api {
namespace {

using script::testing::CallJson;
using script::testing::TestConnection;
using testing::ApiHost;
using testing::MakeApiVM;
using testsupport::ApiCall;
using testsupport::ApiTestServer;
using namespace std::chrono_literals;
using namespace std::string_literals;

// These full method names serve both as keys for the replies and as filters on the calls the
// server recorded.
constexpr const char* kQuery = "/core.TableDataService/Query";
constexpr const char* kCreate = "/core.TableDataService/Create";
constexpr const char* kUpdate = "/core.TableDataService/Update";
constexpr const char* kDelete = "/core.TableDataService/Delete";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Holds table-data calls until opened (or until a bounded wait ends), so tests can look at a
// runtime while one of its calls waits for the platform.
class Gate {
 public:
  // Counts itself in before it blocks, so WaitForWaiter can tell that a call has arrived. The 20
  // second bound lets a server thread go on even if the gate is never opened.
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lk, 20s, [&] { return open_; });
  }
  // True once a call has entered Wait, even if it has left since, because the count never goes
  // down. False means that none came within the timeout.
  bool WaitForWaiter(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return waiting_ > 0; });
  }
  // The gate stays open for good: later calls to Wait return at once, and opening it again does no
  // harm.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Answers with the result text `result` (and `count`), or status false when `ok` is false.
struct Reply {
  std::string result;
  bool ok = true;
  // The first query test sends 7 along with two rows, and the script's result shows no trace of
  // it.
  int64_t count = 0;
};

class WorkTableIntegrationTest : public ::testing::Test {
 protected:
  // The registry entries must be in etcd before the client is made, since the client finds its
  // servers there. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(etcd_.client());
    // Both service names lead to the same test server, so one handler answers token requests and
    // table-data calls alike.
    for (const char* svc : {"core", "spm"}) {
      apiclient::ServiceInstance inst{"i1", svc, "v1", {}, {"grpc://" + server_.address(), "http://" + server_.address()}};
      // The key must start with the same prefix and "microservices" that registry_namespace is
      // given below, or the client finds no instance.
      etcd_.put(etcd_.prefix() + "microservices/" + svc + "/i1", EncodeJson(inst).value());
    }
    apiclient::Config cfg;
    cfg.EtcdConfig = etcd_.prefix() + "pro.json";
    cfg.Type = "tenant";
    // Differs on purpose from the "p1" that the query test expects in the request, so a mix-up of
    // the two project ids would show.
    cfg.ProjectId = "proj-cfg";
    cfg.AK = "ak-1";
    cfg.SK = Secret("sk-1");
    apiclient::ClientOptions opts;
    opts.registry_namespace = etcd_.prefix() + "microservices";
    auto r = apiclient::NewClient(etcd_.client(), cfg, opts);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    host_.api = r->first;
    clean_ = r->second;
  }
  // The gate opens first so that handlers still held can finish before the client is cleaned up
  // and the server is destroyed. clean_ is empty when SetUp stopped early.
  void TearDown() override {
    gate_.Open();
    if (clean_) clean_();
  }

  // Serves tokens, and each table-data method with the reply `replies` holds for it.
  void serve(std::map<std::string, Reply> replies, bool hold = false) {
    // Installs a new handler, so a test can call serve again to change the answers midway. The
    // handler owns its copy of the replies.
    server_.setHandler([this, replies = std::move(replies), hold](const ApiCall& c, ::api::Response* r) {
      r->set_status(true);
      auto it = replies.find(c.method);
      // A method missing from `replies` is answered as a token request, so a forgotten table-data
      // entry shows up as an odd result and not as an unknown method.
      if (it == replies.end()) {  // token services
        // The token is valid for an hour, far longer than a test runs.
        r->set_result(R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(unixNow() + 3600) +
                      R"(,"accessToken":"tok"})");
        return grpc::Status::OK;
      }
      // Token requests have already returned above, so holding affects table-data calls alone.
      if (hold) gate_.Wait();
      r->set_status(it->second.ok);
      r->set_result(it->second.result);
      r->set_count(it->second.count);
      // The gRPC call itself still succeeds: the failure is carried inside the response, and its
      // detail is the text scripts get to see.
      if (!it->second.ok) {
        r->set_info("bad");
        r->set_detail("boom");
      }
      return grpc::Status::OK;
    });
  }

  // Gives an empty call when there is none, after recording a failure. The fatal ASSERT macros
  // cannot be used in a function that returns a value.
  ApiCall lastCall(const std::string& method) {
    auto calls = server_.callsTo(method);
    EXPECT_FALSE(calls.empty()) << method;
    return calls.empty() ? ApiCall{} : calls.back();
  }

  // Members are destroyed in reverse order, so the etcd fixture outlives everything that was built
  // on it.
  apiclient::testing::EtcdFixture etcd_;
  Gate gate_;  // outlives the server, whose handlers may wait on it
  ApiTestServer server_;
  ApiHost host_;
  apiclient::CleanFunc clean_;
  TestConnection conn_;
};

// The operation name picks the method, so one runtime can serve a whole table of cases. 'types'
// skips show and looks at a raw row, to tell a real number from a numeric string.
constexpr const char* kScript = R"JS(
  function handler(c, op, table, a, b) {
    switch (op) {
      case 'query': return show(c.queryWorkTable(table, a));
      case 'save': return show(c.saveWorkTableRow(table, a));
      case 'update': return show(c.updateWorkTableRowById(table, a, b));
      case 'delete': return show(c.deleteWorkTableRowById(table, a));
      case 'types': var r = c.queryWorkTable(table, a); return [typeof r.data[0].n, r.data[0].n];
    }
  })JS";

TEST_F(WorkTableIntegrationTest, QueryRoundTrip) {
  serve({{kQuery, {R"([{"name":"a","n":1},{"name":"b","n":2.5}])", true, 7}}});
  auto vm = MakeApiVM(host_, conn_, kScript);
  ASSERT_TRUE(vm);
  Json query = Json::parse(R"({"z":{"$gt":1},"a":"<x>"})");
  // The table name has spaces around it and must reach the server trimmed.
  EXPECT_EQ(CallJson(*vm, {"query"s, " t-q "s, query}),
            R"({"success":true,"message":"OK","data":[{"name":"a","n":1},{"name":"b","n":2.5}]})");
  ApiCall call = lastCall(kQuery);
  EXPECT_EQ(call.table, "t-q");
  EXPECT_EQ(call.payload, R"({"a":"\u003cx\u003e","z":{"$gt":1}})");
  EXPECT_EQ(call.meta("x-request-project"), "p1");  // the host's project id
  EXPECT_EQ(CallJson(*vm, {"types"s, "t-q"s, query}), R"(["number",1])");

  // A reply without rows is an empty list.
  serve({{kQuery, {"", true, 0}}});
  EXPECT_EQ(CallJson(*vm, {"query"s, "t-q"s, query}), R"({"success":true,"message":"OK","data":[]})");
}

TEST_F(WorkTableIntegrationTest, CreateUpdateDelete) {
  auto vm = MakeApiVM(host_, conn_, kScript);
  ASSERT_TRUE(vm);
  struct Case {
    std::string name, method, reply;
    std::vector<Arg> args;
    std::string want, want_id, want_payload;
  };
  const std::string ok = R"({"success":true,"message":"OK"})";
  // An `error` map in the reply supplies code and message, with null for a missing code. Other
  // errors are shown as JSON text, so the string denied keeps its quotes. Row id 0 is a valid id
  // and is sent as "0". In the last case `message` is an Error object, which show turns into the
  // `error` and `keys` form.
  for (const auto& c : std::vector<Case>{
           {"save object", kCreate, R"({"InsertedID":"id-9"})", {"save"s, "t"s, Json::parse(R"({"b":2,"a":[1]})")},
            R"({"success":true,"message":"OK","data":"id-9"})", "", R"({"a":[1],"b":2})"},
           {"save array", kCreate, R"({"InsertedID":3})", {"save"s, "t"s, Json::parse("[1,2]")},
            R"({"success":true,"message":"OK","data":3})", "", "[1,2]"},
           {"save without InsertedID", kCreate, R"({"n":1})", {"save"s, "t"s, Json::parse(R"({"a":1})")},
            R"({"success":false,"message":"未从返回结果中找到 InsertedID 字段"})", "", R"({"a":1})"},
           {"update row 0", kUpdate, R"({"matched":1})", {"update"s, "t"s, int64_t{0}, Json::parse(R"({"a":1})")},
            ok, "0", R"({"a":1})"},
           {"update trimmed id", kUpdate, "{}", {"update"s, "t"s, " r1 "s, Json::parse(R"({"a":1})")}, ok, "r1",
            R"({"a":1})"},
           {"update error map", kUpdate, R"({"error":{"code":40001,"message":"记录不存在"}})",
            {"update"s, "t"s, "r1"s, Json::parse(R"({"a":1})")},
            R"({"success":false,"code":40001,"message":"记录不存在"})", "r1", R"({"a":1})"},
           {"update error map without code", kUpdate, R"({"error":{"message":"m"}})",
            {"update"s, "t"s, "r1"s, Json::parse(R"({"a":1})")}, R"({"success":false,"code":null,"message":"m"})",
            "r1", R"({"a":1})"},
           {"update error text", kUpdate, R"({"error":"denied"})", {"update"s, "t"s, "r1"s, Json::parse(R"({"a":1})")},
            R"({"success":false,"message":"\"denied\""})", "r1", R"({"a":1})"},
           {"delete"s, kDelete, R"({"deleted":1})", {"delete"s, "t"s, "r2"s}, ok, "r2", ""},
           {"delete error text", kDelete, R"({"error":"gone"})", {"delete"s, "t"s, "r2"s},
            R"({"success":false,"message":"\"gone\""})", "r2", ""},
           {"update answer not a map", kUpdate, "[1]", {"update"s, "t"s, "r1"s, Json::parse(R"({"a":1})")},
            R"({"success":false,"error":"解析请求结果错误, 返回结果不是对象","keys":["success","message"]})", "r1",
            R"({"a":1})"}}) {
    SCOPED_TRACE(c.name);
    serve({{c.method, Reply{c.reply}}});
    // Without this, lastCall could pick up a call from an earlier case with the same method and
    // hide that nothing was sent.
    server_.clearCalls();
    auto got = vm->CallForJson(std::span<const Arg>(c.args));
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want);
    ApiCall call = lastCall(c.method);
    EXPECT_EQ(call.table, "t");
    EXPECT_EQ(call.id, c.want_id);
    EXPECT_EQ(call.payload, c.want_payload);
  }
}

TEST_F(WorkTableIntegrationTest, PlatformFailureIsAFailedCall) {
  serve({{kQuery, {"", false}}, {kDelete, {"", false}}});
  auto vm = MakeApiVM(host_, conn_, kScript);
  ASSERT_TRUE(vm);
  // The script gets a result with success false and an Error as its message. Nothing is thrown, so
  // handler returns normally.
  EXPECT_EQ(CallJson(*vm, {"query"s, "t"s, Json{{"a", 1}}}),
            R"({"success":false,"error":"响应不成功, boom","keys":["success","message"]})");
  EXPECT_EQ(CallJson(*vm, {"delete"s, "t"s, "r1"s}),
            R"({"success":false,"error":"响应不成功, boom","keys":["success","message"]})");
}

TEST_F(WorkTableIntegrationTest, WaitingCallDoesNotHoldTheIsolate) {
  serve({{kQuery, {R"([{"a":1}])"}}}, /*hold=*/true);
  // Both runtimes are put on one isolate, where they would block each other if the waiting query
  // kept its lock.
  auto iso = Engine::Get().AcquireIsolate();
  auto waiting = MakeApiVM(host_, conn_, kScript, {iso});
  auto other = MakeApiVM(host_, conn_, "function handler(c) { return 'free'; }", {iso});
  ASSERT_TRUE(waiting && other);
  auto query = std::async(std::launch::async, [&] { return CallJson(*waiting, {"query"s, "t"s, Json{{"a", 1}}}); });
  ASSERT_TRUE(gate_.WaitForWaiter(10s));  // the query is at the server now
  auto free_call = std::async(std::launch::async, [&] { return CallJson(*other); });
  // The outcome is taken before the gate opens, since afterwards the second call could finish even
  // if it had been blocked. Waiting 10 seconds also stays below the gate's own 20 second limit,
  // which would otherwise release the query by itself.
  bool finished = free_call.wait_for(10s) == std::future_status::ready;
  // Opened before the checks so that the query can end. The futures from std::async wait for their
  // threads when destroyed.
  gate_.Open();
  EXPECT_TRUE(finished) << "a runtime of the same isolate waited for the platform call";
  EXPECT_EQ(free_call.get(), "\"free\"");
  EXPECT_EQ(query.get(), R"({"success":true,"message":"OK","data":[{"a":1}]})");
}

TEST_F(WorkTableIntegrationTest, CallTimeLimitEndsAWaitingCall) {
  serve({{kQuery, {R"([])"}}}, /*hold=*/true);
  VMSettings settings;
  // Far shorter than the 20 seconds the gate may hold the call, so the time limit is what ends it.
  settings.timeout = 300ms;
  auto vm = MakeApiVM(host_, conn_, kScript, settings);
  ASSERT_TRUE(vm);
  std::string got = CallJson(*vm, {"query"s, "t"s, Json{{"a", 1}}});
  EXPECT_EQ(got.rfind("error: 脚本执行超时", 0), 0u) << got;
  // Releases the server handler left over from the call that was cut off. The same runtime must
  // then complete a normal query.
  gate_.Open();
  serve({{kQuery, {R"([])"}}});
  EXPECT_EQ(CallJson(*vm, {"query"s, "t"s, Json{{"a", 1}}}), R"({"success":true,"message":"OK","data":[]})");
}

}  // namespace
}  // namespace tcd::script::api
