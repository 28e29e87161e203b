#pragma once
// The framework application: created once by the entry point after the settings are loaded,
// it owns the broker connection, the driver-manager client and the last-value cache, and runs
// the process until an interrupt or terminate signal.
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "framework/api/app.h"
#include "framework/api/driver.h"
#include "framework/config.h"
#include "framework/pipeline/caches.h"
#include "framework/pipeline/point_pipeline.h"
#include "framework/pipeline/reports.h"
#include "framework/pprof.h"
#include "framework/stop_signals.h"
#include "metrics/server.h"
#include "mq/mq.h"

namespace tcd::framework {

/// The driver-manager client as the application drives it.
class ManagerClient {
 public:
  virtual ~ManagerClient() = default;
  /// Starts the connection loop on a task of its own; returns at once.
  virtual void Start() = 0;
  /// Stops the loop and closes the connection; called once at shutdown.
  virtual void Stop() = 0;
  /// The unary report calls over this client's connection (events, run logs, table records,
  /// device look-ups); null when the client offers none. Any thread.
  virtual pipeline::ManagerCalls* Calls() { return nullptr; }
};

class Application;

/// Builds the manager client for the application and the driver (called by App::Start). The
/// client fills the application's configCache() from each start request.
using ManagerClientFactory = std::function<std::unique_ptr<ManagerClient>(
    Application& app, std::shared_ptr<Driver> driver)>;

/// The application. Start runs on the entry point's thread; every other operation may be
/// called from any thread.
class Application final : public App {
 public:
  /// `cfg` names this process in the reports (project, service and driver ids, mq.timeout).
  Application(const Config& cfg, mq::Client mq, ManagerClientFactory manager);
  ~Application() override;

  Error FindDevice(const Context& ctx, const std::string& table_id, const std::string& device_id,
                   Json& result) override;
  std::string GetProjectId() override;
  void LogDebug(const std::string& table_id, const std::string& device_id, const Json& message) override;
  void LogError(const std::string& table_id, const std::string& device_id, const Json& message) override;
  void LogInfo(const std::string& table_id, const std::string& device_id, const Json& message) override;
  void LogWarn(const std::string& table_id, const std::string& device_id, const Json& message) override;
  Error RunLog(const Context& ctx, const entity::Log& log) override;
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;
  Error UpdateTableData(const Context& ctx, const std::string& table_id, const std::string& id,
                        const std::map<std::string, Json>& data) override;
  Error WriteEvent(const Context& ctx, const entity::Event& event) override;
  Error WritePoints(const Context& ctx, const entity::Point& point) override;
  void WritePointsBatch(const Context& ctx, std::span<const entity::Point> points,
                        std::span<Error> errs) override;
  Error WriteWarning(const Context& ctx, const entity::Warn& warn) override;
  Error WriteWarningRecovery(const Context& ctx, const std::string& table_id,
                             const std::string& device_id, const entity::WarnRecovery& recovery) override;

  /// Runs the shutdown sequence for `signal` (driver Stop, manager client Stop, broker clean-up)
  /// without ending the process; Start calls it and then exits with status 0.
  void Shutdown(Driver& driver, int signal);

  mq::MQ& mq() { return *mq_.mq; }
  /// The last-value cache of the point pipeline (`cacheValue`).
  pipeline::LastValueCache& cacheValue() { return cache_value_; }
  /// Device -> tables of the last start request; filled by the manager client, read by the
  /// point and warning paths.
  pipeline::ConfigCache& configCache() { return cache_config_; }
  ManagerClient* manager() { return cli_.get(); }
  PprofServer& pprof() { return pprof_; }
  /// The metrics and health listener, when configured (null otherwise).
  metrics::Server* metricsServer() { return metrics_.get(); }
  void adoptMetrics(std::unique_ptr<metrics::Server> s) { metrics_ = std::move(s); }

 private:
  // The unary reports of a process without a manager client fail with a clear error.
  pipeline::ManagerCalls& calls();

  mq::Client mq_;
  ManagerClientFactory manager_factory_;
  pipeline::ConfigCache cache_config_;
  pipeline::LastValueCache cache_value_;
  pipeline::PointPipeline points_;
  pipeline::Reporter reports_;
  // Set once by Start before the manager client runs; the driver's calls, which arrive through
  // that client, happen after it. Declared after the caches it fills, so it goes first.
  std::unique_ptr<ManagerClient> cli_;
  PprofServer pprof_;
  std::unique_ptr<metrics::Server> metrics_;
};

/// Creates the application from `cfg` (normally Cfg): checks the ids, fills the syslog fields,
/// initialises the logger, connects the broker and, when enabled, starts the profiling
/// endpoint. `manager` builds the driver-manager client at Start; without one the application
/// runs without contacting a driver manager.
Result<std::shared_ptr<Application>> CreateApp(Config& cfg, ManagerClientFactory manager = {});

/// CreateApp on Cfg; on failure writes the message to standard error and exits with status 1.
std::shared_ptr<Application> NewApp(ManagerClientFactory manager = {});

}  // namespace tcd::framework
