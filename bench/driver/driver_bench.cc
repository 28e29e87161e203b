// Receive throughput and memory of the driver core against loopback devices: 32-byte frames
// (2-byte big-endian length + 30 bytes) for 10 devices per address, cut by the built-in
// createFixedLengthSplitFn(2,'big'), parsed into 4 values per frame, counted by the App.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <fstream>
#include <thread>

#include "driver/answer_reader.h"
#include "driver/model_client.h"
#include "script/builtin_options.h"
#include "script/engine.h"
#include "support/device_server.h"
#include "support/null_script_host.h"

// GCC sees the replaced operator new inlined into library code and takes free() for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Every C++ allocation of the process is counted, so a run shows allocations per frame (V8's
// own heap and its malloc calls are not in it).
std::atomic<uint64_t> g_allocations{0};

// Counts first, then allocates with malloc. A request for 0 bytes asks for 1, because malloc(0)
// may return null, and null is the sign of failure here. Relaxed ordering is enough, since the
// counter is only a tally and orders no other memory.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must use free, because operator new above takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tcd::driver {
namespace {

using tcd::testing::DeviceServer;

// The App end of the benchmarks: it accepts what the driver reports and discards it, except that
// WritePoints counts. The counters are atomic because the benchmark thread polls points while
// another thread is inside WritePoints.
class CountingApp : public framework::App {
 public:
  Error FindDevice(const Context&, const std::string&, const std::string&, Json&) override { return {}; }
  std::string GetProjectId() override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const Json&) override {}
  void LogError(const std::string&, const std::string&, const Json&) override {}
  void LogInfo(const std::string&, const std::string&, const Json&) override {}
  void LogWarn(const std::string&, const std::string&, const Json&) override {}
  Error RunLog(const Context&, const entity::Log&) override { return {}; }
  // The benchmarks build a ModelClient directly and do not go through the App's Start, so a call
  // to it ends the process.
  [[noreturn]] void Start(std::shared_ptr<framework::Driver>) override { std::abort(); }
  Error UpdateTableData(const Context&, const std::string&, const std::string&,
                        const std::map<std::string, Json>&) override { return {}; }
  Error WriteEvent(const Context&, const entity::Event&) override { return {}; }
  // One call counts as one point, however many fields it carries. The wait in streamFrames ends on
  // points; fields only feeds the "values" counter.
  Error WritePoints(const Context&, const entity::Point& p) override {
    fields.fetch_add(p.Fields.size(), std::memory_order_relaxed);
    points.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  Error WriteWarning(const Context&, const entity::Warn&) override { return {}; }
  Error WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                             const entity::WarnRecovery&) override { return {}; }
  std::atomic<uint64_t> points{0}, fields{0};
};

// The split function is built once when the script loads, and handler only calls it, so its
// creation is not part of the cost per frame.
const char* kSplit = R"js(
var split = createFixedLengthSplitFn(2, 'big');
function handler(client, data) { return split(client, data); })js";

// data starts after the 2-byte length, so data[0] is the device index written by frames(). For i =
// 3 the payload begins 3, 3, 4, 5, 6, which gives id "d3", a = 0x0304 = 772 and b = 0x0506 = 1286.
// An empty payload returns no result.
const char* kParse = R"js(
var ids = ["d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"];
function handler(client, data) {
  if (data.length == 0) return;
  return [{id: ids[data[0]], values: {a: data.readUInt16BE(1), b: data.readUInt16BE(3),
                                      c: data.readUInt16BE(5), d: data.readUInt16BE(7)}}];
})js";

// The shape measured on the W1 workload: one result per frame with a time and five values.
const char* kParseW1 = R"js(
function handler(client, data) {
  if (data.length == 0) return;
  var index = data[0];
  return [{id: 'd' + index, time: Date.now(),
           values: {t: data.readInt16BE(1) / 10, h: data.readUInt16BE(3) / 10, p: data.readUInt32BE(5),
                    v: data.readUInt16BE(9) / 100, ts: data.readUInt32BE(11)}}];
})js";

