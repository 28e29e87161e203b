#pragma once
// The driver side of the framework: what the manager client calls when the driver manager asks.
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "framework/api/entity.h"

namespace tcd::framework {

class App;

/// Implemented by a driver. Every call gets the call context (log fields and, for requests of
/// the manager, a deadline) and the application. Calls arrive on the manager client's request
/// tasks, so several may run at once; a returned value becomes the result sent to the manager,
/// an error its text.
class Driver {
 public:
  virtual ~Driver() = default;
  /// A batch command for several devices.
  virtual Result<Json> BatchRun(const Context& ctx, App& app, const entity::BatchCommand& cmd) = 0;
  /// A debug request with its raw bytes.
  virtual Result<Json> Debug(const Context& ctx, App& app, const std::vector<uint8_t>& data) = 0;
  /// An HTTP request proxied by the manager: request type, headers, body.
  virtual Result<Json> HttpProxy(const Context& ctx, App& app, const std::string& type,
                                 const std::map<std::string, std::vector<std::string>>& header,
                                 const std::vector<uint8_t>& data) = 0;
  /// A command for one device.
  virtual Result<Json> Run(const Context& ctx, App& app, const entity::Command& cmd) = 0;
  /// The configuration schema document.
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  /// Starts (or restarts) with the driver-instance configuration as JSON text.
  virtual Error Start(const Context& ctx, App& app, const std::vector<uint8_t>& config) = 0;
  /// Stops everything; called once when the process stops.
  virtual Error Stop(const Context& ctx, App& app) = 0;
  /// A point write.
  virtual Result<Json> WriteTag(const Context& ctx, App& app, const entity::Command& cmd) = 0;
};

}  // namespace tcd::framework
