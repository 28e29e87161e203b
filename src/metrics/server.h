#pragma once
// The metrics and health listener: /metrics (Prometheus text format 0.0.4), /healthz (alive) and
// /readyz (manager link with its seven streams, broker, device connections). Bounded: two worker
// threads, at most eight accepted connections waiting for them (beyond that the accepting thread
// serves the next one itself, so further clients wait in the kernel's backlog), read and write
// time-outs, small request bodies only.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/json.h"

namespace httplib {
class Server;
}

namespace tcd::metrics {

/// Driver-manager streams that make the link whole.
inline constexpr int kManagerStreams = 7;

/// A validated listen address.
struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 literal
  int port = 0;
  std::string text;  // "host:port", "[v6]:port"
};
/// Checks `host` (an IPv4 or IPv6 literal or "localhost"; empty means 127.0.0.1) and `port` (a
/// number from 1 to 65535). Errors name the setting and the value.
Result<ListenAddress> ParseListenAddress(const std::string& host, const std::string& port);

/// The readiness document and verdict; what /readyz answers.
struct Readiness {
  bool ready = false;
  Json body;
};
Readiness CheckReadiness();

/// The listener. Start/Stop from one owner thread; requests are served on its own threads.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds `host`:`port` now (so a taken port or a bad value is an error here, before anything
  /// else starts) and serves on a thread of its own.
  Error Start(const std::string& host, const std::string& port);
  /// Stops serving and joins the threads (idempotent).
  void Stop();
  /// The bound port (0 when not serving).
  int port() const { return port_.load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::atomic<int> port_{0};
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

}  // namespace tcd::metrics
