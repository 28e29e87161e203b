/*
 * Drives the API client through NewClient, with service instances and the central configuration
 * written to etcd and with gRPC and HTTP test servers answering the calls. A typical test sets a
 * server's handler, registers its address, makes a client and then checks both what the call
 * returned and what the server recorded. tokenHandler numbers the tokens it issues, so a token's
 * text shows how many fetches led up to it. Keys written by the tests lie below the fixture's etcd
 * prefix, and the client must be given the same registry namespace to find its instances. Clients
 * made with newClient are closed in TearDown, after the servers local to the test body have gone.
 */
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "apiclient/client.h"
#include "apiclient/etcd_fixture.h"
#include "common/response_error.h"
#include "support/api_servers.h"

namespace tcd::apiclient {
namespace {

using testing::EtcdFixture;
using testsupport::ApiCall;
using testsupport::ApiTestServer;

// Method names are compared with ApiCall::method as they stand, so they need the leading slash and
// the "/package.Service/Method" form.
constexpr const char* kQuery = "/core.TableDataService/Query";
constexpr const char* kCreate = "/core.TableDataService/Create";
constexpr const char* kUpdate = "/core.TableDataService/Update";
constexpr const char* kDelete = "/core.TableDataService/Delete";
// The key type decides which of these two is asked for a token: "tenant" goes to spm, "project" to
// core.
constexpr const char* kSpmToken = "/spm.UserService/GetToken";
constexpr const char* kCoreToken = "/core.AppService/GetToken";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Matches both token methods, so one handler can serve clients of either key type.
bool isTokenCall(const ApiCall& c) { return c.method == kSpmToken || c.method == kCoreToken; }

// Answers token requests with "tok-<n>" expiring at now + `ttl` seconds; other calls with `other`.
testsupport::ApiHandler tokenHandler(int64_t ttl, std::shared_ptr<std::atomic<int>> n,
                                     testsupport::ApiHandler other = nullptr) {
  // Captures by copy: the handler holds its own reference to the counter and its own copy of
  // `other`, so it stays usable after this function returns, while the test still sees the same
  // counter.
  return [=](const ApiCall& c, api::Response* r) {
    if (isTokenCall(c)) {
      // Requests may arrive on several server threads at once; the atomic pre-increment gives each
      // its own number, beginning with tok-1.
      int id = ++*n;
      r->set_status(true);
      r->set_result(R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(unixNow() + ttl) +
                    R"(,"accessToken":"tok-)" + std::to_string(id) + R"("})");
      return grpc::Status::OK;
    }
    // Without `other`, the reply is an empty JSON object and not empty text, because create,
    // update and delete treat empty result bytes as a decoding failure.
    if (other) return other(c, r);
    r->set_status(true);
    r->set_result("{}");
    return grpc::Status::OK;
  };
}

// A client against its own registry namespace and central-configuration prefix in etcd.
class ApiClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use etcd_.client()
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(etcd_.client()); }

  // Used both for writing instances and for ClientOptions::registry_namespace; if the two
  // differed, the client would find no instance.
  std::string ns() const { return etcd_.prefix() + "microservices"; }

  void registerInstance(const std::string& service, const std::string& id, const std::string& addr,
                        const std::map<std::string, std::string>& metadata = {}) {
    // The one address is published under both schemes, so an instance can be reached by gRPC and
    // by HTTP alike.
    ServiceInstance inst{id, service, "v1", metadata, {"grpc://" + addr, "http://" + addr}};
    // The key is namespace/service/id, so registering the same id again for a service replaces the
    // earlier instance.
    etcd_.put(ns() + "/" + service + "/" + id, EncodeJson(inst).value());
  }

  void registerServer(const ApiTestServer& s, const std::string& id,
                      const std::map<std::string, std::string>& metadata = {}) {
    // One server plays both services, so it receives the token requests as well as the table
    // calls.
    for (const char* svc : {"core", "spm"}) registerInstance(svc, id, s.address(), metadata);
  }

  // Local settings for a client. Nothing exists at the EtcdConfig key unless the test puts a
  // document there, so most tests run on these values plus the client's defaults.
  Config baseConfig(const std::string& type = "tenant") {
    Config c;
    c.EtcdConfig = etcd_.prefix() + "pro.json";
    c.Type = type;
    c.ProjectId = "proj-1";
    c.AK = "ak-1";
    c.SK = Secret("sk-1");
    return c;
  }

