#include "script/vm.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/format.h"
#include "log/logger.h"
#include "script/context/managed_context.h"
#include "script/errors.h"
#include "script/libraries.h"
#include "script/vm_internal.h"

namespace tcd::script {
namespace {

std::atomic<uint64_t> g_next_vm_id{1};

// Makes the lent-call helper (ScriptVM::lend_call_) for a Buffer prototype. Evaluated before the
// program runs, so it holds the real Uint8Array and Object.setPrototypeOf whatever the program
// does to the globals. The prototype change takes V8's cached transition, so every lent Buffer
// has the same map and the handler's property lookups stay cached. Given a byte count instead of
// an ArrayBuffer, it copies that many bytes from the staging buffer into a fresh array small
// enough to live on V8's heap: no backing store, nothing to detach. With a result hook
// (SetResultHook) the handler's result passes through it on the way out.
constexpr std::string_view kLendMakerSource = R"js((function () {
  'use strict';
  var U8 = Uint8Array, setPrototypeOf = Object.setPrototypeOf;
  return function (proto, stage, hook) {
    if (hook === undefined) {
      return function (handler, client, bytes) {
        var u = typeof bytes === 'number' ? new U8(new U8(stage, 0, bytes)) : new U8(bytes);
        return handler(client, setPrototypeOf(u, proto));
      };
    }
    return function (handler, client, bytes) {
      var u = typeof bytes === 'number' ? new U8(new U8(stage, 0, bytes)) : new U8(bytes);
      var result = handler(client, setPrototypeOf(u, proto));
      hook(result);
      return result;
    };
  };
})())js";

}  // namespace

// ---- ScriptVM ----

struct ScriptVM::Reachable {
  ScriptVM* vm;
  std::shared_ptr<void> data;
  v8::Global<v8::Object> holder;
};

ScriptVM::ScriptVM(ScriptHost* host, std::string table_id, std::string name, Program program,
                   VMSettings settings)
    : host_(host),
      table_id_(std::move(table_id)),
      name_(std::move(name)),
      program_(std::move(program)),
      settings_(std::move(settings)),
      id_(g_next_vm_id.fetch_add(1)) {
  isolate_host_ = settings_.isolate ? settings_.isolate : Engine::Get().AcquireIsolate();
  iso_ = isolate_host_->isolate();
  stats_ = metrics::HandlerFor(settings_.metrics, name_);
  metrics::Process().runtimes.Add(1);
}

ScriptVM::~ScriptVM() {
  metrics::Process().runtimes.Add(-1);
  std::lock_guard lk(mu_);
  v8::Locker locker(iso_);
  v8::Isolate::Scope is(iso_);
  for (uint64_t id : kept_) isolate_host_->Release(id);
  isolate_host_->DrainReleased();
  handler_.Reset();
  buffer_proto_.Reset();
  kick_.Reset();
  lend_maker_.Reset();
  lend_call_.Reset();
  result_hook_.Reset();
  stage_.reset();
  js_client_.Reset();
  for (auto& n : names_) n.Reset();
  object_proto_.Reset();
  array_proto_.Reset();
  made_split_.Reset();
  // Reset first: a weak handle reset never calls back.
  for (auto& [key, r] : reachable_) r->holder.Reset();
  reachable_.clear();
  context_.Reset();
  context_holders_.clear();
  keep_alive_.clear();
}

void ScriptVM::KeepWhileReachable(v8::Local<v8::Object> holder, std::shared_ptr<void> data) {
  auto r = std::make_unique<Reachable>(Reachable{this, std::move(data), {}});
  r->holder.Reset(iso_, holder);
  // A first-pass callback: it may only reset the handle and free host memory.
  r->holder.SetWeak(
      r.get(),
      [](const v8::WeakCallbackInfo<Reachable>& info) {
        Reachable* gone = info.GetParameter();
        gone->holder.Reset();
        gone->vm->reachable_.erase(gone);
      },
      v8::WeakCallbackType::kParameter);
  reachable_.emplace(r.get(), std::move(r));
}

