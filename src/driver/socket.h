#pragma once
// A blocking TCP client socket with the error texts operators know from the platform's other
// drivers ("dial tcp ...: connect: connection refused", "read tcp ...: connection reset by peer"),
// so that the connection error classes recognise them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace tcd::driver {

namespace capture {
class Stream;
}

/// Keepalive on device sockets: a silently dead link is noticed after about 90 s.
inline constexpr int kKeepAliveIdleSeconds = 60;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;

/// Every write to a device must be done within this time (unless SetWriteTimeout says
/// otherwise); a write that misses it ends the connection cycle.
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{10000};
/// The write time limit of device connections (process-wide; any thread).
std::chrono::milliseconds WriteTimeout();
void SetWriteTimeout(std::chrono::milliseconds timeout);

/// One connected socket. Read from one thread, write from one thread at a time (the caller's
/// write lock), Shutdown from any thread; the descriptor is released with the object, so a
/// shutdown never races a reuse of the descriptor number.
class Socket {
 public:
  /// Connects to "host:port" (no time limit beyond the system's; gives up when `stop` is
  /// requested). Errors carry the system's wording.
  static Result<std::shared_ptr<Socket>> Dial(const std::string& address, std::stop_token stop);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  /// Reads at least one byte; the end of the stream is ErrEOF(), a read after Shutdown the
  /// "use of closed network connection" error.
  Result<size_t> Read(std::span<uint8_t> buf);
  /// Writes every byte by `deadline` or fails; a missed deadline is the "i/o timeout" error.
  Error WriteAll(std::span<const uint8_t> data, std::chrono::steady_clock::time_point deadline);
  /// Shuts both directions down, waking a blocked read or write. Idempotent.
  Error Shutdown();
  bool isShutdown() const { return shut_.load(); }

  /// Records every read of this socket (bytes, end, error) when captures are on for `table`
  /// (setting debug.capture). Call once, before the first Read.
  void StartCapture(const std::string& table, const std::string& address);

  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  explicit Socket(int fd);
  Error opError(const char* op, int err) const;
  Result<size_t> read(std::span<uint8_t> buf);

  int fd_;
  std::atomic<bool> shut_{false};
  std::string local_;
  std::string remote_;
  std::shared_ptr<capture::Stream> capture_;  // set before the reads start; null when off
};

using SocketPtr = std::shared_ptr<Socket>;

}  // namespace tcd::driver
