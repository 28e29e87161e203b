// WritePoints throughput: points of four fields each (scaled integer, plain-range double,
// conditions on a float with the previous value, unsigned without definition), through a queue
// that only counts, and end to end through the MQTT client to the broker in TCD_MQTT_HOST/PORT.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/pipeline/decimal.h"
#include "framework/pipeline/point_pipeline.h"
#include "log/logger.h"
#include "mq/mqtt/mqtt.h"

namespace tcd::pipeline {
namespace {

using namespace std::chrono_literals;

// Drives prebuilt points through the pipeline's WritePoints with different queues behind it, so
// the cost of the pipeline can be told from that of the broker client. The counting queue accepts
// each publish and only adds up messages and bytes. In the in-process runs the queue, caches and
// pipeline are static and shared by the benchmark threads, while the MQTT run builds its own
// around a real client. The remaining benchmarks time single steps by themselves: the log level
// test, a suppressed log call and the decimal scaling.
class CountingMQ : public mq::MQ {
 public:
  Error Publish(const Context&, const std::vector<std::string>&, std::string_view payload) override {
    // Relaxed order is enough because nothing else is published through these counters. They are
    // atomic because two benchmark threads can publish through the same queue.
    count.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    return {};
  }
  Error Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return Error::New("not a consumer");
  }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return {}; }
  void Callback(std::shared_ptr<mq::Callback>) override {}
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};
};

// Builds point i so that its values depend on i alone: 64 devices in rotation, timestamps 1 ms
// apart, and one field for each kind of definition.
entity::Point fourFieldPoint(int i) {
  entity::Tag scaled;
  scaled.ID = "level";
  scaled.TagValue = entity::TagValue{0, 100, 0, 4095};
  scaled.Fixed = 2;
  entity::Tag ranged;
  ranged.ID = "temp";
  ranged.Range = entity::Range{};
  ranged.Range->MinValue = -40;
  // The value is 20.5 + i % 200, so i = 99 gives 119.5, inside the limits, and i = 100 gives
  // 120.5, outside them. Of the 256 sample points, 100 lie above the maximum.
  ranged.Range->MaxValue = 120;
  ranged.Range->Active = "boundary";
  entity::Tag rate;
  rate.ID = "flow";
  rate.Fixed = 3;
  rate.Range = entity::Range{};
  rate.Range->Method = "valid";
  rate.Range->Active = "boundary";
  rate.Range->InvalidAction = "save";
  entity::RangeCondition c;
  c.Mode = "rate";
  c.Condition = "range";
  // A device comes back after 64 points, and its flow then differs by 4 or, when i % 30 wraps, by
  // -26. Taken as plain differences, the first lies within -10 to 10 and the second below it.
  c.MinValue = -10;
  c.MaxValue = 10;
  c.DefaultCondition = true;
  rate.Range->Conditions = {c};
  entity::Tag counter;
  counter.ID = "count";

  entity::Point p;
  p.Table = "t1";
  p.ID = "dev" + std::to_string(i % 64);
  p.UnixTime = 1714521600000 + i;
  // The remainder keeps the raw value in 0 to 4095, the same span as the 4095 in the tag's
  // scaling.
  p.Fields = {{scaled, static_cast<int64_t>(i % 4096)},
              {ranged, 20.5 + (i % 200)},
              {rate, 100.0f + static_cast<float>(i % 30)},
              {counter, static_cast<uint64_t>(i)}};
  return p;
}

// The shape the receive path hands over for a plain frame: five integers under definitions without
// scaling or checks, one of ten devices, an empty field-type map.
entity::Point fiveIntPoint(int i) {
  entity::Point p;
  p.Table = "table1";
  p.ID = "device" + std::to_string(i % 10);
  p.UnixTime = 1714521600000 + i;
  // Makes the map present but empty, which is not the same as leaving it unset, as the four-field
  // point does.
  p.FieldTypes.emplace();
  static const char* const kIds[] = {"voltage", "current", "power", "temperature", "status"};
  for (int k = 0; k < 5; ++k) {
    entity::Tag tag;
    tag.ID = kIds[k];
    tag.Name = kIds[k];
    p.Fields.push_back({tag, static_cast<int64_t>(i * 7 + k)});
  }
  return p;
}

// 256 points are four rounds of the 64 devices, so each device recurs and a previous value can
// exist for it.
std::vector<entity::Point> samplePoints() {
  std::vector<entity::Point> points;
  for (int i = 0; i < 256; ++i) points.push_back(fourFieldPoint(i));
  return points;
}

