// Script runtime figures: snapshot build at start, runtime creation, memory per runtime, and the
// split+parse path of one 64-byte frame.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "script/builtin_options.h"
#include "script/vm.h"
#include "support/null_script_host.h"

namespace tcd::script {
namespace {

using BenchHost = bench::NullScriptHost;

// The split function is built once when the script loads, and handler only calls it, so building
// it is not part of the per-call figures. VMs made from this source are given
// WithBuiltinSplitsOption.
constexpr const char* kSplit = R"JS(
  var split = createFixedLengthSplitFn(1, 'big');
  function handler(client, data) { return split(client, data); })JS";
// Frames under 8 bytes give null, which keeps the fixed offsets in range. With the bytes 0, 1, 2,
// 3, 4 and so on, t is 1 / 10 = 0.1, h is 2 * 256 + 3 = 515 and s is false because byte 4 is not
// 1.
constexpr const char* kParse = R"JS(
  function handler(client, data) {
    if (data.length < 8) return null;
    return [{ id: 'dev1', time: 0, values: { t: data.readUInt16BE(0) / 10, h: data.readUInt16BE(2), s: data[4] === 1 } }];
  })JS";

Program MustCompile(const char* name, const char* src) {
  auto p = CompileProgram(name, src);
  if (!p.ok()) {
    std::fprintf(stderr, "%s\n", p.error().Text().c_str());
    std::abort();
  }
  return *p;
}

// The isolate pointer is taken by value and moved into the VM options, so the caller keeps its own
// reference and can create more VMs in the same isolate. A zero timeout means no limit.
ScriptVMPtr MustVM(BenchHost& host, const Program& p, std::vector<OptionPtr> opts, std::shared_ptr<IsolateHost> iso,
                   std::chrono::milliseconds timeout = {}) {
  auto vm = NewScriptVM(&host, "t", "数据处理脚本", p, opts, {std::move(iso), timeout});
  if (!vm.ok()) {
    std::fprintf(stderr, "%s\n", vm.error().Text().c_str());
    std::abort();
  }
  return std::move(vm).value();
}

