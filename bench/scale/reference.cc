// scale-reference: the no-script reference consumer of the connection-scale benchmark. It holds
// one connection to each device server listed in PORTS_FILE on one epoll thread, cuts the frames
// by their 2-byte length, decodes them and publishes the JSON text the driver publishes for the
// same frame (the five values, the time in ms), built with snprintf, at QoS 0 on
// data/<project>/<table>/d<index> through libmosquitto. It measures the machine: what receiving
// and publishing N connections' frames costs with nothing else in the way.
// Prints "ready" once the broker and every device are connected; ends on SIGTERM.
//
//   scale-reference --ports PORTS_FILE --mqtt-port P --project X --table Y
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../e2e/w1.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: scale-reference --ports PORTS_FILE --mqtt-port P --project X --table Y\n");
  return 2;
}

volatile std::sig_atomic_t g_stop = 0;
std::atomic<bool> g_connected{false};

void onConnect(mosquitto*, void*, int rc) {
  if (rc == 0) g_connected = true;
}

struct Device {
  int fd = -1;
  size_t have = 0;
  std::vector<uint8_t> buf;
};

// Frame payload (30 bytes, as W1's): index u16, send time in µs u64, five u32 values.

}  // namespace

int main(int argc, char** argv) {
  std::string ports_file, project, table;
  int mqtt_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--ports") ports_file = argv[i + 1];
    else if (k == "--mqtt-port") mqtt_port = std::atoi(argv[i + 1]);
    else if (k == "--project") project = argv[i + 1];
    else if (k == "--table") table = argv[i + 1];
    else return usage();
  }
  if (argc % 2 == 0 || ports_file.empty() || mqtt_port <= 0 || project.empty() || table.empty()) return usage();
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<int> ports;
  {
    std::ifstream in(ports_file);
    for (int p; in >> p && ports.size() < 100000;) ports.push_back(p);
  }
  if (ports.empty()) {
    std::fprintf(stderr, "scale-reference: no ports in %s\n", ports_file.c_str());
    return 1;
  }

  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  if (mosq != nullptr) {
    mosquitto_connect_callback_set(mosq, onConnect);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  }
  if (mosq == nullptr || mosquitto_connect(mosq, "127.0.0.1", mqtt_port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "scale-reference: cannot connect to 127.0.0.1:%d\n", mqtt_port);
    return 1;
  }
  for (int i = 0; i < 100 && !g_connected && !g_stop; ++i) mosquitto_loop(mosq, 100, 1);
  if (!g_connected) {
    std::fprintf(stderr, "scale-reference: no CONNACK from 127.0.0.1:%d within 10 s\n", mqtt_port);
    return 1;
  }

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  const int msock = mosquitto_socket(mosq);
  epoll_event mev{};
  mev.events = EPOLLIN;
  mev.data.u64 = UINT64_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, msock, &mev);
  std::vector<Device> devs(ports.size());
  for (size_t i = 0; i < ports.size() && !g_stop; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ports[i]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "scale-reference: cannot connect to port %d: %s\n", ports[i], std::strerror(errno));
      return 1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    devs[i].fd = fd;
    devs[i].buf.resize(4096);  // the driver's default receive buffer
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  char topic[256];
  char payload[512];
  std::vector<epoll_event> events(256);
  time_t last_misc = time(nullptr);
  while (!g_stop) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    if (n < 0 && errno != EINTR) break;
    for (int e = 0; e < n; ++e) {
      const uint64_t id = events[e].data.u64;
      if (id == UINT64_MAX) {
        if (mosquitto_loop_read(mosq, 1) != MOSQ_ERR_SUCCESS) g_stop = 1;
        continue;
      }
      Device& d = devs[id];
      const ssize_t got = read(d.fd, d.buf.data() + d.have, d.buf.size() - d.have);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {  // the device went: this reference does not reconnect
        epoll_ctl(ep, EPOLL_CTL_DEL, d.fd, nullptr);
        close(d.fd);
        d.fd = -1;
        continue;
      }
      d.have += static_cast<size_t>(got);
      size_t pos = 0;
      while (d.have - pos >= 2) {
        const size_t size = w1::get16(&d.buf[pos]);
        if (d.have - pos < 2 + size) break;
        if (size == w1::kPayload) {
          const uint8_t* p = &d.buf[pos + 2];
          const unsigned index = w1::get16(p);
          const uint64_t us = (uint64_t{w1::get32(p + 2)} << 32) | w1::get32(p + 6);
          std::snprintf(topic, sizeof topic, "data/%s/%s/d%u", project.c_str(), table.c_str(), index);
          // Field keys in sorted order, as the driver writes them.
          const int len = std::snprintf(
              payload, sizeof payload,
              "{\"id\":\"d%u\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"v1\":%u,\"v2\":%u,\"v3\":%u,"
              "\"v4\":%u,\"v5\":%u},\"time\":%llu,\"fieldTypes\":{}}",
              index, w1::get32(p + 10), w1::get32(p + 14), w1::get32(p + 18), w1::get32(p + 22),
              w1::get32(p + 26),
              static_cast<unsigned long long>(us / 1000));
          mosquitto_publish(mosq, nullptr, topic, len, payload, 0, false);
        }
        pos += 2 + size;
      }
      std::memmove(d.buf.data(), d.buf.data() + pos, d.have - pos);
      d.have -= pos;
      if (d.have == d.buf.size()) d.have = 0;  // not this benchmark's stream: drop it
    }
    // A broker that stops reading: no device is read until what is queued has gone out, so the
    // queue holds at most one round of reads.
    while (!g_stop && mosquitto_want_write(mosq)) {
      pollfd p{msock, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, 1000) < 0 && errno != EINTR) g_stop = 1;
      if ((p.revents & POLLIN) && mosquitto_loop_read(mosq, 1) != MOSQ_ERR_SUCCESS) g_stop = 1;
      if ((p.revents & POLLOUT) && mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) g_stop = 1;
      if (p.revents & (POLLERR | POLLHUP)) g_stop = 1;
      mosquitto_loop_misc(mosq);
    }
    if (time(nullptr) != last_misc) {  // keep-alive
      last_misc = time(nullptr);
      mosquitto_loop_misc(mosq);
    }
  }
  for (Device& d : devs) {
    if (d.fd >= 0) close(d.fd);
  }
  close(ep);
  mosquitto_disconnect(mosq);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return 0;
}
