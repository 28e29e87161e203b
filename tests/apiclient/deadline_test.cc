// Remote calls of the API client against services that accept connections and never answer:
// every call ends within the configured Timeout, concurrent callers do not queue behind each
// other, and call metadata gRPC would refuse is an error, not an abort.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "apiclient/etcd_fixture.h"
#include "core/core.grpc.pb.h"
#include "support/api_servers.h"

namespace tcd::apiclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EtcdFixture;
using testsupport::ApiCall;
using testsupport::ApiTestServer;

// Far above the one-second Timeout of these tests, far below a hang.
constexpr auto kBound = 10s;

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// A TCP listener on 127.0.0.1 that relays to `upstream` until frozen; from then on it accepts
/// and relays nothing, in either direction, like a service that has stopped answering. With an
/// empty upstream it never answers at all.
class StallingProxy {
 public:
  explicit StallingProxy(std::string upstream = "") : upstream_(std::move(upstream)) {
    listen_fd_ = listenLoopback(&port_);
    frozen_ = upstream_.empty();
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~StallingProxy() {
    thread_.request_stop();
    thread_.join();
    for (auto [a, b] : pairs_) {
      ::close(a);
      if (b >= 0) ::close(b);
    }
    ::close(listen_fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void freeze() { frozen_ = true; }

 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      bool frozen = frozen_;
      if (!frozen) {
        for (auto [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      ::poll(fds.data(), fds.size(), 20);
      // Only the pairs in this poll set have results; one accepted below waits for the next pass.
      const size_t polled = (fds.size() - 1) / 2;
      if (fds[0].revents & POLLIN) {
        int a = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (a >= 0 && pairs_.size() < 64) {
          pairs_.emplace_back(a, upstream_.empty() ? -1 : connectLoopback(upstream_));
        } else if (a >= 0) {
          ::close(a);
        }
      }
      if (frozen) continue;
      for (size_t i = 0; i < polled; ++i) {
        auto [a, b] = pairs_[i];
        bool ok = b >= 0 && relay(fds[1 + 2 * i], a, b) && relay(fds[2 + 2 * i], b, a);
        if (!ok) {
          ::close(a);
          if (b >= 0) ::close(b);
          pairs_.erase(pairs_.begin() + static_cast<long>(i));
          break;  // the poll set no longer matches; the next pass rebuilds it
        }
      }
    }
  }
  static bool relay(const pollfd& p, int from, int to) {
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[16384];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  const std::string upstream_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::vector<std::pair<int, int>> pairs_;  // server thread only
  std::jthread thread_;
};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Token requests get a valid token, table calls an empty result.
testsupport::ApiHandler answeringHandler() {
  return [](const ApiCall& c, api::Response* r) {
    r->set_status(true);
    if (c.method.ends_with("/GetToken")) {
      r->set_result(R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(unixNow() + 3600) +
                    R"(,"accessToken":"tok"})");
    } else {
      r->set_result("{}");
    }
    return grpc::Status::OK;
  };
}

class ApiDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.client());
    server_.setHandler(answeringHandler());
  }
  void TearDown() override {
    for (auto& c : cleans_) c();
  }

  std::string ns() const { return etcd_.prefix() + "microservices"; }
  void registerAt(const std::string& service, const std::string& scheme, const std::string& addr) {
    etcd_.put(ns() + "/" + service + "/" + service + "-1",
              R"({"id":")" + service + R"(-1","name":")" + service +
                  R"(","version":"v1","metadata":{},"endpoints":[")" + scheme + "://" + addr +
                  R"("]})");
  }

  /// A client with a one-second Timeout reading etcd through `etcd` (the shared one when null).
  ClientPtr newClient(std::shared_ptr<EtcdClient> etcd = nullptr) {
    Config cfg;
    cfg.EtcdConfig = etcd_.prefix() + "pro.json";
    cfg.Type = "tenant";
    cfg.AK = "ak";
    cfg.SK = Secret("sk");
    cfg.Timeout = 1;
    ClientOptions opts;
    opts.registry_namespace = ns();
    auto r = NewClient(etcd ? etcd : etcd_.client(), cfg, opts);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().Text();
      return nullptr;
    }
    cleans_.push_back(r->second);
    return r->first;
  }

  /// Runs `n` table queries at once; returns their errors and the time the slowest took.
  std::pair<std::vector<Error>, Clock::duration> queryConcurrently(Client& client, int n) {
    std::vector<Error> errs(static_cast<size_t>(n));
    auto start = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
          Json result;
          errs[static_cast<size_t>(i)] = client.QueryTableData(Context(), "p", "t", Json::object(), result).err;
        });
      }
    }
    return {errs, Clock::now() - start};
  }

  EtcdFixture etcd_;
  ApiTestServer server_;
  std::vector<CleanFunc> cleans_;
};