// Builds one table with ten devices per address. The w1 flag selects the parse script and the tags
// together, so the two stay in step.
model::Model table(const std::vector<std::string>& addresses, bool with_timer, bool w1 = false) {
  model::Model m;
  m.Id = "bench";
  auto& s = m.Config.Settings;
  s.ParseScript = w1 ? kParseW1 : kParse;
  s.SplitScript = kSplit;
  s.ConnectionScript = "function handler(client, state, ids) {}";
  s.CommandScript = "function handler(client) {}";
  s.BufferSize = 4096;
  s.ReconnectInterval = 1;
  if (with_timer) {
    model::TimerConfig t;
    t.Enabled = true;
    t.Interval = 3600;
    t.Script = "function handler(client, ids) { client.send(Buffer.from('ping')); }";
    s.Timers.push_back(t);
  }
  // Tag ids must equal the keys of the values object in the chosen parse script; change both
  // together.
  const std::vector<const char*> tags = w1 ? std::vector<const char*>{"t", "h", "p", "v", "ts"}
                                            : std::vector<const char*>{"a", "b", "c", "d"};
  for (const char* p : tags) {
    entity::Tag tag;
    tag.ID = p;
    m.Config.Tags.push_back(tag);
  }
  for (size_t a = 0; a < addresses.size(); ++a) {
    for (int i = 0; i < 10; ++i) {
      model::Device d;
      d.Id = "dev-" + std::to_string(a) + "-" + std::to_string(i);
      // Only the devices of the first address get the custom ids "d0" to "d9" that the parse
      // scripts return. Later addresses use the full id, such as "dev-1-3", which keeps custom ids
      // distinct within the table. A run that sends frames to several addresses therefore needs
      // one table per address.
      d.Config.Settings.CustomId = a == 0 ? "d" + std::to_string(i) : d.Id;
      d.Config.Settings.Address = addresses[a];
      m.Devices.push_back(d);
    }
  }
  return m;
}

// 1000 frames for devices d0..d9 in turn (the throughput runs give every address its own table).
std::vector<uint8_t> frames(size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n * 32);
  for (size_t i = 0; i < n; ++i) {
    // The length 0x001E = 30 is big-endian and leaves out its own two bytes: 1 index byte and 29
    // filler bytes follow, so a frame takes 32 bytes.
    out.push_back(0);
    out.push_back(30);
    out.push_back(static_cast<uint8_t>(i % 10));
    for (int k = 0; k < 29; ++k) out.push_back(static_cast<uint8_t>(i + k));
  }
  return out;
}

// Frames per connection; TCD_BENCH_FRAMES overrides (rounded up to whole chunks of 1000).
size_t framesPerConnection() {
  const char* v = std::getenv("TCD_BENCH_FRAMES");
  const long n = v != nullptr ? std::atol(v) : 0;
  // An unset, non-numeric, zero or negative setting falls back to 200000.
  return n > 0 ? static_cast<size_t>(n) : 200000;
}

// TCD_BENCH_CONNS_PER_ISOLATE: connections sharing each role's isolate (engine default: 1).
void initEngine() {
  // A static initializer runs once per process, so each benchmark can call this function and only
  // the first call initializes the engine. The environment variable is read at that moment and
  // later changes to it have no effect.
  static const bool done = [] {
    script::EngineOptions o;
    if (const char* v = std::getenv("TCD_BENCH_CONNS_PER_ISOLATE"); v != nullptr && std::atoi(v) > 0) {
      o.connections_per_isolate = std::atoi(v);
    }
    script::Engine::Init(o);
    return true;
  }();
  (void)done;
}

