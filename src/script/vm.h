#pragma once
// Handler programs and the runtimes that run them. CompileScripts compiles a table's handlers once
// (V8 code cache); NewScriptVM builds one runtime (a context from the engine's snapshot, with the
// base globals, the options' built-ins and the handler's top-level code); SetClient gives it its
// `client` object; CallWithClient calls its `handler`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <v8.h>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "metrics/metrics.h"
#include "script/builtins/split.h"
#include "script/engine.h"
#include "script/host.h"

namespace tcd::script {

/// One compiled handler program: its source and V8 code cache. Shared read-only by every runtime
/// of a table; runtimes keep it alive as long as their isolate may read its source.
struct CompiledProgram {
  std::string name;    // "parseHandler", "timer-2", ...
  std::string source;
  bool ascii = false;  // source is pure ASCII: runtimes read it in place
  std::vector<uint8_t> code_cache;
  // A split program that only hands windows to one built-in splitter: the binding that holds it
  // (SplitIdiomBinding); "" otherwise.
  std::string split_binding;
  // A handler that does nothing (EmptyHandlerProgram): calling it may be left out.
  bool empty_handler = false;
};
using Program = std::shared_ptr<const CompiledProgram>;

/// The compiled handler programs of one table.
struct Scripts {
  Program parserProgram;
  Program splitProgram;
  Program connectionProgram;
  Program commandProgram;
  std::vector<Program> timerPrograms;  // one slot per timer; empty for a disabled timer
};

/// The handler sources of a table's settings.
struct TimerSource {
  std::string script;
  bool enabled = false;
};
struct HandlerSources {
  std::string parseHandler;
  std::string splitHandler;
  std::string commandHandler;
  std::string connectionHandler;
  std::vector<TimerSource> timers;
};

/// Compiles the table's handlers in order (parse, split, command, connection, enabled timers);
/// the first failure is returned with its text ("解析数据处理脚本失败, %w", ...). Any thread.
Result<Scripts> CompileScripts(const HandlerSources& settings);
/// Compiles one program under `name` (errors: the script error with its location).
Result<Program> CompileProgram(std::string name, std::string source);

/// Adds built-ins to a runtime before its script runs. Applied inside the runtime's entry.
class Option {
 public:
  virtual ~Option() = default;
  virtual Error Apply(ScriptVM& vm) const = 0;
};
using OptionPtr = std::shared_ptr<const Option>;
/// Adapts a plain function to Option.
class OptionFn : public Option {
 public:
  explicit OptionFn(std::function<Error(ScriptVM&)> fn) : fn_(std::move(fn)) {}
  Error Apply(ScriptVM& vm) const override { return fn_(vm); }

 private:
  std::function<Error(ScriptVM&)> fn_;
};

/// Bytes handed to a handler: become a new Buffer holding a copy, or, when `lent`, a Buffer over
/// the bytes themselves (its own ArrayBuffer of exactly these bytes, offset 0) that is detached
/// when the call returns: whatever the script kept of it (the Buffer, slices, its ArrayBuffer)
/// then reads as empty. Lent bytes must stay alive and unchanged by the host for the call.
struct BytesArg {
  std::span<const uint8_t> data;
  bool lent = false;
};
/// A script value kept by the host across calls (MakeValue); passed unchanged.
struct ValueRef {
  uint64_t id = 0;
};
/// A host value for ToValue: absent → null, bool, integer, number, string, list of strings
/// (array), bytes (Buffer), JSON (objects/arrays/values), or a kept script value.
using Arg = std::variant<std::monostate, bool, int64_t, double, std::string,
                         std::vector<std::string>, BytesArg, Json, ValueRef>;

/// Marks an error as an interruption of the call (a built-in's abort or the time limit).
struct ScriptInterrupt {
  bool timeout = false;
};

/// "脚本执行被中断": what host code returns when the call it runs in is being ended. The
/// termination goes on by itself; host code must not rethrow it (that makes it catchable).
inline Error InterruptedError() { return Error::WithPayload("脚本执行被中断", Error(), ScriptInterrupt{false}); }

/// A remote call made by a script's client method (the run log of reportCommand) gives up after
/// this long.
inline constexpr std::chrono::seconds kHostCallTimeout{30};

/// A non-owning reference to a callable, for arguments used only during the call (no allocation,
/// unlike std::function with more than a pointer captured).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
  FnRef(F&& f)  // NOLINT: implicit by design, like std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

/// Property names that host code reads on every call, interned once per runtime.
enum class Key { kDrop, kPackage, kStart, kLength, kNext, kId, kTime, kValues, kToJSON, kBuffer, kCount };

/// Runtime settings beyond the handler itself.
struct VMSettings {
  /// The isolate to live in; the runtimes of one connection should share one
  /// (Engine::AcquireIsolate()). Empty: a fresh one is acquired.
  std::shared_ptr<IsolateHost> isolate;
  /// Time limit of each handler call (and of the top-level run); zero: none.
  std::chrono::milliseconds timeout{0};
  /// The connection's counters; the runtime counts its calls under its own name. Null: none.
  metrics::ConnectionMetrics* metrics = nullptr;
};

/// One runtime bound to one handler of one connection. Every public entry point takes the
/// runtime's lock for its whole duration, so any thread may call; one call runs at a time.
class ScriptVM {
 public:
  ~ScriptVM();
  ScriptVM(const ScriptVM&) = delete;
  ScriptVM& operator=(const ScriptVM&) = delete;

