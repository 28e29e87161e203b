// A platform command through the command handler onto the wire.
#include "common/duration.h"
#include "common/json_copy.h"
#include "driver/tcp_client.h"

namespace tcd::driver {

Error TcpClient::sendCommand(const Context& ctx, const std::string& serial_no,
                             const std::string& table, const std::string& device_id,
                             const model::Command& command) {
  auto log = logger::WithContext(ctx);
  if (state_.load() != kStateConnected) return Error::New("连接未建立或已断开");
  auto custom_id = client_ctx_->deviceMgr().GetCustomId(device_id);
  if (!custom_id) return Error::New("未找到设备的自定义标识");
  const std::string prefix =
      Sprintf("执行指令: 设备表=%s,设备=%s,serialNo=%s. ", table, *custom_id, serial_no);

  Json object;
  if (Error e = CopyByJson(&object, &command); e.failed()) {
    return Errorf("解析指令参数失败, %+v", e);
  }
  if (logger::IsLevelEnabled(5)) log->Debugf("%s%+v", prefix, object);

  // One command at a time in the runtime; its bytes are copied before the runtime runs again.
  // A handler that does not come back does not collect requests behind it for ever.
  std::unique_lock<std::timed_mutex> cl(command_mu_, std::defer_lock);
  if (!cl.try_lock_for(WriteTimeout())) {
    return Errorf("执行指令脚本失败, %+v",
                  Errorf("指令处理脚本仍在处理上一条指令, 等待超过 %s", FormatDuration(WriteTimeout())));
  }
  std::vector<uint8_t> bytes;
  bool not_buffer = false;
  std::string returned;
  auto built = commandRuntime();
  if (!built.ok()) return Errorf("执行指令脚本失败, %+v", built.error());
  script::ScriptVM& vm = **built;
  const script::Arg args[] = {serial_no, table, *custom_id, object};
  Error err = vm.CallWithClient(args, [&](v8::Local<v8::Value> v) -> Error {
    if (logger::IsLevelEnabled(5)) returned = script::PlainText(vm.isolate(), vm.context(), v);
    auto view = vm.BufferToBytes(v);
    if (!view.ok()) {
      not_buffer = true;
      return view.error();
    }
    bytes.assign(view->begin(), view->end());
    return {};
  });
  cl.unlock();
  if (err.failed() && !not_buffer) return Errorf("执行指令脚本失败, %+v", err);
  if (logger::IsLevelEnabled(5)) log->Debugf("%s指令脚本执行结果为 %+v", prefix, returned);
  if (not_buffer) return Error::New("指令脚本返回结果不是有效的 Buffer 对象");

  auto wl = lockWrites();
  if (!wl.ok()) return Errorf("指令发送失败, %+v", wl.error());
  SocketPtr sock;
  {
    std::lock_guard lk(state_mu_);
    sock = conn_;
  }
  log->Infof("%s开始发送数据, %d byte, %+v", prefix, static_cast<int64_t>(bytes.size()), bytes);
  // The connection may have gone since the state check.
  Error werr = sock ? writeLocked(sock, bytes) : Error::New("连接未建立或已断开");
  if (werr.failed()) return Errorf("指令发送失败, %+v", werr);
  log->Infof("%s数据已发送, %d byte", prefix, static_cast<int64_t>(bytes.size()));
  return {};
}

}  // namespace tcd::driver
