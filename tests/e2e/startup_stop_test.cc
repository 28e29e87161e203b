// The real binary's start-up and stop: the shipped sample configuration with hosts and ports from
// the environment only; a stop signal while a start-up connection hangs; the exit deadline when
// the shutdown itself cannot finish.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/driver_process.h"
#include "fake-manager/fake_manager.h"

namespace tcd {
namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

bool hasResult(fakemgr::FakeManager& mgr, fakemgr::StreamKind kind) {
  for (const auto& r : mgr.results()) {
    if (r.stream == kind) return true;
  }
  return false;
}

/// A TCP server on 127.0.0.1 that accepts connections and never answers: a peer that hangs a
/// client's handshake.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        accepted_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    thread_ = {};
    std::lock_guard lock(mu_);
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  size_t accepted() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> accepted_;  // Guarded by mu_.
  std::jthread thread_;
};

// The file as shipped, nothing changed: the hosts and ports of this machine's servers come in
// through the environment (the key in upper case, dots kept), the way a deployment sets them.
TEST(StartUpTest, ShippedSampleConfigurationStartsWithHostsFromTheEnvironment) {
  fakemgr::Options mo;
  mo.send_schema_on_open = true;
  fakemgr::FakeManager mgr(mo);
  ASSERT_TRUE(mgr.Start().ok());

  auto driver = DriverProcess::InDirectory(fs::path(TCD_SOURCE_DIR) / "etc");
  // The sample's metrics port moved to a free one, so runs side by side do not collide.
  const std::string metrics_at = "127.0.0.1:" + std::to_string(freePort());
  ASSERT_TRUE(driver.Spawn({"METRICS.PORT=" + metrics_at.substr(10), "DRIVERGRPC.HOST=127.0.0.1", "DRIVERGRPC.PORT=" + std::to_string(mgr.port()),
                            "MQ.MQTT.HOST=" + mqttHost(), "MQ.MQTT.PORT=" + std::to_string(mqttPort()),
                            "ETCD.ENDPOINTS=" + etcdEndpoint()}));
  // The manager's schema request was answered: settings, etcd, API client, broker and manager
  // link all came up.
  ASSERT_TRUE(eventually([&] { return hasResult(mgr, fakemgr::StreamKind::kSchema); }, 30s))
      << driver.Output();
  const std::string running = driver.Output();
  EXPECT_EQ(running.find("\"level\":\"ERROR\""), std::string::npos) << running;
  EXPECT_NE(running.find("timeout:120"), std::string::npos) << running;  // grpcClient.timeout as written
  EXPECT_NE(running.find("metrics启动: 地址=" + metrics_at), std::string::npos) << running;
  EXPECT_EQ(driver.Terminate(), 0) << driver.Output();
}

// A stop signal while a start-up connection hangs on a peer that never answers: the process ends
// at once with status 0 instead of after the connection's own time-out (60 s for etcd as set
// here, 20 s for MQTT).
TEST(StartUpTest, StopSignalWhileAConnectionHangsEndsTheProcessAtOnce) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  const std::string common = "serviceId: s1\ndriver: {id: d1, name: n1}\nlog: {format: text}\n"
                             "driverGrpc: {host: 127.0.0.1, port: 1}\n"
                             "grpcClient: {etcdConfig: /tcd-e2e/none.json}\n";
  struct Case {
    std::string name;
    std::string yaml;
    int signal;
  };
  for (const auto& c : std::vector<Case>{
           {"etcd connection", common + "etcd: {endpoints: [\"" + at + "\"], dialTimeout: 60s}\n", SIGINT},
           {"MQTT connection",
            common + "etcd: {endpoints: [\"" + etcdEndpoint() + "\"]}\nmq: {mqtt: {host: 127.0.0.1, port: " +
                std::to_string(silent.port()) + "}}\n",
            SIGINT},
           {"MQTT connection, terminate",
            common + "etcd: {endpoints: [\"" + etcdEndpoint() + "\"]}\nmq: {mqtt: {host: 127.0.0.1, port: " +
                std::to_string(silent.port()) + "}}\n",
            SIGTERM},
       }) {
    SCOPED_TRACE(c.name);
    const size_t before = silent.accepted();
    DriverProcess driver(c.yaml);
    ASSERT_TRUE(driver.Spawn());
    ASSERT_TRUE(eventually([&] { return silent.accepted() > before; })) << driver.Output();
    // Well under the connection's own time-out; only a stop that waited for it would miss this.
    EXPECT_EQ(driver.Terminate(5s, c.signal), 0) << driver.Output();
    EXPECT_NE(driver.Output().find("启动中断: 信号="), std::string::npos) << driver.Output();
  }
}

// The shutdown cannot finish: the process's standard output is a pipe that nobody reads any more,
// so its next log line blocks for good. The exit deadline still ends the process with status 0.
TEST(StopTest, TerminateEndsTheProcessWithinTheDeadlineWhenTheShutdownBlocks) {
  fakemgr::Options mo;
  mo.send_schema_on_open = true;
  fakemgr::FakeManager mgr(mo);
  ASSERT_TRUE(mgr.Start().ok());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  DriverProcess driver("serviceId: s1\ndriver: {id: d1, name: n1}\n"
                       "log: {level: 5, format: text}\n"  // debug: the shutdown logs
                       "driverGrpc: {host: 127.0.0.1, port: " + std::to_string(mgr.port()) + ", waitTime: 1s}\n"
                       "mq: {mqtt: {host: " + mqttHost() + ", port: " + std::to_string(mqttPort()) + "}}\n"
                       "etcd: {endpoints: [\"" + etcdEndpoint() + "\"]}\n"
                       "grpcClient: {etcdConfig: /tcd-e2e/none.json}\n");
  ASSERT_TRUE(driver.Spawn({}, fds[1]));

  // Drain the output until the driver runs (it answered the schema request).
  std::atomic<bool> draining{true};
  std::string seen;
  std::jthread reader([&] {
    char buf[4096];
    while (draining) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0 && seen.size() < (1u << 20)) seen.append(buf, static_cast<size_t>(n));
    }
  });
  const bool running = eventually([&] { return hasResult(mgr, fakemgr::StreamKind::kSchema); }, 30s);
  draining = false;
  reader.join();
  ASSERT_TRUE(running) << seen;

  // Fill the pipe from this side; the filler blocks once it is full, like the driver will.
  std::jthread filler([&](std::stop_token st) {
    const std::string line(256, '.');
    while (!st.stop_requested() && ::write(fds[1], line.data(), line.size()) > 0) {
    }
  });
  ASSERT_TRUE(eventually([&] {
    int queued = 0;
    return ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= capacity - 256;
  }));

  const auto t0 = Clock::now();
  const auto code = driver.Terminate(20s);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(code, 0);
  // The deadline (8.5 s after the signal) ended it: not sooner, since the shutdown was stuck, and
  // within the 10 s a supervisor allows.
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 12s);

  // End the filler: with the read end closed its write fails (EPIPE, the signal ignored).
  ::signal(SIGPIPE, SIG_IGN);
  filler.request_stop();
  ::close(fds[0]);
  filler.join();
  ::close(fds[1]);
}

}  // namespace
}  // namespace tcd