  /// Builds the client object (platform API hook, context methods, send, getDeviceId,
  /// reportCommand, close) and sets the global `client`. `client` must outlive the runtime.
  Error SetClient(ClientBinding* client);

  /// Reads a handler's result inside the call's entry (the value is valid only there).
  using ResultReader = std::function<Error(v8::Local<v8::Value>)>;
  /// Calls handler(client, args...) with `this` undefined. Errors: script exceptions and
  /// interruptions with the script location, failed argument conversions, the reader's error.
  Error CallWithClient(std::span<const Arg> args, const ResultReader& read = nullptr);
  Error CallWithClient(std::initializer_list<Arg> args, const ResultReader& read = nullptr) {
    return CallWithClient(std::span<const Arg>(args.begin(), args.size()), read);
  }

  // Calls with the common result readings.
  /// Split handler over `window`: the contract-checked decision (none: no decision). When
  /// `returned` is given it receives the returned value's plain text (for debug logs).
  Result<std::optional<builtins::Result>> CallSplit(std::span<const uint8_t> window,
                                                    std::string* returned = nullptr);
  /// A handler whose result is encoded as JSON text; "" when it returned undefined, null or NaN.
  Result<std::string> CallForJson(std::span<const Arg> args);
  /// A handler returning a Buffer: a copy of its bytes (BufferToBytes errors unchanged).
  Result<std::vector<uint8_t>> CallForBytes(std::span<const Arg> args);

  /// Keeps a script value made from `value` for later calls (e.g. one array for a timer run).
  Result<ValueRef> MakeValue(const Arg& value);
  void DropValue(ValueRef ref);