  // Makes a client and queues its clean function for TearDown. Returns null after recording a
  // failure, so callers must follow with ASSERT_TRUE before using the client.
  ClientPtr newClient(const Config& cfg, ConfigStore* store = nullptr) {
    ClientOptions opts;
    opts.store = store;
    opts.registry_namespace = ns();
    auto r = NewClient(etcd_.client(), cfg, opts);
    if (!r.ok()) {
      // ASSERT macros return without a value and can't be used in a function that returns one,
      // hence the non-fatal failure and the explicit null.
      ADD_FAILURE() << r.error().Text();
      return nullptr;
    }
    cleans_.push_back(r->second);
    return r->first;
  }

  void TearDown() override {
    // Runs the clean functions in the order the clients were made, also when a test body has ended
    // early at a failed ASSERT.
    for (auto& c : cleans_) c();
  }

  // Declared before cleans_, so it is destroyed after it and is still there while the clients are
  // cleaned.
  EtcdFixture etcd_;
  std::vector<CleanFunc> cleans_;
};

TEST_F(ApiClientTest, CentralConfigurationCompletesSettings) {
  const std::string p = etcd_.prefix();
  // The mq section lies outside App.API; it is there to show that the store receives more than the
  // client's own settings.
  etcd_.put(p + "pro.json", R"({"App":{"API":{"ak":"central-ak","sk":"central-sk","projectId":"central-p",
                                 "timeout":7,"metadata":{"zone":"z1"}}},"mq":{"type":"mqtt"}})");
  // Later keys below the same prefix merge over earlier ones.
  etcd_.put(p + "pro.json/2.json", R"({"App":{"API":{"timeout":9}}})");
  MemoryConfigStore store;
  Config cfg = baseConfig();
  // SK is emptied while AK stays set, so one document shows both outcomes: a local value that wins
  // and a gap that gets filled.
  cfg.SK = Secret();
  auto client = newClient(cfg, &store);
  ASSERT_TRUE(client);
  const Config& got = client->config();
  EXPECT_EQ(got.AK, "ak-1");                // local value kept
  EXPECT_EQ(got.SK.reveal(), "central-sk");  // empty local value filled
  EXPECT_EQ(got.ProjectId, "central-p");     // always replaced
  // The first document says 7 and the second 9. That zone below is still z1 shows the merge goes
  // key by key and does not replace the whole App.API object.
  EXPECT_EQ(got.Timeout, 9u);
  EXPECT_EQ(got.Metadata.at("zone"), "z1");
  // The whole document went into the process configuration, keys in lower case.
  EXPECT_EQ(store.Get("mq.type"), Json("mqtt"));
}

TEST_F(ApiClientTest, DefaultsWithoutCentralDocument) {
  Config cfg = baseConfig();
  auto client = newClient(cfg);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->config().Timeout, 120u);
  EXPECT_EQ(client->config().EtcdConfig, cfg.EtcdConfig);

  // An empty path is replaced by the standard one. That lies outside the fixture's prefix, so just
  // the path is checked here and no value that might be read from it.
  cfg.EtcdConfig = "";
  auto defaulted = newClient(cfg);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->config().EtcdConfig, "/velmar/config/pro.json");
}

// Covers two stages of failure: a document that can't be loaded, and one that loads but whose
// values don't fit the settings, such as text for the timeout. The stages differ in the prefix of
// their error text.
TEST_F(ApiClientTest, BadCentralDocumentsFail) {
  struct Case { std::string key, value, want_prefix; };
  // The key of the second case also begins with pro.json, so it is picked up together with that
  // document although its name is longer.
  for (const auto& c : std::vector<Case>{{"pro.json", "{not json", "加载配置中心错误, "},
                                         {"pro.json.yaml", "a: 1", "加载配置中心错误, "},
                                         {"pro.json", R"({"App":{"API":{"timeout":"soon"}}})", "复制结构配置错误, "}}) {
    SCOPED_TRACE(c.key + " " + c.value);
    etcd_.put(etcd_.prefix() + c.key, c.value);
    ClientOptions opts;
    opts.registry_namespace = ns();
    // Called directly because newClient would record the expected error as a test failure.
    auto r = NewClient(etcd_.client(), baseConfig(), opts);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // remainder, which holds the cause, is left open and printed on failure.
    EXPECT_EQ(r.error().Text().rfind(c.want_prefix, 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Find<ResponseError>(), nullptr);
    // Removes this case's document so the next case sees only its own; deleting by prefix also
    // covers pro.json.yaml.
    ASSERT_TRUE(etcd_.client()->DeletePrefix(Context(), etcd_.prefix() + "pro.json").ok());
  }
}

// A client can be made before any service is registered; the lack of an instance shows up at the
// first call that needs one and names the service.
TEST_F(ApiClientTest, StartsOnBareRegistryAndCallsFailClearly) {
  auto client = newClient(baseConfig());
  ASSERT_TRUE(client);  // the algorithm sub-client opened without any instance
  ASSERT_TRUE(client->AlgorithmClient->Grpc().ok());
  auto token = client->GetToken();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Text().rfind("请求token错误, 没有可用的服务实例: service=spm", 0), 0u)
      << token.error().Text();

  auto http = client->AlgorithmClient->Http();
  ASSERT_TRUE(http.ok());
  // The expected text names algorithm, although no token service is registered either.
  auto resp = (*http)->Do(Context(), HttpRequest{"GET", "/v1/x", {}, "", "application/json"});
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("没有可用的服务实例: service=algorithm"), std::string::npos);
}

