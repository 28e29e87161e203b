// Publish throughput of the MQTT client against the local mosquitto (TCD_MQTT_HOST/PORT):
// 200-byte payloads at QoS 0, as the point pipeline sends them.
//   BM_PublishOnly        one publisher, no subscriber: calls/s and CPU per message
//   BM_PublishDelivered   publishers on 1..4 threads, one subscriber counting deliveries:
//                         messages/s as delivered (publish start -> last message received)
//   BM_PublishOnlyThreads four publishers, no subscriber: CPU per message when messages meet
//                         in the gathering buffer
//   BM_LowRateLatency     one message every 2 ms: publish-to-delivery latency (median, p99)
//                         and CPU per message, where nothing is there to gather
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/mqtt/mqtt.h"

namespace {

using namespace std::chrono_literals;

// TCD_BENCH_MESSAGES lowers the count for runs under an instruction counter (callgrind).
const int kMessages = [] {
  // Read once at static initialization, so the benchmarks that use it share one count. An empty,
  // non-numeric, zero or negative value gives 20000.
  const char* v = std::getenv("TCD_BENCH_MESSAGES");
  int n = v && *v ? std::atoi(v) : 0;
  return n > 0 ? n : 20000;
}();

tcd::mq::MQTTConfig broker() {
  tcd::mq::MQTTConfig c;
  const char* host = std::getenv("TCD_MQTT_HOST");
  const char* port = std::getenv("TCD_MQTT_PORT");
  c.Host = host && *host ? host : "127.0.0.1";
  c.Port = port && *port ? std::atoi(port) : 1883;
  return c;
}

// Covers all threads of the process, including those a client library runs, so work done off the
// publishing thread is counted as well.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Times the publish calls alone: the loop ends when the last call returns, with no wait for the
// broker to receive anything.
void BM_PublishOnly(benchmark::State& state) {
  auto client = tcd::mq::NewMQTTClient(broker());
  if (!client.ok()) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  std::string payload(200, 'x');
  // The process id in the topic keeps two runs on the same broker apart.
  std::vector<std::string> topic = {"bench", "only", std::to_string(::getpid())};
  double cpu = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    for (int i = 0; i < kMessages; ++i) {
      if (client->mq->Publish(tcd::Context(), topic, payload).failed()) ++failed;
    }
    cpu += cpuSeconds() - c0;
  }
  // Failed calls are part of the total: 3 iterations of 20000 give 60000 whatever the failed
  // counter says.
  int64_t total = state.iterations() * kMessages;
  state.SetItemsProcessed(total);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(total);
  state.counters["failed"] = static_cast<double>(failed);
  client->clean();
}
// Real time makes items per second follow the wall clock instead of the CPU time of the benchmark
// thread, which would miss time spent waiting.
BENCHMARK(BM_PublishOnly)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The subscriber's handler counts arrivals and wakes this thread at the last one, so an iteration
// spans the first publish to the last delivery. Publisher and subscriber are separate clients in
// one process, and the CPU figure covers both.
void BM_PublishDelivered(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  auto pub = tcd::mq::NewMQTTClient(broker());
  auto sub = tcd::mq::NewMQTTClient(broker());
  if (!pub.ok() || !sub.ok()) {
    state.SkipWithError("broker not reachable");
    return;
  }
  // The root carries the process id, and the subscription takes everything below it, so messages
  // of another run do not enter the count.
  std::string root = "bench-" + std::to_string(::getpid());
  std::atomic<int64_t> received{0};
  std::mutex mu;
  std::condition_variable all_in;
  auto err = sub->mq->Consume(tcd::Context(), {root, "#"}, -1,
                              [&](const std::string&, const std::vector<std::string>&, const std::string&) {
                                // fetch_add returns the old value, so adding 1 gives this
                                // message's own number. Of several handlers running at once, just
                                // one sees the target and notifies.
                                if (received.fetch_add(1) + 1 == kMessages) {
                                  // Taking the mutex closes the gap in which the waiter has tested
                                  // the count but is not yet asleep. A notification in that gap
                                  // would be lost, and the wait would last its full 30 s.
                                  std::lock_guard lock(mu);
                                  all_in.notify_all();
                                }
                              });
  if (err.failed()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  std::string payload(200, 'x');
  double cpu = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    // Reset before the workers start, since the handler compares the count with the target of a
    // single iteration.
    received = 0;
    double c0 = cpuSeconds();
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // 50 devices' topics, as a table of devices would publish.
        for (int i = t; i < kMessages; i += threads) {
          (void)pub->mq->Publish(tcd::Context(), {root, "site1", "dev" + std::to_string(i % 50)}, payload);
        }
      });
    }
    // Destroying a jthread joins it, so publishing has finished before the wait for deliveries
    // begins.
    workers.clear();
    {
      std::unique_lock lock(mu);
      // QoS 0 messages may be dropped, so the wait is bounded. A timeout does not fail the run;
      // the shortfall goes into lost.
      all_in.wait_for(lock, 30s, [&] { return received.load() >= kMessages; });
    }
    cpu += cpuSeconds() - c0;
    // With 19990 of 20000 received, this adds 10.
    lost += kMessages - received.load();
  }
  int64_t total = state.iterations() * kMessages;
  state.SetItemsProcessed(total);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(total);
  state.counters["lost"] = static_cast<double>(lost);
  sub->clean();
  pub->clean();
}
BENCHMARK(BM_PublishDelivered)->Arg(1)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The threads share one client but write to a topic each. Nothing subscribes, so the CPU figure
// holds no delivery work on this side.
void BM_PublishOnlyThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  auto client = tcd::mq::NewMQTTClient(broker());
  if (!client.ok()) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  std::string payload(200, 'x');
  double cpu = 0;
  std::atomic<int64_t> failed{0};
  for (auto _ : state) {
    double c0 = cpuSeconds();
    {
      // The workers live in an inner scope so that its end joins them before the CPU time is read.
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          std::vector<std::string> topic = {"bench", "threads", std::to_string(t)};
          for (int i = t; i < kMessages; i += threads) {
            // Atomic because the threads count into it together, unlike the plain counter of the
            // single-publisher benchmark.
            if (client->mq->Publish(tcd::Context(), topic, payload).failed()) ++failed;
          }
        });
      }
    }
    cpu += cpuSeconds() - c0;
  }
  int64_t total = state.iterations() * kMessages;
  state.SetItemsProcessed(total);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(total);
  state.counters["failed"] = static_cast<double>(failed.load());
  client->clean();
}
BENCHMARK(BM_PublishOnlyThreads)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each message carries its send time as text, and the handler subtracts it from its own clock
// reading. This works because both ends run in one process and read the same steady clock. Samples
// are gathered per iteration and merged for the percentiles at the end.
void BM_LowRateLatency(benchmark::State& state) {
  constexpr int kCount = 500;
  constexpr auto kGap = 2ms;
  auto pub = tcd::mq::NewMQTTClient(broker());
  auto sub = tcd::mq::NewMQTTClient(broker());
  if (!pub.ok() || !sub.ok()) {
    state.SkipWithError("broker not reachable");
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::string root = "bench-lat-" + std::to_string(::getpid());
  std::mutex mu;
  std::condition_variable all_in;
  std::vector<double> latencies_us;  // Guarded by mu.
  latencies_us.reserve(kCount);
  auto err = sub->mq->Consume(tcd::Context(), {root, "#"}, -1,
                              [&](const std::string&, const std::vector<std::string>&, const std::string& p) {
                                // The payload starts with the clock's tick count in decimal. stoll
                                // stops at the first blank, so the padding after the number does
                                // not disturb it.
                                const auto sent = Clock::time_point(Clock::duration(std::stoll(p)));
                                std::lock_guard lock(mu);
                                latencies_us.push_back(
                                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                                // The size passes this value once per iteration, so the waiter is
                                // notified once. The mutex is already held here, which keeps the
                                // notification from slipping in between its test and its sleep.
                                if (latencies_us.size() == kCount) all_in.notify_all();
                              });
  if (err.failed()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  double cpu = 0;
  std::vector<double> all;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      // Clearing keeps the capacity reserved above, so the handler does not reallocate while it is
      // measuring.
      latencies_us.clear();
    }
    double c0 = cpuSeconds();
    // The schedule is absolute: next moves on by the gap whatever a publish took, so delays do not
    // add up. After a late publish sleep_until returns at once. The 500 sends span about 998 ms.
    auto next = Clock::now();
    for (int i = 0; i < kCount; ++i) {
      std::this_thread::sleep_until(next);
      next += kGap;
      std::string payload = std::to_string(Clock::now().time_since_epoch().count());
      // Padded to the 200 bytes the other benchmarks send, so the CPU figures compare.
      payload.resize(200, ' ');
      (void)pub->mq->Publish(tcd::Context(), {root, "dev"}, payload);
    }
    {
      std::unique_lock lock(mu);
      // A lost message would keep the size below the target, so the wait gives up after 10 s and
      // goes on with the samples it has.
      all_in.wait_for(lock, 10s, [&] { return latencies_us.size() >= kCount; });
      // Copied under the mutex, as a late delivery may still append to the vector.
      all.insert(all.end(), latencies_us.begin(), latencies_us.end());
    }
    cpu += cpuSeconds() - c0;
  }
  std::sort(all.begin(), all.end());
  // With nothing delivered there is no sample to index, and both latency counters are left out.
  // With 1000 samples, the median is element 500 and p99 is element 990.
  if (!all.empty()) {
    state.counters["median_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
  }
  // Publisher and subscriber share the process: this is the CPU of both sides of a message.
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(state.iterations() * kCount);
  // Two iterations send 1000 messages; 997 samples mean 3 lost.
  state.counters["lost"] = static_cast<double>(state.iterations() * kCount) - static_cast<double>(all.size());
  sub->clean();
  pub->clean();
}
BENCHMARK(BM_LowRateLatency)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
