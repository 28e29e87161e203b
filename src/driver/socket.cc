/*
 * Opens TCP connections and moves bytes over them with deadlines and cancellation, turning
 * failures into fixed error texts. Dialing resolves the address and tries each result on a
 * non-blocking descriptor, then hands the first that connects to a Socket in blocking mode. From
 * then on reads block in recv, while writes never block in send and wait in poll instead. The flag
 * set by Shutdown is shared by both paths: it is how they tell a local close from a failure of the
 * peer or the network.
 */
#include "driver/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "driver/capture.h"

namespace tcd::driver {
namespace {

// The system's message in the lower-case form other tools print ("connection refused").
std::string errText(int err) {
  std::string s = std::strerror(err);
  // Lowers only a capital not followed by another, so "Connection refused" becomes "connection
  // refused" while a message opening with an acronym keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// IPv6 hosts get brackets so the port stays distinguishable, as in "[::1]:502"; a family other
// than the two IP ones gives "".
std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "";
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Results are ignored: a socket that refuses an option is still used, just without that setting.
void setKeepAlive(int fd) {
  int on = 1, idle = kKeepAliveIdleSeconds, intvl = kKeepAliveIntervalSeconds,
      cnt = kKeepAliveProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

// Connects `fd` (non-blocking) and waits in short slices so that a stop request ends the wait.
// Returns 0 or the errno of the failure; -1 when stopped.
int connectStoppable(int fd, const sockaddr* sa, socklen_t len, const std::stop_token& stop) {
  if (connect(fd, sa, len) == 0) return 0;
  // EINPROGRESS is the normal answer of a non-blocking connect; another errno is already the final
  // result.
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    if (stop.stop_requested()) return -1;
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return errno;
    // A slice that timed out or was interrupted goes back to the stop check, so a stop request is
    // noticed within about 100 ms.
    if (n <= 0) continue;
    int err = 0;
    socklen_t elen = sizeof err;
    // Writability only says the attempt has ended; SO_ERROR tells how, with 0 for connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
    return err;
  }
}

std::atomic<int64_t> g_write_timeout_ms{kDefaultWriteTimeout.count()};

}  // namespace

std::chrono::milliseconds WriteTimeout() { return std::chrono::milliseconds(g_write_timeout_ms.load()); }
void SetWriteTimeout(std::chrono::milliseconds timeout) {
  // Zero or a negative value restores the default, so the limit can't be switched off.
  g_write_timeout_ms.store(timeout.count() > 0 ? timeout.count() : kDefaultWriteTimeout.count());
}

Result<std::shared_ptr<Socket>> Socket::Dial(const std::string& address, std::stop_token stop) {
  // The last colon separates the port, so "[::1]:502" gives "[::1]" and "502".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error::New(Sprintf("dial tcp: address %s: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // getaddrinfo takes an IPv6 literal without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":502", is passed as null, which resolves to the loopback address.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return Error::New(Sprintf("dial tcp: lookup %s: %s", address, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int last_err = ECONNREFUSED;
  std::string last_target = address;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int err = connectStoppable(fd, ai->ai_addr, ai->ai_addrlen, stop);
    if (err == 0) {
      // Back to blocking: one thread reads, shutdown wakes it.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      int one = 1;
      // Sends small writes at once instead of holding them until earlier data is acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setKeepAlive(fd);
      return std::shared_ptr<Socket>(new Socket(fd));
    }
    ::close(fd);
    // A stop ends the whole dial; the remaining addresses are not tried.
    if (err < 0) return Error::New(Sprintf("dial tcp %s: operation was canceled", address));
    last_err = err;
    last_target = sockaddrText(ai->ai_addr);
  }
  return Error::New(Sprintf("dial tcp %s: connect: %s", last_target, errText(last_err)));
}

// Both addresses are read once, while connected, because getpeername can fail after a disconnect
// and the error texts still need them.
Socket::Socket(int fd) : fd_(fd), local_(localText(fd)), remote_(peerText(fd)) {}

Socket::~Socket() { ::close(fd_); }

// The flag wins over `err`: once shut down locally, whatever errno the interrupted call left is
// reported as a closed connection.
Error Socket::opError(const char* op, int err) const {
  if (shut_.load()) {
    return Error::New(Sprintf("%s tcp %s->%s: use of closed network connection", op, local_, remote_));
  }
  return Error::New(Sprintf("%s tcp %s->%s: %s: %s", op, local_, remote_, op, errText(err)));
}

// Passes the outcome of read() to the capture, if one is set, and returns it unchanged; just the
// bytes received are recorded, not the whole buffer.
Result<size_t> Socket::Read(std::span<uint8_t> buf) {
  Result<size_t> r = read(buf);
  if (capture_) {
    if (r.ok()) {
      capture_->Bytes(buf.first(*r));
    } else if (r.error() == ErrEOF()) {
      capture_->End();
    } else {
      capture_->Failed(r.error().Text());
    }
  }
  return r;
}

void Socket::StartCapture(const std::string& table, const std::string& address) {
  capture_ = capture::Open(table, address, local_, remote_);
}

Result<size_t> Socket::read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // recv returns 0 both when the peer closes and after a local Shutdown; only the latter is an
      // error here. `buf` must not be empty, since a zero-length recv also returns 0.
      if (shut_.load()) return opError("read", 0);
      return ErrEOF();
    }
    if (errno == EINTR) continue;
    return opError("read", errno);
  }
}

// The deadline is checked only when the kernel's send buffer is full, so data it accepts at once
// succeeds even past the deadline. On failure part of the data may already have been sent.
Error Socket::WriteAll(std::span<const uint8_t> data, std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    if (shut_.load()) return opError("write", EPIPE);
    // Never blocks in send: a device that stops reading must not hold the writer past the
    // deadline. Shutdown wakes the poll.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", errno);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Error::New(Sprintf("write tcp %s->%s: i/o timeout", local_, remote_));
      }
      pollfd p{fd_, POLLOUT, 0};
      // The cast above rounds down, so one millisecond is added: with 250 left, poll waits up to
      // 251 instead of waking just early. The cap keeps the value within int. Whatever wakes poll,
      // the loop rechecks the flag and tries to send again.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30))) < 0 && errno != EINTR) {
        return opError("write", errno);
      }
      continue;
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Error Socket::Shutdown() {
  // The flag is set before the system call, so a read or write woken by it already sees the local
  // close; later callers return success without a second shutdown.
  if (shut_.exchange(true)) return {};
  // ENOTCONN means the connection is already gone, which counts as success.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Error::New(Sprintf("close tcp %s->%s: %s", local_, remote_, errText(errno)));
  }
  return {};
}

}  // namespace tcd::driver