// Two servers differ only in their instance metadata; which of them received queries shows which
// instances the filter let through.
TEST_F(ApiClientTest, NodeFilterChoosesInstancesByMetadata) {
  ApiTestServer plain, tagged;
  auto n = std::make_shared<std::atomic<int>>(0);
  plain.setHandler(tokenHandler(3600, n));
  tagged.setHandler(tokenHandler(3600, n));
  registerServer(plain, "plain");
  registerServer(tagged, "tagged", {{"zone", "a"}});

  struct Case {
    std::string name;
    std::map<std::string, std::string> metadata;
    std::map<std::string, Service> services;
    bool plain_used, tagged_used;
  };
  // In the second case the tagged instance has zone but no x and is still eligible, while the one
  // without metadata is dropped. In the third, the zone "nowhere" fits neither instance, so the
  // query succeeds only because the metadata set per service takes precedence.
  for (const auto& c : std::vector<Case>{
           {"no metadata: both eligible", {}, {}, true, true},
           {"metadata: instance without metadata dropped", {{"zone", "a"}, {"x", "y"}}, {}, false, true},
           {"service metadata first", {{"zone", "nowhere"}}, {{"core", Service{{{"zone", "a"}}}},
                                                              {"spm", Service{{{"zone", "a"}}}}}, false, true},
       }) {
    SCOPED_TRACE(c.name);
    plain.clearCalls();
    tagged.clearCalls();
    Config cfg = baseConfig();
    cfg.Metadata = c.metadata;
    cfg.Services = c.services;
    // The filter comes from the Config, so each case needs a client of its own; earlier ones stay
    // open until TearDown.
    auto client = newClient(cfg);
    ASSERT_TRUE(client);
    Json result;
    // With both instances eligible, the balancing has to reach each of them within four calls for
    // the first case to hold.
    for (int i = 0; i < 4; ++i) {
      auto out = client->QueryTableData(Context(), "p", "t", Json{{"a", 1}}, result);
      ASSERT_TRUE(out.err.ok()) << out.err.Text();
    }
    // Looks at queries alone, since the token request may have gone to either eligible server.
    EXPECT_EQ(!plain.callsTo(kQuery).empty(), c.plain_used);
    EXPECT_EQ(!tagged.callsTo(kQuery).empty(), c.tagged_used);
  }
}

