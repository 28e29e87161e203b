#include "framework/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "mq/config.h"

namespace tcd::framework {
namespace {

// Stands in for the manager's unary calls while no manager client is attached (before Start, or a
// process run without one): every report fails instead of pretending it reached the platform.
class NoManagerCalls final : public pipeline::ManagerCalls {
 public:
  Result<pipeline::UnaryResponse> Event(const Context&, const pipeline::UnaryRequest&) override {
    return missing();
  }
  Result<pipeline::UnaryResponse> CommandLog(const Context&, const pipeline::UnaryRequest&) override {
    return missing();
  }
  Result<pipeline::UnaryResponse> UpdateTableData(const Context&,
                                                  const pipeline::UnaryRequest&) override {
    return missing();
  }
  Result<pipeline::UnaryResponse> FindTableData(const Context&,
                                                const pipeline::TableDataQuery&) override {
    return missing();
  }

 private:
  static Error missing() { return Error::New("未连接驱动管理: 没有驱动管理客户端"); }
};

// The mq.timeout default, for a record that was built without the configured defaults.
constexpr std::chrono::seconds kDefaultMqTimeout{60};

std::chrono::nanoseconds mqTimeout(const Config& cfg) {
  return cfg.MQ.Timeout.count() > 0 ? std::chrono::nanoseconds(cfg.MQ.Timeout)
                                    : std::chrono::nanoseconds(kDefaultMqTimeout);
}

}  // namespace

Application::Application(const Config& cfg, mq::Client mq, ManagerClientFactory manager)
    : mq_(std::move(mq)),
      manager_factory_(std::move(manager)),
      points_(*mq_.mq, cfg.Project, mqTimeout(cfg), cache_config_, cache_value_,
              [] { return Cfg.GroupID.Get(); }),
      reports_(*mq_.mq, pipeline::Identity{cfg.Project, cfg.ServiceID, cfg.Driver.ID},
               mqTimeout(cfg), cache_config_) {}

Application::~Application() {
  if (metrics_) metrics_->Stop();
  pprof_.Stop();
}

std::string Application::GetProjectId() { return Cfg.Project; }

pipeline::ManagerCalls& Application::calls() {
  static NoManagerCalls none;
  pipeline::ManagerCalls* c = cli_ ? cli_->Calls() : nullptr;
  return c != nullptr ? *c : none;
}

Error Application::WritePoints(const Context& ctx, const entity::Point& point) {
  return points_.WritePoints(ctx, point);
}
void Application::WritePointsBatch(const Context& ctx, std::span<const entity::Point> points,
                                   std::span<Error> errs) {
  points_.WritePointsBatch(ctx, points, errs);
}
Error Application::WriteWarning(const Context& ctx, const entity::Warn& warn) {
  return reports_.WriteWarning(ctx, warn);
}
Error Application::WriteWarningRecovery(const Context& ctx, const std::string& table_id,
                                        const std::string& device_id,
                                        const entity::WarnRecovery& recovery) {
  return reports_.WriteWarningRecovery(ctx, table_id, device_id, recovery);
}
void Application::LogDebug(const std::string& table_id, const std::string& device_id,
                           const Json& message) {
  reports_.LogDebug(table_id, device_id, message);
}
void Application::LogError(const std::string& table_id, const std::string& device_id,
                           const Json& message) {
  reports_.LogError(table_id, device_id, message);
}
void Application::LogInfo(const std::string& table_id, const std::string& device_id,
                          const Json& message) {
  reports_.LogInfo(table_id, device_id, message);
}
void Application::LogWarn(const std::string& table_id, const std::string& device_id,
                          const Json& message) {
  reports_.LogWarn(table_id, device_id, message);
}
Error Application::WriteEvent(const Context& ctx, const entity::Event& event) {
  return reports_.WriteEvent(calls(), ctx, event);
}
Error Application::RunLog(const Context& ctx, const entity::Log& log) {
  return reports_.RunLog(calls(), ctx, log);
}
Error Application::UpdateTableData(const Context& ctx, const std::string& table_id,
                                   const std::string& id, const std::map<std::string, Json>& data) {
  return reports_.UpdateTableData(calls(), ctx, table_id, id, data);
}
Error Application::FindDevice(const Context& ctx, const std::string& table_id,
                              const std::string& device_id, Json& result) {
  return reports_.FindDevice(calls(), ctx, table_id, device_id, result);
}

void Application::Start(std::shared_ptr<Driver> driver) {
  // From here a stop signal is kept for the wait below, so the driver's Stop runs even when the
  // signal comes before the manager client has sent anything.
  KeepStopSignals();
  if (manager_factory_) cli_ = manager_factory_(*this, driver);
  if (cli_) {
    cli_->Start();
  } else {
    logger::Warnf("no driver-manager client is configured: this process will not contact a driver manager");
  }
  int sig = AwaitStopSignal();
  Shutdown(*driver, sig);
  // Other tasks (broker, manager, profiling) may still be running: end without running static
  // destructors under their feet.
  ExitProcess(0);
}

void Application::Shutdown(Driver& driver, int signal) {
  SetStopStep("driver Stop");
  Error err = driver.Stop(Context(), *this);
  if (err.failed()) logger::Warnf("驱动停止: %v", err);
  SetStopStep("manager client Stop");
  if (cli_) cli_->Stop();
  SetStopStep("broker clean-up");
  if (mq_.clean) mq_.clean();
  SetStopStep("exit");
  logger::Debugf("关闭服务: 信号=%v", SignalName(signal));
}

Result<std::shared_ptr<Application>> CreateApp(Config& cfg, ManagerClientFactory manager) {
  if (cfg.ServiceID.empty()) return Error::New("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return Error::New("驱动id或name不能为空");
  // Normally installed by main already; a stop during the broker connection ends the process.
  InstallStopSignals();
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = Sprintf("%s-%s-%s", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  logger::InitLogger(cfg.Log);
  logger::Debugf("配置: %+v", cfg);
  // Bound before the broker connects, so a taken port stops the start before anything is connected.
  std::unique_ptr<metrics::Server> listener;
  if (!cfg.Metrics.Port.empty()) {
    listener = std::make_unique<metrics::Server>();
    if (Error err = listener->Start(cfg.Metrics.Host, cfg.Metrics.Port); err.failed()) return err;
  }
  metrics::Process().SetBroker(cfg.MQ.Type);
  auto client = mq::NewMQ(cfg.MQ);
  if (!client.ok()) return Errorf("初始化消息队列错误,%s", client.error().Text());
  metrics::Process().BrokerCreated();
  auto app = std::make_shared<Application>(cfg, std::move(client).value(), std::move(manager));
  app->adoptMetrics(std::move(listener));
  if (cfg.Pprof.Enable) app->pprof().Start(cfg.Pprof.Host, cfg.Pprof.Port);
  // The application exists: a stop signal now waits for Start and its shutdown sequence.
  KeepStopSignals();
  return app;
}

std::shared_ptr<Application> NewApp(ManagerClientFactory manager) {
  auto app = CreateApp(Cfg, std::move(manager));
  if (!app.ok()) {
    std::fputs(StopLine(LoadFailure{app.error().Text(), "", "", 1}).c_str(), stderr);
    ExitProcess(1);
  }
  return std::move(app).value();
}

}  // namespace tcd::framework
