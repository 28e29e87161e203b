#include "script/engine.h"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libplatform/libplatform.h>

#include "common/format.h"
#include "log/logger.h"
#include "script/engine_platform.h"
#include "script/errors.h"
#include "script/libraries.h"
#include "script/vm.h"

namespace tcd::script {
namespace {

// The native `util` module (and the formatting behind `console`), kept in the snapshot as
// per-context data rather than as a global.
constexpr std::string_view kUtilSource = R"JS((function () {
  var hasOwn = Object.prototype.hasOwnProperty;
  function isBufferLike(v) { return v instanceof Uint8Array && typeof v.readUInt8 === 'function'; }
  function inspect(v, opts, depth, seen) {
    depth = depth || 0; seen = seen || [];
    var t = typeof v;
    if (v === null) return 'null';
    if (t === 'undefined') return 'undefined';
    if (t === 'string') return depth > 0 ? "'" + v.replace(/'/g, "\\'") + "'" : v;
    if (t === 'number' || t === 'boolean') return String(v);
    if (t === 'symbol') return v.toString();
    if (t === 'function') return '[Function: ' + (v.name || 'anonymous') + ']';
    if (seen.indexOf(v) >= 0) return '[Circular]';
    if (v instanceof Date) return isNaN(v.getTime()) ? 'Invalid Date' : v.toISOString();
    if (v instanceof RegExp) return String(v);
    if (v instanceof Error) return v.stack || String(v);
    if (isBufferLike(v)) {
      var hex = [];
      for (var i = 0; i < v.length && i < 50; i++) hex.push((v[i] < 16 ? '0' : '') + v[i].toString(16));
      return '<Buffer' + (hex.length ? ' ' + hex.join(' ') : '') + (v.length > 50 ? ' ... ' : '') + '>';
    }
    if (depth > 2) return Array.isArray(v) ? '[Array]' : '[Object]';
    seen.push(v);
    var parts = [], k;
    if (Array.isArray(v) || ArrayBuffer.isView(v)) {
      for (var j = 0; j < v.length && j < 100; j++) parts.push(inspect(v[j], opts, depth + 1, seen));
      if (v.length > 100) parts.push('... ' + (v.length - 100) + ' more items');
      seen.pop();
      return parts.length ? '[ ' + parts.join(', ') + ' ]' : '[]';
    }
    for (k in v) if (hasOwn.call(v, k)) parts.push(k + ': ' + inspect(v[k], opts, depth + 1, seen));
    seen.pop();
    return parts.length ? '{ ' + parts.join(', ') + ' }' : '{}';
  }
  function format(f) {
    var args = arguments, i = 1, out;
    if (typeof f !== 'string') {
      out = [];
      for (var a = 0; a < args.length; a++) out.push(inspect(args[a]));
      return out.join(' ');
    }
    out = f.replace(/%[sdifjoO%]/g, function (m) {
      if (m === '%%') return '%';
      if (i >= args.length) return m;
      var x = args[i++];
      switch (m) {
        case '%s': return typeof x === 'string' ? x : inspect(x, null, 1);
        case '%d': case '%i': return String(m === '%i' ? parseInt(x, 10) : Number(x));
        case '%f': return String(parseFloat(x));
        case '%j': try { return JSON.stringify(x); } catch (e) { return '[Circular]'; }
        default: return inspect(x, null, 1);
      }
    });
    for (; i < args.length; i++) out += ' ' + (typeof args[i] === 'string' ? args[i] : inspect(args[i]));
    return out;
  }
  function inherits(ctor, superCtor) {
    ctor.super_ = superCtor;
    ctor.prototype = Object.create(superCtor.prototype, {
      constructor: { value: ctor, enumerable: false, writable: true, configurable: true }
    });
  }
  return {
    format: format, inspect: function (v) { return inspect(v, null, 1); }, inherits: inherits,
    isArray: Array.isArray,
    isString: function (v) { return typeof v === 'string'; },
    isNumber: function (v) { return typeof v === 'number'; },
    isObject: function (v) { return v !== null && typeof v === 'object'; },
    isFunction: function (v) { return typeof v === 'function'; },
    isUndefined: function (v) { return v === undefined; },
    isNull: function (v) { return v === null; },
    isBuffer: isBufferLike
  };
})())JS";

}  // namespace