// Two table calls share one token request, for each key type. The counter runs on between the
// passes, so the tenant client gets tok-1 and the project client tok-2.
TEST_F(ApiClientTest, TokenIsFetchedOnceAndSentBareOnTableCalls) {
  ApiTestServer server;
  auto n = std::make_shared<std::atomic<int>>(0);
  server.setHandler(tokenHandler(3600, n));
  registerServer(server, "s1");

  for (const std::string type : {"tenant", "project"}) {
    SCOPED_TRACE(type);
    // Forgets the calls of the previous pass; the exact counts below are per key type.
    server.clearCalls();
    auto client = newClient(baseConfig(type));
    ASSERT_TRUE(client);
    Json result;
    ASSERT_TRUE(client->CreateTableData(Context(), "p9", "t", Json{{"a", 1}}, result).ok());
    ASSERT_TRUE(client->DeleteTableData(Context(), "p9", "t", "id1", result).ok());

    const char* token_method = type == "tenant" ? kSpmToken : kCoreToken;
    auto tokens = server.callsTo(token_method);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].ak, "ak-1");
    EXPECT_EQ(tokens[0].sk, "sk-1");
    // Both flags start as true, so the checks for an absent header pass only if meta() really sets
    // them to false.
    bool has_auth = true, has_project = true;
    tokens[0].meta("authorization", &has_auth);
    std::string project = tokens[0].meta("x-request-project", &has_project);
    EXPECT_FALSE(has_auth);
    // The token request carries the configured proj-1 for a project key and no project at all for
    // a tenant key. The p9 given to the table calls plays no part in it.
    if (type == "tenant") {
      EXPECT_FALSE(has_project);
    } else {
      EXPECT_EQ(project, "proj-1");
    }
    EXPECT_TRUE(server.callsTo(type == "tenant" ? kCoreToken : kSpmToken).empty());

    // Exactly one token was fetched in this pass, so the counter's current value is the number of
    // that token.
    std::string want_token = "tok-" + std::to_string(n->load());
    for (const char* m : {kCreate, kDelete}) {
      auto calls = server.callsTo(m);
      ASSERT_EQ(calls.size(), 1u) << m;
      // Table calls send the token without the "Bearer " that HTTP requests put before it.
      EXPECT_EQ(calls[0].meta("authorization"), want_token);
      EXPECT_EQ(calls[0].meta("x-request-project"), "p9");
    }
  }
}

// A token counts as expired from the very second in its expiresAt, so equality is enough to force
// a new fetch.
TEST_F(ApiClientTest, TokenExpiringThisSecondIsFetchedAgain) {
  ApiTestServer server;
  auto n = std::make_shared<std::atomic<int>>(0);
  server.setHandler(tokenHandler(0, n));  // ExpiresAt = the current second
  registerServer(server, "s1");
  auto client = newClient(baseConfig());
  ASSERT_TRUE(client);
  // The second call must fetch again whether or not the clock moves on to the next second between
  // the two.
  auto t1 = client->GetToken();
  auto t2 = client->GetToken();
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_EQ(*t1, "tok-1");
  EXPECT_EQ(*t2, "tok-2");
  EXPECT_EQ(server.callsTo(kSpmToken).size(), 2u);
}

// Eight threads ask an empty token cache at once; one request must serve them all.
TEST_F(ApiClientTest, ConcurrentCallersFetchTheTokenOnce) {
  ApiTestServer server;
  auto n = std::make_shared<std::atomic<int>>(0);
  auto inner = tokenHandler(3600, n);
  server.setHandler([inner](const ApiCall& c, api::Response* r) {
    // Keep the fetch in flight long enough for the other callers to queue behind it.
    if (isTokenCall(c)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return inner(c, r);
  });
  registerServer(server, "s1");
  auto client = newClient(baseConfig());
  ASSERT_TRUE(client);
  // Sized before the threads start: each writes its own element and nothing reallocates, so no
  // lock is needed.
  std::vector<std::string> got(8);
  {
    // The jthreads join when this block ends, so `got` is read only after the last write.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        auto t = client->GetToken();
        // Storing the error text in place of the token lets the comparison below show why a caller
        // failed.
        got[i] = t.ok() ? *t : t.error().Text();
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, "tok-1");
  EXPECT_EQ(server.callsTo(kSpmToken).size(), 1u);
}

// Checks each way a token fetch can fail twice: through GetToken itself and through a table call
// that needs the token.
TEST_F(ApiClientTest, TokenFailuresSurfaceWithTheirTexts) {
  ApiTestServer server;
  registerServer(server, "s1");
  struct Case {
    std::string name;
    std::string type;
    testsupport::ApiHandler handler;
    std::string want;  // prefix of the error text
  };
  // "partner" is neither tenant nor project; the expected error comes from the key type itself, so
  // that case sets no handler.
  for (const auto& c : std::vector<Case>{
           {"call error", "tenant",
            [](const ApiCall&, api::Response*) { return grpc::Status(grpc::StatusCode::INTERNAL, "boom"); },
            "请求token错误, rpc error: code = Internal desc = boom"},
           {"status false", "project",
            [](const ApiCall&, api::Response* r) {
              r->set_status(false);
              r->set_info("bad key");
              r->set_detail("ak unknown");
              return grpc::Status::OK;
            },
            "响应token不成功, bad key ak unknown"},
           {"result not a token", "tenant",
            [](const ApiCall&, api::Response* r) {
              // Reports success and is valid JSON, but an array can't be decoded as a token, so
              // the error must come from the decoding step.
              r->set_status(true);
              r->set_result("[1,2]");
              return grpc::Status::OK;
            },
            "解析 token 请求结果错误, "},
           {"unknown key type", "partner", nullptr, "未知ak、sk类型"},
       }) {
    SCOPED_TRACE(c.name);
    server.setHandler(c.handler);
    server.clearCalls();
    // A new client per case, because the key type is part of its configuration and no token from
    // an earlier case may be reused.
    auto client = newClient(baseConfig(c.type));
    ASSERT_TRUE(client);
    auto t = client->GetToken();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text().rfind(c.want, 0), 0u) << t.error().Text();
    EXPECT_NE(t.error().Find<ResponseError>(), nullptr);
    // The table call that needed the token fails with it and never reaches the table service.
    Json result;
    auto q = client->QueryTableData(Context(), "", "t", Json{{"a", 1}}, result);
    // The table call puts its own prefix before the token error and keeps the rest: "请求错误, " and
    // then the text GetToken gave.
    EXPECT_EQ(q.err.Text().rfind("请求错误, " + c.want, 0), 0u) << q.err.Text();
    EXPECT_TRUE(server.callsTo(kQuery).empty());
  }
}

