/*
 * Serves metrics, liveness and readiness over HTTP from a thread of its own, and judges readiness
 * from the process and connection counters. Start checks the address and binds on the caller's
 * thread, so a taken port comes back as an error, and only then launches the thread that accepts
 * connections. Requests run on a small bounded pool. Stop ends the listening, joins the thread and
 * then frees the server. Both change the same members without a lock, so their calls must not
 * overlap.
 */
#include "metrics/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "common/format.h"
#include "log/logger.h"
#include "metrics/metrics.h"

namespace tcd::metrics {
namespace {

using namespace std::chrono_literals;

constexpr size_t kWorkers = 2;
// Counts waiting jobs only: with 2 running and 8 waiting, the next connection is served by the
// accepting thread.
constexpr size_t kMaxWaiting = 8;
constexpr size_t kMaxUnhealthyListed = 20;

// httplib's own pool queues without limit. This one runs at most kWorkers requests at a time and
// keeps at most kMaxWaiting accepted connections; when full, the accepting thread serves the
// connection itself (bounded by the read and write time-outs), which stops accepting meanwhile.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool() {
    // Started in the constructor body, when the mutex, queue and flag that work() uses already
    // exist.
    for (size_t i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      if (!stopping_ && jobs_.size() < kMaxWaiting) {
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    // Reached when the queue is full or the pool is stopping. It runs without the lock, so the
    // workers can go on taking jobs.
    fn();
  }
  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      // httplib calls shutdown() when listening ends and the destructor calls it again; the second
      // call finds no threads and returns.
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    cv_.notify_all();
    // Joined without the lock, which the workers need in order to see stopping_ and leave.
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        // Tests the queue, not stopping_, so jobs queued before the shutdown still run.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // Guarded by mu_.
  bool stopping_ = false;                   // Guarded by mu_.
  std::vector<std::thread> threads_;
};

const char* stateName(int32_t s) {
  switch (s) {
    case 2:
      return "connected";
    case 1:
      return "connecting";
    default:
      return "stopped";
  }
}

// Set during static initialisation, so the uptime counts from program start, not from Start().
const auto kStart = std::chrono::steady_clock::now();

void json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump() + "\n", "application/json");
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& host, const std::string& port) {
  ListenAddress a;
  // No other name is accepted, as nothing here resolves names; an empty host means loopback only.
  a.host = host.empty() || host == "localhost" ? "127.0.0.1" : host;
  in_addr v4{};
  in6_addr v6{};
  const bool is_v6 = inet_pton(AF_INET6, a.host.c_str(), &v6) == 1;
  if (inet_pton(AF_INET, a.host.c_str(), &v4) != 1 && !is_v6) {
    return Errorf("'metrics.host' %q is not an IP address (e.g. 127.0.0.1, 0.0.0.0, ::1)", host);
  }
  // Digits only and at most five of them, so stoi cannot throw. "99999" passes here and fails the
  // range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("'metrics.port' %q is not a port number from 1 to 65535", port);
  }
  a.port = std::stoi(port);
  if (a.port < 1 || a.port > 65535) return Errorf("'metrics.port' %q is not a port number from 1 to 65535", port);
  // Brackets keep the address's colons apart from the port: [::1]:9100.
  a.text = is_v6 ? Sprintf("[%s]:%d", a.host, a.port) : Sprintf("%s:%d", a.host, a.port);
  return a;
}

