#pragma once
// The driver's other reports: warnings and their recovery and device log lines go out on the
// message queue; events, command run logs, table-record updates and device look-ups are unary
// calls to the driver manager, made through the ManagerCalls interface that the manager client
// implements.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "framework/api/entity.h"
#include "framework/pipeline/caches.h"
#include "mq/mq.h"

namespace tcd::pipeline {

/// The manager's answer to a unary call (the fields of the protocol's Response).
struct UnaryResponse {
  bool status = false;
  int32_t code = 0;
  std::string info;
  std::string detail;
  std::string result;  // JSON text
};

/// A unary report (the protocol's Request): the project id and the record as JSON text.
struct UnaryRequest {
  std::string project;
  std::string data;
};

/// A device look-up (the protocol's TableDataRequest).
struct TableDataQuery {
  std::string projectId;
  std::string service;
  std::string driverId;
  std::string tableId;
  std::string tableDataId;
};

/// The unary calls of the driver manager, implemented by the manager client over its
/// connection. Each runs under the caller's context unchanged (its deadline and cancellation)
/// and returns the call's error when the manager cannot be reached. Any thread.
class ManagerCalls {
 public:
  virtual ~ManagerCalls() = default;
  virtual Result<UnaryResponse> Event(const Context& ctx, const UnaryRequest& req) = 0;
  virtual Result<UnaryResponse> CommandLog(const Context& ctx, const UnaryRequest& req) = 0;
  virtual Result<UnaryResponse> UpdateTableData(const Context& ctx, const UnaryRequest& req) = 0;
  virtual Result<UnaryResponse> FindTableData(const Context& ctx, const TableDataQuery& req) = 0;
};

/// Who this driver is, as the reports name it.
struct Identity {
  std::string project;  // project id
  std::string service;  // service id
  std::string driver;   // driver id
};

/// Warning time text: RFC 3339 to the second in the zone `utc_offset_seconds` east of UTC ("Z"
/// for UTC, otherwise ±hh:mm).
std::string FormatWarningTime(std::chrono::system_clock::time_point tp, int32_t utc_offset_seconds);
/// The same in the process's local zone.
std::string FormatWarningTimeLocal(std::chrono::system_clock::time_point tp);
/// A warning's or recovery's time text: in the time's own zone, or now in the local zone when
/// it has none.
std::string FormatWarningTime(const std::optional<entity::Time>& t);
/// Local time as device log lines carry it ("2024-05-01 08:00:00").
std::string FormatLogTime(std::chrono::system_clock::time_point tp);

/// Warnings, recoveries, device log lines and the unary reports. Keeps no state of its own; every
/// operation may be called from any thread. The collaborators must outlive it.
class Reporter {
 public:
  Reporter(mq::MQ& mq, Identity id, std::chrono::nanoseconds mq_timeout,
           const ConfigCache& configs);

  /// Publishes a warning on "warningStorage"/project/table/device; resolves a missing table id
  /// from the start configuration. Errors: the resolution errors, "设备id为空", "表id为空",
  /// the queue's error.
  Error WriteWarning(const Context& ctx, const entity::Warn& warn);
  /// Publishes a recovery on "warningUpdate"/project/table/device. Errors: "表id为空",
  /// "设备id为空", "报警id为空", the queue's error.
  Error WriteWarningRecovery(const Context& ctx, const std::string& table_id,
                             const std::string& device_id, const entity::WarnRecovery& recovery);

  /// Device log lines on "logs"/project/level/table/device; never fail towards the caller.
  void LogDebug(const std::string& table_id, const std::string& device_id, const Json& message);
  void LogInfo(const std::string& table_id, const std::string& device_id, const Json& message);
  void LogWarn(const std::string& table_id, const std::string& device_id, const Json& message);
  void LogError(const std::string& table_id, const std::string& device_id, const Json& message);

  /// Reports an event. Errors: "表、设备或事件ID为空", the call's error, the manager's info.
  Error WriteEvent(ManagerCalls& calls, const Context& ctx, const entity::Event& event);
  /// Reports a command's run log. Errors: "流水号为空", the call's error, the manager's info.
  Error RunLog(ManagerCalls& calls, const Context& ctx, const entity::Log& log);
  /// Updates fields of a table record. Errors: "表或记录id为空", the call's error, the
  /// manager's info, an undecodable result.
  Error UpdateTableData(ManagerCalls& calls, const Context& ctx, const std::string& table_id,
                        const std::string& id, const std::map<std::string, Json>& data);
  /// Looks up a device record; on success the manager's record is decoded into `result`.
  /// Errors: "设备ID为空", the call's error, the manager's info, "解析请求结果错误: %v".
  Error FindDevice(ManagerCalls& calls, const Context& ctx, const std::string& table_id,
                   const std::string& device_id, Json& result);

 private:
  void deviceLog(const char* level, const std::string& table_id, const std::string& device_id,
                 const Json& message);

  mq::MQ& mq_;
  const Identity id_;
  const std::chrono::nanoseconds mq_timeout_;
  const ConfigCache& configs_;
};

}  // namespace tcd::pipeline
