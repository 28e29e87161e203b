/*
 * Turns warnings, recoveries, device log lines, events, run logs and record updates into JSON and
 * sends them out by one of two routes. Warnings, recoveries and log lines are published to the
 * message queue under a topic that starts with the kind of report and the project. Events, run
 * logs, record updates and device lookups go through the ManagerCalls object passed to each call,
 * and their replies pass through one shared rule that turns a refusal into an error. Required ids
 * are checked before anything is sent, and encoding failures stop the report.
 */
#include "framework/pipeline/reports.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "common/format.h"
#include "log/logger.h"

namespace tcd::pipeline {
namespace {

using Clock = std::chrono::system_clock;

// Whole seconds since 1970, rounded down (a time before 1970 keeps its second).
std::time_t floorSeconds(Clock::time_point tp) {
  // A plain cast to seconds would truncate toward zero: half a second before 1970 is -0.5 s, which
  // floor makes -1 and truncation would make 0.
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count());
}

// strftime returns 0 when the text does not fit in the 64 bytes, so an overlong format gives an
// empty string rather than a cut one. The format used here needs 19 characters.
std::string formatTm(const std::tm& tm, const char* fmt) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// The answer rule shared by the unary reports: the call's error, or the manager's refusal with
// exactly its info text.
Result<UnaryResponse> answer(Result<UnaryResponse> r) {
  // The call's own error has to be tested first, because status and info exist only when a
  // response came back.
  if (!r.ok()) return r.error();
  if (!r->status) return Error::New(r->info);
  return r;
}

}  // namespace

// The fraction is dropped, not rounded, before formatting: 12:00:00.900 is written as 12:00:00.
// The offset selects the zone the text is written in and does not move the instant.
std::string FormatWarningTime(Clock::time_point tp, int32_t utc_offset_seconds) {
  return entity::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(tp), utc_offset_seconds);
}

std::string FormatWarningTimeLocal(Clock::time_point tp) {
  const entity::Time local = entity::Time::Local(tp);
  return FormatWarningTime(local.tp, local.utc_offset);
}

std::string FormatWarningTime(const std::optional<entity::Time>& t) {
  // Without a time of its own a warning is stamped now, in the local zone.
  const entity::Time at = t ? *t : entity::Time::Local(Clock::now());
  return FormatWarningTime(at.tp, at.utc_offset);
}