void ScriptVM::NoteSplitFn(v8::Local<v8::Function> fn, std::shared_ptr<const builtins::Splitter> splitter) {
  if (program_ran_ || program_->split_binding.empty()) return;
  if (++splits_made_ == 1) {
    made_split_.Reset(iso_, fn);
    made_splitter_ = std::move(splitter);
  }
}

void ScriptVM::resolveSplitDelegate(v8::Local<v8::Context> ctx) {
  program_ran_ = true;
  const bool candidate = splits_made_ == 1 && !made_split_.IsEmpty();
  v8::Local<v8::Function> made = candidate ? made_split_.Get(iso_) : v8::Local<v8::Function>();
  made_split_.Reset();
  std::shared_ptr<const builtins::Splitter> splitter = std::move(made_splitter_);
  if (!candidate) return;
  // The binding's value as the handler's code reads it (a lexical binding is no global property).
  v8::TryCatch tc(iso_);
  v8::Local<v8::Script> read;
  v8::Local<v8::Value> value;
  if (v8::Script::Compile(ctx, Str(program_->split_binding)).ToLocal(&read) && read->Run(ctx).ToLocal(&value) &&
      value->StrictEquals(made)) {
    delegate_split_ = std::move(splitter);
  }
}

Result<ValueRef> ScriptVM::MakeValue(const Arg& value) {
  ValueRef out;
  Error err = enter(
      [&](v8::Local<v8::Context>) -> Error {
        auto v = ToValue(value);
        if (!v.ok()) return v.error();
        out.id = isolate_host_->Retain(*v);
        kept_.push_back(out.id);
        return {};
      },
      false);
  if (err.failed()) return err;
  return out;
}

void ScriptVM::DropValue(ValueRef ref) {
  std::lock_guard lk(mu_);
  std::erase(kept_, ref.id);
  isolate_host_->Release(ref.id);
}

Error ScriptVM::CallWithClient(std::span<const Arg> args, const ResultReader& read) {
  const auto start = std::chrono::steady_clock::now();
  metrics::HandlerCall timing(stats_, start);
  Error err = enter(
      [&](v8::Local<v8::Context> ctx) -> Error {
        v8::TryCatch tc(iso_);
        // The arguments on the stack for the usual few; lent Buffers are detached on every way out,
        // after the result has been read (it may hold them).
        constexpr size_t kInline = 8;
        v8::Local<v8::Value> inline_argv[kInline];
        std::vector<v8::Local<v8::Value>> heap_argv;
        v8::Local<v8::Value>* argv = inline_argv;
        if (args.size() + 1 > kInline) {
          heap_argv.resize(args.size() + 1);
          argv = heap_argv.data();
        }
        struct Lent {
          v8::Local<v8::ArrayBuffer> inline_owners[kInline];
          std::vector<v8::Local<v8::ArrayBuffer>> more;
          size_t n = 0;
          void add(v8::Local<v8::ArrayBuffer> ab) {
            if (n < kInline) {
              inline_owners[n++] = ab;
            } else {
              more.push_back(ab);
            }
          }
          ~Lent() {
            for (size_t i = 0; i < n; ++i) detach(inline_owners[i]);
            for (auto& ab : more) detach(ab);
          }
          static void detach(v8::Local<v8::ArrayBuffer> ab) {
            if (ab->IsDetachable()) ab->Detach();
          }
        } lent;
        v8::Local<v8::Value> client = js_client_.IsEmpty() ? v8::Local<v8::Value>(v8::Undefined(iso_))
                                                            : v8::Local<v8::Value>(js_client_.Get(iso_));
        v8::Local<v8::Value> result;
        // The receive calls (one lent byte argument) go through the helper, which makes the Buffer
        // (made with the Buffer class, which a program that left it alone loads on first use).
        const auto* b = args.size() == 1 ? std::get_if<BytesArg>(&args[0]) : nullptr;
        if (b != nullptr && b->lent && lend_call_.IsEmpty() && !lend_maker_.IsEmpty()) (void)bufferPrototype();
        if (b != nullptr && b->lent && !lend_call_.IsEmpty()) {
          v8::Local<v8::Value> bytes;
          if (b->data.size() <= kStageBytes && stage_ != nullptr) {
            // Small: copied in script from the staging bytes, for less than lending costs.
            if (!b->data.empty()) std::memcpy(stage_->Data(), b->data.data(), b->data.size());
            bytes = v8::Integer::New(iso_, static_cast<int32_t>(b->data.size()));
          } else {
            v8::Local<v8::ArrayBuffer> ab = lendArrayBuffer(b->data);
            lent.add(ab);
            bytes = ab;
          }
          v8::Local<v8::Value> call_argv[] = {handler_.Get(iso_), client, bytes};
          if (!lend_call_.Get(iso_)->Call(ctx, v8::Undefined(iso_), 3, call_argv).ToLocal(&result)) {
            return scriptError(tc);
          }
        } else {
          int argc = 0;
          argv[argc++] = client;
          for (const Arg& a : args) {
            if (const auto* lb = std::get_if<BytesArg>(&a); lb != nullptr && lb->lent) {
              v8::Local<v8::ArrayBuffer> owner;
              argv[argc++] = LendBuffer(lb->data, &owner);
              lent.add(owner);
              continue;
            }
            auto v = ToValue(a);
            if (!v.ok()) return v.error();
            argv[argc++] = *v;
          }
          if (!handler_.Get(iso_)->Call(ctx, v8::Undefined(iso_), argc, argv).ToLocal(&result)) {
            return scriptError(tc);
          }
        }
        if (!read) return {};
        Error err = read(result);
        // Reading the result may run script (getters) that is interrupted: the interruption is
        // what the caller must see, not whatever the reader made of it.
        if (tc.HasTerminated() || iso_->IsExecutionTerminating() || interrupt_.failed()) return scriptError(tc);
        if (err.ok() && tc.HasCaught()) return scriptError(tc);
        return err;
      },
      true, start);
  const auto end = std::chrono::steady_clock::now();
  last_call_end_.store(end.time_since_epoch().count(), std::memory_order_relaxed);
  return timing.DoneAt(std::move(err), end);
}