// The kernel reports statm in pages and the second field is the resident count: 2560 pages of 4096
// bytes give 10 MB. If the file cannot be read, both values stay 0 and so does the result.
double RssMB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_SnapshotBuild(benchmark::State& state) {
  Engine& e = Engine::Get();
  // The engine was built in main, so the loop times nothing useful; the results are the counters
  // set below it.
  for (auto _ : state) benchmark::DoNotOptimize(&e);
  state.counters["snapshot_ms"] = std::chrono::duration<double, std::milli>(e.snapshotBuildTime()).count();
  state.counters["snapshot_cpu_ms"] = std::chrono::duration<double, std::milli>(e.snapshotBuildCpuTime()).count();
  state.counters["snapshot_MB"] = static_cast<double>(e.snapshotSize()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SnapshotBuild)->Iterations(1);

// One runtime (context with all eight libraries) in an existing isolate.
void BM_RuntimeCreate(benchmark::State& state) {
  BenchHost host;
  Program p = MustCompile("parseHandler", kParse);
  auto iso = Engine::Get().AcquireIsolate();
  // New VMs are kept alive so that their destruction stays out of the timed creation.
  std::vector<ScriptVMPtr> keep;
  for (auto _ : state) {
    keep.push_back(MustVM(host, p, {WithBuiltinCrcOption()}, iso));
    // At most 50 runtimes live at once, and they are destroyed with the clock stopped. With 100
    // iterations this happens after the 50th and the 100th.
    if (keep.size() >= 50) {
      state.PauseTiming();
      keep.clear();
      state.ResumeTiming();
    }
  }
  keep.clear();
}
BENCHMARK(BM_RuntimeCreate)->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(3)->ReportAggregatesOnly(true);

// The runtimes of one connection: an isolate plus five contexts.
void BM_ConnectionCreate(benchmark::State& state) {
  BenchHost host;
  Program p = MustCompile("parseHandler", kParse);
  Program s = MustCompile("splitHandler", kSplit);
  for (auto _ : state) {
    // The isolate is acquired inside the timed part because its cost belongs to a new connection.
    auto iso = Engine::Get().AcquireIsolate();
    std::vector<ScriptVMPtr> vms;
    vms.push_back(MustVM(host, p, {WithBuiltinCrcOption()}, iso));
    vms.push_back(MustVM(host, p, {WithBuiltinCrcOption()}, iso));
    vms.push_back(MustVM(host, s, {WithBuiltinCrcOption(), WithBuiltinSplitsOption()}, iso));
    vms.push_back(MustVM(host, p, {WithBuiltinCrcOption()}, iso));
    vms.push_back(MustVM(host, p, {WithBuiltinCrcOption(), WithBuiltinEncodingOption()}, iso));
    state.PauseTiming();
    // Teardown is untimed. The contexts are released before the local reference to their isolate.
    vms.clear();
    iso.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectionCreate)->Unit(benchmark::kMillisecond)->Iterations(10);

// Resident memory per runtime with 100 runtimes alive: `range(0)` runtimes share one isolate
// (5 = one isolate per connection, 100 = one isolate for all).
void BM_RssPerRuntime(benchmark::State& state) {
  BenchHost host;
  Program p = MustCompile("parseHandler", kParse);
  const int per_isolate = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double before = RssMB();
    std::vector<std::shared_ptr<IsolateHost>> isolates;
    std::vector<ScriptVMPtr> vms;
    for (int i = 0; i < 100; ++i) {
      // An argument of 5 starts a new isolate at 0, 5, ... 95, which makes 20; an argument of 100
      // makes one. Index 0 starts one in either case, so back() is valid. The argument must not be
      // zero, as it is the divisor.
      if (i % per_isolate == 0) isolates.push_back(Engine::Get().AcquireIsolate());
      vms.push_back(MustVM(host, p, {WithBuiltinCrcOption()}, isolates.back()));
    }
    // One call each, as a live connection would have made.
    for (auto& vm : vms) (void)vm->CallWithClient({BytesArg{}});
    double after = RssMB();
    // V8 needs the isolate's lock held by the calling thread before the isolate is used. The
    // notification asks it to collect what it can, so the second figure leaves out garbage from
    // creation and the first call.
    for (auto& iso : isolates) {
      v8::Locker l(iso->isolate());
      iso->isolate()->LowMemoryNotification();
    }
    double after_gc = RssMB();
    // The divisor is the loop's count of 100, so the cost of the isolates is spread over the
    // runtimes too.
    state.counters["MB_per_runtime"] = (after - before) / 100.0;
    state.counters["MB_per_runtime_after_gc"] = (after_gc - before) / 100.0;
    vms.clear();
    isolates.clear();
  }
}
BENCHMARK(BM_RssPerRuntime)->Arg(5)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Split + parse of one 64-byte frame: Buffer from C++ bytes for each call, results read back.
// Argument: the calls' time limit in ms (0: none).
void BM_SplitParse64(benchmark::State& state) {
  BenchHost host;
  auto iso = Engine::Get().AcquireIsolate();
  const std::chrono::milliseconds limit(state.range(0));
  auto split = MustVM(host, MustCompile("splitHandler", kSplit), {WithBuiltinCrcOption(), WithBuiltinSplitsOption()}, iso, limit);
  auto parse = MustVM(host, MustCompile("parseHandler", kParse), {WithBuiltinCrcOption()}, iso, limit);
  std::vector<uint8_t> window(64);
  // The one-byte length prefix counts the bytes after it: 1 + 63 = 64, the whole window.
  window[0] = 63;
  for (size_t i = 1; i < window.size(); ++i) window[i] = static_cast<uint8_t>(i);
  size_t bytes_out = 0;
  for (auto _ : state) {
    auto r = split->CallSplit(window);
    // A failed call, no result and a result without a package all end the run, since parsing needs
    // a frame.
    if (!r.ok() || !*r || !(*r)->Package) {
      state.SkipWithError("split failed");
      break;
    }
    const auto& pkg = *(*r)->Package;
    // The frame is a view into window, not a copy, so window must stay unchanged during the parse
    // call.
    Arg frame = BytesArg{std::span<const uint8_t>(window).subspan(static_cast<size_t>(pkg.Start),
                                                                   static_cast<size_t>(pkg.Length))};
    auto json = parse->CallForJson(std::span<const Arg>(&frame, 1));
    if (!json.ok()) {
      state.SkipWithError(json.error().Text().c_str());
      break;
    }
    bytes_out += json->size();
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(bytes_out);
}
// The two arguments run the same work without and with a time limit, so their difference is the
// cost of the limit.
BENCHMARK(BM_SplitParse64)->Arg(0)->Arg(1000)->MinTime(2.0);

// One parse call with the frame lent, as the receive path makes it, read the way it reads the
// answer (JSON text). Arg: the frame's size (small frames are copied, larger ones lent).
void BM_ParseLent(benchmark::State& state) {
  BenchHost host;
  auto iso = Engine::Get().AcquireIsolate();
  auto parse = MustVM(host, MustCompile("parseHandler", kParse), {WithBuiltinCrcOption()}, iso);
  std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  // The argument is built once and views frame in every iteration, so the vector must neither be
  // resized nor destroyed before the loop ends.
  Arg arg = BytesArg{frame, true};
  size_t bytes_out = 0;
  for (auto _ : state) {
    // The answer is turned into text inside the callback, while its local handle is valid.
    // Length() counts UTF-16 units, which equals bytes for ASCII text.
    Error err = parse->CallWithClient(std::span<const Arg>(&arg, 1), [&](v8::Local<v8::Value> v) -> Error {
      v8::Local<v8::String> s;
      if (v8::JSON::Stringify(parse->context(), v).ToLocal(&s)) bytes_out += static_cast<size_t>(s->Length());
      return {};
    });
    if (err.failed()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(bytes_out);
}
BENCHMARK(BM_ParseLent)->Arg(32)->Arg(256)->MinTime(2.0);

}  // namespace
}  // namespace tcd::script

int main(int argc, char** argv) {
  tcd::script::Engine::Init({});  // build the snapshot before anything is timed
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
