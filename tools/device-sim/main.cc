// device-sim: a loopback device that streams length-prefixed JSON frames for a few devices,
// answers a poll ("ping") and acknowledges anything else as a command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polled by the accept loop and by each connection's serve loop; the signal handler does nothing
// but set it.
std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Connection {
 public:
  Connection(int fd, std::vector<std::string> devices) : fd_(fd), devices_(std::move(devices)) {}

  bool sendFrame(const std::string& payload) {
    // Held for the whole frame: the period loop and the reader thread both send, and interleaved
    // bytes would break the framing.
    std::lock_guard lk(mu_);
    std::string frame(2, '\0');
    // The length prefix is two bytes, high byte first, and excludes itself: a 300-byte payload
    // starts with 0x01 0x2C. Payloads must stay within 65535 bytes.
    frame[0] = static_cast<char>((payload.size() >> 8) & 0xFF);
    frame[1] = static_cast<char>(payload.size() & 0xFF);
    frame += payload;
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool sendReadings() {
    for (size_t i = 0; i < devices_.size(); ++i) {
      // The tick advances per device, not per round. On a new connection the first device gets
      // tick 1, so temp is 20 + sin(0.1), rounded to 20.1, and hum is 41; the second gets tick 2,
      // with 21.2 and 42.
      double t = 20.0 + static_cast<double>(i) + std::sin(static_cast<double>(++tick_) / 10.0);
      std::ostringstream os;
      os << "{\"id\":\"" << jsonEscape(devices_[i]) << "\",\"time\":" << nowMs()
         << ",\"values\":{\"temp\":" << std::round(t * 10) / 10 << ",\"hum\":" << 40 + tick_.load() % 10
         << "}}";
      if (!sendFrame(os.str())) return false;
    }
    return true;
  }

  // Takes over the descriptor: it is closed before this returns. The calling thread sends periodic
  // readings while a second thread handles input.
  void serve(int period_ms) {
    std::thread reader([this] { readLoop(); });
    auto next = std::chrono::steady_clock::now();
    while (!g_stop && !closed_) {
      // A period of zero or less turns periodic sending off, leaving only replies to input.
      if (period_ms > 0 && std::chrono::steady_clock::now() >= next) {
        if (!sendReadings()) break;
        // Advancing from the planned time rather than from now keeps the average rate steady after
        // a late pass.
        next += std::chrono::milliseconds(period_ms);
      }
      // Also limits how quickly g_stop and closed_ are noticed, and allows at most one round of
      // readings per 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above ends a blocked recv, so this join can finish. Closing waits for it, so
    // that the reader never uses a descriptor number that has been reused.
    reader.join();
    ::close(fd_);
  }

 private:
  void readLoop() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string text(buf, static_cast<size_t>(n));
      std::printf("device-sim: received %zd byte(s)\n", n);
      std::fflush(stdout);
      // The text is whatever one recv returned, and "ping" may stand anywhere in it.
      if (text.find("ping") != std::string::npos) {
        if (!sendReadings()) break;
        continue;
      }
      for (const auto& d : devices_) {
        if (!sendFrame("{\"id\":\"" + jsonEscape(d) + "\",\"ack\":\"" + jsonEscape(text) + "\"}")) break;
      }
    }
    // Tells the serve loop to finish when the peer has gone or a poll answer could not be sent.
    closed_ = true;
  }

  int fd_;
  std::vector<std::string> devices_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::atomic<int> tick_{0};  // sent from the period loop and from poll answers
};

int usage() {
  std::fprintf(stderr, "usage: device-sim --listen 127.0.0.1:PORT [--devices a,b] [--period-ms N]\n");
  // Exit code 2 marks bad arguments; a failure to listen exits with 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_addr;
  std::vector<std::string> devices{"sim-1", "sim-2"};
  int period_ms = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen_addr = argv[++i];
    } else if (a == "--devices" && i + 1 < argc) {
      // The option replaces the default devices. Empty items are skipped, so "a,,b" gives two
      // devices and "," gives none, which ends in the usage message.
      devices.clear();
      std::stringstream ss(argv[++i]);
      for (std::string d; std::getline(ss, d, ',');) {
        if (!d.empty()) devices.push_back(d);
      }
    } else if (a == "--period-ms" && i + 1 < argc) {
      period_ms = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  const size_t colon = listen_addr.rfind(':');
  // Without --listen the address is empty, so no colon is found and this check catches it too.
  if (colon == std::string::npos || devices.empty()) return usage();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(listen_addr.c_str() + colon + 1)));
  if (inet_pton(AF_INET, listen_addr.substr(0, colon).c_str(), &addr.sin_addr) != 1) return usage();

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  // Socket sends already pass MSG_NOSIGNAL; this also covers printing to a closed pipe.
  signal(SIGPIPE, SIG_IGN);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0) {
    std::fprintf(stderr, "device-sim: cannot listen on %s: %s\n", listen_addr.c_str(), std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  // Reports the port actually bound, which matters when port 0 was requested. The flush below
  // makes the line visible at once when stdout is a pipe.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  std::printf("device-sim: listening on %s:%d\n", host, ntohs(addr.sin_port));
  std::fflush(stdout);

  std::vector<std::thread> conns;
  while (!g_stop) {
    pollfd p{lfd, POLLIN, 0};
    // Wakes every 200 ms to check g_stop, even if the signal was delivered to another thread.
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::printf("device-sim: connection accepted\n");
    std::fflush(stdout);
    // Captured by value because the thread outlives this iteration. The temporary Connection lives
    // until serve returns.
    conns.emplace_back([fd, devices, period_ms] { Connection(fd, devices).serve(period_ms); });
  }
  ::close(lfd);
  // Each serve loop sees g_stop and ends, so these joins complete; threads of connections that
  // ended earlier are also collected here.
  for (auto& t : conns) t.join();
  return 0;
}
