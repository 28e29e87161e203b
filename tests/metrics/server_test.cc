// The metrics and health listener over real loopback sockets: address checks, a taken port, the
// three pages, and that idle or slow clients cannot make it grow threads.
#include "metrics/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "metrics/metrics.h"

namespace tcd::metrics {
namespace {

using namespace std::chrono_literals;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ListenAddressTest, HostMustBeAnAddressAndPortANumberInRange) {
  struct Case {
    std::string host, port;
    std::string want;  // the address text, or a piece of the error
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", "9464", "127.0.0.1:9464", true},
           {"", "9464", "127.0.0.1:9464", true},
           {"localhost", "1", "127.0.0.1:1", true},
           {"::1", "65535", "[::1]:65535", true},
           {"0.0.0.0", "80", "0.0.0.0:80", true},
           {"127.0.0.1", "0", "'metrics.port'", false},
           {"127.0.0.1", "65536", "'metrics.port'", false},
           {"127.0.0.1", "-1", "'metrics.port'", false},
           {"127.0.0.1", "94 64", "'metrics.port'", false},
           {"127.0.0.1", "99999999999999999999", "'metrics.port'", false},
           {"metrics.example", "9464", "'metrics.host'", false},
           {"256.1.1.1", "9464", "'metrics.host'", false},
       }) {
    SCOPED_TRACE(c.host + " " + c.port);
    auto a = ParseListenAddress(c.host, c.port);
    ASSERT_EQ(a.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->text, c.want);
    } else {
      EXPECT_NE(a.error().Text().find(c.want), std::string::npos) << a.error().Text();
    }
  }
}

TEST(ServerTest, ATakenPortIsAnErrorNamingTheAddress) {
  const int port = freePort();
  Server first;
  ASSERT_TRUE(first.Start("127.0.0.1", std::to_string(port)).ok());
  Server second;
  Error err = second.Start("127.0.0.1", std::to_string(port));
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.Text().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("in use"), std::string::npos) << err.Text();
  EXPECT_TRUE(second.Start("127.0.0.1", "http").failed());
  first.Stop();
  first.Stop();  // idempotent
}

TEST(ServerTest, ServesMetricsHealthAndReadiness) {
  const int port = freePort();
  Server srv;
  ASSERT_TRUE(srv.Start("127.0.0.1", std::to_string(port)).ok());
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);

  auto health = cli.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(ParseJson(health->body).value()["alive"], true);

  auto m = cli.Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m->body.find("# TYPE tcd_connection_state gauge\n"), std::string::npos);

  // Not ready: no manager streams, no broker client, and a stopped connection.
  ProcessMetrics& p = Process();
  p.manager_streams.Set(3);
  p.broker_up.store(-1);
  std::atomic<int32_t> state{0};
  auto conn = AddConnection("srv", "127.0.0.1:502", &state, 1s);
  auto r = cli.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  Json body = ParseJson(r->body).value();
  EXPECT_EQ(body["ready"], false);
  EXPECT_EQ(body["manager"]["ready"], false);
  EXPECT_EQ(body["manager"]["streams"], 3);
  EXPECT_EQ(body["broker"]["state"], "none");
  EXPECT_EQ(body["connections"]["notReady"][0]["table"], "srv");
  EXPECT_EQ(body["connections"]["notReady"][0]["state"], "stopped");

  // Ready once all three hold.
  p.manager_streams.Set(kManagerStreams);
  p.BrokerCreated();
  state = 2;
  r = cli.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(ParseJson(r->body).value()["ready"], true);

  // A lost broker makes it unready again and says so.
  p.BrokerConnected(false);
  r = cli.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(ParseJson(r->body).value()["broker"]["state"], "disconnected");
  p.BrokerConnected(true);

  auto missing = cli.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// Clients that connect and send nothing: the listener keeps its two workers and a short queue
// (the accepting thread serves the overflow itself), so its thread count does not follow the
// number of clients, and a real request is still answered once the read time-outs cut them off.
TEST(ServerTest, IdleClientsDoNotGrowThreadsAndRequestsAreStillServed) {
  const int port = freePort();
  Server srv;
  ASSERT_TRUE(srv.Start("127.0.0.1", std::to_string(port)).ok());
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(30, 0);
  cli.set_read_timeout(30, 0);
  // One request first, so threads that start on first use (workers, the log writer) are counted.
  ASSERT_TRUE(cli.Get("/healthz"));
  const size_t before = threadCount();
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  auto res = cli.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LE(threadCount(), before);  // the client is on this thread
  for (int fd : idle) ::close(fd);
  srv.Stop();
}

}  // namespace
}  // namespace tcd::metrics