// crypto.getRandomValues: the global `crypto` lives in the snapshot; crypto-js gets one when it
// loads (libraries.cc).
void GetRandomValues(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsArrayBufferView() || info[0]->IsFloat32Array() ||
      info[0]->IsFloat64Array() || info[0]->IsDataView()) {
    iso->ThrowException(v8::Exception::TypeError(
        v8::String::NewFromUtf8Literal(iso, "getRandomValues: argument must be an integer array")));
    return;
  }
  auto view = info[0].As<v8::ArrayBufferView>();
  size_t n = view->ByteLength();
  if (n > 65536) {
    iso->ThrowException(v8::Exception::RangeError(
        v8::String::NewFromUtf8Literal(iso, "getRandomValues: at most 65536 bytes")));
    return;
  }
  auto* p = static_cast<uint8_t*>(view->Buffer()->Data()) + view->ByteOffset();
  for (size_t done = 0; done < n;) {
    ssize_t r = getrandom(p + done, n - done, 0);
    if (r < 0) {
      iso->ThrowException(v8::Exception::Error(
          v8::String::NewFromUtf8Literal(iso, "getRandomValues: no random source")));
      return;
    }
    done += static_cast<size_t>(r);
  }
  info.GetReturnValue().Set(info[0]);
}

namespace {

const intptr_t kExternalReferences[] = {reinterpret_cast<intptr_t>(&GetRandomValues), 0};

class StaticAsciiResource : public v8::String::ExternalOneByteStringResource {
 public:
  explicit StaticAsciiResource(std::string_view text) : text_(text) {}
  const char* data() const override { return text_.data(); }
  size_t length() const override { return text_.size(); }
  void Dispose() override { delete this; }

 private:
  std::string_view text_;
};

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string ExceptionText(v8::Isolate* iso, v8::Local<v8::Context> ctx, const v8::TryCatch& tc) {
  if (!tc.HasCaught()) return "unknown error";
  v8::String::Utf8Value s(iso, tc.Exception());
  std::string text = *s ? *s : "unknown error";
  v8::Local<v8::Message> m = tc.Message();
  if (!m.IsEmpty()) {
    text += Sprintf(" at %d:%d", m->GetLineNumber(ctx).FromMaybe(0), m->GetStartColumn() + 1);
  }
  return text;
}

}  // namespace

v8::Local<v8::String> StaticAsciiString(v8::Isolate* iso, std::string_view text) {
  return v8::String::NewExternalOneByte(iso, new StaticAsciiResource(text)).ToLocalChecked();
}

// ---- Watchdog ----

namespace {
// The watchdog looks at least this often while calls have time limits this short or shorter;
// shorter limits are met by waking it per call.
constexpr std::chrono::milliseconds kMinLook{10};

// "5.2s": how long a call has been running, for the slow-call report.
std::string SecondsText(std::chrono::steady_clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  return goFloatV(static_cast<double>(static_cast<int64_t>(s * 10)) / 10) + "s";
}
}  // namespace

Watchdog::~Watchdog() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::startLocked() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Watchdog::Register(CallState* call) {
  std::lock_guard lk(mu_);
  startLocked();
  call->prev = nullptr;
  call->next = running_;
  if (running_ != nullptr) running_->prev = call;
  running_ = call;
  // The thread looks at the list on its own schedule (a few times per slow-call threshold, and at
  // least once per time limit), so a call costs no wake-up unless its deadline comes before the
  // next look: the first call with a new, shorter limit.
  if (!call->has_deadline) return;
  shortest_limit_ = std::min(shortest_limit_, std::max<std::chrono::steady_clock::duration>(call->deadline - call->started, kMinLook));
  if (call->deadline < next_wake_) cv_.notify_one();
}

void Watchdog::Unregister(CallState* call) {
  std::lock_guard lk(mu_);
  if (call->prev != nullptr) {
    call->prev->next = call->next;
  } else if (running_ == call) {
    running_ = call->next;
  }
  if (call->next != nullptr) call->next->prev = call->prev;
  call->prev = call->next = nullptr;
}

void Watchdog::SetSlowCallThreshold(std::chrono::milliseconds threshold) {
  std::lock_guard lk(mu_);
  slow_ = threshold;
  cv_.notify_one();
}