Readiness CheckReadiness() {
  Readiness r;
  ProcessMetrics& p = Process();
  const int64_t streams = p.manager_streams.Get();
  const bool manager_ok = streams >= kManagerStreams;
  const int broker_up = p.broker_up.load(std::memory_order_relaxed);
  // -1, no client yet, is as unready as 0.
  const bool broker_ok = broker_up == 1;
  Json unhealthy = Json::array();
  size_t bad = 0, total = 0;
  for (const ConnectionStatus& c : Connections()) {
    ++total;
    if (c.healthy) continue;
    // Counts before it cuts off: 25 unhealthy connections report 25 but list 20.
    if (++bad > kMaxUnhealthyListed) continue;
    Json e = Json::object();
    e["table"] = c.table;
    e["address"] = c.address;
    e["state"] = stateName(c.state);
    e["downSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(c.down_for).count();
    e["reconnectInterval"] = c.reconnect_interval.count();
    unhealthy.push_back(std::move(e));
  }
  // With no connections registered bad is 0, so they do not hold readiness back.
  r.ready = manager_ok && broker_ok && bad == 0;
  Json b = Json::object();
  b["ready"] = r.ready;
  b["manager"] = {{"ready", manager_ok}, {"streams", streams}, {"want", kManagerStreams}};
  b["broker"] = {{"ready", broker_ok},
                 {"type", p.broker()},
                 {"state", broker_up == 1 ? "connected" : broker_up == 0 ? "disconnected" : "none"}};
  Json conns = Json::object();
  conns["ready"] = bad == 0;
  conns["total"] = total;
  conns["unhealthy"] = bad;
  if (bad > 0) conns["notReady"] = std::move(unhealthy);
  b["connections"] = std::move(conns);
  r.body = std::move(b);
  return r;
}

Server::Server() = default;

Server::~Server() { Stop(); }

Error Server::Start(const std::string& host, const std::string& port) {
  auto addr = ParseListenAddress(host, port);
  if (!addr.ok()) return addr.error();
  auto srv = std::make_unique<httplib::Server>();
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // listener share a port that is taken instead of failing.
  srv->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv->new_task_queue = [] { return new BoundedPool(); };
  srv->set_read_timeout(5, 0);
  srv->set_write_timeout(5, 0);
  // A kept-alive connection holds its worker between requests, so idle time and request count are
  // both kept small.
  srv->set_keep_alive_timeout(2);
  srv->set_keep_alive_max_count(10);
  srv->set_payload_max_length(4096);
  srv->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Exposition(), "text/plain; version=0.0.4; charset=utf-8");
  });
  srv->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    Json b = Json::object();
    b["alive"] = true;
    b["uptimeSeconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart).count();
    json(res, 200, b);
  });
  srv->Get("/readyz", [](const httplib::Request&, httplib::Response& res) {
    Readiness r = CheckReadiness();
    json(res, r.ready ? 200 : 503, r.body);
  });
  // bind_to_port returns only a bool; clearing errno first keeps an older error out of the
  // message.
  errno = 0;
  if (!srv->bind_to_port(addr->host, addr->port)) {
    return Errorf("metrics启动: 地址=%s. listen tcp %s: %s", addr->text, addr->text,
                  errno != 0 ? std::strerror(errno) : "cannot bind");
  }
  logger::Infof("metrics启动: 地址=%s", addr->text);
  // Must precede the thread, which reaches the server through this member.
  server_ = std::move(srv);
  port_ = addr->port;
  ended_ = false;
  thread_ = std::jthread([this, text = addr->text] {
    if (!server_->listen_after_bind()) {
      logger::Errorf("metrics启动: 地址=%s. %v", text, Error::New("server stopped"));
    }
    ended_ = true;
  });
  return {};
}

void Server::Stop() {
  // Makes a repeated Stop, or one without a successful Start, do nothing; the destructor relies on
  // it.
  if (!server_) return;
  // stop() acts only on a running server: repeat it until the thread has left listening.
  for (int i = 0; i < 500 && !ended_; ++i) {
    // Up to 500 rounds of 10 ms, about 5 s.
    server_->stop();
    if (!ended_) std::this_thread::sleep_for(10ms);
  }
  // The thread uses server_ until listening returns, so the join must come before the reset.
  if (thread_.joinable()) thread_.join();
  server_.reset();
  port_ = 0;
}

}  // namespace tcd::metrics
