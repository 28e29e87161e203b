#include "script/vm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/format.h"
#include "log/logger.h"
#include "script/base_internal.h"
#include "script/context/managed_context.h"
#include "script/errors.h"

namespace tcd::script {
namespace {

std::atomic<uint64_t> g_next_vm_id{1};

ScriptVM* VMOf(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<ScriptVM*>(info.Data().As<v8::External>()->Value());
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// An external one-byte source that keeps its program alive for as long as V8 holds the string.
class ProgramSource : public v8::String::ExternalOneByteStringResource {
 public:
  explicit ProgramSource(Program p) : p_(std::move(p)) {}
  const char* data() const override { return p_->source.data(); }
  size_t length() const override { return p_->source.size(); }

 private:
  Program p_;
};

v8::Local<v8::String> SourceString(v8::Isolate* iso, const Program& p) {
  if (p->ascii && !p->source.empty()) {
    return v8::String::NewExternalOneByte(iso, new ProgramSource(p)).ToLocalChecked();
  }
  return v8::String::NewFromUtf8(iso, p->source.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(p->source.size()))
      .ToLocalChecked();
}

std::string Location(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Message> m) {
  if (m.IsEmpty()) return "";
  std::string name = ToUtf8(iso, m->GetScriptResourceName());
  return Sprintf("%s:%d:%d", name, m->GetLineNumber(ctx).FromMaybe(0), m->GetStartColumn() + 1);
}

std::string ExceptionWithLocation(v8::Isolate* iso, v8::Local<v8::Context> ctx,
                                  const v8::TryCatch& tc) {
  std::string text = ToUtf8(iso, tc.Exception());
  std::string loc = Location(iso, ctx, tc.Message());
  return loc.empty() ? text : text + " at " + loc;
}

// The compile isolate: syntax checks and code caches for CompileScripts.
struct Compiler {
  std::mutex mu;
  std::shared_ptr<IsolateHost> host;
  v8::Global<v8::Context> ctx;
};
Compiler& TheCompiler() {
  static Compiler* c = new Compiler();  // lives until exit
  return *c;
}

// A duration the way operators read it elsewhere in the logs ("1.5s", "200ms").
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Sprintf("%ds", d.count() / 1000);
  if (d.count() > 1000) return Sprintf("%ss", goFloatV(static_cast<double>(d.count()) / 1000.0));
  return Sprintf("%dms", d.count());
}

std::string LocalDateTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// ---- base runtime globals ----

void ConsoleWrite(const v8::FunctionCallbackInfo<v8::Value>& info, FILE* out) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  v8::Local<v8::Object> util = info.Data().As<v8::Object>();
  v8::Local<v8::Value> fmt;
  std::string line;
  if (util->Get(ctx, v8::String::NewFromUtf8Literal(iso, "format")).ToLocal(&fmt) &&
      fmt->IsFunction()) {
    std::vector<v8::Local<v8::Value>> args;
    for (int i = 0; i < info.Length(); ++i) args.push_back(info[i]);
    v8::Local<v8::Value> s;
    if (!fmt.As<v8::Function>()->Call(ctx, util, static_cast<int>(args.size()), args.data()).ToLocal(&s)) {
      return;  // exception propagates
    }
    line = ToUtf8(iso, s);
  }
  std::string text = LocalDateTime() + " " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
void ConsoleOut(const v8::FunctionCallbackInfo<v8::Value>& info) { ConsoleWrite(info, stdout); }
void ConsoleErr(const v8::FunctionCallbackInfo<v8::Value>& info) { ConsoleWrite(info, stderr); }

void SleepMill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  int64_t ms = 0;
  if (info.Length() > 0) ms = info[0]->IntegerValue(vm->context()).FromMaybe(0);
  if (ms > 0) vm->Sleep(std::chrono::milliseconds(ms));
}

// logger.Debug/Info/Warn/Error: values as neutral host values, joined by blanks.
void LoggerWrite(const v8::FunctionCallbackInfo<v8::Value>& info, logger::Severity sev) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  v8::Local<v8::Object> self = info.This();
  auto field = [&](const char* key) {
    v8::Local<v8::Value> v;
    if (!self->Get(ctx, v8::String::NewFromUtf8(iso, key).ToLocalChecked()).ToLocal(&v) ||
        !IsValid(v)) {
      return std::string();
    }
    return ToUtf8(iso, v);
  };
  std::string msg;
  for (int i = 0; i < info.Length(); ++i) {
    if (i > 0) msg += ' ';
    msg += PlainText(iso, ctx, info[i]);
  }
  Context lc;
  if (auto v = field("Key"); !v.empty()) lc = logger::NewTableContext(lc, v);
  if (auto v = field("Group"); !v.empty()) lc = logger::NewGroupContext(lc, v);
  if (auto v = field("Module"); !v.empty()) lc = logger::NewModuleContext(lc, v);
  if (auto v = field("Project"); !v.empty()) lc = logger::NewProjectContext(lc, v);
  auto lg = logger::Default();
  if (lg->enabled(sev)) lg->write(sev, std::move(msg), &lc);
}
void LoggerDebug(const v8::FunctionCallbackInfo<v8::Value>& i) { LoggerWrite(i, logger::Severity::kDebug); }
void LoggerInfo(const v8::FunctionCallbackInfo<v8::Value>& i) { LoggerWrite(i, logger::Severity::kInfo); }
void LoggerWarn(const v8::FunctionCallbackInfo<v8::Value>& i) { LoggerWrite(i, logger::Severity::kWarn); }
void LoggerError(const v8::FunctionCallbackInfo<v8::Value>& i) { LoggerWrite(i, logger::Severity::kError); }

}  // namespace