// Bad arguments are refused on the client's side. The order of the checks matters because callers
// see just the first error.
TEST_F(ApiClientTest, TableDataArgumentChecksComeFirstAndInOrder) {
  ApiTestServer server;
  auto n = std::make_shared<std::atomic<int>>(0);
  server.setHandler(tokenHandler(3600, n));
  registerServer(server, "s1");
  auto client = newClient(baseConfig());
  ASSERT_TRUE(client);
  Json r;
  const Json data{{"a", 1}};
  struct Case { std::string name; std::function<Error()> call; std::string want; };
  // Cases with several bad arguments pin the order. The first update lacks table, data and id and
  // must report the table; the next lacks data and id and must report the data. NaN has no JSON
  // form, so those cases pass the emptiness checks and fail when the payload is written.
  for (const auto& c : std::vector<Case>{
           {"query no table", [&] { return client->QueryTableData(Context(), "p", "", data, r).err; }, "表为空"},
           {"create no table", [&] { return client->CreateTableData(Context(), "p", "", Json(), r); }, "表为空"},
           {"create no data", [&] { return client->CreateTableData(Context(), "p", "t", Json(), r); }, "插入数据为空"},
           {"update no table, no id", [&] { return client->UpdateTableData(Context(), "p", "", "", Json(), r); }, "表为空"},
           {"update no data before id", [&] { return client->UpdateTableData(Context(), "p", "t", "", Json(), r); }, "更新数据为空"},
           {"update no id", [&] { return client->UpdateTableData(Context(), "p", "t", "", data, r); }, "id为空"},
           {"delete no table", [&] { return client->DeleteTableData(Context(), "p", "", "", r); }, "表为空"},
           {"delete no id", [&] { return client->DeleteTableData(Context(), "p", "t", "", r); }, "id为空"},
           {"query NaN", [&] { return client->QueryTableData(Context(), "p", "t", Json{{"a", NAN}}, r).err; },
            "序列化查询参数为空, json: unsupported value: NaN"},
           {"create NaN", [&] { return client->CreateTableData(Context(), "p", "t", Json{{"a", NAN}}, r); },
            "marshal 插入数据为空"},
           {"update NaN", [&] { return client->UpdateTableData(Context(), "p", "t", "1", Json{{"a", NAN}}, r); },
            "marshal 更新数据为空"},
       }) {
    SCOPED_TRACE(c.name);
    Error e = c.call();
    // Compared in full, not by prefix, so added detail would fail the test.
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_NE(e.Find<ResponseError>(), nullptr);
  }
  // Token requests are tolerated but not required; what must not appear is a table call.
  for (const auto& call : server.calls()) EXPECT_TRUE(isTokenCall(call)) << call.method;
}