Result<std::optional<builtins::Result>> ScriptVM::CallSplit(std::span<const uint8_t> window,
                                                            std::string* returned) {
  // A program that only delegates to a built-in splitter: the splitter itself, no script call (the
  // same decision; debug logging wants the script's value, so it takes the script path).
  if (delegate_split_ != nullptr && returned == nullptr) {
    return SplitWithBuiltin(*delegate_split_, window, stats_, retired_.load());
  }
  // Read by the split contract with the runtime's interned names and one pointer captured, so the
  // reader needs no allocation: this is the receive path's reader. The window is lent, not copied.
  struct Reading {
    ScriptVM* vm;
    std::string* returned;
    std::optional<builtins::Result> out;
  } st{this, returned, std::nullopt};
  Arg arg = BytesArg{window, true};
  Error err = CallWithClient(std::span<const Arg>(&arg, 1), [s = &st](v8::Local<v8::Value> v) -> Error {
    ScriptVM& vm = *s->vm;
    v8::Isolate* iso = vm.iso_;
    v8::Local<v8::Context> ctx = vm.context();
    if (s->returned != nullptr) *s->returned = PlainText(iso, ctx, v);
    if (!IsValid(v)) return {};
    v8::Local<v8::Object> obj;
    if (!v->ToObject(ctx).ToLocal(&obj)) return {};
    auto integer = [&](v8::Local<v8::Value> x) { return x->IntegerValue(ctx).FromMaybe(0); };
    builtins::RawSplitResult raw;
    v8::Local<v8::Value> drop, pkg;
    if (obj->Get(ctx, vm.Name(Key::kDrop)).ToLocal(&drop) && IsValid(drop)) raw.drop = integer(drop);
    if (!(raw.drop && *raw.drop > 0) && obj->Get(ctx, vm.Name(Key::kPackage)).ToLocal(&pkg) && IsValid(pkg)) {
      v8::Local<v8::Object> p;
      if (pkg->ToObject(ctx).ToLocal(&p)) {
        builtins::RawPackage rp;
        auto field = [&](Key k, std::optional<int64_t>& dst) {
          v8::Local<v8::Value> x;
          if (p->Get(ctx, vm.Name(k)).ToLocal(&x) && !x->IsUndefined()) dst = integer(x);
        };
        field(Key::kStart, rp.start);
        field(Key::kLength, rp.length);
        field(Key::kNext, rp.next);
        raw.package = rp;
      }
    }
    s->out = builtins::createSplitResult(raw);
    return {};
  });
  if (err.failed()) return err;
  return st.out;
}