void Watchdog::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    // Slow calls: each reported once. The lines are written after the lock is let go.
    struct Report {
      std::string table, name, elapsed;
      Context ctx;
    };
    std::vector<Report> reports;
    for (CallState* c = running_; c != nullptr; c = c->next) {
      if (!c->reported && now - c->started >= slow_) {
        c->reported = true;
        reports.push_back({c->vm->tableId(), c->vm->name(), SecondsText(now - c->started), c->vm->loggerCtx()});
      }
    }
    if (!reports.empty()) {
      lk.unlock();
      for (const Report& r : reports) {
        logger::WithContext(r.ctx)->Warnf("脚本执行时间过长: 设备表=%s,脚本=%s. 已执行 %s, 仍未结束", r.table,
                                          r.name, r.elapsed);
      }
      lk.lock();
      continue;
    }
    // The list is looked at a few times per threshold; deadlines are met exactly.
    Clock::time_point wake = now + std::min<Clock::duration>(std::max(std::chrono::milliseconds(50), slow_ / 4), shortest_limit_);
    for (CallState* c = running_; c != nullptr; c = c->next) {
      if (!c->has_deadline || c->expired) continue;
      if (c->deadline <= now) {
        // Still under mu_: the call cannot finish Unregister and free its state meanwhile.
        c->expired = true;
        c->host->Expire(c);
      } else {
        wake = std::min(wake, c->deadline);
      }
    }
    next_wake_ = wake;
    cv_.wait_until(lk, wake);
    next_wake_ = Clock::time_point::max();
  }
}

// ---- IsolateHost ----

// Isolate data slot holding the IsolateHost.
constexpr uint32_t kHostSlot = 0;

IsolateHost::IsolateHost() {
  Engine& engine = Engine::Get();
  v8::Isolate::CreateParams params;
  params.snapshot_blob = const_cast<v8::StartupData*>(engine.blob());
  params.external_references = engine.externalReferences();
  params.array_buffer_allocator = engine.allocator();
  const EngineOptions& opt = engine.options();
  if (opt.max_old_generation_mb > 0) {
    params.constraints.set_max_old_generation_size_in_bytes(opt.max_old_generation_mb << 20);
  }
  if (opt.max_young_generation_kb > 0) {
    params.constraints.set_max_young_generation_size_in_bytes(opt.max_young_generation_kb << 10);
    params.constraints.set_initial_young_generation_size_in_bytes(opt.max_young_generation_kb << 10);
  }
  isolate_ = v8::Isolate::New(params);
  isolate_->SetData(kHostSlot, this);
  isolate_->AddNearHeapLimitCallback(&IsolateHost::NearHeapLimit, this);
  isolate_->AddGCEpilogueCallback(&IsolateHost::AfterFullCollection, this, v8::kGCTypeMarkSweepCompact);
  libraries_.resize(kLibraryCount);
  next_housekeeping_ = std::chrono::steady_clock::now() + opt.housekeeping_interval;
  // Isolates made together grow alike; spread over 1 to 2 times the allowance, their
  // collections do not all fall in the same few seconds.
  static std::atomic<unsigned> made{0};
  const size_t base = opt.heap_growth_notice_kb << 10;
  growth_allowance_ = base + base * (made.fetch_add(1, std::memory_order_relaxed) % 8) / 8;
}

void IsolateHost::AfterFullCollection(v8::Isolate*, v8::GCType, v8::GCCallbackFlags, void* data) {
  // Inside the collection, on the thread holding the isolate: a flag only.
  static_cast<IsolateHost*>(data)->full_collection_ = true;
}

size_t IsolateHost::NearHeapLimit(void* data, size_t current_limit, size_t initial_limit) {
  auto* h = static_cast<IsolateHost*>(data);
  // Called inside a collection on the thread that allocates: only flags and C++ here. Nothing
  // allocates on the V8 heap while holding term_mu_, so taking it cannot deadlock.
  std::string table, name;
  Context log_ctx;
  {
    std::lock_guard lk(h->term_mu_);
    if (h->running_ != nullptr) {
      h->CancelLocked(h->running_);
      if (h->running_->vm != nullptr) {
        table = h->running_->vm->tableId();
        name = h->running_->vm->name();
        log_ctx = h->running_->vm->loggerCtx();
      }
    }
  }
  logger::WithContext(log_ctx)->Errorf("脚本内存超出上限: 设备表=%s,脚本=%s. 堆上限 %d MB, 调用被中断", table, name,
                                       static_cast<int64_t>(initial_limit >> 20));
  // Room to unwind; the initial limit comes back once the heap has shrunk (see
  // AutomaticallyRestoreInitialHeapLimit). Past four times the limit V8 is left to fail.
  if (current_limit >= 4 * initial_limit) return current_limit;
  h->isolate_->AutomaticallyRestoreInitialHeapLimit(0.5);
  return current_limit + std::max<size_t>(initial_limit / 2, 16 << 20);
}