// Gives text such as "2024-01-31 08:05:09" in the process's local zone, without an offset, unlike
// the warning times. localtime_r fills the caller's own tm, so threads logging at once do not
// share a buffer.
std::string FormatLogTime(Clock::time_point tp) {
  const std::time_t t = floorSeconds(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return formatTm(tm, "%Y-%m-%d %H:%M:%S");
}

Reporter::Reporter(mq::MQ& mq, Identity id, std::chrono::nanoseconds mq_timeout,
                   const ConfigCache& configs)
    : mq_(mq), id_(std::move(id)), mq_timeout_(mq_timeout), configs_(configs) {}

// A warning without a table id gets one looked up from its device id. That lookup runs before the
// device id check, so its error is the one returned when it fails.
Error Reporter::WriteWarning(const Context& ctx, const entity::Warn& warn) {
  std::string table = warn.TableId;
  if (table.empty()) {
    Result<std::string> found = configs_.Resolve(warn.TableDataId);
    if (!found.ok()) return found.error();
    table = std::move(*found);
  }
  if (warn.TableDataId.empty()) return Error::New("设备id为空");
  // Still needed after the lookup, which may succeed with an empty id; the table becomes a topic
  // segment below.
  if (table.empty()) return Error::New("表id为空");

  entity::WarnSend send;
  send.ID = warn.ID;
  // The resolved table is sent, not warn.TableId, so the payload and the topic name the same table
  // even when the caller left it out.
  send.Table.ID = table;
  send.TableData.ID = warn.TableDataId;
  send.Level = warn.Level;
  send.Ruleid = warn.Ruleid;
  send.Fields = warn.Fields;
  send.WarningType = warn.WarningType;
  send.Processed = warn.Processed;
  send.Time = FormatWarningTime(warn.Time);
  send.Alert = warn.Alert;
  send.Status = warn.Status;
  send.Handle = warn.Handle;
  send.Desc = warn.Desc;
  // The device reference carries no record: its data stays absent (null).
  Result<std::string> payload = EncodeJson(send);
  if (!payload.ok()) return payload.error();

  // The timeout is set after encoding, so time spent building the JSON does not count against it.
  const Context pub_ctx = ctx.WithTimeout(mq_timeout_);
  return mq_.Publish(pub_ctx, {"warningStorage", id_.project, table, warn.TableDataId}, *payload);
}

// Unlike WriteWarning, this does not look up a missing table id; the caller must supply it.
Error Reporter::WriteWarningRecovery(const Context& ctx, const std::string& table_id,
                                     const std::string& device_id,
                                     const entity::WarnRecovery& recovery) {
  if (table_id.empty()) return Error::New("表id为空");
  if (device_id.empty()) return Error::New("设备id为空");
  // The id is optional, so its presence is tested before it is dereferenced; absent and empty ids
  // get the same error.
  if (!recovery.ID || recovery.ID->empty()) return Error::New("报警id为空");

  entity::WarnRecoverySend send;
  send.ID = recovery.ID;
  send.Data.Time = FormatWarningTime(recovery.Data.Time);
  send.Data.Fields = recovery.Data.Fields;
  Result<std::string> payload = EncodeJson(send);
  if (!payload.ok()) return payload.error();

  const Context pub_ctx = ctx.WithTimeout(mq_timeout_);
  return mq_.Publish(pub_ctx, {"warningUpdate", id_.project, table_id, device_id}, *payload);
}

void Reporter::LogDebug(const std::string& table_id, const std::string& device_id,
                        const Json& message) {
  deviceLog("debug", table_id, device_id, message);
}
void Reporter::LogInfo(const std::string& table_id, const std::string& device_id,
                       const Json& message) {
  deviceLog("info", table_id, device_id, message);
}
void Reporter::LogWarn(const std::string& table_id, const std::string& device_id,
                       const Json& message) {
  deviceLog("warn", table_id, device_id, message);
}
void Reporter::LogError(const std::string& table_id, const std::string& device_id,
                        const Json& message) {
  deviceLog("error", table_id, device_id, message);
}

// The level is the third topic segment, which lets subscribers select by it: LogWarn for table t1
// and device d1 publishes under "logs", the project, "warn", "t1", "d1".
void Reporter::deviceLog(const char* level, const std::string& table_id,
                         const std::string& device_id, const Json& message) {
  Json line = Json::object();
  line["message"] = ToJson(message);
  line["time"] = FormatLogTime(Clock::now());
  // Device log lines are best effort: neither a broker error nor a message the encoder refuses
  // is the caller's problem; a refused message is logged instead of being published wrong.
  Result<std::string> payload = Marshal(line);
  if (!payload.ok()) {
    logger::Default()->Errorf("设备日志: 设备表=%s,设备=%s. 日志消息无法序列化, %v", table_id,
                              device_id, payload.error());
    return;
  }
  (void)mq_.Publish(Context(), {"logs", id_.project, level, table_id, device_id}, *payload);
}

// The event travels as JSON text inside a request that carries the project separately. On success
// the manager's result text is ignored.
Error Reporter::WriteEvent(ManagerCalls& calls, const Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) {
    return Error::New("表、设备或事件ID为空");
  }
  Result<std::string> data = EncodeJson(event);
  if (!data.ok()) return data.error();
  return answer(calls.Event(ctx, UnaryRequest{id_.project, *data})).error();
}

Error Reporter::RunLog(ManagerCalls& calls, const Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return Error::New("流水号为空");
  Result<std::string> data = EncodeJson(log);
  if (!data.ok()) return data.error();
  return answer(calls.CommandLog(ctx, UnaryRequest{id_.project, *data})).error();
}

Error Reporter::UpdateTableData(ManagerCalls& calls, const Context& ctx,
                                const std::string& table_id, const std::string& id,
                                const std::map<std::string, Json>& data) {
  if (table_id.empty() || id.empty()) return Error::New("表或记录id为空");
  entity::TableData record;
  record.TableID = table_id;
  record.ID = id;
  record.Data = data;
  Result<std::string> text = EncodeJson(record);
  if (!text.ok()) return text.error();
  Result<UnaryResponse> r = answer(calls.UpdateTableData(ctx, UnaryRequest{id_.project, *text}));
  // An error here comes after the manager accepted the update, so a failure from this method does
  // not prove that the record is unchanged.
  if (!r.ok()) return r.error();
  // The manager answers with the updated record; it must at least be a readable map.
  return DecodeJson<std::map<std::string, Json>>(r->result).error();
}

// Only the device id is checked here; an empty table id is passed on to the manager. The result is
// not touched when the call fails or is refused.
Error Reporter::FindDevice(ManagerCalls& calls, const Context& ctx, const std::string& table_id,
                           const std::string& device_id, Json& result) {
  if (device_id.empty()) return Error::New("设备ID为空");
  // The values are matched by position, so their order must follow the members of TableDataQuery.
  TableDataQuery q{id_.project, id_.service, id_.driver, table_id, device_id};
  Result<UnaryResponse> r = answer(calls.FindTableData(ctx, q));
  if (!r.ok()) return r.error();
  if (Error e = DecodeJsonInto(r->result, result); e.failed()) {
    // The wrapped error keeps the decoder's error as its cause as well as quoting it in the text.
    return Error::Wrap(Sprintf("解析请求结果错误: %v", e), e);
  }
  return {};
}

}  // namespace tcd::pipeline