Result<std::optional<builtins::Result>> SplitWithBuiltin(const builtins::Splitter& splitter,
                                                         std::span<const uint8_t> window,
                                                         metrics::HandlerStats* stats, bool retired) {
  // The splitter answers in nanoseconds, far below the first bucket, unless it scans a large
  // window: only then is it worth two clock reads.
  const bool timed = window.size() > kTimedSplitWindow;
  const auto now = [timed] { return timed ? std::chrono::steady_clock::now() : metrics::HandlerCall::TimePoint{}; };
  metrics::HandlerCall timing(stats, now());
  if (retired) return timing.DoneAt(InterruptedError(), now());
  std::optional<builtins::Result> r = splitter(window);
  (void)timing.DoneAt(Error(), now());
  if (!r) return r;
  return builtins::createSplitResult(*r);
}

Result<std::string> ScriptVM::CallForJson(std::span<const Arg> args) {
  std::string out;
  Error err = CallWithClient(args, [&](v8::Local<v8::Value> v) -> Error {
    if (!IsValid(v)) return {};
    v8::TryCatch tc(iso_);
    v8::Local<v8::String> s;
    if (!v8::JSON::Stringify(context(), v).ToLocal(&s)) {
      if (tc.HasTerminated()) return scriptError(tc);
      return Error::New(ToUtf8(iso_, tc.Exception()));
    }
    WriteUtf8To(iso_, s, out);
    return {};
  });
  if (err.failed()) return err;
  return out;
}

Result<std::vector<uint8_t>> ScriptVM::CallForBytes(std::span<const Arg> args) {
  std::vector<uint8_t> out;
  Error err = CallWithClient(args, [&](v8::Local<v8::Value> v) -> Error {
    auto bytes = BufferToBytes(v);
    if (!bytes.ok()) return bytes.error();
    out.assign(bytes->begin(), bytes->end());
    return {};
  });
  if (err.failed()) return err;
  return out;
}

