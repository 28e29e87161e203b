// e2e-reference: the no-script reference consumer of the end-to-end benchmark. It reads W1 frames
// from the device server, cuts them by their 2-byte length, decodes them and publishes the JSON
// text the driver publishes for the same frame (the five points unscaled, the time in ms), built
// with snprintf, at QoS 0 on data/<project>/<table>/<id-prefix><index> through libmosquitto.
// It is the floor the driver is compared with: no scripts, no decimals, no generic JSON.
// Prints "ready" once both connections are up; ends at the end of the stream or on SIGTERM.
//
//   e2e-reference --device 127.0.0.1:PORT --mqtt-port P --project X --table Y --id-prefix Z
//                 [--tcp-nodelay 0|1]
// TCP_NODELAY is on by default: with Nagle's algorithm (libmosquitto's default) one small message
// per millisecond waits for the broker's delayed ACK and p99 latency grows to tens of ms.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "w1.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: e2e-reference --device 127.0.0.1:PORT --mqtt-port P --project X --table Y "
               "--id-prefix Z\n");
  return 2;
}

std::atomic<bool> g_connected{false};

void onConnect(mosquitto*, void*, int rc) {
  if (rc == 0) g_connected = true;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string device, project, table, prefix;
  int mqtt_port = 0;
  bool nodelay = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--device") device = argv[i + 1];
    else if (k == "--mqtt-port") mqtt_port = std::atoi(argv[i + 1]);
    else if (k == "--project") project = argv[i + 1];
    else if (k == "--table") table = argv[i + 1];
    else if (k == "--id-prefix") prefix = argv[i + 1];
    else if (k == "--tcp-nodelay") nodelay = std::string(argv[i + 1]) == "1";
    else return usage();
  }
  size_t colon = device.rfind(':');
  if (argc % 2 == 0 || colon == std::string::npos || mqtt_port <= 0 || project.empty() || table.empty())
    return usage();

  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  if (mosq != nullptr) {
    mosquitto_connect_callback_set(mosq, onConnect);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, nodelay ? 1 : 0);
  }
  if (mosq == nullptr || mosquitto_connect(mosq, "127.0.0.1", mqtt_port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "e2e-reference: cannot connect to 127.0.0.1:%d\n", mqtt_port);
    return 1;
  }
  // QoS 0 messages published before the CONNACK would be refused.
  for (int i = 0; i < 100 && !g_connected; ++i) mosquitto_loop(mosq, 100, 1);
  if (!g_connected) {
    std::fprintf(stderr, "e2e-reference: no CONNACK from 127.0.0.1:%d within 10 s\n", mqtt_port);
    return 1;
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(device.c_str() + colon + 1)));
  if (inet_pton(AF_INET, device.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "e2e-reference: cannot connect to %s: %s\n", device.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // One thread: without a loop thread libmosquitto writes each publish at once; while the broker
  // socket is full the device is not read, so the output queue stays small.
  std::vector<uint8_t> buf(4096);  // the driver's default receive buffer
  size_t have = 0;
  char topic[256];
  char payload[512];
  const int msock = mosquitto_socket(mosq);
  time_t last_misc = time(nullptr);
  for (;;) {
    const bool backlog = mosquitto_want_write(mosq);
    pollfd p[2] = {{fd, static_cast<short>(backlog ? 0 : POLLIN), 0},
                   {msock, static_cast<short>(POLLIN | (backlog ? POLLOUT : 0)), 0}};
    if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
    if ((p[1].revents & POLLIN) && mosquitto_loop_read(mosq, 1) != MOSQ_ERR_SUCCESS) break;
    if ((p[1].revents & POLLOUT) && mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) break;
    if (time(nullptr) != last_misc) {  // keep-alive
      last_misc = time(nullptr);
      mosquitto_loop_misc(mosq);
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t pos = 0;
    while (have - pos >= 2) {
      const size_t size = w1::get16(&buf[pos]);
      if (have - pos < 2 + size) break;
      if (size == w1::kPayload) {
        const w1::Reading r = w1::decode(&buf[pos + 2]);
        std::snprintf(topic, sizeof topic, "data/%s/%s/%s%d", project.c_str(), table.c_str(),
                      prefix.c_str(), r.index);
        // Field keys in sorted order, as the driver writes them.
        const int len = std::snprintf(
            payload, sizeof payload,
            "{\"id\":\"%s%d\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"h\":%d,\"p\":%d,\"t\":%d,"
            "\"ts\":%llu,\"v\":%d},\"time\":%lld,\"fieldTypes\":{}}",
            prefix.c_str(), r.index, r.h, r.p, r.t, static_cast<unsigned long long>(r.ts_us), r.v,
            static_cast<long long>(nowMs()));
        mosquitto_publish(mosq, nullptr, topic, len, payload, 0, false);
      }
      pos += 2 + size;
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
    if (have == buf.size()) break;  // a frame larger than the buffer: not a W1 stream
  }
  close(fd);
  mosquitto_disconnect(mosq);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return 0;
}
