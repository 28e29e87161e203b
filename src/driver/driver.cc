#include "driver/driver.h"

#include <chrono>
#include <exception>

#include "common/trim.h"
#include "framework/stop_signals.h"
#include "metrics/metrics.h"
#include "model/schema.h"
#include "script/context/managed_context.h"

namespace tcd::driver {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The table checks of Start, on a copy of its configuration: missing scripts are refused, sizes
// get their defaults, and values the connection could not honour are refused rather than
// truncated or wrapped (a huge buffer would fail its allocation on the connection thread, a huge
// interval would overflow into a busy loop).
Error checkModelConfig(const std::string& table, model::Config& cfg) {
  model::Settings& s = cfg.Settings;
  if (TrimSpace(s.ParseScript).empty()) return Error::New("未定义数据处理脚本");
  if (TrimSpace(s.SplitScript).empty()) return Error::New("未定义拆包处理脚本");
  if (TrimSpace(s.ConnectionScript).empty()) return Error::New("未定义连接处理脚本");
  if (TrimSpace(s.CommandScript).empty()) return Error::New("未定义指令处理脚本");
  if (s.BufferSize <= 0) s.BufferSize = kDefaultBufferSize;
  if (s.ReconnectInterval <= 0) s.ReconnectInterval = 30;
  if (s.BufferSize > kMaxBufferSize) {
    return Errorf("设备表 %s 的 bufferSize %d 超出范围, 应为 1 到 %d 字节", table, s.BufferSize,
                  kMaxBufferSize);
  }
  if (s.ReconnectInterval > kMaxIntervalSeconds) {
    return Errorf("设备表 %s 的 reconnectInterval %d 超出范围, 应为 1 到 %d 秒", table,
                  s.ReconnectInterval, kMaxIntervalSeconds);
  }
  for (size_t i = 0; i < s.Timers.size(); ++i) {
    const model::TimerConfig& t = s.Timers[i];
    if (!t.Enabled) continue;  // never runs
    if (t.Interval > kMaxIntervalSeconds) {
      return Errorf("设备表 %s 的 timers[%d].interval %d 超出范围, 应为 1 到 %d 秒", table, i,
                    t.Interval, kMaxIntervalSeconds);
    }
    if (t.DelayMs > kMaxIntervalSeconds * 1000) {
      return Errorf("设备表 %s 的 timers[%d].delay %d 超出范围, 应为 0 到 %d 毫秒", table, i,
                    t.DelayMs, kMaxIntervalSeconds * 1000);
    }
  }
  const std::string_view address = TrimSpace(s.Address);
  if (!address.empty()) {
    if (Error err = CheckAddress(address); err.failed()) {
      return Errorf("设备表 %s 的 address 无效, %s", table, err.Text());
    }
  }
  return {};
}
}  // namespace

std::shared_ptr<TcpClientDriver> NewDriver(ApiClientPtr api_client) {
  metrics::Process().SetGaugeFn("tcd_script_contexts", "Script context stores alive.", [] { return static_cast<int64_t>(script::DataContext::Live()); });
  return std::make_shared<TcpClientDriver>(std::move(api_client));
}

TcpClientDriver::~TcpClientDriver() { stopModels(); }

Error TcpClientDriver::Start(const Context& ctx, framework::App& app,
                             const std::vector<uint8_t>& config) {
  std::lock_guard start_lock(start_mu_);
  auto log = logger::WithContext(ctx);
  const std::string text(config.begin(), config.end());
  log->Infof("启动驱动, %s", text);
  stopModels();

  auto inst = model::DecodeDriverInstance(text);
  if (!inst.ok()) {
    log->Errorf("启动驱动: 解析驱动配置失败, config = %s, %+v", text, inst.error());
    return Errorf("解析驱动配置失败, %+v", inst.error());
  }
  if (inst->Models.empty()) {
    log->Warnf("启动驱动: 该驱动未关联任何设备表");
    return {};
  }
  // A root scope per configuration; connections are stopped one by one, never through it.
  std::tie(ctx_, cancel_) = Context().WithCancel();
  std::map<std::string, ModelClientPtr> started;
  for (const model::Model& table : inst->Models) {
    auto tlog = logger::WithContext(logger::NewTableContext(ctx, table.Id));
    model::Model copy = table;
    if (Error err = checkModelConfig(table.Id, copy.Config); err.failed()) {
      tlog->Errorf("启动驱动: 表=%s. 设备表的配置不正确, %+v", table.Id, err);
      continue;
    }
    model::Model effective = mergeConfig(std::move(copy));
    if (effective.Devices.empty()) {
      tlog->Warnf("启动驱动: 表=%s. 设备表内没有添加任何设备", table.Id);
      continue;
    }
    auto mc = ModelClient::NewModelClient(ctx_, &app, api_client_, std::move(effective));
    if (!mc.ok()) {
      tlog->Errorf("启动驱动: 表=%s. 启动服务失败, %+v", table.Id,
                   Errorf("创建客户端连接失败, %+v", mc.error()));
      continue;
    }
    if (Error err = (*mc)->Start(); err.failed()) {
      tlog->Errorf("启动驱动: 表=%s. 启动服务失败, %+v", table.Id, err);
      continue;
    }
    started[table.Id] = *mc;
  }
  {
    std::unique_lock lk(models_mu_);
    models_ = std::move(started);
  }
  log->Infof("启动驱动: 完成");
  return {};
}

