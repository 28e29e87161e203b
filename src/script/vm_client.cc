// The `client` object of a runtime: send, getDeviceId, reportCommand, close, plus the host's
// platform API and context methods.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/trim.h"
#include "log/logger.h"
#include "script/context/managed_context.h"
#include "script/host_fn.h"
#include "script/vm.h"
#include "script/vm_internal.h"

namespace tcd::script {
// ---- the client object ----

namespace {

// Installs the script global `client` and supplies the native callbacks behind its methods.
// SetClient fills a new object with the host's attachments, then with four functions that carry
// the ScriptVM as their data, and publishes it last. The callbacks turn script values into C++
// values first, because the sending and reporting steps run inside WithoutIsolate, where no V8
// handle may be used. Refusals are set as return values, while success leaves the script with
// undefined or the id it looked up.
void ClientSend(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  auto lg = logger::WithContext(vm->loggerCtx());
  if (info.Length() < 1 || !IsValid(info[0])) {
    lg->Warnf("脚本发送数据, 无效的内容");
    info.GetReturnValue().Set(vm->Str("无效的内容"));
    return;
  }
  // The whole buffer is read (and checked) before anything is written.
  auto bytes = ValueToBytes(vm->isolate(), vm->context(), info[0], false);
  // Tested before the general failure branch, because PlainText there would read the script's
  // object again and an ending call needs no answer.
  if (!bytes.ok() && bytes.error().Find<ScriptInterrupt>() != nullptr) return;  // the call is ending
  if (!bytes.ok()) {
    lg->Warnf("脚本发送数据, 发送数据不是有效的 buffer 对象: %+v", PlainText(vm->isolate(), vm->context(), info[0]));
    info.GetReturnValue().Set(vm->NewError("发送数据不是有效的 buffer 对象"));
    return;
  }
  // Reached by a zero length inside a non-empty store: offset 0 and length 0 over 4 bytes pass the
  // range check. Over a 0-byte store the check 0 < 0 fails, so that case gets the invalid buffer
  // answer above.
  if (bytes->empty()) {
    lg->Warnf("脚本发送数据, 发送内容为空");
    info.GetReturnValue().Set(vm->NewError("发送内容为空"));
    return;
  }
  if (vm->client() == nullptr) {
    info.GetReturnValue().Set(vm->NewError("连接不存在"));
    return;
  }
  // The write may block (up to the write time limit): the isolate is let go meanwhile, and the
  // bytes are copied so the isolate's store is not read while others run in it.
  std::vector<uint8_t> copy(bytes->begin(), bytes->end());
  Error err;
  // err is filled by reference and is read only after a true result; on false the callback leaves
  // without setting an answer.
  if (!vm->WithoutIsolate([&](const Context&) { err = vm->client()->Send(copy); })) return;
  if (err.failed()) {
    lg->Warnf("脚本发送数据失败, data = %+v, %+v", copy, err);
    info.GetReturnValue().Set(vm->NewError(err.Text()));
  }
}

// A missing argument is looked up as the text "undefined". With no host or no match nothing is
// set, so the script receives undefined rather than an Error.
void ClientGetDeviceId(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  std::string custom = ToUtf8(vm->isolate(), info.Length() > 0 ? info[0] : v8::Undefined(vm->isolate()).As<v8::Value>());
  if (vm->host() == nullptr) return;
  if (auto id = vm->host()->DeviceIdByCustomId(custom)) info.GetReturnValue().Set(vm->Str(*id));
}

void ClientReportCommand(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  v8::Isolate* iso = vm->isolate();
  auto arg = [&](int i) { return i < info.Length() ? info[i] : v8::Undefined(iso).As<v8::Value>(); };
  // The untrimmed serial is kept because RunLog receives it exactly as the script gave it; the
  // trimmed one serves the blank check and the log lines.
  std::string serial_raw = ToUtf8(iso, arg(0));
  std::string serial(TrimSpace(serial_raw));
  std::string table(TrimSpace(ToUtf8(iso, arg(1))));
  std::string custom(TrimSpace(ToUtf8(iso, arg(2))));
  if (serial.empty() || table.empty() || custom.empty()) {
    logger::WithContext(vm->loggerCtx())
        ->Errorf("上报指令结果: 指令序列号[%s]、工作表标识[%s]或设备标识[%s]为空", serial, table, custom);
    info.GetReturnValue().Set(
        vm->NewError(Sprintf("指令序列号[%s]、工作表标识[%s]或设备标识[%s]为空", serial, table, custom)));
    return;
  }
  auto lg = logger::WithContext(logger::NewModuleContext(logger::NewTableContext(vm->loggerCtx(), table), "执行指令"));
  // A missing host ends in the same branch as an unknown device, so past that branch host() can be
  // dereferenced without another test.
  std::optional<std::string> device = vm->host() ? vm->host()->DeviceIdByCustomId(custom) : std::nullopt;
  if (!device) {
    lg->Errorf("上报指令结果: 设备表=%s,设备=%s,serialNo=%s. 未在表中找到设备", table, custom, serial);
    info.GetReturnValue().Set(vm->NewError(Sprintf("未根据自定义设备标识 %s 找到设备", custom)));
    return;
  }
  // An undefined, null or NaN result is reported as an empty string. The status has no such
  // filter, so an omitted one is sent as the text "undefined".
  std::string result = IsValid(arg(4)) ? ToUtf8(iso, arg(4)) : "";
  std::string status = ToUtf8(iso, arg(3));
  lg->Infof("上报指令结果: 设备表=%s,设备=%s,serialNo=%s. 指令执行结果为 %s", table, custom, serial, result);
  // Wall-clock time is taken before the remote call, so a slow call does not shift the reported
  // moment.
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // A remote call: made with the isolate let go, bounded in time, and cancelled when the
  // handler call is ended.
  Error err;
  // The lambda uses only C++ strings prepared above. The host's own log entry is written in here
  // too, so it also runs with the isolate released.
  if (!vm->WithoutIsolate([&](const Context& ctx) {
        err = vm->host()->RunLog(ctx.WithTimeout(kHostCallTimeout), serial_raw, status, now_ms, result);
        if (err.failed()) {
          vm->host()->LogError(table, *device, err.Text());
        } else {
          vm->host()->LogInfo(table, *device, Sprintf("status = %s, %s", status, result));
        }
      })) {
    return;
  }
  if (err.failed()) {
    lg->Errorf("上报指令结果: 设备表=%s,设备=%s,serialNo=%s. 上报结果失败, 执行状态为 %s, 结果为 %s, %+v", table,
               custom, serial, status, result, err);
    info.GetReturnValue().Set(vm->NewError(err.Text()));
    return;
  }
  lg->Infof("上报指令结果:设备表=%s,设备=%s,serialNo=%s. 上报成功, 执行状态为 %s, 结果为 %s,", table, custom, serial,
            status, result);
}

// Closing without a client is a silent no-op, unlike send, which answers with an Error.
void ClientClose(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptVM* vm = VMOf(info);
  if (vm->client() != nullptr) vm->client()->Close();
}

}  // namespace

// client may be null, which the callbacks test for at each use. It is stored before the steps that
// can fail, so an Error return leaves the new pointer in place.
Error ScriptVM::SetClient(ClientBinding* client) {
  return enter(
      [&](v8::Local<v8::Context> ctx) -> Error {
        client_ = client;
        v8::Local<v8::Object> obj = v8::Object::New(iso_);
        // The host attaches first, so the built-in methods set later win over a plain property of
        // the same name.
        if (host_ != nullptr) {
          Error err = host_->AttachPlatformApi(*this, obj);
          if (err.failed()) return err;
          err = host_->Contexts().Attach(*this, obj);
          if (err.failed()) return err;
        }
        // The External holds a bare pointer, so these functions must not be called after the
        // ScriptVM is gone.
        v8::Local<v8::Value> self = v8::External::New(iso_, this);
        struct M {
          const char* name;
          v8::FunctionCallback cb;
        };
        // Client methods answer failures with a value, never by throwing.
        constexpr auto kAnswer = OnFailure::kReturnError;
        for (const M& m : {M{"send", Guarded<ClientSend, kAnswer>},
                           M{"getDeviceId", Guarded<ClientGetDeviceId, kAnswer>},
                           M{"reportCommand", Guarded<ClientReportCommand, kAnswer>},
                           M{"close", Guarded<ClientClose, kAnswer>}}) {
          v8::TryCatch tc(iso_);
          v8::Local<v8::Function> f;
          // A thrown exception and a plain false from Set both count as failure; the TryCatch
          // keeps the exception here so its text can go into the returned Error.
          if (!v8::Function::New(ctx, m.cb, self).ToLocal(&f) || !obj->Set(ctx, Str(m.name), f).FromMaybe(false)) {
            return Errorf("初始化脚本内置客户端对象失败[%s], %w", m.name, Error::New(ToUtf8(iso_, tc.Exception())));
          }
        }
        v8::TryCatch tc(iso_);
        if (!ctx->Global()->Set(ctx, Str("client"), obj).FromMaybe(false)) {
          return Errorf("初始化脚本内置客户端对象失败, %w", Error::New(ToUtf8(iso_, tc.Exception())));
        }
        // The local handle ends with its scope; this persistent one keeps the object reachable
        // even if a script reassigns the global.
        js_client_.Reset(iso_, obj);
        return {};
      },
      false);
}
}  // namespace tcd::script
