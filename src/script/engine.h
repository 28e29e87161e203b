#pragma once
// The process-wide script engine (V8): the platform, a small startup snapshot (what every runtime
// needs: crypto, the `util` module behind console), the code caches of the eight preloaded
// libraries (which a runtime loads only when its script touches them, see libraries.h), the
// isolates that runtimes live in, and the watchdog that bounds handler calls and reports
// long-running ones.
//
// A runtime (ScriptVM) is one v8::Context. Contexts live in an IsolateHost. Isolates are handed
// out by role (AcquireIsolate(role, slot)): the receive runtimes of a connection (connection,
// split, parse) share one, its command runtime and each of its timers have their own, so roles of
// one connection never wait for each other's lock; several connections may share an isolate of
// the same role (EngineOptions::connections_per_isolate). Every entry into an isolate holds its
// v8::Locker; blocking host calls release it with v8::Unlocker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <v8.h>

#include "common/error.h"

namespace tcd::script {

struct EngineOptions {
  /// Worker threads of V8's platform (background compilation and GC); 1 suits 2-core hosts.
  int platform_threads = 1;
  /// How many connections share one isolate of a role (AcquireIsolate(role, slot)). An isolate
  /// costs about 2.5 MB beyond its contexts, so 1 (every connection with its own receive, command
  /// and timer isolates) would cost 2.5 MB per role and connection; with 8 it is about 0.3 MB.
  /// The price: the connections on one isolate take turns in that role (a parse that computes for
  /// seconds delays the parses of up to 7 other connections; a handler time limit bounds that).
  int connections_per_isolate = 8;
  /// Old-generation heap of each isolate, in MiB (0: V8's default, sized for a browser tab). A
  /// call that needs more is ended like one closed from outside ("脚本执行被中断") and logged; the
  /// process goes on.
  size_t max_old_generation_mb = 128;
  /// Young generation of each isolate, in KiB (0: V8's default of several MiB, which it grows
  /// into over minutes). Handlers make little short-lived garbage. V8 raises a smaller figure to
  /// its own floor (1 MiB for each half of the young generation in this version). An isolate
  /// starts at this size: grown into over the first minutes, a smaller start promoted garbage to
  /// the old generation meanwhile (1,000 connections: +13 % RSS in 6 minutes, flat at this size).
  size_t max_young_generation_kb = 768;
  /// An isolate in use has the collector's pending tasks run at most this often, on the thread
  /// entering it: nothing else runs V8's foreground tasks here, and without them memory is given
  /// back late.
  std::chrono::seconds housekeeping_interval{5};
  /// At housekeeping, an isolate whose heap has grown by more than this (KiB; 1 to 2 times it,
  /// spread over the isolates), and by more than a quarter, since its last full collection gets a
  /// moderate memory-pressure notice (one full collection). A notice to every isolate at a fixed
  /// period took most of the CPU with a thousand connections.
  size_t heap_growth_notice_kb = 512;
  /// Large ArrayBuffer backing stores (kLargeBackingStore and up) that an isolate's calls may
  /// allocate before the entry that passes this asks for a full collection on its way out. V8
  /// itself waits for 64 MiB of outside memory, and an idle isolate makes no heap garbage to
  /// collect them by: a burst of megabyte command buffers stayed in the process for minutes.
  size_t large_buffer_collect_bytes = 16u << 20;
};

/// Backing stores this size and up count towards EngineOptions::large_buffer_collect_bytes.
inline constexpr size_t kLargeBackingStore = 64u << 10;
/// Bytes of large backing stores allocated on this thread so far (any isolate).
size_t LargeBackingBytesOnThisThread();
/// Bytes of large backing stores allocated and not yet freed, process-wide.
size_t LargeBackingBytesLive();
/// V8's default ArrayBuffer allocator, counting the large backing stores for the two above.
std::unique_ptr<v8::ArrayBuffer::Allocator> NewCountingAllocator();

/// What the runtimes on an isolate do for their connection. Within one connection no two roles
/// (and no two timers) share an isolate, so none of them waits for another's lock.
enum class IsolateRole { kReceive, kCommand, kTimer };

/// A handler call running longer than this is reported once (warning), time limit or not.
inline constexpr std::chrono::milliseconds kDefaultSlowCallThreshold{5000};

class IsolateHost;
class ScriptVM;

/// One running top-level call into a runtime; the watchdog, SleepMill and the ending of
/// runtimes look at it.
struct CallState {
  IsolateHost* host = nullptr;
  ScriptVM* vm = nullptr;
  std::thread::id thread;  // the thread making the call
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point deadline{};
  bool has_deadline = false;
  bool timed_out = false;  // guarded by host->term_mu_
  bool cancelled = false;  // guarded by host->term_mu_: ended from outside (close, Stop)
  /// Cancels the blocking host call in progress (WithoutIsolate), if any; guarded by
  /// host->term_mu_.
  std::function<void()> cancel_blocking;
  std::condition_variable wake;  // wakes a SleepMill when the call is ended
  // The watchdog's list of running calls (guarded by the watchdog's lock).
  CallState* prev = nullptr;
  CallState* next = nullptr;
  bool reported = false;
  bool expired = false;  // the deadline has been acted on; guarded by the watchdog's lock
};

/// Interrupts calls that run past their deadline, and reports once each call that runs longer
/// than the slow-call threshold. One thread for the whole process, started on first use; all
/// operations from any thread.
class Watchdog {
 public:
  Watchdog() = default;
  ~Watchdog();
  /// Every top-level call is registered for its duration (cheap: a list insertion), with its
  /// deadline if it has one (`has_deadline`, `deadline`).
  void Register(CallState* call);
  void Unregister(CallState* call);
  void SetSlowCallThreshold(std::chrono::milliseconds threshold);