// Follows one client through a series of replies. Each step sets the reply first and then makes
// the call, checking the decoded result or what the server received.
TEST_F(ApiClientTest, TableDataRepliesAndPayloads) {
  std::mutex mu;
  api::Response next;  // the reply of the next table call; outlives the server's handlers
  ApiTestServer server;
  auto n = std::make_shared<std::atomic<int>>(0);
  // Captures `mu` and `next` by reference; both are declared before the server and so outlive it.
  server.setHandler(tokenHandler(3600, n, [&](const ApiCall&, api::Response* r) {
    std::lock_guard lock(mu);
    *r = next;
    return grpc::Status::OK;
  }));
  // Sets the answer for the following table calls. It stays in force until the next reply(), which
  // is why one empty reply serves three cases at the end.
  auto reply = [&](bool status, std::string result, int64_t count = 0, std::string info = "",
                   std::string detail = "") {
    std::lock_guard lock(mu);
    // Fields left over from the previous reply would otherwise mix with this one.
    next.Clear();
    next.set_status(status);
    next.set_result(result);
    next.set_count(count);
    next.set_info(info);
    next.set_detail(detail);
  };
  registerServer(server, "s1");
  auto client = newClient(baseConfig());
  ASSERT_TRUE(client);

  // Query: payload with sorted keys and escaped <>&, project default, results as doubles.
  reply(true, R"([{"id":"r1","v":7}])", 42);
  Json rows = Json::array();
  auto q = client->QueryTableData(Context(), "", "t1", Json{{"z", "<&>"}, {"a", 1}}, rows);
  ASSERT_TRUE(q.err.ok()) << q.err.Text();
  EXPECT_EQ(q.count, 42);
  ASSERT_EQ(rows.size(), 1u);
  // The reply holds the integer 7, yet the decoded value must be floating-point.
  EXPECT_TRUE(rows[0]["v"].is_number_float());
  EXPECT_EQ(rows[0]["v"].get<double>(), 7.0);
  auto qc = server.callsTo(kQuery).back();
  EXPECT_EQ(qc.table, "t1");
  EXPECT_EQ(qc.payload, R"({"a":1,"z":"\u003c\u0026\u003e"})");
  // The empty project argument was sent as "default", not replaced by the configured proj-1.
  EXPECT_EQ(qc.meta("x-request-project"), "default");

  // Query without result bytes: count returned, result untouched.
  reply(true, "", 5);
  Json untouched = Json{{"keep", true}};
  // The call goes in with a filled result, so a client that cleared it up front would be caught.
  q = client->QueryTableData(Context(), "p", "t1", Json::object(), untouched);
  EXPECT_TRUE(q.err.ok());
  EXPECT_EQ(q.count, 5);
  EXPECT_EQ(untouched, (Json{{"keep", true}}));

  // Query whose result does not decode: error together with the count.
  reply(true, "{broken", 3);
  q = client->QueryTableData(Context(), "p", "t1", Json::object(), rows);
  // A decoding error does not discard the count the server sent.
  EXPECT_EQ(q.count, 3);
  EXPECT_EQ(q.err.Text().rfind("解析请求结果错误, ", 0), 0u) << q.err.Text();

  // Status false: text from detail, message from info; query count 0.
  reply(false, "", 9, "info text", "detail text");
  q = client->QueryTableData(Context(), "p", "t1", Json::object(), rows);
  // The server sent 9, but a refused query reports 0 and not the count in the reply.
  EXPECT_EQ(q.count, 0);
  EXPECT_EQ(q.err.Text(), "响应不成功, detail text");
  ASSERT_NE(q.err.Find<ResponseError>(), nullptr);
  EXPECT_EQ(q.err.Find<ResponseError>()->Message, "info text");

  // Create / update / delete decode the result; empty bytes are a decoding failure.
  Json created;
  reply(true, R"({"InsertedID":"abc"})");
  // An array is accepted as data, so several rows can go into one create call.
  ASSERT_TRUE(client->CreateTableData(Context(), "p", "t1", Json::array({1, 2}), created).ok());
  EXPECT_EQ(created["InsertedID"], "abc");
  EXPECT_EQ(server.callsTo(kCreate).back().payload, "[1,2]");

  reply(true, R"({"ok":1})");
  Json updated;
  ASSERT_TRUE(client->UpdateTableData(Context(), "p", "t1", "id-7", Json{{"b", 2}}, updated).ok());
  auto uc = server.callsTo(kUpdate).back();
  // The id travels in a field of its own and is not added to the payload, which holds only the
  // changed data.
  EXPECT_EQ(uc.id, "id-7");
  EXPECT_EQ(uc.payload, R"({"b":2})");

  // The same empty result was a success for the query above; these three calls must reject it.
  reply(true, "");
  Json ignored;
  struct Case { std::string name; std::function<Error()> call; };
  for (const auto& c : std::vector<Case>{
           {"create", [&] { return client->CreateTableData(Context(), "p", "t1", Json{{"a", 1}}, ignored); }},
           {"update", [&] { return client->UpdateTableData(Context(), "p", "t1", "1", Json{{"a", 1}}, ignored); }},
           {"delete", [&] { return client->DeleteTableData(Context(), "p", "t1", "1", ignored); }},
       }) {
    SCOPED_TRACE(c.name);
    Error e = c.call();
    EXPECT_EQ(e.Text().rfind("解析请求结果错误, ", 0), 0u) << e.Text();
  }
  // The handler read `next` under `mu` on a gRPC thread; taking `mu` once more orders those reads
  // before `next` goes, which gRPC's own (uninstrumented) hand-offs do not show ThreadSanitizer.
  std::lock_guard last(mu);
}

