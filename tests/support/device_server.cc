/*
 * Plays the device end of TCP connections so that a test can script bytes to a client and check
 * what came back. One thread accepts, and each connection gets a reader thread that appends to its
 * own buffer. mu_ guards the connection list and the buffers and flags in it, and cv_ wakes the
 * Wait methods after a change. Close only shuts a connection down; its descriptor is released in
 * the destructor, after the reader has been joined.
 */
#include "support/device_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tcd::testing {

DeviceServer::DeviceServer(OnAccept on_accept, int port) : on_accept_(std::move(on_accept)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Allows a fixed port to be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("device server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  // Reads back the real port, which differs from the request when that was 0.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DeviceServer::~DeviceServer() {
  // Must come first: once the acceptor is joined, no connection can be added behind the cleanup.
  StopListening();
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      // Wakes a reader blocked in recv, which would otherwise never be joinable.
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Readers take mu_ to record the end of the stream, so joining them under the lock would
    // deadlock. Swapping moves only the owning pointers, and the Conn objects the readers use stay
    // in place.
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->reader.joinable()) c->reader.join();
    ::close(c->fd);
  }
}

std::string DeviceServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void DeviceServer::StopListening() {
  // The exchange lets only the first call join and close, so the destructor can follow an explicit
  // call.
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
}

void DeviceServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long a stop request goes unnoticed.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    Conn* raw = c.get();
    size_t index;
    {
      std::lock_guard lk(mu_);
      conns_.push_back(std::move(c));
      index = conns_.size() - 1;
    }
    // Called without mu_, because the callback may use Send or Close, which lock it.
    if (on_accept_) on_accept_(*this, index);
    // `reader` is set outside the lock; the destructor touches it only after joining this thread.
    raw->reader = std::thread([this, raw] { readLoop(raw); });
    cv_.notify_all();
  }
}

void DeviceServer::readLoop(Conn* c) {
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lk(mu_);
    // End of stream, a receive error and a local Close all arrive here and set peer_closed.
    if (n <= 0) {
      c->peer_closed = true;
      cv_.notify_all();
      return;
    }
    c->received.insert(c->received.end(), buf, buf + n);
    cv_.notify_all();
  }
}

DeviceServer::Conn* DeviceServer::conn(int index) const {
  if (conns_.empty()) return nullptr;
  // With three connections, -1 gives index 2, while index 3 gives nullptr.
  if (index < 0) return conns_.back().get();
  return static_cast<size_t>(index) < conns_.size() ? conns_[index].get() : nullptr;
}

size_t DeviceServer::connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

bool DeviceServer::WaitConnections(size_t n, Ms timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return conns_.size() >= n; });
}

bool DeviceServer::Send(std::span<const uint8_t> bytes, int index) {
  int fd;
  {
    std::lock_guard lk(mu_);
    Conn* c = conn(index);
    if (c == nullptr || c->closed) return false;
    // The lock is dropped before sending, so a full socket buffer cannot stop readers from storing
    // data.
    fd = c->fd;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool DeviceServer::Send(std::string_view text, int index) {
  return Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              index);
}

void DeviceServer::Close(int index) {
  std::lock_guard lk(mu_);
  Conn* c = conn(index);
  if (c == nullptr || c->closed) return;
  c->closed = true;
  ::shutdown(c->fd, SHUT_RDWR);
}

std::vector<uint8_t> DeviceServer::Received(int index) const {
  std::lock_guard lk(mu_);
  Conn* c = conn(index);
  return c ? c->received : std::vector<uint8_t>{};
}

bool DeviceServer::WaitReceived(size_t n, int index, Ms timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    Conn* c = conn(index);
    return c != nullptr && c->received.size() >= n;
  });
}

bool DeviceServer::WaitPeerClosed(int index, Ms timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    Conn* c = conn(index);
    return c != nullptr && c->peer_closed;
  });
}

std::vector<uint8_t> Sequence(size_t n, uint8_t first) {
  std::vector<uint8_t> out(n);
  // The cast wraps at 256: first 254 and n 4 give 254, 255, 0, 1.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

}  // namespace tcd::testing
