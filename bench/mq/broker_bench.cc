// Publish cost of the RabbitMQ and Kafka clients, 200-byte payloads.
//   BM_RabbitPublish/<threads>  publishes to the local RabbitMQ (TCD_AMQP_*, exchange svc.events)
//                               from 1 or 4 threads: messages/s and process CPU per message
//   BM_KafkaPublish             synchronous publishes, one after another, against librdkafka's
//                               in-process mock cluster: latency per publish and CPU per message
// Rates come from wall time; cpu_us_per_msg is the process CPU time (all threads, the library's
// own included) divided by the messages published.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "mq/kafka/kafka.h"
#include "mq/rabbit/rabbit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times two message-queue clients the same way: build a client, send one fixed payload in batches,
// and read process CPU and a steady clock around each batch. The wall time goes to the benchmark
// library through SetIterationTime, and the sums become counters after the loop. A client that
// cannot be built ends its benchmark before anything is timed. Failed publishes are counted
// without stopping the batch and still enter the divisor of the per-message figures. The batch
// size comes from one environment variable, which the RabbitMQ run divides among its threads and
// the Kafka run divides by four.
int messagesFromEnv(int def) {
  const char* v = std::getenv("TCD_BENCH_MESSAGES");
  int n = v && *v ? std::atoi(v) : 0;
  return n > 0 ? n : def;
}

std::string env(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return v != nullptr && *v != '\0' ? v : def;
}

// User and system time of the whole process: 1 s 200000 us of user and 50000 us of system time
// give 1.25. The callers use only the difference between two readings.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_RabbitPublish(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // Integer division drops the remainder: 4000 messages over 4 threads are 1000 each, while 10
  // over 4 are 2 each, so 8 are sent. The sent total is built from this rounded figure.
  const int per_thread = messagesFromEnv(4000) / threads;
  tcd::mq::RabbitMQConfig cfg;
  cfg.Host = env("TCD_AMQP_HOST", "127.0.0.1");
  cfg.Port = std::atoi(env("TCD_AMQP_PORT", "5672").c_str());
  cfg.Username = env("TCD_AMQP_USER", "svc");
  cfg.Password = env("TCD_AMQP_PASSWORD", "secret");
  cfg.VHost = env("TCD_AMQP_VHOST", "svc");
  auto client = tcd::mq::NewRabbitMQClient(cfg);
  if (!client.ok()) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  tcd::Context ctx = tcd::Context().WithValue(tcd::ContextKey::Named("exchange"),
                                              std::string("svc.events"));
  const std::string payload(200, 'x');
  std::atomic<int64_t> failed{0};
  double cpu = 0, wall = 0;
  int64_t sent = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // The thread number is captured by value because the loop goes on changing t while threads
      // start. The rest is captured by reference, which holds because the joins come before the
      // end of the iteration.
      pool.emplace_back([&, t] {
        std::vector<std::string> topic = {"bench", "rabbit", "dev" + std::to_string(t)};
        for (int i = 0; i < per_thread; ++i) {
          if (client->mq->Publish(ctx, topic, payload).failed()) failed++;
        }
      });
    }
    // Joining before the clock is read makes the wall time run to the end of the slowest thread;
    // starting the threads is inside it too.
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    wall += secs;
    cpu += cpuSeconds() - c0;
    sent += int64_t{per_thread} * threads;
  }
  client->clean();
  state.counters["msgs_per_s"] = static_cast<double>(sent) / wall;
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(sent);
  // CPU seconds per wall second, which can pass 1 with several threads: 3 s of CPU in 2 s of wall
  // time give 1.5.
  state.counters["cpu_share"] = cpu / wall;
  state.counters["failed"] = static_cast<double>(failed.load());
}
BENCHMARK(BM_RabbitPublish)->Arg(1)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_KafkaPublish(benchmark::State& state) {
  const int count = messagesFromEnv(4000) / 4;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  // With this setting librdkafka starts a mock cluster inside the producer's own handle. The
  // producer therefore has to stay alive while the client under test publishes, though it sends
  // nothing itself.
  conf->set("test.mock.num.brokers", "1", err);
  conf->set("log_level", "3", err);
  std::unique_ptr<RdKafka::Producer> holder(RdKafka::Producer::create(conf.get(), err));
  if (!holder) {
    state.SkipWithError(err.c_str());
    return;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_handle_mock_cluster(holder->c_ptr());
  // Three partitions with a replication factor of 1, the most that a single mock broker can carry.
  rd_kafka_mock_topic_create(mc, "bench", 3, 1);
  tcd::mq::KafkaConfig cfg;
  cfg.Brokers = {rd_kafka_mock_cluster_bootstraps(mc)};
  auto client = tcd::mq::NewKafkaClient(cfg);
  if (!client.ok()) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  const std::string payload(200, 'x');
  // The first publish creates the producer and fetches the topic's metadata.
  (void)client->mq->Publish(tcd::Context(), {"bench", "warm"}, payload);
  int64_t failed = 0, sent = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (client->mq->Publish(tcd::Context(), {"bench", "dev" + std::to_string(i % 10)}, payload)
              .failed()) {
        failed++;
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    wall += secs;
    cpu += cpuSeconds() - c0;
    sent += count;
  }
  client->clean();
  // With one publish at a time, wall time over count is the mean latency: 2 s for 1000 publishes
  // is 2000 us.
  state.counters["us_per_publish"] = wall * 1e6 / static_cast<double>(sent);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(sent);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_KafkaPublish)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