void TcpClientDriver::stopModels() {
  std::map<std::string, ModelClientPtr> old;
  {
    std::shared_lock lk(models_mu_);
    if (models_.empty()) return;
  }
  logger::Infof("开始停止驱动");
  {
    std::unique_lock lk(models_mu_);
    old.swap(models_);
  }
  // Every table's handlers are ended before any table is waited for: the whole stop takes
  // kStopTimeout at most, whatever the scripts do.
  for (auto& [id, mc] : old) mc->BeginStop();
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  std::vector<std::map<std::string, TcpClientPtr>> stopped;
  stopped.reserve(old.size());
  for (auto& [id, mc] : old) stopped.push_back(mc->Stop(deadline));
  logger::Infof("驱动已停止");
  if (framework::StopSignalReceived()) {
    // The process ends next. Freeing thousands of connections' runtimes would only delay that:
    // every isolate unmaps its heap under the address space's one lock, which the exiting
    // threads need for their stacks as well (seconds at a few thousand connections).
    static_cast<void>(new auto(std::make_pair(std::move(old), std::move(stopped))));  // kept for good
    return;
  }
  // Dropped here: the clients' threads have ended, or were left behind with a log line.
}

Error TcpClientDriver::Stop(const Context&, framework::App&) {
  std::lock_guard start_lock(start_mu_);
  stopModels();
  return {};
}

Result<std::string> TcpClientDriver::Schema(const Context&, framework::App&) {
  return model::Schema();
}

Result<Json> TcpClientDriver::BatchRun(const Context&, framework::App&, const entity::BatchCommand&) {
  return Error::New("不支持批量写入指令");
}

Result<Json> TcpClientDriver::WriteTag(const Context&, framework::App&, const entity::Command&) {
  return Error::New("不支持数据点写入");
}

Result<Json> TcpClientDriver::Debug(const Context&, framework::App&, const std::vector<uint8_t>&) {
  return Error::New("不支持 debug");
}

Result<Json> TcpClientDriver::HttpProxy(const Context&, framework::App&, const std::string&,
                                        const std::map<std::string, std::vector<std::string>>&,
                                        const std::vector<uint8_t>&) {
  return Error::New("不支持 HttpProxy");
}

ModelClientPtr TcpClientDriver::model(const std::string& table_id) const {
  std::shared_lock lk(models_mu_);
  auto it = models_.find(table_id);
  return it == models_.end() ? nullptr : it->second;
}

Result<Json> TcpClientDriver::Run(const Context& ctx, framework::App& app,
                                  const entity::Command& cmd) {
  const std::string prefix =
      Sprintf("执行指令: 设备表=%s,设备=%s,serialNo=%s. ", cmd.Table, cmd.Id, cmd.SerialNo);
  // Whatever escapes a lower layer ends this request, not the process.
  try {
    return run(ctx, app, cmd, prefix);
  } catch (const std::exception& e) {
    logger::WithContext(ctx)->Errorf("%s执行指令 panic, %+v", prefix, std::string(e.what()));
    return Errorf("执行指令失败, %+v", std::string(e.what()));
  } catch (...) {
    logger::WithContext(ctx)->Errorf("%s执行指令 panic, %+v", prefix, std::string("unknown exception"));
    return Errorf("执行指令失败, %+v", std::string("unknown exception"));
  }
}

Result<Json> TcpClientDriver::run(const Context& ctx, framework::App& app,
                                  const entity::Command& cmd, const std::string& prefix) {
  auto log = logger::WithContext(ctx);
  auto command = model::DecodeCommand(
      std::string_view(reinterpret_cast<const char*>(cmd.Cmd.data()), cmd.Cmd.size()));
  if (!command.ok()) {
    log->Errorf("%s解析指令参数失败, %+v", prefix, command.error());
    return Errorf("解析指令参数失败, %+v", command.error());
  }
  log->Infof("%s%+v", prefix, *command);
  ModelClientPtr mc;
  {
    std::shared_lock lk(models_mu_);
    if (models_.empty()) {
      log->Warnf("%s驱动未关联任何设备表, 请确保添加设备后重启驱动", prefix);
      return Error::New("驱动未关联任何设备表, 请确保添加设备后重启驱动");
    }
    auto it = models_.find(cmd.Table);
    if (it != models_.end()) mc = it->second;
  }
  if (!mc) {
    log->Warnf("%s未找到设备关联的客户端连接, 请确保添加设备后重启驱动", prefix);
    return Errorf("设备不存在: %s", cmd.Id);
  }
  Error err = mc->SendCommand(ctx, cmd.SerialNo, cmd.Table, cmd.Id, *command);
  if (err.failed()) {
    log->Errorf("%s指令发送失败, %+v", prefix, err);
    app.LogError(cmd.Table, cmd.Id, Json(err.Text()));
    if (Error rerr = app.RunLog(Context(), entity::Log{cmd.SerialNo, "Failure", nowMs(), err.Text()});
        rerr.failed()) {
      log->Errorf("%s上报指令执行结果失败, %+v", prefix, rerr);
    }
    return err;
  }
  app.LogInfo(cmd.Table, cmd.Id,
              ToJson(entity::Log{cmd.SerialNo, "Success", nowMs(), "执行成功"}));
  log->Infof("%s指令执行成功", prefix);
  return Json(nullptr);
}

}  // namespace tcd::driver