  // ---- for host functions and options (inside an entry only) ----
  v8::Isolate* isolate() const { return iso_; }
  v8::Local<v8::Context> context() const { return context_.Get(iso_); }
  /// Converts a host value (see Arg); a conversion failure is an error.
  Result<v8::Local<v8::Value>> ToValue(const Arg& value);
  /// Part of every runtime: undefined/null/NaN give no bytes; otherwise the view of the Buffer.
  Result<std::span<const uint8_t>> BufferToBytes(v8::Local<v8::Value> value);
  /// A new Buffer of this runtime holding a copy of `bytes`.
  v8::Local<v8::Value> NewBuffer(std::span<const uint8_t> bytes);
  /// A Buffer over `bytes` without a copy, in an ArrayBuffer of its own (see BytesArg::lent); the
  /// caller detaches `*owner` when the bytes may no longer be read.
  v8::Local<v8::Value> LendBuffer(std::span<const uint8_t> bytes, v8::Local<v8::ArrayBuffer>* owner);
  /// From an Option (before the program runs): the calls made with one lent byte argument (the
  /// receive path's) hand the handler's result to `hook`, in script, before returning it, so a
  /// result reader written in script needs no entry of its own. `hook` must not throw.
  void SetResultHook(v8::Local<v8::Function> hook) { result_hook_.Reset(iso_, hook); }
  /// A helper written in script for host code: `source` evaluates to a function in this
  /// runtime's context (V8 caches its compilation per isolate). Errors: the script error.
  Result<v8::Local<v8::Function>> HelperFunction(std::string_view name, std::string_view source);
  /// An interned property name of this runtime's isolate.
  v8::Local<v8::String> Name(Key k) const { return names_[static_cast<size_t>(k)].Get(iso_); }
  /// This context's own Object.prototype and Array.prototype (what `{}` and `[]` inherit from,
  /// whatever a script did to the globals).
  v8::Local<v8::Object> ObjectPrototype() const { return object_proto_.Get(iso_); }
  v8::Local<v8::Object> ArrayPrototype() const { return array_proto_.Get(iso_); }
  /// Stops the running call uncatchably with `err` (a built-in's argument error). The host
  /// function must return right after.
  void Interrupt(const Error& err);
  /// Ends the call running in this runtime now, if it runs on another thread (a script that
  /// closes its own connection goes on): the script stops at once, uncatchably, a SleepMill or a
  /// blocking host call returns at once, and the call answers "脚本执行被中断". Later calls run
  /// normally. Any thread; on a shared isolate no other runtime's call is touched.
  void CancelRunningCall();
  /// The runtime is being discarded: its running call is ended as by CancelRunningCall, and
  /// every later call ends at once the same way. Any thread.
  void Retire();
  bool retired() const { return retired_.load(); }
  /// When the last CallWithClient returned (the epoch before the first): a clock reading the
  /// caller of a run of calls may use instead of its own.
  std::chrono::steady_clock::time_point lastCallEnd() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_call_end_.load(std::memory_order_relaxed)));
  }
  /// Sleeps without holding the isolate (apilib.SleepMill); cut short by the time limit.
  void Sleep(std::chrono::milliseconds ms);
  /// The running call's time limit, if it has one.
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  /// Runs `fn` with the isolate released, so that other runtimes of the isolate go on while host
  /// code blocks (a platform call, a write, a sleep); from a host function only. `fn` gets a
  /// context that carries the call's deadline (if any) and is cancelled when the call is ended
  /// from outside (CancelRunningCall, Retire): blocking work must honour both. The watchdog
  /// leaves the isolate alone meanwhile; a limit that has passed when `fn` returns ends the call
  /// as a time-out. False: the call is being ended (`fn` was not run if it already was); the
  /// host function must return at once.
  bool WithoutIsolate(const std::function<void(const Context&)>& fn);
  /// A new script Error object with `text`.
  v8::Local<v8::Value> NewError(std::string_view text);
  v8::Local<v8::String> Str(std::string_view text);

  /// Keeps host data used by this runtime's functions alive as long as the runtime.
  void KeepAlive(std::shared_ptr<void> data) { keep_alive_.push_back(std::move(data)); }
  /// Keeps `data` alive while `holder` is reachable (and the runtime lives): for host data of
  /// objects that scripts make while they run, which would otherwise pile up. Inside an entry.
  void KeepWhileReachable(v8::Local<v8::Object> holder, std::shared_ptr<void> data);
  /// Host data kept by KeepWhileReachable and not yet let go.
  size_t reachableKept() const { return reachable_.size(); }
  /// A built-in split function made by this runtime. While the program is first run, the one it
  /// makes may take the handler's place (splitDelegated).
  void NoteSplitFn(v8::Local<v8::Function> fn, std::shared_ptr<const builtins::Splitter> splitter);
  /// CallSplit hands windows straight to the built-in splitter: the program only delegates to it.
  bool splitDelegated() const { return delegate_split_ != nullptr; }
  /// That splitter (null when the program does more); immutable, so other runtimes of the same
  /// program may answer with it too (SplitWithBuiltin).
  const std::shared_ptr<const builtins::Splitter>& splitDelegate() const { return delegate_split_; }

  ScriptHost* host() const { return host_; }
  ClientBinding* client() const { return client_; }
  const std::string& tableId() const { return table_id_; }
  const std::string& name() const { return name_; }
  /// Module, group and table of this runtime's log lines.
  const Context& loggerCtx() const { return logger_ctx_; }
  /// Unique for the life of the process; identifies the runtime as a context entry's owner.
  uint64_t id() const { return id_; }
  IsolateHost& isolateHost() const { return *isolate_host_; }
  const std::shared_ptr<IsolateHost>& isolateHostPtr() const { return isolate_host_; }

 private:
  friend Result<std::unique_ptr<ScriptVM>> NewScriptVM(ScriptHost*, std::string, std::string,
                                                       Program, const std::vector<OptionPtr>&,
                                                       VMSettings);
  ScriptVM(ScriptHost* host, std::string table_id, std::string name, Program program,
           VMSettings settings);
  Error build(const std::vector<OptionPtr>& options);
  /// Runs `body` as one top-level entry (lock, isolate, context, termination bookkeeping);
  /// `now`, when given, is the time the caller read just before (saves a clock read).
  Error enter(FnRef<Error(v8::Local<v8::Context>)> body, bool run_js,
              std::optional<std::chrono::steady_clock::time_point> now = std::nullopt);
  /// An ArrayBuffer of exactly `bytes`, over the bytes themselves (see LendBuffer).
  v8::Local<v8::ArrayBuffer> lendArrayBuffer(std::span<const uint8_t> bytes);
  /// The prototype of the Buffers this runtime makes and lends; a deferred one is loaded here
  /// (empty with an exception or termination pending when that failed). Inside an entry.
  v8::MaybeLocal<v8::Object> bufferPrototype();
  /// Takes `proto` for the Buffers made and lent from now on, and makes lend_call_ with it.
  void useBufferPrototype(v8::Local<v8::Object> proto);
  /// The error for a failed JS step: interruption, time-out or exception, with location.
  Error scriptError(const v8::TryCatch& tc);
  /// After the program's run: takes its one split function as the split handler when the program
  /// only delegates to it (program_->split_binding holds exactly that function).
  void resolveSplitDelegate(v8::Local<v8::Context> ctx);
  void installBase();

  ScriptHost* host_;
  ClientBinding* client_ = nullptr;
  std::string table_id_;
  std::string name_;
  Program program_;
  VMSettings settings_;
  metrics::HandlerStats* stats_ = nullptr;  // this runtime's calls in settings_.metrics
  Context logger_ctx_;
  uint64_t id_;
  std::shared_ptr<IsolateHost> isolate_host_;
  v8::Isolate* iso_;

  std::mutex mu_;  // the runtime's lock: one entry at a time
  v8::Global<v8::Context> context_;
  v8::Global<v8::Function> handler_;
  v8::Global<v8::Object> buffer_proto_;
  // The program left the global `Buffer` untouched: buffer_proto_ is taken from the library on
  // first need. Under mu_ and the isolate's lock.
  bool buffer_deferred_ = false;
  v8::Global<v8::Function> kick_;
  // lend_call_(handler, client, arrayBuffer) calls the handler with a Buffer over the whole
  // ArrayBuffer; made in script from the pristine Uint8Array and Object.setPrototypeOf (lend_maker_,
  // taken before the program runs) and the Buffer prototype found after it.
  v8::Global<v8::Function> lend_maker_;
  v8::Global<v8::Function> lend_call_;
  v8::Global<v8::Function> result_hook_;  // SetResultHook; made into lend_call_
  // Bytes up to kStageBytes are copied, not lent: written here, then copied by lend_call_ into an
  // array on V8's heap (64 bytes is V8's limit for those). Set with lend_call_.
  static constexpr size_t kStageBytes = 64;
  std::shared_ptr<v8::BackingStore> stage_;
  v8::Global<v8::Object> js_client_;
  v8::Global<v8::String> names_[static_cast<size_t>(Key::kCount)];
  v8::Global<v8::Object> object_proto_;
  v8::Global<v8::Object> array_proto_;
  std::atomic<bool> retired_{false};
  std::atomic<std::chrono::steady_clock::rep> last_call_end_{0};
  // Entry state; touched only under mu_ and the isolate's lock (call_ is also written under the
  // isolate host's term_mu_, so that other threads can end the call).
  CallState* call_ = nullptr;
  Error interrupt_;
  std::string interrupt_location_;
  std::vector<uint64_t> kept_;  // MakeValue ids
  // Per-context data behind host functions (kept alive with the runtime).
  std::vector<std::shared_ptr<void>> keep_alive_;
  // Data behind objects made while scripts run, each let go by a weak callback when its holder is
  // collected. Touched only under the isolate's lock (callbacks run in collections).
  struct Reachable;
  std::unordered_map<const Reachable*, std::unique_ptr<Reachable>> reachable_;
  // Split functions made while the program first runs (delegation candidates), then the chosen.
  bool program_ran_ = false;
  int splits_made_ = 0;
  v8::Global<v8::Function> made_split_;
  std::shared_ptr<const builtins::Splitter> made_splitter_;
  std::shared_ptr<const builtins::Splitter> delegate_split_;
  std::unordered_map<const void*, std::shared_ptr<void>> context_holders_;

  // The thread whose CallBatch holds mu_ and the isolate; its entries skip taking them.
  std::atomic<std::thread::id> batch_owner_{};

  friend class ContextBinding;
  friend class CallBatch;
};

