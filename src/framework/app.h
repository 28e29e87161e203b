#pragma once
// The framework application: created once by the entry point after the settings are loaded,
// it owns the broker connection, the driver-manager client and the last-value cache, and runs
// the process until an interrupt or terminate signal.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "framework/api/app.h"
#include "framework/api/driver.h"
#include "framework/config.h"
#include "framework/pprof.h"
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
};

/// Builds the manager client for the application and the driver (called by App::Start).
using ManagerClientFactory =
    std::function<std::unique_ptr<ManagerClient>(App& app, std::shared_ptr<Driver> driver)>;

/// The last value of each point, shared by the point pipeline's tasks.
class ValueCache {
 public:
  std::optional<double> Load(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& key, double value) {
    std::unique_lock lock(mu_);
    values_[key] = value;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, double> values_;  // Guarded by mu_.
};

/// The application. Start runs on the entry point's thread; every other operation may be
/// called from any thread.
class Application final : public App {
 public:
  Application(mq::Client mq, ManagerClientFactory manager);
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
  Error WriteWarning(const Context& ctx, const entity::Warn& warn) override;
  Error WriteWarningRecovery(const Context& ctx, const std::string& table_id,
                             const std::string& device_id, const entity::WarnRecovery& recovery) override;

  /// Runs the shutdown sequence for `signal` (driver Stop, manager client Stop, broker clean-up)
  /// without ending the process; Start calls it and then exits with status 0.
  void Shutdown(Driver& driver, int signal);

  mq::MQ& mq() { return *mq_.mq; }
  ValueCache& cacheValue() { return cache_value_; }
  ManagerClient* manager() { return cli_.get(); }
  PprofServer& pprof() { return pprof_; }

 private:
  mq::Client mq_;
  ManagerClientFactory manager_factory_;
  std::unique_ptr<ManagerClient> cli_;  // set by Start
  ValueCache cache_value_;
  PprofServer pprof_;
};

/// Creates the application from `cfg` (normally Cfg): checks the ids, fills the syslog fields,
/// initialises the logger, connects the broker and, when enabled, starts the profiling
/// endpoint. `manager` builds the driver-manager client at Start; without one the application
/// runs without contacting a driver manager.
Result<std::shared_ptr<Application>> CreateApp(Config& cfg, ManagerClientFactory manager = {});

/// CreateApp on Cfg; on failure writes the message to standard error and exits with status 1.
std::shared_ptr<Application> NewApp(ManagerClientFactory manager = {});

/// Text of a stop signal as it is logged ("interrupt", "terminated").
std::string SignalName(int signal);

}  // namespace tcd::framework