 private:
  void run();
  void startLocked();
  std::mutex mu_;
  std::condition_variable cv_;
  CallState* running_ = nullptr;  // list head; guarded by mu_
  // When the thread wakes next on its own (max(): not waiting); guarded by mu_.
  std::chrono::steady_clock::time_point next_wake_ = std::chrono::steady_clock::time_point::max();
  // The shortest time limit seen; the thread looks at least this often (guarded by mu_).
  std::chrono::steady_clock::duration shortest_limit_ = std::chrono::steady_clock::duration::max();
  std::chrono::milliseconds slow_ = kDefaultSlowCallThreshold;  // guarded by mu_
  bool stop_ = false;                                           // guarded by mu_
  std::thread thread_;
};

/// One V8 isolate and what its contexts share: cached templates, the running-call slot used for
/// termination, and values kept alive for the script contexts. Thread-safe; owned (shared) by the
/// runtimes living in it.
class IsolateHost {
 public:
  IsolateHost();
  ~IsolateHost();
  IsolateHost(const IsolateHost&) = delete;
  IsolateHost& operator=(const IsolateHost&) = delete;

  v8::Isolate* isolate() const { return isolate_; }
  /// The host of an isolate made by IsolateHost (nullptr for others).
  static IsolateHost* From(v8::Isolate* iso);

  /// Library `index` compiled for this isolate (from the engine's code cache), compiled on first
  /// use; empty with an exception pending when it does not compile. Needs the isolate's lock.
  v8::MaybeLocal<v8::UnboundScript> LibraryScript(size_t index);

  /// Keeps `value` alive until Release(id); both need the isolate's lock (Release does not).
  uint64_t Retain(v8::Local<v8::Value> value);
  v8::Local<v8::Value> Retained(uint64_t id);
  /// May be called from any thread without the isolate's lock: the handle is freed at the next
  /// entry into the isolate.
  void Release(uint64_t id);
  /// Frees handles released from other threads, and does the periodic housekeeping when due
  /// (EngineOptions::housekeeping_interval); called on entry, under the isolate's lock.
  void DrainReleased(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  /// At the end of an entry, with its handle scope closed: `bytes` of large backing stores were
  /// allocated during it. Once they add up to EngineOptions::large_buffer_collect_bytes since the
  /// last time, a full collection frees the ones no longer used. Under the isolate's lock.
  void NoteLargeBuffers(size_t bytes);

  /// Terminates `call` if it is the one running here now; otherwise marks it timed out so a
  /// sleeping call gives up when it wakes.
  void Expire(CallState* call);
  /// Ends `call` from outside (its runtime is closed or discarded): terminates it if it runs
  /// here now, wakes its sleep and cancels its blocking host call; otherwise it ends as soon as
  /// it comes back into the isolate. Needs term_mu_.
  void CancelLocked(CallState* call);

 private:
  friend class ScriptVM;  // keeps the running-call slot (entries, WithoutIsolate)

  // Termination bookkeeping (see ScriptVM::Interrupt and Watchdog).
  std::mutex term_mu_;
  CallState* running_ = nullptr;  // the call currently executing JS here; guarded by term_mu_
  v8::Isolate* isolate_ = nullptr;
  /// V8 is about to run out of this isolate's heap: the running call is ended and the limit
  /// raised so that it can unwind.
  static size_t NearHeapLimit(void* data, size_t current_limit, size_t initial_limit);
  static void AfterFullCollection(v8::Isolate* iso, v8::GCType type, v8::GCCallbackFlags flags, void* data);
  std::chrono::steady_clock::time_point next_housekeeping_{};  // under the isolate's lock
  // Heap in use when housekeeping first looked after the last full collection or after the
  // isolate's contexts changed in number (0: not yet); what grows past it is garbage.
  size_t settled_heap_ = 0;       // under the isolate's lock
  size_t settled_contexts_ = 0;   // under the isolate's lock
  size_t growth_allowance_ = 0;   // bytes; set at creation
  bool full_collection_ = false;  // under the isolate's lock: one since the last housekeeping
  std::unordered_map<uint64_t, v8::Global<v8::Value>> retained_;  // under the isolate's lock
  std::vector<v8::Global<v8::UnboundScript>> libraries_;          // under the isolate's lock
  uint64_t next_id_ = 1;                                          // under the isolate's lock
  size_t large_since_collect_ = 0;                                // under the isolate's lock
  std::mutex release_mu_;
  std::vector<uint64_t> released_;  // guarded by release_mu_
  std::atomic<bool> any_released_{false};  // released_ may be non-empty: entries skip the lock otherwise
};

/// The process-wide engine. Get() initialises V8, builds the snapshot and compiles the libraries
/// on first use; a library that cannot be read or compiled ends the process ("read %s err,%s",
/// "compile %s err,%s").
class Engine {
 public:
  /// Initialises with `options` unless already initialised (then the options are ignored).
  static Engine& Init(const EngineOptions& options);
  static Engine& Get();