IsolateHost::~IsolateHost() {
  {
    v8::Locker locker(isolate_);
    v8::Isolate::Scope scope(isolate_);
    for (auto& [id, g] : retained_) g.Reset();
    retained_.clear();
    for (auto& g : libraries_) g.Reset();
  }
  isolate_->Dispose();
}

IsolateHost* IsolateHost::From(v8::Isolate* iso) { return static_cast<IsolateHost*>(iso->GetData(kHostSlot)); }

v8::MaybeLocal<v8::UnboundScript> IsolateHost::LibraryScript(size_t index) {
  if (!libraries_[index].IsEmpty()) return libraries_[index].Get(isolate_);
  const LibraryInfo& lib = Library(index);
  std::shared_ptr<const std::vector<uint8_t>> cache = Engine::Get().libraryCache(index);
  v8::ScriptOrigin origin(isolate_, v8::String::NewFromUtf8(isolate_, lib.path.data(), v8::NewStringType::kNormal,
                                                            static_cast<int>(lib.path.size()))
                                        .ToLocalChecked());
  // The source stays with the isolate (lazy functions are compiled from it later); it is the
  // program's own static text, so every isolate shares it.
  v8::ScriptCompiler::Source source(
      StaticAsciiString(isolate_, LibraryWrappedSource(index)), origin,
      cache ? new v8::ScriptCompiler::CachedData(cache->data(), static_cast<int>(cache->size())) : nullptr);
  v8::Local<v8::UnboundScript> script;
  if (!v8::ScriptCompiler::CompileUnboundScript(
           isolate_, &source, cache ? v8::ScriptCompiler::kConsumeCodeCache : v8::ScriptCompiler::kNoCompileOptions)
           .ToLocal(&script)) {
    return {};
  }
  libraries_[index].Reset(isolate_, script);
  return script;
}

uint64_t IsolateHost::Retain(v8::Local<v8::Value> value) {
  uint64_t id = next_id_++;
  retained_.emplace(id, v8::Global<v8::Value>(isolate_, value));
  return id;
}

v8::Local<v8::Value> IsolateHost::Retained(uint64_t id) {
  auto it = retained_.find(id);
  if (it == retained_.end()) return v8::Undefined(isolate_);
  return it->second.Get(isolate_);
}

void IsolateHost::Release(uint64_t id) {
  std::lock_guard lk(release_mu_);
  released_.push_back(id);
  any_released_.store(true, std::memory_order_release);
}

void IsolateHost::DrainReleased(std::chrono::steady_clock::time_point now) {
  if (now >= next_housekeeping_) {
    next_housekeeping_ = now + Engine::Get().options().housekeeping_interval;
    // The collector's own tasks (finishing marks, the memory reducer) run only when pumped.
    for (int i = 0; i < 64 && v8::platform::PumpMessageLoop(Engine::Get().platform(), isolate_); ++i) {
    }
    // A full collection only where garbage has piled up: handlers' garbage mostly dies young, so
    // most isolates seldom need one, and one per isolate per period dominated the CPU.
    v8::HeapStatistics hs;
    isolate_->GetHeapStatistics(&hs);
    const size_t used = hs.used_heap_size();
    // Runtimes being built here (connections starting) are growth too, but not garbage.
    if (full_collection_ || settled_heap_ == 0 || hs.number_of_native_contexts() != settled_contexts_) {
      full_collection_ = false;
      settled_heap_ = used;
      settled_contexts_ = hs.number_of_native_contexts();
    } else if (used > settled_heap_ + std::max(growth_allowance_, settled_heap_ / 4)) {
      isolate_->MemoryPressureNotification(v8::MemoryPressureLevel::kModerate);
    }
  }
  std::vector<uint64_t> ids;
  if (!any_released_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(release_mu_);
    any_released_.store(false, std::memory_order_relaxed);
    ids.swap(released_);
  }
  for (uint64_t id : ids) {
    auto it = retained_.find(id);
    if (it != retained_.end()) {
      it->second.Reset();
      retained_.erase(it);
    }
  }
}

