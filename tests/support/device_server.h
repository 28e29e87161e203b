#pragma once
// A loopback device for tests: listens on 127.0.0.1 port 0, accepts connections, records what
// each connection receives, sends scripted bytes and closes connections on demand.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tcd::testing {

class DeviceServer {
 public:
  using Ms = std::chrono::milliseconds;
  /// Runs on the accepting thread for each new connection (index from 0), before its reader
  /// starts; may call Send/Close for that index.
  using OnAccept = std::function<void(DeviceServer&, size_t index)>;

  /// Listens on `port` (0: any free port).
  explicit DeviceServer(OnAccept on_accept = nullptr, int port = 0);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  /// "127.0.0.1:<port>".
  std::string address() const;
  int port() const { return port_; }

  /// Connections accepted so far.
  size_t connections() const;
  /// Waits until at least `n` connections were accepted.
  bool WaitConnections(size_t n, Ms timeout = Ms(10000)) const;
  /// Sends bytes on connection `index` (a negative index: the newest).
  bool Send(std::span<const uint8_t> bytes, int index = -1);
  bool Send(std::string_view text, int index = -1);
  /// Closes connection `index` in an orderly way (the client reads the end of the stream).
  void Close(int index = -1);
  /// Bytes connection `index` has received.
  std::vector<uint8_t> Received(int index = -1) const;
  /// Waits until connection `index` has received at least `n` bytes.
  bool WaitReceived(size_t n, int index = -1, Ms timeout = Ms(10000)) const;
  /// Waits until the client closed connection `index` (end of stream seen by the server).
  bool WaitPeerClosed(int index = -1, Ms timeout = Ms(10000)) const;
  /// Stops accepting and closes the listening socket (new connects are refused).
  void StopListening();

 private:
  struct Conn {
    int fd = -1;
    std::vector<uint8_t> received;
    bool peer_closed = false;
    bool closed = false;
    std::thread reader;
  };
  Conn* conn(int index) const;  // under mu_
  void acceptLoop();
  void readLoop(Conn* c);

  OnAccept on_accept_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;  // Guarded by mu_.
  std::thread acceptor_;
};

/// Bytes 0, 1, 2, ... n-1 (mod 256).
std::vector<uint8_t> Sequence(size_t n, uint8_t first = 0);

}  // namespace tcd::testing