  /// A new isolate of its own.
  std::shared_ptr<IsolateHost> AcquireIsolate();
  /// An isolate for one role of a connection (`slot`: the timer index for kTimer). Shared with
  /// the same role of up to connections_per_isolate - 1 other connections; released with the
  /// last runtime in it. Threads on different lanes (SetIsolateLane) fill different isolates.
  /// `per` > 0 overrides EngineOptions::connections_per_isolate for this isolate's filling.
  std::shared_ptr<IsolateHost> AcquireIsolate(IsolateRole role, size_t slot = 0, int per = 0);
  /// Lanes of AcquireIsolate(role, slot): threads that build runtimes side by side each take
  /// one, so that they do not fill the same isolate and wait for each other's lock on it.
  static constexpr int kIsolateLanes = 4;
  /// This thread's lane (taken modulo kIsolateLanes; 0 unless set).
  static void SetIsolateLane(int lane);
  /// Calls running longer than `threshold` are reported (kDefaultSlowCallThreshold unless set).
  void SetSlowCallThreshold(std::chrono::milliseconds threshold) {
    watchdog_.SetSlowCallThreshold(threshold);
  }

  Watchdog& watchdog() { return watchdog_; }
  v8::Platform* platform() const { return platform_.get(); }
  const EngineOptions& options() const { return options_; }
  const v8::StartupData* blob() const { return &blob_; }
  const intptr_t* externalReferences() const;
  v8::ArrayBuffer::Allocator* allocator() const { return allocator_.get(); }
  /// Time spent at start-up building the snapshot and checking the libraries.
  std::chrono::nanoseconds snapshotBuildTime() const { return snapshot_time_; }
  /// CPU time of the building thread for the same step (wall time suffers on a busy host).
  std::chrono::nanoseconds snapshotBuildCpuTime() const { return snapshot_cpu_time_; }

  /// The code cache of library `index` (nullptr: none). Any thread.
  std::shared_ptr<const std::vector<uint8_t>> libraryCache(size_t index) const;
  /// After a library has run for the first time in the process: its code cache is remade from
  /// `script`, which now holds the functions compiled while it loaded. Needs that isolate's lock.
  void offerLibraryCache(size_t index, v8::Local<v8::UnboundScript> script);
  /// Snapshot size in bytes.
  size_t snapshotSize() const { return static_cast<size_t>(blob_.raw_size); }

  // Indices of per-context data stored in the snapshot.
  static constexpr size_t kKickIndex = 0;  // function(){}: entering it acts on a termination
  static constexpr size_t kUtilIndex = 1;  // the native `util` module object

 private:
  explicit Engine(const EngineOptions& options);
  Error buildSnapshot();
  Error checkLibraries();

  EngineOptions options_;
  std::unique_ptr<v8::Platform> platform_;     // libplatform's: runs the tasks (PumpMessageLoop)
  std::unique_ptr<v8::Platform> v8_platform_;  // what V8 was given: platform_ with our page allocator
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::StartupData blob_{nullptr, 0};
  std::chrono::nanoseconds snapshot_time_{0};
  std::chrono::nanoseconds snapshot_cpu_time_{0};
  Watchdog watchdog_;
  struct Shared {
    std::weak_ptr<IsolateHost> host;
    int connections = 0;
  };
  struct LibraryCode {
    std::shared_ptr<const std::vector<uint8_t>> cache;  // guarded by library_mu_
    bool warm = false;  // remade after a run; guarded by library_mu_
  };
  mutable std::mutex library_mu_;
  std::vector<LibraryCode> library_code_;
  std::mutex pool_mu_;
  // By (role, slot, lane); guarded by pool_mu_.
  std::map<std::tuple<int, size_t, int>, Shared> shared_;
};

/// The one-byte external string over static ASCII text (the embedded bundles).
v8::Local<v8::String> StaticAsciiString(v8::Isolate* iso, std::string_view text);

/// crypto.getRandomValues(typed integer array): fills it from the system's random source.
void GetRandomValues(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace tcd::script