void IsolateHost::Expire(CallState* call) {
  std::lock_guard lk(term_mu_);
  call->timed_out = true;
  if (running_ == call) isolate_->TerminateExecution();
  call->wake.notify_all();
}

void IsolateHost::CancelLocked(CallState* call) {
  call->cancelled = true;
  // Only while this very call holds the isolate: a termination never strikes another runtime's
  // call on a shared isolate.
  if (running_ == call) isolate_->TerminateExecution();
  call->wake.notify_all();
  if (call->cancel_blocking) call->cancel_blocking();
}

// ---- Engine ----

namespace {
std::mutex g_engine_mu;
// Set once, under g_engine_mu; read without it on every script call.
std::atomic<Engine*> g_engine{nullptr};
}  // namespace

void IsolateHost::NoteLargeBuffers(size_t bytes) {
  if (bytes == 0) return;
  large_since_collect_ += bytes;
  if (large_since_collect_ < Engine::Get().options().large_buffer_collect_bytes) return;
  large_since_collect_ = 0;
  isolate_->LowMemoryNotification();
}

Engine& Engine::Init(const EngineOptions& options) {
  std::lock_guard lk(g_engine_mu);
  if (g_engine.load(std::memory_order_relaxed) == nullptr) {
    g_engine.store(new Engine(options), std::memory_order_release);  // lives until exit
  }
  return *g_engine.load(std::memory_order_relaxed);
}

Engine& Engine::Get() {
  if (Engine* e = g_engine.load(std::memory_order_acquire)) return *e;
  return Init(EngineOptions{});
}

const intptr_t* Engine::externalReferences() const { return kExternalReferences; }

Engine::Engine(const EngineOptions& options) : options_(options) {
  // Optimizing compiles run on the calling thread. Done on the platform's worker, their memory
  // was not given back: at 1,000 connections the isolates optimize their handlers at about the
  // same time, 7-12 minutes in, and V8's malloc'd memory went from 3 MB to 33 MB and stayed
  // (finished compiles are installed only at an interrupt on the isolate's thread, which our
  // short calls under a fresh top-level Locker each seem to miss). Compiled here, nothing stays.
  static constexpr char kFlags[] = "--no-concurrent-recompilation";
  v8::V8::SetFlagsFromString(kFlags, sizeof(kFlags) - 1);
  platform_ = v8::platform::NewDefaultPlatform(options.platform_threads);
  v8_platform_ = NewEnginePlatform(platform_.get());
  v8::V8::InitializePlatform(v8_platform_.get());
  v8::V8::Initialize();
  allocator_ = NewCountingAllocator();
  auto t0 = std::chrono::steady_clock::now();
  auto c0 = ThreadCpuTime();
  library_code_.resize(kLibraryCount);
  Error err = checkLibraries();
  if (err.ok()) err = buildSnapshot();
  snapshot_cpu_time_ = ThreadCpuTime() - c0;
  if (err.failed()) {
    // The libraries are part of the program: without them no runtime can work.
    logger::Fatalf("%s", err.Text());
  }
  snapshot_time_ = std::chrono::steady_clock::now() - t0;
}

// Every library is compiled once here: a bundle that is missing or does not compile ends the
// process at start rather than when a script first needs it. The code caches made here hold what
// compiling found; the first run of each library replaces them (offerLibraryCache).
Error Engine::checkLibraries() {
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator_.get();
  v8::Isolate* iso = v8::Isolate::New(params);
  Error err;
  {
    v8::Locker locker(iso);
    v8::Isolate::Scope is(iso);
    v8::HandleScope hs(iso);
    v8::Local<v8::Context> ctx = v8::Context::New(iso);
    v8::Context::Scope cs(ctx);
    for (size_t i = 0; i < kLibraryCount && err.ok(); ++i) {
      const LibraryInfo& lib = Library(i);
      std::string_view text = LibraryWrappedSource(i);
      if (text.empty()) {
        err = Errorf("read %s err,%s", lib.path, "file does not exist");
        break;
      }
      v8::TryCatch tc(iso);
      v8::ScriptOrigin origin(iso, v8::String::NewFromUtf8(iso, lib.path.data(), v8::NewStringType::kNormal,
                                                           static_cast<int>(lib.path.size()))
                                       .ToLocalChecked());
      v8::ScriptCompiler::Source source(StaticAsciiString(iso, text), origin);
      v8::Local<v8::UnboundScript> script;
      if (!v8::ScriptCompiler::CompileUnboundScript(iso, &source).ToLocal(&script)) {
        err = Errorf("compile %s err,%s", lib.path, ExceptionText(iso, ctx, tc));
        break;
      }
      std::unique_ptr<v8::ScriptCompiler::CachedData> cache(v8::ScriptCompiler::CreateCodeCache(script));
      if (cache) {
        library_code_[i].cache = std::make_shared<const std::vector<uint8_t>>(cache->data, cache->data + cache->length);
      }
    }
  }
  iso->Dispose();
  return err;
}

