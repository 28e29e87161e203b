#pragma once
// The framework side offered to a driver: reporting points, warnings, events, logs and table
// records, and the blocking Start that runs the process.
#include <map>
#include <memory>
#include <span>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "framework/api/entity.h"

namespace tcd::framework {

class Driver;

/// Implemented by the framework; one per process. Every operation may be called from any thread
/// once Start has attached the manager client.
class App {
 public:
  virtual ~App() = default;
  /// Looks up a device record through the driver manager; the record lands in `result`.
  virtual Error FindDevice(const Context& ctx, const std::string& table_id,
                           const std::string& device_id, Json& result) = 0;
  /// The project id of this process.
  virtual std::string GetProjectId() = 0;
  /// Device log lines, published at the named level; `message` may be any JSON value.
  virtual void LogDebug(const std::string& table_id, const std::string& device_id, const Json& message) = 0;
  virtual void LogError(const std::string& table_id, const std::string& device_id, const Json& message) = 0;
  virtual void LogInfo(const std::string& table_id, const std::string& device_id, const Json& message) = 0;
  virtual void LogWarn(const std::string& table_id, const std::string& device_id, const Json& message) = 0;
  /// Reports the run log of a command to the manager.
  virtual Error RunLog(const Context& ctx, const entity::Log& log) = 0;
  /// Runs the process with `driver` until an interrupt or terminate signal; never returns.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
  /// Updates fields of one table record.
  virtual Error UpdateTableData(const Context& ctx, const std::string& table_id,
                                const std::string& id, const std::map<std::string, Json>& data) = 0;
  virtual Error WriteEvent(const Context& ctx, const entity::Event& event) = 0;
  /// Converts, checks and publishes the values of one device.
  virtual Error WritePoints(const Context& ctx, const entity::Point& point) = 0;
  /// WritePoints for several points at once (their messages may share writes); errs[i] is point
  /// i's result.
  virtual void WritePointsBatch(const Context& ctx, std::span<const entity::Point> points,
                                std::span<Error> errs) {
    for (size_t i = 0; i < points.size() && i < errs.size(); ++i) errs[i] = WritePoints(ctx, points[i]);
  }
  virtual Error WriteWarning(const Context& ctx, const entity::Warn& warn) = 0;
  virtual Error WriteWarningRecovery(const Context& ctx, const std::string& table_id,
                                     const std::string& device_id, const entity::WarnRecovery& recovery) = 0;
};

}  // namespace tcd::framework
