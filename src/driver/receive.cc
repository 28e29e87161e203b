// The receive task of a connection: framing with the split handler, parsing with the parse
// handler, and the points it hands to the framework.
#include "common/json_copy.h"
#include "driver/frame_scanner.h"
#include "driver/tcp_client.h"
#include "framework/api/net_error.h"

namespace tcd::driver {

using script::builtins::SplitStep;

namespace {
std::span<const uint8_t> view(std::span<const uint8_t> s) { return s; }
}  // namespace

void TcpClient::receive(const SocketPtr& sock) {
  const std::string& table = model_conf_->Id;
  const std::string remote = sock->RemoteAddr();
  FrameScanner scanner(
      max_buffer_size_, [&sock](std::span<uint8_t> buf) { return sock->Read(buf); },
      [this](std::span<const uint8_t> window, bool at_end) { return splitFunc(window, at_end); });
  recv_log_->Infof("读取数据: 设备表=%s,服务端=%s. 开始接收数据", table, remote);
  framework::App* app = client_ctx_->app();
  for (;;) {
    auto frame = scanner.Next();
    if (!frame) break;
    if (scanner.err().failed() && !scanner.atEof()) break;
    if (logger::IsLevelEnabled(5)) {
      recv_log_->Debugf("读取数据: 设备表=%s,服务端=%s. 接收到数据 %+v", table, remote, view(*frame));
      recv_log_->Debugf("读取数据: 设备表=%s,服务端=%s. 接收到数据, %s", table, remote,
                        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    }
    auto points = parse(*frame);
    if (!points.ok()) {
      recv_log_->Errorf("读取数据: 设备表=%s,服务端=%s. 脚本处理数据包失败, 数据为 %+v, %+v", table,
                        remote, view(*frame), points.error());
      continue;
    }
    if (points->empty()) {
      recv_log_->Debugf("读取数据: 设备表=%s,服务端=%s. 脚本处理数据未返回有效数据, 数据为 %+v",
                        table, remote, view(*frame));
      continue;
    }
    for (const entity::Point& p : *points) {
      Error err = app != nullptr ? app->WritePoints(Context(), p) : Error::New("驱动应用未初始化");
      if (err.failed()) {
        recv_log_->Errorf("读取数据: 设备表=%s,服务端=%s. 发送实时数据失败, 发送内容为 %v, %+v",
                          table, remote, p, err);
      }
    }
  }
  if (scanner.err().failed() && !scanner.atEof()) {
    auto [kind, err] = entity::TcpClientErrSuggest(scanner.err());
    auto log = kind == entity::kErrorTypeOther
                   ? recv_log_
                   : logger::WithContext(logger::NewErrorContext(
                         logger::NewModuleContext(logger_ctx_, "数据解析"), err));
    log->Errorf("读取数据: 设备表=%s,服务端=%s. 读取数据失败, %+v", table, remote, err);
  }
  recv_log_->Infof("读取数据: 设备表=%s,服务端=%s. 停止接收数据", table, remote);
}

Result<SplitStep> TcpClient::splitFunc(std::span<const uint8_t> window, bool at_end) {
  auto result = split(window);
  if (!result.ok()) return result.error();
  return script::builtins::splitStep(*result, window.size(), at_end);
}

Result<std::optional<script::builtins::Result>> TcpClient::split(std::span<const uint8_t> window) {
  const std::string& table = model_conf_->Id;
  const bool debug = logger::IsLevelEnabled(5);
  if (debug) {
    split_log_->Debugf("拆包处理: 设备表=%s,服务端=%s. 接收到数据, %+v", table, address_, window);
  }
  std::string returned;
  auto r = split_vm_->CallSplit(window, debug ? &returned : nullptr);
  if (!r.ok()) {
    split_log_->Errorf("拆包处理: 设备表=%s,服务端=%s. 执行数据拆分包脚本失败, 接收到的数据为 %+v, %+v",
                       table, address_, window, r.error());
    return r.error();
  }
  if (debug) {
    split_log_->Debugf("拆包处理: 设备表=%s,服务端=%s. 接收到的数据为 %+v, 拆包脚本返回值为, %+v",
                       table, address_, window, returned);
  }
  return r;
}

Result<std::vector<entity::Point>> TcpClient::parse(std::span<const uint8_t> frame) {
  const std::string& table = model_conf_->Id;
  std::vector<entity::Point> out;
  // The handler's answer as JSON text ("" when not valid) and, for the log lines, as plain text.
  std::string json_text;
  bool valid = false;
  std::string plain;
  script::Arg arg = script::BytesArg{frame};
  script::ScriptVM& vm = *parse_vm_;
  Error err = vm.CallWithClient(std::span<const script::Arg>(&arg, 1),
                                [&](v8::Local<v8::Value> v) -> Error {
    v8::Isolate* iso = vm.isolate();
    v8::Local<v8::Context> ctx = vm.context();
    valid = script::IsValid(v);
    if (!valid) {
      if (logger::IsLevelEnabled(5)) plain = script::PlainText(iso, ctx, v);
      return {};
    }
    v8::TryCatch tc(iso);
    v8::Local<v8::String> s;
    if (!v8::JSON::Stringify(ctx, v).ToLocal(&s)) {
      if (tc.HasTerminated()) {
        tc.ReThrow();
        return {};
      }
      plain = script::PlainText(iso, ctx, v);
      return Error::New(script::ToUtf8(iso, tc.Exception()));
    }
    json_text = script::ToUtf8(iso, s);
    return {};
  });
  if (err.failed()) {
    parse_log_->Errorf("数据解析: 设备表=%s,服务端=%s. 执行数据处理脚本失败, data = %+v, %+v", table,
                       address_, frame, err);
    return err;
  }
  if (!valid) {
    parse_log_->Debugf(
        "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回值不是个有效的对象, 不处理, data = %+v, result = %+v",
        table, address_, frame, plain);
    return out;
  }
  std::vector<ParseResult> results;
  Result<Json> parsed = ParseJson(json_text);
  Error copy_err = parsed.ok() ? CopyByJson(&results, &*parsed) : parsed.error();
  if (copy_err.failed()) {
    parse_log_->Errorf(
        "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回值不是个有效的对象, data = %+v, result = %+v, %+v",
        table, address_, frame, parsed.ok() ? Sprintf("%+v", *parsed) : json_text, copy_err);
    return Errorf("数据处理脚本返回结果不是个有效的对象, %+v", copy_err);
  }
  if (results.empty()) {
    parse_log_->Debugf("数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回结果为空, data = %+v, result = %+v",
                       table, address_, frame, *parsed);
    return out;
  }
  const DeviceMgr& mgr = client_ctx_->deviceMgr();
  for (ParseResult& r : results) {
    std::string id = TrimSpace(r.ID);
    if (id.empty()) {
      parse_log_->Warnf("数据解析: 设备表=%s,服务端=%s. 脚本返回结果中的 id 字段为空, result = %v",
                        table, address_, r);
      continue;
    }
    const model::Device* dev = mgr.GetDevice(id);
    if (dev == nullptr) {
      parse_log_->Warnf("数据解析: 设备表=%s,服务端=%s. 未找到自定义标识为 '%s' 的设备", table,
                        address_, id);
      continue;
    }
    if (r.Values.empty()) {
      parse_log_->Warnf("数据解析: 设备表=%s,服务端=%s. 脚本返回结果中的 values 为空, result = %+v",
                        table, address_, r);
      continue;
    }
    const std::vector<entity::Tag>& tags = dev->Config.Tags;
    parse_log_->Debugf("数据解析: 设备表=%s,设备=%s,服务端=%s. %+v", table, id, address_, tags);
    entity::Point point;
    for (const entity::Tag& tag : tags) {
      auto it = r.Values.find(tag.ID);
      if (it == r.Values.end()) continue;
      entity::Field field;
      field.Tag = tag;
      (void)field.Value.fromJson(it->second, "");
      point.Fields.push_back(std::move(field));
    }
    if (point.Fields.empty()) {
      parse_log_->Warnf(
          "数据解析: 设备表=%s,设备=%s,服务端=%s. 未在平台中找到 values 字段中对应的数据点, "
          "请检查数据点标识是否一致并且在平台添加数据后重启驱动. %+v",
          table, id, address_, r);
      continue;
    }
    parse_log_->Debugf("数据解析: 设备表=%s,设备=%s,服务端=%s. 最终有效数据点为 %+v", table, id,
                       address_, point.Fields);
    point.Table = table;
    point.ID = dev->Id;
    point.UnixTime = r.Time;
    point.FieldTypes.emplace();
    out.push_back(std::move(point));
  }
  return out;
}

}  // namespace tcd::driver
