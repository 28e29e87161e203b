// e2e-subscriber: counts the messages of the end-to-end benchmark and measures each one's latency
// from the "ts" field (the frame's send time in microseconds, CLOCK_REALTIME) to its arrival.
// Prints "subscribed" once the broker has confirmed the subscription; ends when --expect messages
// have arrived (plus a short grace for extra ones), after --timeout seconds, or on SIGTERM, and
// then prints one JSON line: count, topics, latency percentiles (µs), first/last arrival times and
// the first payload. Exit status 0 when exactly --expect messages arrived.
//
//   e2e-subscriber --mqtt-port P --topic 'data/#' --expect N --timeout S
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "w1.h"

namespace {

constexpr size_t kMaxTopics = 1000;  // distinct topics remembered

struct State {
  std::mutex mu;
  std::vector<uint32_t> latency_us;  // Guarded by mu; at most `expect` entries.
  std::set<std::string> topics;      // Guarded by mu.
  std::string first_payload;         // Guarded by mu.
  uint64_t first_us = 0, last_us = 0;
  long long without_ts = 0;
  size_t expect = 0;
  std::atomic<long long> count{0};
  std::atomic<bool> subscribed{false};
};

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

State* g_state = nullptr;
const char* g_topic = nullptr;

void onConnect(mosquitto* m, void*, int rc) {
  if (rc == 0) mosquitto_subscribe(m, nullptr, g_topic, 0);
}

void onSubscribe(mosquitto*, void*, int, int, const int*) { g_state->subscribed = true; }

void onMessage(mosquitto*, void*, const mosquitto_message* msg) {
  State& s = *g_state;
  const uint64_t now = w1::nowUs();
  const char* p = static_cast<const char*>(msg->payload);
  const size_t n = static_cast<size_t>(msg->payloadlen);
  long long ts = -1;
  static constexpr char kKey[] = "\"ts\":";
  if (const void* at = memmem(p, n, kKey, sizeof kKey - 1)) {
    char digits[32] = {};
    const char* d = static_cast<const char*>(at) + sizeof kKey - 1;
    std::memcpy(digits, d, std::min<size_t>(sizeof digits - 1, static_cast<size_t>(p + n - d)));
    ts = std::atoll(digits);
  }
  std::lock_guard lk(s.mu);
  if (s.count == 0) {
    s.first_us = now;
    s.first_payload.assign(p, std::min<size_t>(n, 1024));
  }
  s.last_us = now;
  if (ts > 0 && s.latency_us.size() < s.expect) {
    s.latency_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - std::min<uint64_t>(now, ts), UINT32_MAX)));
  } else if (ts <= 0) {
    ++s.without_ts;
  }
  if (s.topics.size() < kMaxTopics) s.topics.emplace(msg->topic);
  ++s.count;
}

std::string jsonString(const std::string& in) {
  std::string out = "\"";
  for (unsigned char c : in) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int usage() {
  std::fprintf(stderr, "usage: e2e-subscriber --mqtt-port P --topic T --expect N --timeout S\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string topic = "data/#";
  long long expect = 0, timeout_s = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--mqtt-port") port = std::atoi(argv[i + 1]);
    else if (k == "--topic") topic = argv[i + 1];
    else if (k == "--expect") expect = std::atoll(argv[i + 1]);
    else if (k == "--timeout") timeout_s = std::atoll(argv[i + 1]);
    else return usage();
  }
  if (argc % 2 == 0 || port <= 0 || expect <= 0 || expect > 100000000 || timeout_s <= 0) return usage();
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);

  State state;
  state.expect = static_cast<size_t>(expect);
  state.latency_us.reserve(state.expect);
  g_state = &state;
  g_topic = topic.c_str();
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  mosquitto_connect_callback_set(m, onConnect);
  mosquitto_subscribe_callback_set(m, onSubscribe);
  mosquitto_message_callback_set(m, onMessage);
  if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "e2e-subscriber: cannot connect to 127.0.0.1:%d\n", port);
    return 1;
  }
  const uint64_t deadline = w1::nowUs() + static_cast<uint64_t>(timeout_s) * 1000000u;
  while (!state.subscribed && !g_stop && w1::nowUs() < deadline) usleep(10000);
  if (state.subscribed) {
    std::printf("subscribed\n");
    std::fflush(stdout);
  }
  uint64_t complete_at = 0;
  while (!g_stop && w1::nowUs() < deadline) {
    if (state.count >= expect) {
      if (complete_at == 0) complete_at = w1::nowUs();
      if (w1::nowUs() - complete_at > 300000) break;  // grace for messages beyond the expected
    }
    usleep(5000);
  }
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, true);

  std::lock_guard lk(state.mu);
  std::vector<uint32_t>& l = state.latency_us;
  auto pct = [&](double q) -> long long {
    if (l.empty()) return -1;
    size_t k = std::min(l.size() - 1, static_cast<size_t>(q * static_cast<double>(l.size())));
    std::nth_element(l.begin(), l.begin() + static_cast<long>(k), l.end());
    return l[k];
  };
  const long long p50 = pct(0.50), p99 = pct(0.99), max = l.empty() ? -1 : *std::max_element(l.begin(), l.end());
  std::printf(
      "{\"count\":%lld,\"expect\":%lld,\"topics\":%zu,\"without_ts\":%lld,\"p50_us\":%lld,\"p99_us\":%lld,"
      "\"max_us\":%lld,\"first_us\":%llu,\"last_us\":%llu,\"first_payload\":%s}\n",
      state.count.load(), expect, state.topics.size(), state.without_ts, p50, p99, max,
      static_cast<unsigned long long>(state.first_us), static_cast<unsigned long long>(state.last_us),
      jsonString(state.first_payload).c_str());
  std::fflush(stdout);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return state.count == expect ? 0 : 1;
}
