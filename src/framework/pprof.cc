/*
 * Serves the process's profiling pages over HTTP from a background thread. Start builds the
 * server, registers the page handlers and launches the thread, which parses the port, binds and
 * then stays in the listen loop; ended_ and port_ carry its state back to the owner. The CPU
 * profiler belongs to the whole process, so its mutex and the stop flag are process-wide statics
 * rather than members. Stop raises that flag before it ends the server, so that a handler waiting
 * out a profile returns and the thread can be joined.
 */
#include "framework/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/format.h"
#include "log/logger.h"

namespace tcd::framework {
namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of zero. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One CPU profile at a time: the profiler is process-wide.
std::mutex& profileMutex() {
  static std::mutex mu;
  return mu;
}

// Cut short by Stop() so that shutting the endpoint down never waits out a long profile.
struct StopFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
};
StopFlag& stopFlag() {
  static StopFlag f;
  return f;
}

// dladdr knows only symbols in the dynamic symbol table, so an address in a static function may
// give an empty name or that of an exported symbol before it. Names that do not demangle, such as
// those of C functions, are returned as they are.
std::string symbolName(uintptr_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  // __cxa_demangle allocates its result with malloc, so it is freed here, after the copy; on
  // failure this frees null, which does nothing.
  std::free(demangled);
  return name;
}

constexpr char kIndex[] = R"(<html><head><title>/debug/pprof/</title></head><body>
/debug/pprof/<br><br>
<a href="cmdline">cmdline</a>: the command line of this process<br>
<a href="profile?seconds=30">profile</a>: CPU profile (?seconds=N, default 30)<br>
<a href="symbol">symbol</a>: address to symbol look-up (POST addresses joined by +)<br>
<a href="heap">heap</a>: allocator statistics<br>
<a href="trace">trace</a>: not available in this process<br>
</body></html>
)";

void registerPages(httplib::Server& srv) {
  // The path is a regular expression: the question mark makes the final slash optional.
  srv.Get("/debug/pprof/?", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(readFile("/proc/self/cmdline"), "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    long seconds = 30;
    if (req.has_param("seconds")) {
      char* end = nullptr;
      std::string v = req.get_param_value("seconds");
      seconds = std::strtol(v.c_str(), &end, 10);
      // The whole text must be a positive number: "30s", "0" and an empty value are answered with
      // 400, while a missing parameter keeps the default of 30.
      if (end == v.c_str() || *end != '\0' || seconds <= 0) {
        res.status = 400;
        res.set_content("bad seconds parameter\n", "text/plain; charset=utf-8");
        return;
      }
    }
    // A second request is turned away at once instead of queueing. The lock is held until the
    // handler returns, so it also covers reading and removing the file, whose name repeats for
    // equal durations.
    std::unique_lock busy(profileMutex(), std::try_to_lock);
    if (!busy.owns_lock()) {
      res.status = 500;
      res.set_content("a CPU profile is already being taken\n", "text/plain; charset=utf-8");
      return;
    }
    auto file = std::filesystem::temp_directory_path() /
                Sprintf("tcd-cpu-%d-%d.prof", static_cast<int>(::getpid()), static_cast<int>(seconds));
    if (!ProfilerStart(file.c_str())) {
      res.status = 500;
      res.set_content("could not start the CPU profiler\n", "text/plain; charset=utf-8");
      return;
    }
    {
      auto& f = stopFlag();
      std::unique_lock lock(f.mu);
      // The predicate guards against spurious wake-ups and against a stop raised before the wait
      // began. A wait cut short still sends the samples taken so far.
      f.cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return f.stopping; });
    }
    // Must come before the file is read, because stopping writes out the samples still buffered.
    ProfilerStop();
    std::string data = readFile(file.string());
    std::error_code ec;
    std::filesystem::remove(file, ec);
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(std::move(data), "application/octet-stream");
  });
  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    // pprof clients only look at whether this count is zero; any other number says that look-ups
    // are supported.
    std::string out = "num_symbols: 1\n";
    // A GET uses the raw text after the question mark, because parsed parameters would have the
    // plus signs between addresses decoded to spaces.
    std::string body = req.method == "POST" ? req.body : req.target.substr(req.target.find('?') == std::string::npos ? req.target.size() : req.target.find('?') + 1);
    size_t pos = 0;
    while (pos < body.size()) {
      size_t next = body.find('+', pos);
      std::string word = body.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      pos = next == std::string::npos ? body.size() : next + 1;
      // Base 0 accepts both 0x-prefixed and decimal addresses. Text that is not a number gives 0
      // and is skipped, as are addresses without a name.
      uintptr_t addr = std::strtoull(word.c_str(), nullptr, 0);
      if (addr == 0) continue;
      std::string name = symbolName(addr);
      if (!name.empty()) out += Sprintf("%#x %s\n", static_cast<uint64_t>(addr), name);
    }
    res.set_content(out, "text/plain; charset=utf-8");
  };
  srv.Get("/debug/pprof/symbol", symbol);
  srv.Post("/debug/pprof/symbol", symbol);
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    // tcmalloc's own statistics when it is the allocator (for example preloaded), else glibc's.
    using GetStats = void (*)(char*, int);
    // Looked up at run time, so the program needs no link-time dependency on tcmalloc.
    if (auto stats = reinterpret_cast<GetStats>(dlsym(RTLD_DEFAULT, "MallocExtension_GetStats"))) {
      std::string buf(64 * 1024, '\0');
      stats(buf.data(), static_cast<int>(buf.size()));
      buf.resize(std::strlen(buf.c_str()));
      res.set_content(buf, "text/plain; charset=utf-8");
      return;
    }
    struct mallinfo2 mi = mallinfo2();
    res.set_content(Sprintf("# heap (glibc malloc)\narena: %d\nin_use: %d\nfree: %d\nmmapped: %d\n"
                            "keep_cost: %d\n# VmRSS etc.\n%s",
                            mi.arena, mi.uordblks, mi.fordblks, mi.hblkhd, mi.keepcost,
                            readFile("/proc/self/status")),
                    "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content("execution traces are not available in this process\n", "text/plain; charset=utf-8");
  });
}

}  // namespace

