#pragma once
// The two doors from script runtimes back into the driver. ScriptHost is table-wide (the driver's
// ClientContext implements it); ClientBinding is one connection (the TcpClient implements it).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <v8.h>

#include "common/context.h"
#include "common/error.h"

namespace tcd::script {

class ScriptVM;
class ManagedContext;

/// What the runtimes of one device table need from the driver. Called from any runtime's thread,
/// concurrently; implementations must be thread-safe.
class ScriptHost {
 public:
  virtual ~ScriptHost() = default;
  /// The table's script contexts.
  virtual ManagedContext& Contexts() = 0;
  /// The driver's group id (log field "group").
  virtual std::string GroupId() const = 0;
  /// The project id the framework reports.
  virtual std::string ProjectId() const = 0;
  /// The id of the table's device with this custom id (exact match), or none.
  virtual std::optional<std::string> DeviceIdByCustomId(std::string_view custom_id) const = 0;
  /// The framework's run log for a command (serial number, status, time in ms, result text).
  virtual Error RunLog(const Context& ctx, const std::string& serial_no, const std::string& status,
                       int64_t unix_ms, const std::string& desc) = 0;
  /// Device log lines through the framework.
  virtual void LogInfo(const std::string& table_id, const std::string& device_id,
                       const std::string& message) = 0;
  virtual void LogError(const std::string& table_id, const std::string& device_id,
                        const std::string& message) = 0;
  /// Adds the work-table methods to a runtime's `client` object (runs inside the runtime's entry,
  /// before the context methods). The default adds none.
  virtual Error AttachPlatformApi(ScriptVM& /*vm*/, v8::Local<v8::Object> /*client*/) { return {}; }
};

/// The connection a runtime serves.
class ClientBinding {
 public:
  virtual ~ClientBinding() = default;
  /// Writes all bytes under the connection's write lock; an error when there is no connection.
  virtual Error Send(std::span<const uint8_t> bytes) = 0;
  /// Stops the connection for good (no reconnection).
  virtual void Close() = 0;
};

}  // namespace tcd::script
