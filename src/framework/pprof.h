#pragma once
// The optional profiling endpoint: HTTP pages under /debug/pprof/ (index, cmdline, CPU profile,
// symbol, heap, trace). Its failure is logged and never stops the process.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace httplib {
class Server;
}

namespace tcd::framework {

/// "host:port", or "[host]:port" when the host contains a colon (an IPv6 literal).
std::string PprofAddress(const std::string& host, const std::string& port);

/// Serves the profiling pages on a thread of its own. Start/Stop from one owner thread.
class PprofServer {
 public:
  PprofServer();
  ~PprofServer();
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  /// Logs "pprof启动: 地址=%s" and starts serving; binding failures are logged
  /// ("pprof启动: 地址=%s. %v") on the server's thread.
  void Start(const std::string& host, const std::string& port);
  /// Stops serving and joins the thread (idempotent).
  void Stop();
  /// The bound port once serving (0 before, or after a failure); for tests.
  int port() const { return port_.load(); }
  /// Whether the serving thread has ended (a failure, or Stop).
  bool ended() const { return ended_.load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::atomic<int> port_{0};
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

}  // namespace tcd::framework