// ---- conversions ----

std::string ToUtf8(v8::Isolate* iso, v8::Local<v8::Value> v) {
  if (v.IsEmpty()) return "";
  v8::String::Utf8Value s(iso, v);
  return *s ? std::string(*s, static_cast<size_t>(s.length())) : std::string();
}

bool IsValid(v8::Local<v8::Value> v) {
  if (v.IsEmpty() || v->IsUndefined() || v->IsNull()) return false;
  if (v->IsNumber() && std::isnan(v.As<v8::Number>()->Value())) return false;
  return true;
}

Result<std::span<const uint8_t>> ValueToBytes(v8::Isolate* iso, v8::Local<v8::Context> ctx,
                                              v8::Local<v8::Value> value, bool coded) {
  if (value.IsEmpty() || !value->IsObject()) {
    return coded ? CodedText(kCodeNotObject, "参数格式非Object") : Error::New("参数格式非Object");
  }
  v8::Local<v8::Object> obj = value.As<v8::Object>();
  auto key = [&](const char* k) { return v8::String::NewFromUtf8(iso, k).ToLocalChecked(); };
  if (!obj->Has(ctx, key("buffer")).FromMaybe(false)) {
    return coded ? CodedText(kCodeNoBuffer, "未找到buffer") : Error::New("未找到buffer");
  }
  v8::Local<v8::Value> ab;
  if (!obj->Get(ctx, key("buffer")).ToLocal(&ab) || !ab->IsArrayBuffer()) {
    return coded ? CodedText(kCodeNotArrayBuffer, "参数格式非arrayBuffer")
                 : Error::New("参数格式非arrayBuffer");
  }
  auto integer = [&](const char* k) -> int64_t {
    v8::Local<v8::String> name = key(k);
    if (!obj->Has(ctx, name).FromMaybe(false)) return -1;
    v8::Local<v8::Value> v;
    if (!obj->Get(ctx, name).ToLocal(&v)) return -1;
    return v->IntegerValue(ctx).FromMaybe(0);
  };
  int64_t offset = integer("offset");
  int64_t length = integer("length");
  auto store = ab.As<v8::ArrayBuffer>();
  auto n = static_cast<int64_t>(store->ByteLength());
  if (offset >= 0 && length >= 0 && offset < n && offset + length <= n) {
    const auto* base = static_cast<const uint8_t*>(store->Data());
    return std::span<const uint8_t>(base + offset, static_cast<size_t>(length));
  }
  if (coded) {
    return CodedText(kCodeOutOfRange, Sprintf("offset %d 或 length %d 超出 buffer 大小", offset, length),
                     Json{{"offset", offset}, {"length", length}});
  }
  return Errorf("offset[%d]或length[%d]超出 buffer 大小", offset, length);
}

Result<v8::Local<v8::Value>> BytesToBuffer(v8::Isolate* iso, v8::Local<v8::Context> ctx,
                                           std::span<const uint8_t> bytes, bool coded) {
  v8::Local<v8::Value> buffer;
  if (!ctx->Global()->Get(ctx, v8::String::NewFromUtf8Literal(iso, "Buffer")).ToLocal(&buffer) ||
      !IsValid(buffer) || !buffer->IsObject()) {
    return coded ? CodedText(kCodeBufferMissing, "未加载Buffer") : Error::New("未加载Buffer");
  }
  v8::Local<v8::Value> from;
  if (!buffer.As<v8::Object>()->Get(ctx, v8::String::NewFromUtf8Literal(iso, "from")).ToLocal(&from) ||
      !IsValid(from)) {
    return coded ? CodedText(kCodeFromMissing, "未加载Buffer from方法") : Error::New("未加载Buffer from方法");
  }
  if (!from->IsFunction()) {
    return coded ? CodedText(kCodeFromNotFunction, "Buffer from方法类型非FunctionCall")
                 : Error::New("Buffer from方法类型非FunctionCall");
  }
  v8::Local<v8::Array> arr = v8::Array::New(iso, static_cast<int>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    (void)arr->Set(ctx, static_cast<uint32_t>(i), v8::Integer::New(iso, bytes[i]));
  }
  v8::TryCatch tc(iso);
  v8::Local<v8::Value> argv[] = {arr};
  v8::Local<v8::Value> out;
  if (!from.As<v8::Function>()->Call(ctx, buffer, 1, argv).ToLocal(&out)) {
    // A termination must not be rethrown: that would turn it into a catchable `throw null`.
    // Left alone it keeps unwinding the script; the caller only has to stop.
    if (tc.HasTerminated()) return InterruptedError();
    return Error::New(ToUtf8(iso, tc.Exception()));
  }
  return out;
}

