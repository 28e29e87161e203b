// e2e-device: the W1 device server. Ten devices behind one address send W1 frames (w1.h) on the
// first accepted connection, once SIGUSR1 arrives: --frames N as fast as the peer reads
// (--rate 0), or paced at --rate frames per second. Afterwards the connection stays open and idle
// (a closed stream would make a driver reconnect) until SIGTERM/SIGINT or --max-seconds.
// Later connections are held open without data. Prints "listening <port>", "connected",
// "streaming" and "sent <frames> <seconds>" on standard output.
//
//   e2e-device --listen 127.0.0.1:PORT --frames N [--rate R] [--max-seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "w1.h"

namespace {

constexpr size_t kMaxHeld = 16;  // idle extra connections kept open; more are closed at once
constexpr size_t kBatch = 256;   // frames per write at full speed

sigset_t g_sigs;

/// Takes a pending signal, waiting at most `ms`; 0 when none came.
int takeSignal(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  int s = sigtimedwait(&g_sigs, nullptr, &ts);
  return s < 0 ? 0 : s;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;  // peer gone, or SO_SNDTIMEO passed
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void acceptExtra(int lfd, std::vector<int>& held) {
  pollfd p{lfd, POLLIN, 0};
  while (poll(&p, 1, 0) > 0) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    if (held.size() < kMaxHeld) {
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
}

int usage() {
  std::fprintf(stderr, "usage: e2e-device --listen 127.0.0.1:PORT --frames N [--rate R] [--max-seconds S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_at = "127.0.0.1:0";
  long long frames = 0, rate = 0, max_seconds = 900;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--listen") listen_at = argv[i + 1];
    else if (k == "--frames") frames = std::atoll(argv[i + 1]);
    else if (k == "--rate") rate = std::atoll(argv[i + 1]);
    else if (k == "--max-seconds") max_seconds = std::atoll(argv[i + 1]);
    else return usage();
  }
  if (argc % 2 == 0 || frames <= 0 || frames > 100000000 || rate < 0 || max_seconds <= 0) return usage();
  size_t colon = listen_at.rfind(':');
  if (colon == std::string::npos) return usage();

  sigemptyset(&g_sigs);
  for (int s : {SIGUSR1, SIGTERM, SIGINT}) sigaddset(&g_sigs, s);
  sigprocmask(SIG_BLOCK, &g_sigs, nullptr);
  const uint64_t deadline = w1::nowUs() + static_cast<uint64_t>(max_seconds) * 1000000u;
  auto expired = [&] { return w1::nowUs() >= deadline; };

  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(listen_at.c_str() + colon + 1)));
  if (inet_pton(AF_INET, listen_at.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
      bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0) {
    std::fprintf(stderr, "e2e-device: cannot listen on %s: %s\n", listen_at.c_str(), std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  // The first connection carries the stream.
  int fd = -1;
  while (fd < 0) {
    if (expired()) return 1;
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) fd = accept(lfd, nullptr, nullptr);
    int s = takeSignal(0);
    if (s == SIGTERM || s == SIGINT) return 0;
  }
  timeval snd_timeout{30, 0};  // a consumer that stops reading for 30 s ends the stream
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd_timeout, sizeof snd_timeout);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::printf("connected\n");
  std::fflush(stdout);

  std::vector<int> held;
  for (;;) {
    if (expired()) return 1;
    int s = takeSignal(100);
    if (s == SIGTERM || s == SIGINT) return 0;
    if (s == SIGUSR1) break;
    acceptExtra(lfd, held);
  }
  std::printf("streaming\n");
  std::fflush(stdout);

  const uint64_t t0 = w1::nowUs();
  std::vector<uint8_t> buf(kBatch * w1::kFrame);
  long long sent = 0;
  bool ok = true;
  while (ok && sent < frames && !expired()) {
    int s = takeSignal(0);
    if (s == SIGTERM || s == SIGINT) return 0;
    long long due = frames;
    if (rate > 0) {
      // Absolute schedule: frame k is due at t0 + k/rate; sleep to the next millisecond tick.
      const uint64_t now = w1::nowUs();
      due = std::min<long long>(frames, static_cast<long long>((now - t0) * rate / 1000000) + 1);
      if (due <= sent) {
        const uint64_t next_us = t0 + static_cast<uint64_t>(sent) * 1000000u / static_cast<uint64_t>(rate);
        if (next_us > now) usleep(static_cast<useconds_t>(std::min<uint64_t>(next_us - now, 1000)));
        continue;
      }
    }
    const size_t n = static_cast<size_t>(std::min<long long>(due - sent, kBatch));
    const uint64_t ts = w1::nowUs();
    for (size_t i = 0; i < n; ++i) w1::encode(&buf[i * w1::kFrame], static_cast<uint32_t>(sent + i), ts);
    ok = writeAll(fd, buf.data(), n * w1::kFrame);
    if (ok) sent += static_cast<long long>(n);
    acceptExtra(lfd, held);
  }
  std::printf("sent %lld %.3f%s\n", sent, static_cast<double>(w1::nowUs() - t0) / 1e6, ok ? "" : " (write failed)");
  std::fflush(stdout);

  // Idle until told to stop; the peer may close its end meanwhile.
  for (;;) {
    if (expired()) return ok ? 0 : 1;
    int s = takeSignal(200);
    if (s == SIGTERM || s == SIGINT) return ok ? 0 : 1;
    acceptExtra(lfd, held);
  }
}