// CPU time of the whole process (all threads, user + system), in seconds.
double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// range(0): connections; range(1): 1 for the W1 parse shape.
void streamFrames(benchmark::State& state) {
  initEngine();
  logger::SetLevel(3);
  const int conns = static_cast<int>(state.range(0));
  const size_t per_conn = framesPerConnection();
  const std::vector<uint8_t> chunk = frames(1000);
  for (auto _ : state) {
    std::vector<std::unique_ptr<DeviceServer>> servers;
    std::vector<ModelClientPtr> tables;
    CountingApp app;
    for (int c = 0; c < conns; ++c) {
      servers.push_back(std::make_unique<DeviceServer>());
      auto t = table({servers.back()->address()}, false, state.range(1) == 1);
      // table() names every model "bench"; the suffix gives each connection's table its own id.
      t.Id = "bench-" + std::to_string(c);
      auto mc = ModelClient::NewModelClient(Context(), &app, nullptr, mergeConfig(t));
      if (!mc.ok()) {
        state.SkipWithError(mc.error().Text().c_str());
        return;
      }
      tables.push_back(*mc);
    }
    for (auto& t : tables) (void)t->Start();
    // All connections must be up before the clock and the CPU and allocation baselines are taken,
    // so that connecting and script loading up to that point stay out of the figures.
    for (auto& s : servers) s->WaitConnections(1);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpuSeconds();
    const uint64_t allocations0 = g_allocations.load();
    std::vector<std::thread> writers;
    for (auto& s : servers) {
      // srv is copied into the lambda because the loop variable s moves on while the thread runs.
      // chunk and per_conn are captured by reference, which holds because the writers are joined
      // before either goes out of scope.
      writers.emplace_back([&, srv = s.get()] {
        for (size_t sent = 0; sent < per_conn; sent += 1000) srv->Send(chunk, 0);
      });
    }
    const uint64_t want = per_conn * static_cast<uint64_t>(conns);
    const auto deadline = t0 + std::chrono::seconds(120);
    // Polling every 2 ms can add about that much to the measured time. If points go missing, the
    // loop gives up after 120 s and the rates below are worked out from what did arrive.
    while (app.points.load() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCpuSeconds() - cpu0;
    const uint64_t allocations = g_allocations.load() - allocations0;
    // Joined only after time, CPU and allocations have been read, so waiting for the threads does
    // not enter the results.
    for (auto& w : writers) w.join();
    // The registration uses manual time, so this value is what the report shows, and the setup of
    // servers and tables is left out.
    state.SetIterationTime(secs);
    state.counters["frames_per_s"] = static_cast<double>(app.points.load()) / secs;
    state.counters["values"] = static_cast<double>(app.fields.load());
    // CPU of the whole process (receive tasks, device servers, writers) per frame: comparable
    // between runs on a loaded machine where the wall-clock rate is not.
    state.counters["cpu_us_per_frame"] = app.points.load() > 0 ? cpu * 1e6 / static_cast<double>(app.points.load()) : 0;
    state.counters["allocs_per_frame"] =
        app.points.load() > 0 ? static_cast<double>(allocations) / static_cast<double>(app.points.load()) : 0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in kilobytes. It is the peak of the whole process and does not fall
    // again, so a later run also carries the peak of earlier ones.
    state.counters["maxrss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    // Must come before the end of the iteration: app is declared after tables and is therefore
    // destroyed first, while the tables were given a pointer to it.
    for (auto& t : tables) t->Stop();
  }
}
BENCHMARK(streamFrames)->Args({1, 0})->Args({4, 0})->Args({1, 1})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads the current resident size, which unlike ru_maxrss can also fall. From a line such as
// "VmRSS:  51200 kB", substr(6) drops the label, and stol skips the blanks and stops at the unit,
// giving 51200. Returns 0 if the line is not found.
long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void rssPerConnection(benchmark::State& state) {
  initEngine();
  logger::SetLevel(3);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<DeviceServer>> servers;
    std::vector<std::string> addresses;
    for (int i = 0; i < n; ++i) {
      servers.push_back(std::make_unique<DeviceServer>());
      addresses.push_back(servers.back()->address());
    }
    CountingApp app;
    {  // warm the engine (snapshot) outside the measurement
      auto warm = ModelClient::NewModelClient(Context(), &app, nullptr, mergeConfig(table({addresses[0]}, true)));
      (void)(*warm)->Start();
      servers[0]->WaitConnections(1);
      (*warm)->Stop();
    }
    // Taken after the servers exist and the engine is warm, so the difference covers the table,
    // its scripts and both ends of the connections, as the servers run in this process.
    const long before = rssKb();
    auto mc = ModelClient::NewModelClient(Context(), &app, nullptr, mergeConfig(table(addresses, true)));
    (void)(*mc)->Start();
    // The first server has already taken the warm-up connection, so its count must reach 2 before
    // the measured table is connected there too.
    for (auto& s : servers) s->WaitConnections(s.get() == servers[0].get() ? 2 : 1);
    const long after = rssKb();
    // For example, growth of 51200 kB over 100 connections gives 512 kB per connection and 50 MB
    // in total.
    state.counters["rss_kb_per_conn"] = static_cast<double>(after - before) / n;
    state.counters["rss_mb_total"] = static_cast<double>(after - before) / 1024.0;
    (*mc)->Stop();
  }
}
BENCHMARK(rssPerConnection)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Receive latency while a timer of the same connection computes: the device sends a frame every
// 100 ms (a 4-byte sequence number after the 2-byte length), a timer computes for 3 s every 4 s;
// latency = time from the device's send to WritePoints. TCD_BENCH_LATENCY_S sets the run time
// (default 20 s).
class LatencyApp : public CountingApp {
 public:
  // Both vectors get their full size here and are not resized later, so the sender can write
  // sent[i] while WritePoints writes other elements of got. An entry of got still equal to
  // time_point{} means that frame did not arrive.
  explicit LatencyApp(size_t n) : sent(n), got(n) {}
  Error WritePoints(const Context&, const entity::Point& p) override {
    const auto now = std::chrono::steady_clock::now();
    if (p.Fields.empty()) return {};
    // The sequence number may arrive as an integer or as a double. Any other type leaves -1, and
    // the point is then counted without a time.
    int64_t seq = -1;
    if (const auto* i = std::get_if<int64_t>(&p.Fields[0].Value)) seq = *i;
    if (const auto* d = std::get_if<double>(&p.Fields[0].Value)) seq = static_cast<int64_t>(*d);
    if (seq >= 0 && static_cast<size_t>(seq) < got.size()) got[static_cast<size_t>(seq)] = now;
    // Comes after the write to got and uses the default memory ordering, so a thread that reads
    // the full count also sees the arrival times.
    points.fetch_add(1);
    return {};
  }
  std::vector<std::chrono::steady_clock::time_point> sent, got;
};

void receiveLatencyWithComputingTimer(benchmark::State& state) {
  initEngine();
  logger::SetLevel(3);
  const char* v = std::getenv("TCD_BENCH_LATENCY_S");
  const long secs = v != nullptr && std::atol(v) > 0 ? std::atol(v) : 20;
  // Ten frames per second, matching the 100 ms step below: the default 20 s gives 200 frames.
  const size_t n = static_cast<size_t>(secs) * 10;
  for (auto _ : state) {
    DeviceServer server;
    LatencyApp app(n);
    model::Model m = table({server.address()}, false);
    // Replaces the script set by table(). It returns one device with one value, so Fields[0] in
    // WritePoints is the sequence number.
    m.Config.Settings.ParseScript = R"js(
function handler(client, data) {
  if (data.length == 0) return;
  return [{id: "d0", values: {a: data.readUInt32BE(0)}}];
})js";
    model::TimerConfig t;
    t.Enabled = true;
    t.Interval = 4;
    // The loop spins without yielding. If receiving had to wait for this script, a frame sent just
    // after it starts would show a latency of nearly 3000 ms.
    t.Script = "function handler(c, ids) { var t = Date.now(); while (Date.now() - t < 3000) {} }";
    m.Config.Settings.Timers.push_back(t);
    auto mc = ModelClient::NewModelClient(Context(), &app, nullptr, mergeConfig(m));
    if (!mc.ok()) {
      state.SkipWithError(mc.error().Text().c_str());
      return;
    }
    (void)(*mc)->Start();
    server.WaitConnections(1);
    const double cpu0 = processCpuSeconds();
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) {
      // Sleeping until an absolute time keeps a late wake-up or slow send from shifting the frames
      // after it.
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(100);
      // Big-endian sequence number after the length 4: i = 300 is sent as 0, 4, 0, 0, 1, 44.
      const uint8_t frame[] = {0, 4, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                               static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      // Stored before Send, because the point may reach WritePoints before Send returns.
      app.sent[i] = std::chrono::steady_clock::now();
      server.Send(std::span<const uint8_t>(frame, sizeof frame), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app.points.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double cpu = processCpuSeconds() - cpu0;
    std::vector<double> ms;
    for (size_t i = 0; i < n; ++i) {
      // Lost frames are left out of the percentiles; they show only as a "frames" count below n.
      if (app.got[i] == std::chrono::steady_clock::time_point{}) continue;
      ms.push_back(std::chrono::duration<double, std::milli>(app.got[i] - app.sent[i]).count());
    }
    std::sort(ms.begin(), ms.end());
    // Takes the element at floor(q * size), capped at the last one. With 200 samples p50 is
    // ms[100] and p99 is ms[198]. ms must already be sorted.
    auto pct = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
    state.counters["frames"] = static_cast<double>(ms.size());
    state.counters["lat_p50_ms"] = pct(0.50);
    state.counters["lat_p99_ms"] = pct(0.99);
    state.counters["lat_max_ms"] = ms.empty() ? 0.0 : ms.back();
    state.counters["cpu_s"] = cpu;
    (*mc)->Stop();
  }
}
BENCHMARK(receiveLatencyWithComputingTimer)->Iterations(1)->Unit(benchmark::kMillisecond);

// One W1 parse call and the reading of its answer into records, from the objects (reader 1) or
// through JSON text (0), over `runtimes` runtimes of one isolate taken in turn: with many (each
// called 60 times), every call meets a runtime whose code is still cold, as the 64 connections of
// an isolate at one frame a second each do in their first minute.
void parseAnswer(benchmark::State& state) {
  const auto runtimes = static_cast<size_t>(state.range(0));
  const bool direct = state.range(1) != 0;
  bench::NullScriptHost host;
  auto program = script::CompileProgram("parseHandler", kParseW1);
  if (!program.ok()) {
    state.SkipWithError(program.error().Text().c_str());
    return;
  }
  auto iso = script::Engine::Get().AcquireIsolate(script::IsolateRole::kReceive, 0, static_cast<int>(runtimes));
  std::vector<script::ScriptVMPtr> vms;
  // Sized before the loop because each option keeps the address of its element to hand the reader
  // back; growing the vector would move the elements. In JSON mode the pointers stay null and are
  // not used.
  std::vector<AnswerReader*> readers(runtimes);
  for (size_t i = 0; i < runtimes; ++i) {
    std::vector<script::OptionPtr> options{script::WithBuiltinCrcOption()};
    if (direct) options.push_back(AnswerReader::Option(&readers[i]));
    auto vm = script::NewScriptVM(&host, "t", "数据处理脚本", *program, options, {iso});
    if (!vm.ok()) {
      state.SkipWithError(vm.error().Text().c_str());
      return;
    }
    vms.push_back(std::move(vm).value());
  }
  // kParseW1 turns this into id "d3", t = 215 / 10 = 21.5, h = 500 / 10 = 50, p = 0x00010203 =
  // 66051, v = 1029 / 100 = 10.29 and ts = 0x0102 = 258. The remaining bytes are zero.
  uint8_t frame[30] = {3, 0, 215, 1, 244, 0, 1, 2, 3, 4, 5, 0, 0, 1, 2};
  script::Arg arg = script::BytesArg{frame, true};
  PlainResults results;
  std::string text;
  size_t i = 0, values = 0;
  for (auto _ : state) {
    script::ScriptVM& vm = *vms[i % runtimes];
    AnswerReader* reader = readers[i % runtimes];
    ++i;
    if (direct) reader->BeginCall();
    // The answer is read inside the callback, while its V8 handle is valid; what is needed
    // afterwards is kept in results.
    Error err = vm.CallWithClient(std::span<const script::Arg>(&arg, 1), [&](v8::Local<v8::Value> v) -> Error {
      if (direct) {
        auto read = reader->Read(vm, v, results);
        // A read that succeeds but reports false is also an error, so the run stops instead of
        // timing an answer that was not read.
        return read.ok() && *read ? Error() : Error::New("not read");
      }
      v8::Local<v8::String> s;
      if (!v8::JSON::Stringify(vm.context(), v).ToLocal(&s)) return Error::New("stringify");
      script::WriteUtf8To(vm.isolate(), s, text);
      return results.decode(text) ? Error() : Error::New("not decoded");
    });
    if (err.failed()) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    // Element 0 exists because kParseW1 returns one result for a non-empty frame. The sum is
    // passed to DoNotOptimize so that the compiler cannot drop the reading.
    values += results.results()[0].value_count;
  }
  benchmark::DoNotOptimize(values);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(parseAnswer)
    ->Args({1, 0})->Args({1, 1})->Iterations(60000)
    ->Unit(benchmark::kMicrosecond);
// 64 * 60 = 3840 iterations give each runtime exactly 60 calls. The count must stay fixed, since a
// longer run would warm the code up. Each repetition calls parseAnswer anew and so starts with new
// runtimes.
BENCHMARK(parseAnswer)
    ->Args({64, 0})->Args({64, 1})->Iterations(64 * 60)->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tcd::driver

BENCHMARK_MAIN();