TEST_F(ApiDeadlineTest, SilentRegistryEndsTableCallsWithinTimeout) {
  StallingProxy proxy(testing::etcdEndpoint());
  EtcdConfig ec;
  ec.Endpoints = {proxy.address()};
  auto etcd = EtcdClient::New(ec);
  ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
  registerAt("core", "grpc", server_.address());
  registerAt("spm", "grpc", server_.address());
  auto client = newClient(*etcd);  // reads the central configuration through the proxy
  ASSERT_TRUE(client);
  proxy.freeze();

  auto [errs, took] = queryConcurrently(*client, 4);
  EXPECT_LT(took, kBound);
  for (const Error& e : errs) {
    ASSERT_TRUE(e.failed());
    EXPECT_NE(e.Text().find("服务发现失败"), std::string::npos) << e.Text();
  }
}

TEST_F(ApiDeadlineTest, SilentTokenServiceEndsTableCallsWithinTimeout) {
  StallingProxy silent;
  registerAt("core", "grpc", server_.address());
  registerAt("spm", "grpc", silent.address());
  auto client = newClient();
  ASSERT_TRUE(client);

  // One caller fetches; the others wait for that fetch within their own deadline.
  auto [errs, took] = queryConcurrently(*client, 4);
  EXPECT_LT(took, kBound);
  for (const Error& e : errs) {
    ASSERT_TRUE(e.failed());
    EXPECT_NE(e.Text().find("请求token错误"), std::string::npos) << e.Text();
  }
  EXPECT_TRUE(server_.callsTo("/core.TableDataService/Query").empty());
}

TEST_F(ApiDeadlineTest, SilentHttpServiceEndsRequestsWithinTimeout) {
  StallingProxy silent;
  registerAt("spm", "grpc", server_.address());
  registerAt("algorithm", "http", silent.address());
  auto client = newClient();
  ASSERT_TRUE(client);
  auto http = client->AlgorithmClient->Http();
  ASSERT_TRUE(http.ok()) << http.error().Text();
  auto start = Clock::now();
  auto res = (*http)->Do(Context(), HttpRequest{});
  EXPECT_LT(Clock::now() - start, kBound);
  EXPECT_FALSE(res.ok());
}

TEST_F(ApiDeadlineTest, MetadataGrpcWouldRefuseIsAnError) {
  registerAt("core", "grpc", server_.address());
  registerAt("spm", "grpc", server_.address());
  auto client = newClient();
  ASSERT_TRUE(client);
  struct Case {
    std::string name;
    std::string project;
    Metadata extra;  // set on the caller's context
    std::string want;
  };
  for (const auto& k : std::vector<Case>{
           {"line break in the project", "p\n1", {}, "invalid metadata value"},
           {"non-ASCII project", "项目", {}, "invalid metadata value"},
           {"control character", std::string("p\x01", 2), {}, "invalid metadata value"},
           {"space in a key", "p", {{"bad key", "v"}}, "invalid metadata key"},
           {"empty key", "p", {{"", "v"}}, "invalid metadata key"},
       }) {
    SCOPED_TRACE(k.name);
    Json result;
    Context ctx = k.extra.empty() ? Context() : GetGrpcContext(Context(), k.extra);
    // The table call replaces the caller's metadata; go through the stub to keep it.
    Error err;
    if (k.extra.empty()) {
      err = client->QueryTableData(ctx, k.project, "t", Json::object(), result).err;
    } else {
      auto stub = client->CoreClient->TableDataService();
      ASSERT_TRUE(stub.ok());
      core::QueryDataRequest req;
      api::Response resp;
      err = stub->Call(ctx, "Query", &core::TableDataService::Stub::Query, req, &resp);
    }
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.Text().find(k.want), std::string::npos) << err.Text();
  }
  // Still alive and working.
  Json result;
  EXPECT_TRUE(client->QueryTableData(Context(), "p", "t", Json::object(), result).err.ok());
}

}  // namespace
}  // namespace tcd::apiclient
