#pragma once
// Records that cross the driver/framework interfaces and the payloads the platform receives.
// Every record reads and writes its JSON form (keys exactly as the platform uses them, absent
// optionals as null) and prints with %v / %+v.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace tcd::entity {

// Texts whose listed values the point pipeline acts on; any other value takes its fall-back path.
using RangeMethod = std::string;
using Active = std::string;
using ConditionMode = std::string;
using Condition = std::string;
using InvalidAction = std::string;
using WarnProcessed = std::string;
using WarnStatus = std::string;

inline constexpr char kRangeMethodValid[] = "valid";
inline constexpr char kRangeMethodInvalid[] = "invalid";
inline constexpr char kActiveFixed[] = "fixed";
inline constexpr char kActiveLatest[] = "latest";
inline constexpr char kActiveDiscard[] = "discard";
inline constexpr char kActiveBoundary[] = "boundary";
inline constexpr char kConditionModeNumber[] = "number";
inline constexpr char kConditionModeDelta[] = "delta";
inline constexpr char kConditionModeRate[] = "rate";
inline constexpr char kConditionRange[] = "range";
inline constexpr char kConditionGreater[] = "greater";
inline constexpr char kConditionLess[] = "less";
inline constexpr char kInvalidActionSave[] = "save";

/// A point in time and the zone it was given in, as JSON carries it: RFC 3339 text with
/// nanoseconds ("2024-01-02T03:04:05.5+08:00", "Z" for UTC). A time read from JSON keeps the
/// offset it was written with; one made with Local() has the process's offset at that instant.
struct Time {
  std::chrono::system_clock::time_point tp{};
  int32_t utc_offset = 0;  // seconds east of UTC; 0 is UTC

  /// `tp` in the process's local zone.
  static Time Local(std::chrono::system_clock::time_point tp);

  Json toJson() const;
  Error fromJson(const Json& j, const std::string& path);
  void goFormat(std::string& out, const FmtSpec& s) const;
  friend bool operator==(const Time&, const Time&) = default;
};
/// RFC 3339 in the zone `utc_offset` seconds east of UTC ("Z" for 0, else ±hh:mm), with the
/// fraction trimmed of trailing zeros (none for whole seconds).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp, int32_t utc_offset = 0);
/// Parses RFC 3339 text; `utc_offset`, when given, receives the text's offset in seconds.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text,
                                                           int32_t* utc_offset = nullptr);

struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;

  TCD_RECORD_HOOKS;
};

struct RangeCondition {
  entity::ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;

  TCD_RECORD_HOOKS;
};

struct Range {
  entity::RangeMethod Method;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<std::vector<RangeCondition>> Conditions;  // absent: written as null
  entity::Active Active;
  std::optional<double> FixedValue;
  entity::InvalidAction InvalidAction;

  TCD_RECORD_HOOKS;
};

/// Point definition.
struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<entity::Range> Range;

  TCD_RECORD_HOOKS;
};

/// The value of one field: an integer of any width (signed or unsigned), a 32-bit float, a
/// double, a byte string, a text, a bool, nothing, or any other value (maps, lists, ...).
struct FieldValue
    : std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string,
                   std::vector<uint8_t>, Json> {
  using variant::variant;
  FieldValue(int v) : variant(static_cast<int64_t>(v)) {}              // NOLINT
  FieldValue(unsigned v) : variant(static_cast<uint64_t>(v)) {}        // NOLINT
  FieldValue(const char* v) : variant(std::string(v ? v : "")) {}     // NOLINT

  bool isNull() const { return index() == 0; }
  Json toJson() const;
  Error fromJson(const Json& j, const std::string& path);
  void goFormat(std::string& out, const FmtSpec& s) const;
};

struct Field {
  entity::Tag Tag;
  FieldValue Value;

  TCD_RECORD_HOOKS;
};

/// The values of one device, as the driver hands them to WritePoints.
struct Point {
  std::string Table;
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // milliseconds; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;  // absent: written as null

  TCD_RECORD_HOOKS;
};

/// The published form of a point.
struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source;
  std::map<std::string, Json> Fields;
  int64_t UnixTime = 0;
  std::optional<std::map<std::string, std::string>> FieldTypes;

  TCD_RECORD_HOOKS;
};

/// A command run for one device. (`Cmd` because a C++ member cannot share its record's name;
/// its JSON key is "command".)
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  std::vector<uint8_t> Cmd;  // the command JSON as the platform sent it

  TCD_RECORD_HOOKS;
};

struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  std::vector<uint8_t> Command;

  TCD_RECORD_HOOKS;
};

/// The answer to every request of the driver manager.
struct GrpcResult {
  int64_t Code = 0;     // 200 success, 400 failure
  std::string Error;    // "" on success
  Json Result;          // null when nothing

  TCD_RECORD_HOOKS;
};

/// Run log of a command.
struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;

  TCD_RECORD_HOOKS;
};

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;
  Json Data;

  TCD_RECORD_HOOKS;
};

struct TableData {
  std::string TableID;
  std::string ID;
  std::optional<std::map<std::string, Json>> Data;  // absent: written as null

  TCD_RECORD_HOOKS;
};

struct Table {
  std::string ID;

  TCD_RECORD_HOOKS;
};

struct Device {
  std::string Id;

  TCD_RECORD_HOOKS;
};

struct InstanceTable {
  std::string Id;
  std::vector<Device> Devices;

  TCD_RECORD_HOOKS;
};

/// The framework's reading of the driver-instance configuration of a start request.
struct Instance {
  std::string ID;
  std::optional<bool> Debug;
  std::string GroupId;
  std::vector<InstanceTable> Tables;

  TCD_RECORD_HOOKS;
};

/// A point with its value inside a warning; written flat (the Tag's keys, then "value").
struct WarnTag : Tag {
  Json Value;

  TCD_RECORD_HOOKS;
};

struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;  // lists that are not set are written as null
  std::optional<std::vector<std::string>> WarningType;
  entity::WarnProcessed Processed;
  std::optional<entity::Time> Time;
  bool Alert = false;
  entity::WarnStatus Status;
  bool Handle = false;
  std::string Desc;

  TCD_RECORD_HOOKS;
};

struct WarnSend {
  std::string ID;
  entity::Table Table;
  entity::TableData TableData;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;  // lists that are not set are written as null
  std::optional<std::vector<std::string>> WarningType;
  entity::WarnProcessed Processed;
  std::string Time;
  bool Alert = false;
  entity::WarnStatus Status;
  bool Handle = false;
  std::string Desc;

  TCD_RECORD_HOOKS;
};

struct WarnRecoveryData {
  std::optional<entity::Time> Time;
  std::optional<std::vector<WarnTag>> Fields;  // absent: written as null

  TCD_RECORD_HOOKS;
};

struct WarnRecovery {
  std::optional<std::vector<std::string>> ID;  // absent: written as null
  WarnRecoveryData Data;

  TCD_RECORD_HOOKS;
};

struct WarnRecoveryDataSend {
  std::string Time;
  std::optional<std::vector<WarnTag>> Fields;  // absent: written as null

  TCD_RECORD_HOOKS;
};

struct WarnRecoverySend {
  std::optional<std::vector<std::string>> ID;  // absent: written as null
  WarnRecoveryDataSend Data;

  TCD_RECORD_HOOKS;
};

}  // namespace tcd::entity