void BM_WritePointsCountingQueue(benchmark::State& state) {
  // The benchmark function runs once in each thread, and static locals are initialized once, so
  // the threads meet on the same queue and caches. They also outlive a run, so the two-thread run
  // starts with what the one-thread run left. The pipeline comes last because it is built from the
  // other three.
  static CountingMQ mq;
  static ConfigCache configs;
  static LastValueCache values;
  static PointPipeline pipeline(mq, "proj", 60s, configs, values);
  // Built before the loop, so making the points is not timed. Each thread has its own copy and
  // index, starts at point 0 and wraps after the last.
  const std::vector<entity::Point> points = samplePoints();
  size_t i = 0;
  for (auto _ : state) {
    Error err = pipeline.WritePoints(Context(), points[i++ % points.size()]);
    if (err.failed()) state.SkipWithError(err.Text().c_str());
  }
  // Each thread reports its own iterations, and the library adds them up for the rate.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePointsCountingQueue)->Threads(1)->Threads(2)->UseRealTime();

void BM_WritePointsFiveInts(benchmark::State& state) {
  static CountingMQ mq;
  static ConfigCache configs;
  static LastValueCache values;
  static PointPipeline pipeline(mq, "proj", 60s, configs, values);
  std::vector<entity::Point> points;
  // 100 points over ten devices give ten points for each device before the index wraps.
  for (int i = 0; i < 100; ++i) points.push_back(fiveIntPoint(i));
  size_t i = 0;
  for (auto _ : state) {
    Error err = pipeline.WritePoints(Context(), points[i++ % points.size()]);
    if (err.failed()) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePointsFiveInts)->Threads(1)->Threads(2)->UseRealTime();

void BM_WritePointsMqtt(benchmark::State& state) {
  mq::MQTTConfig cfg;
  const char* host = std::getenv("TCD_MQTT_HOST");
  const char* port = std::getenv("TCD_MQTT_PORT");
  cfg.Host = host && *host ? host : "127.0.0.1";
  cfg.Port = port && *port ? std::atoi(port) : 1883;
  auto client = mq::NewMQTTClient(cfg);
  if (!client.ok()) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  ConfigCache configs;
  LastValueCache values;
  // The pipeline works on the client's queue, so the client is cleaned up only after the last
  // write.
  PointPipeline pipeline(*client->mq, "bench", 60s, configs, values);
  const std::vector<entity::Point> points = samplePoints();
  size_t i = 0;
  for (auto _ : state) {
    Error err = pipeline.WritePoints(Context(), points[i++ % points.size()]);
    if (err.failed()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client->clean();
}
BENCHMARK(BM_WritePointsMqtt)->UseRealTime();

// What a disabled debug line costs the hot paths: the level question they ask per frame and point.
void BM_IsDebugEnabled(benchmark::State& state) {
  // DoNotOptimize keeps the result in use, so the compiler cannot drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(logger::IsLevelEnabled(5));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsDebugEnabled)->Threads(1)->Threads(2);

void BM_DisabledDebugf(benchmark::State& state) {
  static const logger::LoggerPtr log = logger::Default();
  // The arguments are made once outside the loop, so the timing holds the call with its arguments
  // passed, not their construction.
  const std::string table = "table1";
  const std::vector<uint8_t> frame(32, 0x5a);
  for (auto _ : state) log->Debugf("读取数据: 设备表=%s. 接收到数据 %+v", table, frame);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledDebugf)->Threads(1)->Threads(2);

void BM_DecimalScaleAndRound(benchmark::State& state) {
  const Decimal min_raw = Decimal::FromDouble(0), max_raw = Decimal::FromDouble(4095);
  const Decimal min_v = Decimal::FromDouble(0), max_v = Decimal::FromDouble(100);
  int64_t raw = 0;
  for (auto _ : state) {
    // Maps the raw span 0 to 4095 linearly onto 0 to 100: raw 2048 gives 2048 / 4095 * 100 =
    // 50.0122, which rounds to 50.01. The remainder keeps the counter within the raw span.
    Decimal v = (Decimal::FromInt(raw++ % 4096) - min_raw).Div(max_raw - min_raw) * (max_v - min_v) + min_v;
    benchmark::DoNotOptimize(v.Round(2).ToDouble());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecimalScaleAndRound);

}  // namespace
}  // namespace tcd::pipeline

BENCHMARK_MAIN();
