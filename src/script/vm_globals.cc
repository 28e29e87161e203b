// The base globals of every runtime: the library globals (loaded on first touch), console,
// require, apilib, logger.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "log/logger.h"
#include "script/base_internal.h"
#include "script/host_fn.h"
#include "script/libraries.h"
#include "script/vm.h"
#include "script/vm_internal.h"

namespace tcd::script {
namespace {

std::string LocalDateTime() {
  std::time_t t = std::time(nullptr);
  // localtime_r fills this caller-owned struct; plain localtime hands out shared static storage
  // that a runtime on another thread could overwrite.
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
  // Here the function's data is the util object, not the runtime, so VMOf must not be used in the
  // console callbacks.
  v8::Local<v8::Object> util = info.Data().As<v8::Object>();
  v8::Local<v8::Value> fmt;
  std::string line;
  // format is looked up again on each call. If it is not a function, line stays empty and the
  // output is just the time stamp, a blank and a newline.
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
  // The line goes out in one fwrite, so writers on other threads can't split it; text that holds
  // line breaks gets a single time stamp.
  std::string text = LocalDateTime() + " " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
void ConsoleOut(const v8::FunctionCallbackInfo<v8::Value>& info) { ConsoleWrite(info, stdout); }
void ConsoleErr(const v8::FunctionCallbackInfo<v8::Value>& info) { ConsoleWrite(info, stderr); }

void SleepMill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  int64_t ms = 0;
  // Converts as JavaScript does: "250" gives 250, 1.9 gives 1, and undefined or a conversion that
  // throws gives 0, which means no wait.
  if (info.Length() > 0) ms = info[0]->IntegerValue(vm->context()).FromMaybe(0);
  // Longer than a year is taken as a year: the clock arithmetic of the wait must not overflow.
  constexpr int64_t kMaxSleepMs = int64_t{365} * 24 * 3600 * 1000;
  // The wait gives up the isolate and ends early when the call times out or is cancelled; zero and
  // negative values return at once.
  if (ms > 0) vm->Sleep(std::chrono::milliseconds(std::min(ms, kMaxSleepMs)));
}

// logger.Debug/Info/Warn/Error: values as neutral host values, joined by blanks.
void LoggerWrite(const v8::FunctionCallbackInfo<v8::Value>& info, logger::Severity sev) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  // The context fields are read from the receiver on each call, so a script that sets logger.Group
  // changes the context of its later lines.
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
  // A non-empty field wraps the context built so far, an empty one leaves it as it was. Project
  // starts out empty, so it is left out until a script sets it.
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

// Must run once per context, with the isolate entered: the snapshot hands out each data index a
// single time, so a second run would stop at ToLocalChecked.
void ScriptVM::installBase() {
  v8::Local<v8::Context> ctx = context();
  v8::Local<v8::Object> global = ctx->Global();
  // A raw pointer that VMOf reads back, so the functions given it may run only while the runtime
  // lives.
  v8::Local<v8::Value> self = v8::External::New(iso_, this);
  auto fn = [&](v8::FunctionCallback cb, v8::Local<v8::Value> data) {
    return v8::Function::New(ctx, cb, data).ToLocalChecked();
  };
  InstallLibraryGlobals(ctx);
  v8::Local<v8::Value> util = ctx->GetDataFromSnapshotOnce<v8::Value>(Engine::kUtilIndex).ToLocalChecked();
  // Kept beyond the current handle scope because Interrupt and WithoutIsolate call it later to
  // make V8 act on a termination.
  kick_.Reset(iso_, ctx->GetDataFromSnapshotOnce<v8::Function>(Engine::kKickIndex).ToLocalChecked());

  v8::Local<v8::Object> console = v8::Object::New(iso_);
  for (const char* k : {"log", "info", "debug"}) (void)console->Set(ctx, Str(k), fn(Guarded<ConsoleOut>, util));
  for (const char* k : {"warn", "error"}) (void)console->Set(ctx, Str(k), fn(Guarded<ConsoleErr>, util));
  (void)global->Set(ctx, Str("console"), console);

  InstallRequire(*this, console, util.As<v8::Object>());

  v8::Local<v8::Object> apilib = v8::Object::New(iso_);
  (void)apilib->Set(ctx, Str("SleepMill"), fn(Guarded<SleepMill>, self));
  (void)global->Set(ctx, Str("apilib"), apilib);

  // The four context fields are ordinary properties that LoggerWrite reads back by these names;
  // without a host, Group is empty.
  v8::Local<v8::Object> lg = v8::Object::New(iso_);
  (void)lg->Set(ctx, Str("Debug"), fn(Guarded<LoggerDebug>, self));
  (void)lg->Set(ctx, Str("Info"), fn(Guarded<LoggerInfo>, self));
  (void)lg->Set(ctx, Str("Warn"), fn(Guarded<LoggerWarn>, self));
  (void)lg->Set(ctx, Str("Error"), fn(Guarded<LoggerError>, self));
  (void)lg->Set(ctx, Str("Key"), Str(table_id_));
  (void)lg->Set(ctx, Str("Group"), Str(host_ ? host_->GroupId() : ""));
  (void)lg->Set(ctx, Str("Module"), Str(name_));
  (void)lg->Set(ctx, Str("Project"), Str(""));
  (void)global->Set(ctx, Str("logger"), lg);
}
}  // namespace tcd::script
