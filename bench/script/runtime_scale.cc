// What a connection's runtimes cost at scale: builds N connections' runtime sets the way the
// driver does (connection, split, parse and command runtimes, isolates shared by role, the
// client object bound), reports process CPU time and resident memory for the creation, then runs
// frames through every connection for a while and reports memory as it goes.
//
//   runtime_scale [connections=100] [seconds=60] [frames_per_second_per_connection=1]
//                 [connections_per_isolate=8]
//
// CPU figures are utime+stime of the process (/proc/self/stat); the machine is shared, so wall
// time is not a measure here.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "script/builtin_options.h"
#include "script/vm.h"
#include "support/null_script_host.h"

namespace tcd::script {
namespace {

using ScaleHost = bench::NullScriptHost;

// Accepts what a script sends and discards it, reporting success, so no socket is needed.
class NullConnection : public ClientBinding {
 public:
  Error Send(std::span<const uint8_t>) override { return {}; }
  void Close() override {}
};

// The handlers of the workload: the shipped connection and command templates, a length-prefixed
// split and a parse that reports one device's values per frame.
constexpr const char* kConnection = R"JS(
function handler(client, state) {
	if (state) {
		// connected
	} else {
		// disconnected
	}
})JS";
constexpr const char* kSplit = R"JS(
var split = createFixedLengthSplitFn(2, 'big');
function handler(client, data) { return split(client, data); })JS";
// The variable i lives outside the handler and so survives between calls of one runtime: ids run
// dev1 to dev9, then dev0.
constexpr const char* kParse = R"JS(
var i = 0;
function handler(client, data) {
  i = (i + 1) % 10;
  return [{ id: 'dev' + i, time: Date.now(),
            values: { t: data.readUInt16BE(0) / 10, h: data.readUInt16BE(2), s: data[4] === 1, n: data.length } }];
})JS";
constexpr const char* kCommand = R"JS(
function handler(client, serialNo, table, deviceId, command) {
	return Buffer.from("the data to be sent");
})JS";

struct Usage {
  double cpu_s = 0;  // utime + stime
  double rss_mb = 0;
};

