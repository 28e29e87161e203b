// The receive task of a connection: framing with the split handler, parsing with the parse
// handler, and the points it hands to the framework.
#include "common/json_copy.h"
#include "common/trim.h"
#include "driver/answer_reader.h"
#include "driver/conn_metrics.h"
#include "driver/frame_scanner.h"
#include "driver/parse_reader.h"
#include "driver/tcp_client.h"
#include "framework/api/net_error.h"

namespace tcd::driver {

using script::builtins::SplitStep;

namespace {
std::span<const uint8_t> view(std::span<const uint8_t> s) { return s; }
}  // namespace

void TcpClient::unhold() {
  if (receive_batch_ != nullptr) receive_batch_->Release();
}

void TcpClient::receive(const SocketPtr& sock) {
  const std::string& table = model_conf_->Id;
  const std::string remote = sock->RemoteAddr();
  framework::App* app = client_ctx_->app();
  ParseScratch scratch;
  // Frames already received are split and parsed with the runtimes held (one isolate entry for
  // the run, not two per frame) and their points published together afterwards; the hold ends
  // before every read, publish or log line, after kBatchFrames frames or kBatchTime.
  script::CallBatch batch(parse_vm_.get(), lazyRuntime(split_vm_));
  receive_batch_ = &batch;
  size_t batched = 0;
  std::chrono::steady_clock::time_point batch_start;
  std::vector<Error> publish_errs;
  const auto flush = [&] {
    batch.Release();
    batched = 0;
    const std::span<const entity::Point> points = scratch.points();
    if (points.empty()) {
      scratch.clear();
      return;
    }
    publish_errs.assign(points.size(), Error());
    if (app != nullptr) {
      app->WritePointsBatch(Context(), points, publish_errs);
    } else {
      std::fill(publish_errs.begin(), publish_errs.end(), Error::New("驱动应用未初始化"));
    }
    for (size_t i = 0; i < points.size(); ++i) {
      metrics_->PointWritten(publish_errs[i].ok());
      if (publish_errs[i].failed()) {
        recv_log_->Errorf("读取数据: 设备表=%s,服务端=%s. 发送实时数据失败, 发送内容为 %v, %+v",
                          table, remote, points[i], publish_errs[i]);
      }
    }
    scratch.clear();
    if (publish_errs.capacity() > 2 * scratch.slots() + 8) std::vector<Error>().swap(publish_errs);
  };
  const auto hold = [&] {
    // Debug logging writes lines around every call: no holding then.
    if (batch.held() || logger::IsLevelEnabled(5)) return;
    batch.Acquire();
    batch_start = std::chrono::steady_clock::now();
  };
  FrameScanner scanner(
      max_buffer_size_,
      [&sock, &flush, m = metrics_.get()](std::span<uint8_t> buf) {
        flush();
        return metrics::CountRead(m, sock->Read(buf));
      },
      [this, &hold](std::span<const uint8_t> window, bool at_end) {
        hold();
        return splitFunc(window, at_end);
      });
  recv_log_->Infof("读取数据: 设备表=%s,服务端=%s. 开始接收数据", table, remote);
  for (;;) {
    auto frame = scanner.Next();
    if (!frame) break;
    if (scanner.err().failed() && !scanner.atEof()) break;
    metrics_->frames.Add();
    if (logger::IsLevelEnabled(5)) {
      flush();
      recv_log_->Debugf("读取数据: 设备表=%s,服务端=%s. 接收到数据 %+v", table, remote, view(*frame));
      recv_log_->Debugf("读取数据: 设备表=%s,服务端=%s. 接收到数据, %s", table, remote,
                        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    }
    hold();
    const size_t before = scratch.size();
    Error parse_err = parse(*frame, scratch);
    if (parse_err.failed()) {
      batch.Release();
      metrics_->parse_errors.Add();
      recv_log_->Errorf("读取数据: 设备表=%s,服务端=%s. 脚本处理数据包失败, 数据为 %+v, %+v", table,
                        remote, view(*frame), parse_err);
    } else if (scratch.size() == before) {
      if (logger::IsLevelEnabled(5)) {
        batch.Release();
        recv_log_->Debugf("读取数据: 设备表=%s,服务端=%s. 脚本处理数据未返回有效数据, 数据为 %+v",
                          table, remote, view(*frame));
      }
    }
    // The parse call's end stands for now: the clock was just read.
    if (++batched >= kBatchFrames || scratch.size() >= kBatchPoints || !batch.held() ||
        parse_vm_->lastCallEnd() - batch_start >= kBatchTime) {
      flush();
    }
  }
  flush();
  receive_batch_ = nullptr;
  if (scanner.err().failed() && !scanner.atEof()) {
    auto [kind, err] = entity::TcpClientErrSuggest(scanner.err());
    auto log = kind == entity::kErrorTypeOther
                   ? recv_log_
                   : logger::WithContext(logger::NewErrorContext(
                         logger::NewModuleContext(logger_ctx_, "数据解析"), err));
    log->Errorf("读取数据: 设备表=%s,服务端=%s. 读取数据失败, %+v", table, remote, err);
  }
  recv_log_->Infof("读取数据: 设备表=%s,服务端=%s. 停止接收数据", table, remote);
  metrics_->Disconnected(disconnectReason(scanner.err(), state_.load() == kStateStopped));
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
  Result<std::optional<script::builtins::Result>> result = std::optional<script::builtins::Result>();
  if (split_delegate_ != nullptr && !debug) {
    // The program only hands windows to this splitter: the same decision without a runtime.
    result = script::SplitWithBuiltin(*split_delegate_, window, split_stats_, lazy_retired_.load());
  } else {
    // The one reader of split answers (the same that the script tests exercise). Debug logging
    // wants the script's own value: a delegating program's runtime is built for it here.
    auto vm = split_delegate_ == nullptr ? Result<script::ScriptVM*>(split_vm_.get()) : splitRuntime();
    if (vm.ok()) {
      result = (*vm)->CallSplit(window, debug ? &returned : nullptr);
    } else {
      result = vm.error();
    }
  }
  Error err = result.ok() ? Error() : result.error();
  if (err.failed()) {
    unhold();
    metrics_->split_errors.Add();
    split_log_->Errorf("拆包处理: 设备表=%s,服务端=%s. 执行数据拆分包脚本失败, 接收到的数据为 %+v, %+v",
                       table, address_, window, err);
    return err;
  }
  if (debug) {
    split_log_->Debugf("拆包处理: 设备表=%s,服务端=%s. 接收到的数据为 %+v, 拆包脚本返回值为, %+v",
                       table, address_, window, returned);
  }
  return result;
}

Error TcpClient::parse(std::span<const uint8_t> frame, ParseScratch& scratch) {
  const std::string& table = model_conf_->Id;
  // The handler's answer: read from its objects into scratch.results when it has the usual shape
  // (AnswerReader), otherwise as JSON text (in scratch.text; "" when not valid), and for the log
  // lines as plain text.
  struct Reading {
    script::ScriptVM* vm;
    ParseScratch* scratch;
    AnswerReader* reader;
    bool valid;
    bool read;  // the answer is in scratch.results, without JSON text
    std::string plain;
  } st{parse_vm_.get(), &scratch, scratch.want_text ? nullptr : answer_reader_, false, false, {}};
  if (st.reader != nullptr) st.reader->BeginCall();
  // The frame is lent to the handler, not copied: it stays put in the receive buffer for the call.
  script::Arg arg = script::BytesArg{frame, true};
  // One pointer captured: the reader fits in the std::function without an allocation.
  Error err = parse_vm_->CallWithClient(std::span<const script::Arg>(&arg, 1),
                                        [s = &st](v8::Local<v8::Value> v) -> Error {
    v8::Isolate* iso = s->vm->isolate();
    v8::Local<v8::Context> ctx = s->vm->context();
    std::string& out = s->scratch->text;
    out.clear();
    if (s->reader != nullptr) {
      Result<bool> read = s->reader->Read(*s->vm, v, s->scratch->results);
      if (!read.ok()) return read.error();
      if ((s->read = *read)) {
        s->valid = true;
        return {};
      }
    }
    s->valid = script::IsValid(v);
    if (!s->valid) {
      if (logger::IsLevelEnabled(5)) s->plain = script::PlainText(iso, ctx, v);
      return {};
    }
    v8::TryCatch tc(iso);
    v8::Local<v8::String> text;
    if (!v8::JSON::Stringify(ctx, v).ToLocal(&text)) {
      if (tc.HasTerminated() || iso->IsExecutionTerminating()) return script::InterruptedError();
      s->plain = script::PlainText(iso, ctx, v);
      return Error::New(script::ToUtf8(iso, tc.Exception()));
    }
    // The UTF-8 text into the buffer kept from frame to frame.
    script::WriteUtf8To(iso, text, out);
    return {};
  });
  if (err.failed()) {
    unhold();
    parse_log_->Errorf("数据解析: 设备表=%s,服务端=%s. 执行数据处理脚本失败, data = %+v, %+v", table,
                       address_, frame, err);
    return err;
  }
  if (!st.valid) {
    parse_log_->Debugf(
        "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回值不是个有效的对象, 不处理, data = %+v, result = %+v",
        table, address_, frame, st.plain);
    return {};
  }
  std::span<PlainResult> results;
  if (st.read || scratch.results.decode(scratch.text)) {
    // The common shape, decoded without the general JSON tree; same results.
    results = scratch.results.results();
    if (results.empty()) {
      parse_log_->Debugf("数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回结果为空, data = %+v, result = %+v",
                         table, address_, frame, Json::array());
      return {};
    }
  } else {
    std::vector<ParseResult> decoded;
    Result<Json> parsed = ParseJson(scratch.text);
    Error copy_err = parsed.ok() ? CopyByJson(&decoded, &*parsed) : parsed.error();
    if (copy_err.failed()) {
      unhold();
      parse_log_->Errorf(
          "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回值不是个有效的对象, data = %+v, result = %+v, %+v",
          table, address_, frame, parsed.ok() ? Sprintf("%+v", *parsed) : scratch.text, copy_err);
      return Errorf("数据处理脚本返回结果不是个有效的对象, %+v", copy_err);
    }
    if (decoded.empty()) {
      parse_log_->Debugf("数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回结果为空, data = %+v, result = %+v",
                         table, address_, frame, *parsed);
      return {};
    }
    results = scratch.results.resize(decoded.size());
    for (size_t i = 0; i < decoded.size(); ++i) results[i].assign(std::move(decoded[i]));
  }
  const DeviceMgr& mgr = client_ctx_->deviceMgr();
  for (const PlainResult& r : results) {
    const std::string_view id = TrimSpace(r.id);
    if (id.empty()) {
      unhold();
      parse_log_->Warnf("数据解析: 设备表=%s,服务端=%s. 脚本返回结果中的 id 字段为空, result = %v",
                        table, address_, r.toParseResult());
      continue;
    }
    const model::Device* dev = mgr.GetDevice(id);
    if (dev == nullptr) {
      unhold();
      parse_log_->Warnf("数据解析: 设备表=%s,服务端=%s. 未找到自定义标识为 '%s' 的设备", table,
                        address_, id);
      continue;
    }
    if (r.value_count == 0) {
      unhold();
      parse_log_->Warnf("数据解析: 设备表=%s,服务端=%s. 脚本返回结果中的 values 为空, result = %+v",
                        table, address_, r.toParseResult());
      continue;
    }
    const std::vector<entity::Tag>& tags = dev->Config.Tags;
    parse_log_->Debugf("数据解析: 设备表=%s,设备=%s,服务端=%s. %+v", table, id, address_, tags);
    // The slot's strings and field list are refilled: no allocation once the sizes have been seen.
    entity::Point& point = scratch.next();
    size_t n = 0;
    for (const entity::Tag& tag : tags) {
      const Json* value = r.find(tag.ID);
      if (value == nullptr) continue;
      if (n == point.Fields.size()) point.Fields.emplace_back();
      entity::Field& field = point.Fields[n++];
      field.Tag = tag;
      (void)field.Value.fromJson(*value, "");
    }
    point.Fields.resize(n);
    if (n == 0) {
      unhold();
      parse_log_->Warnf(
          "数据解析: 设备表=%s,设备=%s,服务端=%s. 未在平台中找到 values 字段中对应的数据点, "
          "请检查数据点标识是否一致并且在平台添加数据后重启驱动. %+v",
          table, id, address_, r.toParseResult());
      continue;
    }
    parse_log_->Debugf("数据解析: 设备表=%s,设备=%s,服务端=%s. 最终有效数据点为 %+v", table, id,
                       address_, point.Fields);
    point.Table = table;
    point.ID = dev->Id;
    point.CID.clear();
    point.UnixTime = r.time;
    point.FieldTypes.emplace();
    scratch.commit();
  }
  return {};
}

}  // namespace tcd::driver