using ScriptVMPtr = std::unique_ptr<ScriptVM>;

/// Keeps runtimes of one isolate entered on this thread across a run of calls (a connection's
/// split and parse over frames already received): their locks and the isolate's are taken once,
/// not per call, and V8 keeps its per-thread state from one call to the next instead of freeing
/// and rebuilding it. Calls made meanwhile on this thread skip the locks; other threads wait as
/// they would for one long call, so a holder releases after a bounded run and always before it
/// blocks (a read, a publish, a log write). Runtimes on different isolates are not held (their
/// calls lock as usual). Not thread-safe: one thread owns a CallBatch.
class CallBatch {
 public:
  CallBatch(ScriptVM* first, ScriptVM* second);
  ~CallBatch() { Release(); }
  CallBatch(const CallBatch&) = delete;
  CallBatch& operator=(const CallBatch&) = delete;
  /// Takes the runtimes' locks (in a fixed order) and the isolate's, unless already held.
  void Acquire();
  void Release();
  bool held() const { return held_; }

 private:
  ScriptVM* vms_[2] = {nullptr, nullptr};
  size_t count_ = 0;
  bool held_ = false;
  std::optional<v8::Locker> locker_;
  std::optional<v8::Isolate::Scope> scope_;
};

/// A window answered by a built-in splitter alone, as CallSplit answers a program that only
/// delegates to it: counted in `stats` (may be null) as a call of the program, and ended as an
/// interrupted one when `retired`. Its time is measured only for windows of more than
/// kTimedSplitWindow bytes; other calls count as taking none.
inline constexpr size_t kTimedSplitWindow = 64 * 1024;
Result<std::optional<builtins::Result>> SplitWithBuiltin(const builtins::Splitter& splitter,
                                                         std::span<const uint8_t> window,
                                                         metrics::HandlerStats* stats, bool retired);