std::shared_ptr<const std::vector<uint8_t>> Engine::libraryCache(size_t index) const {
  std::lock_guard lk(library_mu_);
  return library_code_[index].cache;
}

void Engine::offerLibraryCache(size_t index, v8::Local<v8::UnboundScript> script) {
  {
    std::lock_guard lk(library_mu_);
    if (library_code_[index].warm) return;
    library_code_[index].warm = true;  // this caller makes it
  }
  std::unique_ptr<v8::ScriptCompiler::CachedData> cache(v8::ScriptCompiler::CreateCodeCache(script));
  if (!cache) return;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(cache->data, cache->data + cache->length);
  std::lock_guard lk(library_mu_);
  library_code_[index].cache = std::move(bytes);
}

// The snapshot holds only what every runtime needs at once: the global `crypto`, and as
// per-context data the function that makes a termination act and the `util` module.
Error Engine::buildSnapshot() {
  v8::SnapshotCreator creator(kExternalReferences);
  v8::Isolate* iso = creator.GetIsolate();
  {
    v8::HandleScope hs(iso);
    v8::Local<v8::Context> ctx = v8::Context::New(iso);
    v8::Context::Scope cs(ctx);
    v8::TryCatch tc(iso);

    v8::Local<v8::Object> crypto = v8::Object::New(iso);
    v8::Local<v8::Function> grv = v8::Function::New(ctx, GetRandomValues).ToLocalChecked();
    (void)crypto->Set(ctx, v8::String::NewFromUtf8Literal(iso, "getRandomValues"), grv);
    (void)ctx->Global()->Set(ctx, v8::String::NewFromUtf8Literal(iso, "crypto"), crypto);

    auto run = [&](std::string_view name, std::string_view src) -> v8::MaybeLocal<v8::Value> {
      v8::ScriptOrigin origin(iso, v8::String::NewFromUtf8(iso, name.data(), v8::NewStringType::kNormal,
                                                           static_cast<int>(name.size()))
                                       .ToLocalChecked());
      v8::Local<v8::Script> script;
      if (!v8::Script::Compile(ctx, StaticAsciiString(iso, src), &origin).ToLocal(&script)) return {};
      return script->Run(ctx);
    };
    v8::Local<v8::Value> kick, util;
    if (!run("kick", "(function(){})").ToLocal(&kick) || !run("util", kUtilSource).ToLocal(&util)) {
      return CodedError(kCodeLoadLibraries, Error::New(ExceptionText(iso, ctx, tc)));
    }
    size_t k = creator.AddData(ctx, kick);
    size_t u = creator.AddData(ctx, util);
    if (k != kKickIndex || u != kUtilIndex) std::abort();  // indices are fixed above
    creator.SetDefaultContext(ctx);
  }
  blob_ = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
  if (blob_.data == nullptr) return Error::New("compile snapshot err,no data");
  return {};
}

std::shared_ptr<IsolateHost> Engine::AcquireIsolate() { return std::make_shared<IsolateHost>(); }

namespace {
thread_local int t_isolate_lane = 0;
}  // namespace

void Engine::SetIsolateLane(int lane) { t_isolate_lane = ((lane % kIsolateLanes) + kIsolateLanes) % kIsolateLanes; }

std::shared_ptr<IsolateHost> Engine::AcquireIsolate(IsolateRole role, size_t slot, int per) {
  if (per <= 0) per = std::max(1, options_.connections_per_isolate);
  if (per == 1) return std::make_shared<IsolateHost>();
  std::lock_guard lk(pool_mu_);
  Shared& sh = shared_[{static_cast<int>(role), slot, t_isolate_lane}];
  std::shared_ptr<IsolateHost> host = sh.host.lock();
  if (host && sh.connections < per) {
    ++sh.connections;
    return host;
  }
  host = std::make_shared<IsolateHost>();
  sh.host = host;
  sh.connections = 1;
  return host;
}

}  // namespace tcd::script