namespace {
void PlainInto(std::string& out, v8::Isolate* iso, v8::Local<v8::Context> ctx,
               v8::Local<v8::Value> v, int depth) {
  if (v.IsEmpty() || v->IsUndefined() || v->IsNull()) {
    out += "<nil>";
    return;
  }
  if (!v->IsObject() || v->IsFunction() || depth > 8) {
    out += ToUtf8(iso, v);
    return;
  }
  if (v->IsDate()) {
    out += ToUtf8(iso, v);
    return;
  }
  if (v->IsArray() || v->IsTypedArray()) {
    auto obj = v.As<v8::Object>();
    uint32_t n = v->IsArray() ? v.As<v8::Array>()->Length()
                              : static_cast<uint32_t>(v.As<v8::TypedArray>()->Length());
    out += '[';
    for (uint32_t i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      v8::Local<v8::Value> e;
      if (obj->Get(ctx, i).ToLocal(&e)) PlainInto(out, iso, ctx, e, depth + 1);
    }
    out += ']';
    return;
  }
  auto obj = v.As<v8::Object>();
  v8::Local<v8::Array> names;
  if (!obj->GetOwnPropertyNames(ctx, v8::ONLY_ENUMERABLE, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    out += "map[]";
    return;
  }
  // Maps print with sorted keys.
  std::vector<std::pair<std::string, v8::Local<v8::Value>>> entries;
  for (uint32_t i = 0; i < names->Length(); ++i) {
    v8::Local<v8::Value> k, e;
    if (!names->Get(ctx, i).ToLocal(&k) || !obj->Get(ctx, k).ToLocal(&e)) continue;
    entries.emplace_back(ToUtf8(iso, k), e);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out += "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i].first;
    out += ':';
    PlainInto(out, iso, ctx, entries[i].second, depth + 1);
  }
  out += ']';
}
}  // namespace

std::string PlainText(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  v8::TryCatch tc(iso);
  std::string out;
  PlainInto(out, iso, ctx, v, 0);
  return out;
}

// ---- compilation ----

Result<Program> CompileProgram(std::string name, std::string source) {
  auto prog = std::make_shared<CompiledProgram>();
  prog->name = std::move(name);
  prog->source = std::move(source);
  prog->ascii = IsAscii(prog->source);
  Compiler& c = TheCompiler();
  std::lock_guard lk(c.mu);
  if (!c.host) c.host = std::make_shared<IsolateHost>();
  v8::Isolate* iso = c.host->isolate();
  v8::Locker locker(iso);
  v8::Isolate::Scope is(iso);
  v8::HandleScope hs(iso);
  if (c.ctx.IsEmpty()) c.ctx.Reset(iso, v8::Context::New(iso));
  v8::Local<v8::Context> ctx = c.ctx.Get(iso);
  v8::Context::Scope cs(ctx);
  v8::TryCatch tc(iso);
  // A copied source here: this isolate must not keep the program alive.
  v8::Local<v8::String> src = v8::String::NewFromUtf8(iso, prog->source.data(), v8::NewStringType::kNormal,
                                                      static_cast<int>(prog->source.size()))
                                  .ToLocalChecked();
  v8::ScriptOrigin origin(iso, v8::String::NewFromUtf8(iso, prog->name.c_str()).ToLocalChecked());
  v8::ScriptCompiler::Source input(src, origin);
  v8::Local<v8::UnboundScript> unbound;
  if (!v8::ScriptCompiler::CompileUnboundScript(iso, &input, v8::ScriptCompiler::kEagerCompile)
           .ToLocal(&unbound)) {
    return Error::New(ExceptionWithLocation(iso, ctx, tc));
  }
  std::unique_ptr<v8::ScriptCompiler::CachedData> cache(v8::ScriptCompiler::CreateCodeCache(unbound));
  if (cache) prog->code_cache.assign(cache->data, cache->data + cache->length);
  return Program(std::move(prog));
}

Result<Scripts> CompileScripts(const HandlerSources& settings) {
  Scripts s;
  struct Step {
    const std::string* src;
    const char* name;
    const char* text;
    Program* out;
  };
  const Step steps[] = {
      {&settings.parseHandler, "parseHandler", "解析数据处理脚本失败, %w", &s.parserProgram},
      {&settings.splitHandler, "splitHandler", "解析拆包处理脚本失败, %w", &s.splitProgram},
      {&settings.commandHandler, "commandHandler", "解析指令发送脚本失败, %w", &s.commandProgram},
      {&settings.connectionHandler, "connectedHandler", "解析连接处理脚本失败, %w", &s.connectionProgram},
  };
  for (const Step& st : steps) {
    auto p = CompileProgram(st.name, *st.src);
    if (!p.ok()) return Errorf(st.text, p.error());
    *st.out = *p;
  }
  s.timerPrograms.resize(settings.timers.size());
  for (size_t i = 0; i < settings.timers.size(); ++i) {
    if (!settings.timers[i].enabled) continue;
    auto p = CompileProgram(Sprintf("timer-%d", i), settings.timers[i].script);
    if (!p.ok()) return Errorf("解析定时器[%d]脚本失败, %+v", i, p.error());
    s.timerPrograms[i] = *p;
  }
  return s;
}

// ---- ScriptVM ----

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
}