/// Builds a runtime: base runtime with `logger` fields (table, module = scriptName, group), the
/// options in order, the program's top-level code, then checks `handler` and `Buffer`. Fails as
/// a whole ("解析脚本失败, %+v", "未找到 handler 函数", "未加载 Buffer 模块",
/// "未找到 Buffer.from 方法", or an option's error).
Result<ScriptVMPtr> NewScriptVM(ScriptHost* host, std::string tableId, std::string scriptName,
                                Program program, const std::vector<OptionPtr>& options,
                                VMSettings settings = {});

// ---- conversions usable by any host function ----
/// Present and not undefined, null or NaN.
bool IsValid(v8::Local<v8::Value> v);
/// Script value to bytes (view, no copy). Errors: "参数格式非Object", "未找到buffer",
/// "参数格式非arrayBuffer", "offset[%d]或length[%d]超出 buffer 大小"; coded variants when `coded`.
Result<std::span<const uint8_t>> ValueToBytes(v8::Isolate* iso, v8::Local<v8::Context> ctx,
                                              v8::Local<v8::Value> value, bool coded = false);
/// Calls the global Buffer.from on a copy of `bytes`. Errors: "未加载Buffer",
/// "未加载Buffer from方法", "Buffer from方法类型非FunctionCall"; coded variants when `coded`.
Result<v8::Local<v8::Value>> BytesToBuffer(v8::Isolate* iso, v8::Local<v8::Context> ctx,
                                           std::span<const uint8_t> bytes, bool coded = false);
/// The value as a plain text (objects as maps, arrays as lists), the way log lines print values.
std::string PlainText(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
/// The UTF-8 of `s` into `out` (its capacity kept).
void WriteUtf8To(v8::Isolate* iso, v8::Local<v8::String> s, std::string& out);
/// The same for text without unpaired surrogates; false (and `out` unspecified) otherwise, as
/// such text has no UTF-8 of its own.
bool WriteWellFormedUtf8To(v8::Isolate* iso, v8::Local<v8::String> s, std::string& out);
/// UTF-8 of the value's string form ("" when that throws).
std::string ToUtf8(v8::Isolate* iso, v8::Local<v8::Value> v);

}  // namespace tcd::script