std::string PprofAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

PprofServer::PprofServer() = default;

PprofServer::~PprofServer() { Stop(); }

void PprofServer::Start(const std::string& host, const std::string& port) {
  std::string addr = PprofAddress(host, port);
  logger::Infof("pprof启动: 地址=%s", addr);
  {
    std::lock_guard lock(stopFlag().mu);
    // An earlier Stop leaves the flag raised, and a profile taken after a restart would then end
    // at once.
    stopFlag().stopping = false;
  }
  server_ = std::make_unique<httplib::Server>();
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // endpoint share a port that is taken instead of failing.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  registerPages(*server_);
  // Binding happens on this thread, so Start returns before its outcome is known; a failure shows
  // up only in the log and in ended_.
  thread_ = std::jthread([this, host, port, addr] {
    auto fail = [&](const std::string& why) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr, Error::New(Sprintf("listen tcp %s: %s", addr, why)));
      ended_ = true;
    };
    int p = 0;
    if (!port.empty()) {
      char* end = nullptr;
      long v = std::strtol(port.c_str(), &end, 10);
      if (end == port.c_str() || *end != '\0' || v < 0 || v > 65535) return fail("unknown port");
      p = static_cast<int>(v);
    }
    // An empty host listens on every interface.
    std::string bind_host = host.empty() ? "0.0.0.0" : host;
    // Cleared so that the reason logged below comes from this bind and not from an earlier call;
    // if errno stays zero, a general text is used.
    errno = 0;
    // An empty port or "0" lets the system choose a free one, and port_ then holds the number
    // chosen.
    if (p == 0) {
      int bound = server_->bind_to_any_port(bind_host);
      if (bound < 0) return fail(errno ? std::strerror(errno) : "cannot bind");
      port_ = bound;
    } else {
      if (!server_->bind_to_port(bind_host, p)) return fail(errno ? std::strerror(errno) : "cannot bind");
      port_ = p;
    }
    if (!server_->listen_after_bind()) return fail(errno ? std::strerror(errno) : "server stopped");
    ended_ = true;
  });
}

// The flag goes up first, because a handler still waiting in a profile would hold up the join. The
// loop then tries for about five seconds (500 times 10 ms) before joining. The server is destroyed
// only after the join, since the thread uses it until then, and the null pointer makes a second
// call return at once.
void PprofServer::Stop() {
  if (!server_) return;
  {
    std::lock_guard lock(stopFlag().mu);
    stopFlag().stopping = true;
  }
  stopFlag().cv.notify_all();
  // stop() only acts on a running server: repeat it until the thread has left listen.
  for (int i = 0; i < 500 && !ended_; ++i) {
    server_->stop();
    if (!ended_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace tcd::framework