// Takes CPU time and resident memory from /proc/self. Both are running figures of the whole
// process, so callers subtract the baseline to get the cost of a stage.
Usage Now() {
  Usage u;
  {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    // Fields after the command name (which may hold blanks) start after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    // The first token after the command name is field 3 of the stat line, so i counts in the
    // file's own numbering and fields 14 and 15 are user and system time.
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    // Both times are in clock ticks: 250 ticks at 100 per second are 2.5 s.
    u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages: 25600 resident pages of 4096 bytes are 100 MB.
  u.rss_mb = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  return u;
}

Program MustCompile(const char* name, const char* src) {
  auto p = CompileProgram(name, src);
  if (!p.ok()) {
    std::fprintf(stderr, "%s\n", p.error().Text().c_str());
    std::exit(1);
  }
  return *p;
}

struct Connection {
  ScriptVMPtr conn, split, parse, command;
  NullConnection binding;
};

// Creates one runtime on the given isolate and binds the client to it. The binding is passed as a
// plain pointer, so its owner has to keep it at a fixed address.
ScriptVMPtr MustVM(ScaleHost& host, const char* name, const Program& p, std::vector<OptionPtr> opts,
                   std::shared_ptr<IsolateHost> iso, ClientBinding* binding) {
  auto vm = NewScriptVM(&host, "t", name, p, opts, {std::move(iso), {}});
  if (!vm.ok()) {
    std::fprintf(stderr, "%s\n", vm.error().Text().c_str());
    std::exit(1);
  }
  Error err = (*vm)->SetClient(binding);
  if (err.failed()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(1);
  }
  return std::move(vm).value();
}

int Run(int n, int seconds, double fps, int per_isolate) {
  EngineOptions opts;
  opts.connections_per_isolate = per_isolate;
  // The engine comes first because the programs and isolates below need it, and the number of
  // connections per isolate is set here.
  Engine& engine = Engine::Init(opts);
  ScaleHost host;
  Scripts s;
  s.connectionProgram = MustCompile("connectedHandler", kConnection);
  s.splitProgram = MustCompile("splitHandler", kSplit);
  s.parserProgram = MustCompile("parseHandler", kParse);
  s.commandProgram = MustCompile("commandHandler", kCommand);
  // Taken after compiling, so the engine and the four programs, which all connections share, are
  // not charged to the connections.
  Usage base = Now();
  std::printf("engine ready: rss %.1f MB, cpu %.0f ms\n", base.rss_mb, base.cpu_s * 1000);

  // Each connection sits on the heap: its runtimes hold the address of its binding, which stays
  // put when the unique_ptr moves into the vector.
  std::vector<std::unique_ptr<Connection>> conns;
  conns.reserve(static_cast<size_t>(n));
  auto crc = WithBuiltinCrcOption();
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Connection>();
    // One receive isolate serves the connection, parse and split runtimes of this connection; the
    // command runtime gets its isolate from the other role.
    auto recv = engine.AcquireIsolate(IsolateRole::kReceive);
    c->conn = MustVM(host, "连接处理脚本", s.connectionProgram, {crc}, recv, &c->binding);
    c->parse = MustVM(host, "数据处理脚本", s.parserProgram, {crc}, recv, &c->binding);
    c->split = MustVM(host, "数据拆分脚本", s.splitProgram, {crc, WithBuiltinSplitsOption()}, recv, &c->binding);
    c->command = MustVM(host, "指令处理脚本", s.commandProgram, {crc}, engine.AcquireIsolate(IsolateRole::kCommand),
                        &c->binding);
    conns.push_back(std::move(c));
  }
  Usage built = Now();
  // The differences are divided by n: 500 ms more CPU for 100 connections print as 5.0 ms each.
  std::printf("created %d connections: cpu %.1f ms per connection (%.0f ms), rss +%.2f MB per connection (%.1f MB)\n",
              n, (built.cpu_s - base.cpu_s) * 1000 / n, (built.cpu_s - base.cpu_s) * 1000,
              (built.rss_mb - base.rss_mb) / n, built.rss_mb);

  // Each connection comes up once, as after connecting.
  for (auto& c : conns) (void)c->conn->CallWithClient({true, std::vector<std::string>{"dev1"}});
  Usage up = Now();
  std::printf("connection handlers run: rss +%.2f MB per connection\n", (up.rss_mb - base.rss_mb) / n);

  // Frames: a 2-byte big-endian length and 16 bytes of values, one split and one parse each.
  std::vector<uint8_t> frame(18);
  // The length bytes 0 and 16 read as 16 in big-endian, which is what remains of the 18 bytes, so
  // the splitter finds one complete package.
  frame[0] = 0;
  frame[1] = 16;
  for (size_t i = 2; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  std::atomic<bool> stop{false};
  std::atomic<long> frames{0}, failures{0};
  const int threads = 2;
  std::vector<std::thread> workers;
  const auto period = std::chrono::duration<double>(1.0 / fps);
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (long round = 0; !stop.load(); ++round) {
        // Two workers interleave the connections, one taking the even and the other the odd
        // indexes, so no connection's split or parse is called from both.
        for (size_t i = static_cast<size_t>(t); i < conns.size() && !stop.load(); i += threads) {
          auto r = conns[i]->split->CallSplit(frame);
          // A split can fail by error, by giving no result or by a result without a package. Each
          // adds a failure and skips the parse, and the frame is not counted.
          if (!r.ok() || !*r || !(*r)->Package) {
            failures.fetch_add(1);
            continue;
          }
          const auto& pkg = *(*r)->Package;
          // The argument is a view into the shared frame, cut at the start and length the splitter
          // reported. The frame is not changed once the workers run, so both can read it without a
          // lock.
          Arg arg = BytesArg{std::span<const uint8_t>(frame).subspan(static_cast<size_t>(pkg.Start),
                                                                     static_cast<size_t>(pkg.Length))};
          auto json = conns[i]->parse->CallForJson(std::span<const Arg>(&arg, 1));
          // A failed parse raises both counters, so frames counts the parses attempted, not those
          // that succeeded.
          if (!json.ok()) failures.fetch_add(1);
          frames.fetch_add(1);
        }
        // The next round starts on the schedule, not when this one ended.
        auto next = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * (round + 1));
        // Sleeps at most 100 ms at a time so that a stop is noticed soon even when the period is
        // long. A round that overran finds its time already past and the next one starts at once,
        // catching up with the schedule.
        while (!stop.load() && std::chrono::steady_clock::now() < next) {
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              next - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
        }
      }
    });
  }
  // Reports come at most 10 s apart: 5 seconds give one report at 5 s, and 65 seconds give the
  // last at 60 s, when the run also ends. With 0 the step is 1 and the loop is not entered.
  const int step = std::max(1, std::min(10, seconds));
  for (int el = step; el <= seconds; el += step) {
    std::this_thread::sleep_for(std::chrono::seconds(step));
    Usage u = Now();
    std::printf("t=%3ds frames %ld failures %ld rss %.1f MB (+%.3f MB per connection) cpu %.1f s\n", el, frames.load(),
                failures.load(), u.rss_mb, (u.rss_mb - base.rss_mb) / n, u.cpu_s - base.cpu_s);
    std::fflush(stdout);
  }
  stop.store(true);
  // The workers use locals of this function by reference, so they are joined before it goes on;
  // from here the counters no longer change.
  for (auto& w : workers) w.join();
  Usage end = Now();
  std::printf("end: rss %.1f MB, +%.3f MB per connection over the engine; frames %ld, failures %ld\n", end.rss_mb,
              (end.rss_mb - base.rss_mb) / n, frames.load(), failures.load());
  // Exit status 2 tells a caller that at least one frame failed, as opposed to 1 for a bad
  // argument or a failed setup.
  return failures.load() == 0 ? 0 : 2;
}

}  // namespace
}  // namespace tcd::script

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  double fps = argc > 3 ? std::atof(argv[3]) : 1.0;
  int per = argc > 4 ? std::atoi(argv[4]) : 8;
  // The rate test is written as a negation so that NaN is refused too. atoi turns text into 0,
  // which is refused as a connection count but accepted as a duration, where 0 measures little
  // more than creation.
  if (n < 1 || n > 100000 || seconds < 0 || seconds > 24 * 3600 || !(fps > 0 && fps <= 1000) || per < 1) {
    std::fprintf(stderr, "usage: runtime_scale [connections] [seconds] [frames per second] [connections per isolate]\n");
    return 1;
  }
  return tcd::script::Run(n, seconds, fps, per);
}