Error ScriptVM::build(const std::vector<OptionPtr>& options) {
  std::string group = host_ ? host_->GroupId() : "";
  logger_ctx_ = logger::NewPGTMContext(Context(), "", group, table_id_, name_);
  {
    std::lock_guard lk(mu_);
    v8::Locker locker(iso_);
    v8::Isolate::Scope is(iso_);
    v8::HandleScope hs(iso_);
    v8::Local<v8::Context> ctx = v8::Context::New(iso_);
    context_.Reset(iso_, ctx);
    v8::Context::Scope cs(ctx);
    v8::TryCatch tc(iso_);
    if (!ctx->Global()->Set(ctx, Str("_state"), v8::Object::New(iso_)).FromMaybe(false)) {
      return CodedError(kCodeSetState, Error::New(ToUtf8(iso_, tc.Exception())));
    }
    installBase();
    static constexpr const char* kNames[] = {"drop", "package", "start", "length", "next",
                                             "id",   "time",    "values", "toJSON", "buffer"};
    static_assert(std::size(kNames) == static_cast<size_t>(Key::kCount));
    for (size_t i = 0; i < std::size(kNames); ++i) {
      names_[i].Reset(iso_, v8::String::NewFromUtf8(iso_, kNames[i], v8::NewStringType::kInternalized).ToLocalChecked());
    }
    object_proto_.Reset(iso_, v8::Object::New(iso_)->GetPrototype().As<v8::Object>());
    array_proto_.Reset(iso_, v8::Array::New(iso_)->GetPrototype().As<v8::Object>());
  }
  for (const OptionPtr& opt : options) {
    Error err = enter([&](v8::Local<v8::Context>) { return opt->Apply(*this); }, false);
    if (err.failed()) return err;
  }
  Error err = enter(
      [&](v8::Local<v8::Context> ctx) -> Error {
        v8::TryCatch tc(iso_);
        if (auto maker = HelperFunction("lend", kLendMakerSource); maker.ok()) lend_maker_.Reset(iso_, *maker);
        v8::ScriptOrigin origin(iso_, Str(program_->name));
        v8::ScriptCompiler::CachedData* cache =
            program_->code_cache.empty()
                ? nullptr
                : new v8::ScriptCompiler::CachedData(program_->code_cache.data(),
                                                     static_cast<int>(program_->code_cache.size()));
        v8::ScriptCompiler::Source source(SourceString(iso_, program_), origin, cache);
        v8::Local<v8::Script> script;
        if (!v8::ScriptCompiler::Compile(ctx, &source,
                                         cache ? v8::ScriptCompiler::kConsumeCodeCache
                                               : v8::ScriptCompiler::kNoCompileOptions)
                 .ToLocal(&script) ||
            script->Run(ctx).IsEmpty()) {
          return Errorf("解析脚本失败, %+v", scriptError(tc));
        }
        v8::Local<v8::Value> h;
        if (!ctx->Global()->Get(ctx, Str("handler")).ToLocal(&h) || !h->IsFunction()) {
          return Error::New("未找到 handler 函数");
        }
        handler_.Reset(iso_, h.As<v8::Function>());
        resolveSplitDelegate(ctx);
        // A program that left `Buffer` alone gets the library's one when a Buffer is first lent
        // or made: most runtimes never hand one out, and loading it is much of a runtime's cost.
        if (LibraryGlobalPending(ctx, "Buffer")) {
          buffer_deferred_ = true;
          return {};
        }
        v8::Local<v8::Value> buffer, from, proto;
        if (!ctx->Global()->Get(ctx, Str("Buffer")).ToLocal(&buffer) || !IsValid(buffer) ||
            !buffer->IsObject()) {
          return Error::New("未加载 Buffer 模块");
        }
        if (!buffer.As<v8::Object>()->Get(ctx, Str("from")).ToLocal(&from) || !IsValid(from)) {
          return Error::New("未找到 Buffer.from 方法");
        }
        if (!buffer.As<v8::Object>()->Get(ctx, Str("prototype")).ToLocal(&proto) || !proto->IsObject()) {
          return Error::New("未加载 Buffer 模块");
        }
        useBufferPrototype(proto.As<v8::Object>());
        return {};
      },
      true);
  return err;
}

Result<v8::Local<v8::Function>> ScriptVM::HelperFunction(std::string_view name, std::string_view source) {
  v8::Local<v8::Context> ctx = context();
  v8::EscapableHandleScope hs(iso_);
  v8::TryCatch tc(iso_);
  v8::ScriptOrigin origin(iso_, Str(name));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> fn;
  if (!v8::Script::Compile(ctx, Str(source), &origin).ToLocal(&script) || !script->Run(ctx).ToLocal(&fn)) {
    return scriptError(tc);
  }
  if (!fn->IsFunction()) return Errorf("%s: not a function", name);
  return hs.Escape(fn.As<v8::Function>());
}

Result<ScriptVMPtr> NewScriptVM(ScriptHost* host, std::string tableId, std::string scriptName,
                                Program program, const std::vector<OptionPtr>& options,
                                VMSettings settings) {
  if (!program) program = std::make_shared<CompiledProgram>();
  ScriptVMPtr vm(new ScriptVM(host, std::move(tableId), std::move(scriptName), std::move(program),
                              std::move(settings)));
  Error err = vm->build(options);
  if (err.failed()) return err;
  return vm;
}
}  // namespace tcd::script