// The configured timeout ends a call whose context has no deadline, and a cleaned client refuses
// further calls.
TEST_F(ApiClientTest, CallsAreBoundedByTimeoutAndEndAfterClean) {
  // Declared before the server, whose end waits for the handler still using them.
  std::mutex mu;
  // `mu` guards `release`; the condition variable wakes the handler once it is set.
  std::condition_variable cv;
  bool release = false;
  ApiTestServer server;
  auto n = std::make_shared<std::atomic<int>>(0);
  server.setHandler(tokenHandler(3600, n, [&](const ApiCall&, api::Response* r) {
    std::unique_lock lock(mu);
    // Waits far longer than the client's timeout of 1, so the client gives up first. The 10-second
    // cap keeps the server's end from hanging if the release never comes. Token requests are
    // answered before this code and are not delayed.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    r->set_status(true);
    r->set_result("{}");
    return grpc::Status::OK;
  }));
  registerServer(server, "s1");
  Config cfg = baseConfig();
  cfg.Timeout = 1;
  ClientOptions opts;
  opts.registry_namespace = ns();
  // Called directly because this test needs the clean function itself; the client is therefore not
  // in TearDown's list.
  auto made = NewClient(etcd_.client(), cfg, opts);
  ASSERT_TRUE(made.ok());
  auto [client, clean] = *made;
  Json r;
  Error e = client->DeleteTableData(Context(), "p", "t", "1", r);
  {
    std::lock_guard lock(mu);
    // Set under `mu`, so the handler can't miss it between testing the condition and going to
    // sleep. It comes before the checks so the server can end promptly whatever they find.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(e.Text(), "请求错误, rpc error: code = DeadlineExceeded desc = Deadline Exceeded");

  clean();
  clean();  // idempotent
  e = client->DeleteTableData(Context(), "p", "t", "1", r);
  // After clean, the call fails while obtaining the connection, hence a different prefix from the
  // timeout's.
  EXPECT_EQ(e.Text(), "获取客户端错误,grpc.Dial error: grpc: the client connection is closing");
}

TEST_F(ApiClientTest, MessageLimitDefaultsTo100MiB) {
  ApiTestServer server;
  auto n = std::make_shared<std::atomic<int>>(0);
  // A JSON string of 2097152 x characters and two quotes, 2097154 bytes in all: too much for the
  // limit of 1 below and within the default.
  const std::string big = "\"" + std::string(2 * 1048576, 'x') + "\"";
  // A copy of its own: only gRPC's hand-offs (invisible to ThreadSanitizer) order the handler's
  // reads before the test's string goes.
  server.setHandler(tokenHandler(3600, n, [big](const ApiCall&, api::Response* r) {
    r->set_status(true);
    r->set_result(big);
    return grpc::Status::OK;
  }));
  registerServer(server, "s1");
  struct Case { int64_t limit; bool ok; };
  // A limit of 0 selects the default. With 1 the small token reply still gets through, since the
  // expected error has no token text in it, and the query result is refused.
  for (const auto& c : std::vector<Case>{{1, false}, {0, true}}) {
    SCOPED_TRACE(c.limit);
    Config cfg = baseConfig();
    cfg.Limit = c.limit;
    auto client = newClient(cfg);
    ASSERT_TRUE(client);
    Json r;
    auto q = client->QueryTableData(Context(), "p", "t", Json::object(), r);
    if (c.ok) {
      EXPECT_TRUE(q.err.ok()) << q.err.Text();
      // Decoding removes the two quotes, so 2097152 characters remain.
      EXPECT_EQ(r.get<std::string>().size(), big.size() - 2);
    } else {
      // ResourceExhausted is the code gRPC gives for a message over the size limit.
      EXPECT_EQ(q.err.Text().rfind("请求错误, rpc error: code = ResourceExhausted", 0), 0u) << q.err.Text();
    }
  }
}

// Two servers take part: the gRPC one, registered as core and spm, issues the token, and the plain
// HTTP one, registered as algorithm, receives the requests.
TEST_F(ApiClientTest, HttpRequestsCarryTokenAndDecodeErrorReplies) {
  ApiTestServer tokens;
  auto n = std::make_shared<std::atomic<int>>(0);
  tokens.setHandler(tokenHandler(3600, n));
  registerServer(tokens, "s1");

  httplib::Server http;
  std::mutex mu;
  // Filled on the HTTP server's threads and read by the test, so both sides take `mu`. It is
  // declared before the serving thread, which is joined before it goes.
  std::vector<httplib::Headers> seen;
  http.Get("/ok", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.headers);
    res.set_content(R"({"v":1})", "application/json");
  });
  http.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"code":100040001,"message":"无访问权限","field":"ak","data":{"x":1}})", "application/json");
  });
  http.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such page", "text/plain");
  });
  // Bound and listening before the accept loop starts: early requests wait in the backlog.
  int port = http.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread serve([&] { http.listen_after_bind(); });
  // Declared after `serve`, so it is destroyed first: stop() makes listen_after_bind return, and
  // only then can the thread be joined. This also covers an early return from a failed ASSERT.
  struct Stop {
    httplib::Server& s;
    ~Stop() { s.stop(); }
  } stop{http};
  registerInstance("algorithm", "h1", "127.0.0.1:" + std::to_string(port));

  auto client = newClient(baseConfig());
  ASSERT_TRUE(client);
  auto conn = client->AlgorithmClient->Http();
  ASSERT_TRUE(conn.ok());

  // Extra headers travel in the context, not in the HttpRequest, whose own header list stays empty
  // here.
  Context ctx = WithHttpHeader(Context(), {{"X-Trace", "t-1"}});
  auto ok = (*conn)->Do(ctx, HttpRequest{"GET", "/ok", {}, "", "application/json"});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->Body, R"({"v":1})");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    // Gives an empty string for a missing header, so the comparisons below fail with a readable
    // message and no invalid iterator is used.
    auto get = [&](const char* k) {
      auto it = seen[0].find(k);
      return it == seen[0].end() ? std::string() : it->second;
    };
    EXPECT_EQ(get("Request-Type"), "service");
    EXPECT_EQ(get("Authorization"), "Bearer tok-1");
    EXPECT_EQ(get("X-Trace"), "t-1");
  }

  // A caller's own Authorization header is kept.
  auto own = (*conn)->Do(WithHttpHeader(Context(), {{"Authorization", "Bearer mine"}}),
                         HttpRequest{"GET", "/ok", {}, "", "application/json"});
  ASSERT_TRUE(own.ok());
  {
    std::lock_guard lock(mu);
    // back() is the request just made; the first one, with tok-1, comes before it.
    EXPECT_EQ(seen.back().find("Authorization")->second, "Bearer mine");
  }

  auto denied = (*conn)->Do(Context(), HttpRequest{"GET", "/denied", {}, "", "application/json"});
  ASSERT_FALSE(denied.ok());
  const ResponseError* re = denied.error().Find<ResponseError>();
  ASSERT_NE(re, nullptr);
  // The status comes from the HTTP reply, the other fields from its JSON body.
  EXPECT_EQ(re->StatusCode, 403);
  EXPECT_EQ(re->Code, 100040001);
  EXPECT_EQ(re->Message, "无访问权限");
  EXPECT_EQ(re->Field, "ak");

  auto plain = (*conn)->Do(Context(), HttpRequest{"GET", "/plain", {}, "", "application/json"});
  ASSERT_FALSE(plain.ok());
  re = plain.error().Find<ResponseError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 404);
  // The body is not JSON, so its text as a whole becomes the message.
  EXPECT_EQ(re->Message, "no such page");
}

}  // namespace
}  // namespace tcd::apiclient