ScriptVM::~ScriptVM() {
  std::lock_guard lk(mu_);
  v8::Locker locker(iso_);
  v8::Isolate::Scope is(iso_);
  for (uint64_t id : kept_) isolate_host_->Release(id);
  isolate_host_->DrainReleased();
  handler_.Reset();
  buffer_proto_.Reset();
  kick_.Reset();
  js_client_.Reset();
  context_.Reset();
  context_holders_.clear();
  keep_alive_.clear();
}

v8::Local<v8::String> ScriptVM::Str(std::string_view text) {
  return v8::String::NewFromUtf8(iso_, text.data(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
      .ToLocalChecked();
}

v8::Local<v8::Value> ScriptVM::NewError(std::string_view text) { return v8::Exception::Error(Str(text)); }

Error ScriptVM::enter(const std::function<Error(v8::Local<v8::Context>)>& body, bool run_js) {
  std::lock_guard lk(mu_);
  v8::Locker locker(iso_);
  v8::Isolate::Scope is(iso_);
  v8::HandleScope hs(iso_);
  isolate_host_->DrainReleased();
  v8::Local<v8::Context> ctx = context_.Get(iso_);
  v8::Context::Scope cs(ctx);
  CallState call;
  call.host = isolate_host_.get();
  call.vm = this;
  const bool limited = run_js && settings_.timeout.count() > 0;
  if (limited) {
    call.deadline = std::chrono::steady_clock::now() + settings_.timeout;
    call.has_deadline = true;
  }
  {
    std::lock_guard tl(isolate_host_->term_mu_);
    isolate_host_->running_ = &call;
  }
  call_ = &call;
  interrupt_ = {};
  interrupt_location_.clear();
  if (limited) Engine::Get().watchdog().Arm(&call);
  Error err = body(ctx);
  if (limited) Engine::Get().watchdog().Disarm(&call);
  {
    std::lock_guard tl(isolate_host_->term_mu_);
    isolate_host_->running_ = nullptr;
  }
  // Only now may a pending termination be cleared: nothing can terminate this call any more.
  if (iso_->IsExecutionTerminating()) iso_->CancelTerminateExecution();
  call_ = nullptr;
  if (call.timed_out) {
    logger::WithContext(logger_ctx_)->Warnf("脚本执行超时: 设备表=%s,脚本=%s. 执行超过 %v, 已中断", table_id_, name_,
                                            DurationText(settings_.timeout));
  }
  return err;
}

Error ScriptVM::scriptError(const v8::TryCatch& tc) {
  v8::Local<v8::Context> ctx = context();
  bool timed_out = false;
  {
    std::lock_guard tl(isolate_host_->term_mu_);
    timed_out = call_ != nullptr && call_->timed_out;
  }
  // The call's own record counts too: host code that rethrew a termination has turned it into
  // an ordinary `throw null`, which V8 no longer reports as one.
  if (tc.HasTerminated() || iso_->IsExecutionTerminating() || interrupt_.failed() || timed_out) {
    if (interrupt_.failed()) {
      std::string text = interrupt_.Text();
      if (!interrupt_location_.empty()) text += " at " + interrupt_location_;
      return Error::WithPayload(std::move(text), interrupt_, ScriptInterrupt{false});
    }
    if (timed_out) {
      return Error::WithPayload(Sprintf("脚本执行超时, 超过 %s 被中断", DurationText(settings_.timeout)), Error(),
                                ScriptInterrupt{true});
    }
    return InterruptedError();
  }
  if (!tc.HasCaught()) return Error::New("脚本执行失败");
  return Error::New(ExceptionWithLocation(iso_, ctx, tc));
}

void ScriptVM::Interrupt(const Error& err) {
  interrupt_ = err;
  v8::Local<v8::StackTrace> st = v8::StackTrace::CurrentStackTrace(iso_, 1);
  if (st->GetFrameCount() > 0) {
    v8::Local<v8::StackFrame> f = st->GetFrame(iso_, 0);
    interrupt_location_ = Sprintf("%s:%d:%d", ToUtf8(iso_, f->GetScriptName()), f->GetLineNumber(),
                                  f->GetColumn());
  }
  iso_->TerminateExecution();
  // V8 acts on a termination only at its next check; entering JS once makes it act now.
  v8::Local<v8::Context> ctx = context();
  (void)kick_.Get(iso_)->Call(ctx, v8::Undefined(iso_), 0, nullptr);
}

void ScriptVM::Sleep(std::chrono::milliseconds ms) {
  CallState* call = call_;
  if (call == nullptr) return;
  WithoutIsolate([&](const Deadline&) {
    std::unique_lock tl(isolate_host_->term_mu_);
    call->wake.wait_for(tl, ms, [&] { return call->timed_out; });
  });
}

bool ScriptVM::WithoutIsolate(const std::function<void(const Deadline&)>& fn) {
  CallState* call = call_;
  IsolateHost& h = *isolate_host_;
  bool expired = false;
  {
    std::lock_guard tl(h.term_mu_);
    expired = call != nullptr && call->timed_out;
    h.running_ = nullptr;  // the watchdog must not terminate whatever runs here meanwhile
  }
  if (!expired && !iso_->IsExecutionTerminating()) {
    Deadline deadline;
    if (call != nullptr && call->has_deadline) deadline = call->deadline;
    v8::Unlocker unlocker(iso_);
    fn(deadline);
  }
  {
    std::lock_guard tl(h.term_mu_);
    h.running_ = call;
    // A limit that passed meanwhile counts as reached even before the watchdog gets to it.
    if (call != nullptr && call->has_deadline && std::chrono::steady_clock::now() >= call->deadline) {
      call->timed_out = true;
    }
    expired = call != nullptr && call->timed_out;
  }
  if (expired) {
    iso_->TerminateExecution();
    // V8 acts on a termination only at its next check; entering JS once makes it act now.
    (void)kick_.Get(iso_)->Call(context(), v8::Undefined(iso_), 0, nullptr);
  }
  return !iso_->IsExecutionTerminating();
}

v8::Local<v8::Value> ScriptVM::NewBuffer(std::span<const uint8_t> bytes) {
  v8::Local<v8::ArrayBuffer> ab = v8::ArrayBuffer::New(iso_, bytes.size());
  if (!bytes.empty()) std::memcpy(ab->Data(), bytes.data(), bytes.size());
  v8::Local<v8::Uint8Array> arr = v8::Uint8Array::New(ab, 0, bytes.size());
  (void)arr->SetPrototype(context(), buffer_proto_.Get(iso_));
  return arr;
}

Result<v8::Local<v8::Value>> ScriptVM::ToValue(const Arg& value) {
  v8::Local<v8::Context> ctx = context();
  struct Visitor {
    ScriptVM* vm;
    v8::Local<v8::Context> ctx;
    Result<v8::Local<v8::Value>> operator()(std::monostate) { return v8::Local<v8::Value>(v8::Null(vm->iso_)); }
    Result<v8::Local<v8::Value>> operator()(bool b) { return v8::Local<v8::Value>(v8::Boolean::New(vm->iso_, b)); }
    Result<v8::Local<v8::Value>> operator()(int64_t n) {
      return v8::Local<v8::Value>(v8::Number::New(vm->iso_, static_cast<double>(n)));
    }
    Result<v8::Local<v8::Value>> operator()(double n) { return v8::Local<v8::Value>(v8::Number::New(vm->iso_, n)); }
    Result<v8::Local<v8::Value>> operator()(const std::string& s) { return v8::Local<v8::Value>(vm->Str(s)); }
    Result<v8::Local<v8::Value>> operator()(const std::vector<std::string>& list) {
      v8::Local<v8::Array> arr = v8::Array::New(vm->iso_, static_cast<int>(list.size()));
      for (size_t i = 0; i < list.size(); ++i) (void)arr->Set(ctx, static_cast<uint32_t>(i), vm->Str(list[i]));
      return v8::Local<v8::Value>(arr);
    }
    Result<v8::Local<v8::Value>> operator()(const BytesArg& b) { return vm->NewBuffer(b.data); }
    Result<v8::Local<v8::Value>> operator()(const Json& j) { return fromJson(j); }
    Result<v8::Local<v8::Value>> operator()(const ValueRef& r) { return vm->isolate_host_->Retained(r.id); }
    Result<v8::Local<v8::Value>> fromJson(const Json& j) {
      v8::Isolate* iso = vm->iso_;
      switch (j.type()) {
        case Json::value_t::null: return v8::Local<v8::Value>(v8::Null(iso));
        case Json::value_t::boolean: return v8::Local<v8::Value>(v8::Boolean::New(iso, j.get<bool>()));
        case Json::value_t::number_integer:
          return v8::Local<v8::Value>(v8::Number::New(iso, static_cast<double>(j.get<int64_t>())));
        case Json::value_t::number_unsigned:
          return v8::Local<v8::Value>(v8::Number::New(iso, static_cast<double>(j.get<uint64_t>())));
        case Json::value_t::number_float: return v8::Local<v8::Value>(v8::Number::New(iso, j.get<double>()));
        case Json::value_t::string: return v8::Local<v8::Value>(vm->Str(j.get_ref<const std::string&>()));
        case Json::value_t::array: {
          v8::Local<v8::Array> arr = v8::Array::New(iso, static_cast<int>(j.size()));
          uint32_t i = 0;
          for (const auto& e : j) {
            auto v = fromJson(e);
            if (!v.ok()) return v;
            (void)arr->Set(ctx, i++, *v);
          }
          return v8::Local<v8::Value>(arr);
        }
        case Json::value_t::object: {
          v8::Local<v8::Object> obj = v8::Object::New(iso);
          for (const auto& [k, e] : j.items()) {
            auto v = fromJson(e);
            if (!v.ok()) return v;
            (void)obj->CreateDataProperty(ctx, vm->Str(k), *v);
          }
          return v8::Local<v8::Value>(obj);
        }
        case Json::value_t::binary: {
          const auto& bin = j.get_binary();
          return vm->NewBuffer(std::span<const uint8_t>(bin.data(), bin.size()));
        }
        default: return Error::New("无法转换的参数");
      }
    }
  };
  return std::visit(Visitor{this, ctx}, value);
}

Result<std::span<const uint8_t>> ScriptVM::BufferToBytes(v8::Local<v8::Value> value) {
  if (!IsValid(value)) return std::span<const uint8_t>();
  return ValueToBytes(iso_, context(), value, false);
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
  return enter(
      [&](v8::Local<v8::Context> ctx) -> Error {
        v8::TryCatch tc(iso_);
        std::vector<v8::Local<v8::Value>> argv;
        argv.reserve(args.size() + 1);
        argv.push_back(js_client_.IsEmpty() ? v8::Local<v8::Value>(v8::Undefined(iso_))
                                            : v8::Local<v8::Value>(js_client_.Get(iso_)));
        for (const Arg& a : args) {
          auto v = ToValue(a);
          if (!v.ok()) return v.error();
          argv.push_back(*v);
        }
        v8::Local<v8::Value> result;
        if (!handler_.Get(iso_)
                 ->Call(ctx, v8::Undefined(iso_), static_cast<int>(argv.size()), argv.data())
                 .ToLocal(&result)) {
          return scriptError(tc);
        }
        if (!read) return {};
        Error err = read(result);
        // Reading the result may run script (getters) that is interrupted: the interruption is
        // what the caller must see, not whatever the reader made of it.
        if (tc.HasTerminated() || iso_->IsExecutionTerminating() || interrupt_.failed()) return scriptError(tc);
        if (err.ok() && tc.HasCaught()) return scriptError(tc);
        return err;
      },
      true);
}

Result<std::optional<builtins::Result>> ScriptVM::CallSplit(std::span<const uint8_t> window,
                                                            std::string* returned) {
  std::optional<builtins::Result> out;
  Arg arg = BytesArg{window};
  Error err = CallWithClient(std::span<const Arg>(&arg, 1), [&](v8::Local<v8::Value> v) -> Error {
    v8::Local<v8::Context> ctx = context();
    if (returned != nullptr) *returned = PlainText(iso_, ctx, v);
    if (!IsValid(v)) return {};
    v8::Local<v8::Object> obj;
    if (!v->ToObject(ctx).ToLocal(&obj)) return {};
    builtins::RawSplitResult raw;
    auto integer = [&](v8::Local<v8::Value> x) { return x->IntegerValue(ctx).FromMaybe(0); };
    v8::Local<v8::Value> drop, pkg;
    if (obj->Get(ctx, Str("drop")).ToLocal(&drop) && IsValid(drop)) raw.drop = integer(drop);
    if (!(raw.drop && *raw.drop > 0) && obj->Get(ctx, Str("package")).ToLocal(&pkg) && IsValid(pkg)) {
      v8::Local<v8::Object> p;
      if (pkg->ToObject(ctx).ToLocal(&p)) {
        builtins::RawPackage rp;
        auto field = [&](const char* k, std::optional<int64_t>& dst) {
          v8::Local<v8::Value> x;
          if (p->Get(ctx, Str(k)).ToLocal(&x) && !x->IsUndefined()) dst = integer(x);
        };
        field("start", rp.start);
        field("length", rp.length);
        field("next", rp.next);
        raw.package = rp;
      }
    }
    out = builtins::createSplitResult(raw);
    return {};
  });
  if (err.failed()) return err;
  return out;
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
    out = ToUtf8(iso_, s);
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

void ScriptVM::installBase() {
  v8::Local<v8::Context> ctx = context();
  v8::Local<v8::Object> global = ctx->Global();
  v8::Local<v8::Value> self = v8::External::New(iso_, this);
  auto fn = [&](v8::FunctionCallback cb, v8::Local<v8::Value> data) {
    return v8::Function::New(ctx, cb, data).ToLocalChecked();
  };
  v8::Local<v8::Value> util = ctx->GetDataFromSnapshotOnce<v8::Value>(Engine::kUtilIndex).ToLocalChecked();
  kick_.Reset(iso_, ctx->GetDataFromSnapshotOnce<v8::Function>(Engine::kKickIndex).ToLocalChecked());

  v8::Local<v8::Object> console = v8::Object::New(iso_);
  for (const char* k : {"log", "info", "debug"}) (void)console->Set(ctx, Str(k), fn(ConsoleOut, util));
  for (const char* k : {"warn", "error"}) (void)console->Set(ctx, Str(k), fn(ConsoleErr, util));
  (void)global->Set(ctx, Str("console"), console);

  InstallRequire(*this, console, util.As<v8::Object>());

  v8::Local<v8::Object> apilib = v8::Object::New(iso_);
  (void)apilib->Set(ctx, Str("SleepMill"), fn(SleepMill, self));
  (void)global->Set(ctx, Str("apilib"), apilib);

  v8::Local<v8::Object> lg = v8::Object::New(iso_);
  (void)lg->Set(ctx, Str("Debug"), fn(LoggerDebug, self));
  (void)lg->Set(ctx, Str("Info"), fn(LoggerInfo, self));
  (void)lg->Set(ctx, Str("Warn"), fn(LoggerWarn, self));
  (void)lg->Set(ctx, Str("Error"), fn(LoggerError, self));
  (void)lg->Set(ctx, Str("Key"), Str(table_id_));
  (void)lg->Set(ctx, Str("Group"), Str(host_ ? host_->GroupId() : ""));
  (void)lg->Set(ctx, Str("Module"), Str(name_));
  (void)lg->Set(ctx, Str("Project"), Str(""));
  (void)global->Set(ctx, Str("logger"), lg);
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
  }
  for (const OptionPtr& opt : options) {
    Error err = enter([&](v8::Local<v8::Context>) { return opt->Apply(*this); }, false);
    if (err.failed()) return err;
  }
  Error err = enter(
      [&](v8::Local<v8::Context> ctx) -> Error {
        v8::TryCatch tc(iso_);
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
        buffer_proto_.Reset(iso_, proto.As<v8::Object>());
        return {};
      },
      true);
  return err;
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

// ---- the client object ----

namespace {

void ClientSend(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  auto lg = logger::WithContext(vm->loggerCtx());
  if (info.Length() < 1 || !IsValid(info[0])) {
    lg->Warnf("脚本发送数据, 无效的内容");
    info.GetReturnValue().Set(vm->Str("无效的内容"));
    return;
  }
  auto bytes = ValueToBytes(vm->isolate(), vm->context(), info[0], false);
  if (!bytes.ok()) {
    lg->Warnf("脚本发送数据, 发送数据不是有效的 buffer 对象: %+v", PlainText(vm->isolate(), vm->context(), info[0]));
    info.GetReturnValue().Set(vm->NewError("发送数据不是有效的 buffer 对象"));
    return;
  }
  if (bytes->empty()) {
    lg->Warnf("脚本发送数据, 发送内容为空");
    info.GetReturnValue().Set(vm->NewError("发送内容为空"));
    return;
  }
  if (vm->client() == nullptr) {
    info.GetReturnValue().Set(vm->NewError("连接不存在"));
    return;
  }
  // The write may block; the bytes are copied so the isolate's store is not read meanwhile.
  std::vector<uint8_t> copy(bytes->begin(), bytes->end());
  Error err = vm->client()->Send(copy);
  if (err.failed()) {
    lg->Warnf("脚本发送数据失败, data = %+v, %+v", copy, err);
    info.GetReturnValue().Set(vm->NewError(err.Text()));
  }
}

void ClientGetDeviceId(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  std::string custom = ToUtf8(vm->isolate(), info.Length() > 0 ? info[0] : v8::Undefined(vm->isolate()).As<v8::Value>());
  if (vm->host() == nullptr) return;
  if (auto id = vm->host()->DeviceIdByCustomId(custom)) info.GetReturnValue().Set(vm->Str(*id));
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

void ClientReportCommand(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  v8::Isolate* iso = vm->isolate();
  auto arg = [&](int i) { return i < info.Length() ? info[i] : v8::Undefined(iso).As<v8::Value>(); };
  std::string serial_raw = ToUtf8(iso, arg(0));
  std::string serial = Trim(serial_raw);
  std::string table = Trim(ToUtf8(iso, arg(1)));
  std::string custom = Trim(ToUtf8(iso, arg(2)));
  if (serial.empty() || table.empty() || custom.empty()) {
    logger::WithContext(vm->loggerCtx())
        ->Errorf("上报指令结果: 指令序列号[%s]、工作表标识[%s]或设备标识[%s]为空", serial, table, custom);
    info.GetReturnValue().Set(
        vm->NewError(Sprintf("指令序列号[%s]、工作表标识[%s]或设备标识[%s]为空", serial, table, custom)));
    return;
  }
  auto lg = logger::WithContext(logger::NewModuleContext(logger::NewTableContext(vm->loggerCtx(), table), "执行指令"));
  std::optional<std::string> device = vm->host() ? vm->host()->DeviceIdByCustomId(custom) : std::nullopt;
  if (!device) {
    lg->Errorf("上报指令结果: 设备表=%s,设备=%s,serialNo=%s. 未在表中找到设备", table, custom, serial);
    info.GetReturnValue().Set(vm->NewError(Sprintf("未根据自定义设备标识 %s 找到设备", custom)));
    return;
  }
  std::string result = IsValid(arg(4)) ? ToUtf8(iso, arg(4)) : "";
  std::string status = ToUtf8(iso, arg(3));
  lg->Infof("上报指令结果: 设备表=%s,设备=%s,serialNo=%s. 指令执行结果为 %s", table, custom, serial, result);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Error err = vm->host()->RunLog(Context(), serial_raw, status, now_ms, result);
  if (err.failed()) {
    vm->host()->LogError(table, *device, err.Text());
    lg->Errorf("上报指令结果: 设备表=%s,设备=%s,serialNo=%s. 上报结果失败, 执行状态为 %s, 结果为 %s, %+v", table,
               custom, serial, status, result, err);
    info.GetReturnValue().Set(vm->NewError(err.Text()));
    return;
  }
  vm->host()->LogInfo(table, *device, Sprintf("status = %s, %s", status, result));
  lg->Infof("上报指令结果:设备表=%s,设备=%s,serialNo=%s. 上报成功, 执行状态为 %s, 结果为 %s,", table, custom, serial,
            status, result);
}

void ClientClose(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  if (vm->client() != nullptr) vm->client()->Close();
}

}  // namespace

Error ScriptVM::SetClient(ClientBinding* client) {
  return enter(
      [&](v8::Local<v8::Context> ctx) -> Error {
        client_ = client;
        v8::Local<v8::Object> obj = v8::Object::New(iso_);
        if (host_ != nullptr) {
          Error err = host_->AttachPlatformApi(*this, obj);
          if (err.failed()) return err;
          err = host_->Contexts().Attach(*this, obj);
          if (err.failed()) return err;
        }
        v8::Local<v8::Value> self = v8::External::New(iso_, this);
        struct M {
          const char* name;
          v8::FunctionCallback cb;
        };
        for (const M& m : {M{"send", ClientSend}, M{"getDeviceId", ClientGetDeviceId},
                           M{"reportCommand", ClientReportCommand}, M{"close", ClientClose}}) {
          v8::TryCatch tc(iso_);
          v8::Local<v8::Function> f;
          if (!v8::Function::New(ctx, m.cb, self).ToLocal(&f) || !obj->Set(ctx, Str(m.name), f).FromMaybe(false)) {
            return Errorf("初始化脚本内置客户端对象失败[%s], %w", m.name, Error::New(ToUtf8(iso_, tc.Exception())));
          }
        }
        v8::TryCatch tc(iso_);
        if (!ctx->Global()->Set(ctx, Str("client"), obj).FromMaybe(false)) {
          return Errorf("初始化脚本内置客户端对象失败, %w", Error::New(ToUtf8(iso_, tc.Exception())));
        }
        js_client_.Reset(iso_, obj);
        return {};
      },
      false);
}

}  // namespace tcd::script
