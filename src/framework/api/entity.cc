/*
 * Converts timestamps, loosely typed field values and the record structs of the entity API to and
 * from JSON, and into formatted text. A time keeps its instant and its UTC offset side by side:
 * parsing fills both, and formatting uses the offset only to choose the wall clock shown. The JSON
 * and text forms of a time both go through the same RFC 3339 formatter, so they agree. Field
 * values are a variant whose active alternative follows the JSON type that was read. The records
 * are mostly declared as paired name lists, with one derived type written by hand.
 */
#include "framework/api/entity.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace tcd::entity {

// ---- Time ----

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp, int32_t utc_offset) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  // Adding the offset before the calendar split makes gmtime_r yield the wall clock of that zone,
  // without consulting the process time zone.
  int64_t secs = ns / 1000000000 + utc_offset;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder.
  // Borrowing one second fixes it: -1 ns gives secs 0 and frac -1, which become -1 and 999999999,
  // printed as 23:59:59.999999999 of the previous day.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // A whole second gets no fraction at all, not even the dot.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    // Trailing zeros are trimmed, so 500000000 becomes ".500000000" and then ".5". Since frac is
    // not zero here, the loop meets a nonzero digit before it could reach the dot.
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (utc_offset == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so the hour and minute arithmetic works on the magnitude:
    // -12600 gives 3 and 30, hence "-03:30".
    const int32_t a = utc_offset < 0 ? -utc_offset : utc_offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", utc_offset < 0 ? '-' : '+', (a / 3600) % 100,
                  (a / 60) % 60);
    out += buf;
  }
  return out;
}

// Reads the fixed-width date and time by position, then walks the optional fraction and the
// mandatory zone with `pos`. The result is the UTC instant; the zone's offset in seconds goes to
// `utc_offset`, which may be null and is written only on success.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s, int32_t* utc_offset) {
  using namespace std::chrono;
  const Error bad = Error::New("parsing time \"" + std::string(s) + "\" as RFC 3339: bad format");
  // Succeeds only when the conversion consumes exactly `len` characters, so a field such as "1x"
  // fails instead of being read as 1.
  const auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int y, mo, d, h, mi, se;
  // The length test must come first because it keeps the fixed indexes in range: 19 characters of
  // date and time plus at least one for the zone.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':' || !num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) ||
      !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se)) {
    return bad;
  }
  // The calendar check rejects days that the month lacks, such as February 30, or February 29
  // outside a leap year. A leap second written as 60 is refused too.
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so finer input is truncated to
      // nanoseconds rather than rejected.
      if (digits < 9) frac_ns = frac_ns * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (digits == 0) return bad;
    // Scales a short fraction up to nanoseconds: ".25" is read as 25 with two digits, and seven
    // more multiplications give 250000000.
    for (; digits < 9; ++digits) frac_ns *= 10;
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (pos + 6 > s.size() || s[pos + 3] != ':' || !num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) {
      return bad;
    }
    // Kept in minutes with its sign: "+08:00" gives 480 and "-03:30" gives -210.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return bad;
  if (utc_offset != nullptr) *utc_offset = offset_min * 60;
  // The offset is subtracted because the text holds local time: 08:00:00+08:00 is 00:00:00 UTC.
  sys_time<nanoseconds> t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) +
                            nanoseconds(frac_ns) - minutes(offset_min);
  // The system clock may tick more coarsely than a nanosecond, in which case the extra digits are
  // cut off here.
  return time_point_cast<system_clock::duration>(t);
}

// Pairs the instant with the process time zone's offset in force at that moment, so two instants
// on either side of a daylight saving change can carry different offsets.
Time Time::Local(std::chrono::system_clock::time_point tp) {
  // Floor instead of truncation keeps instants before the epoch in the second they belong to.
  const std::time_t t = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return Time{tp, static_cast<int32_t>(tm.tm_gmtoff)};
}

Json Time::toJson() const { return Json(FormatRFC3339Nano(tp, utc_offset)); }

Error Time::fromJson(const Json& j, const std::string& path) {
  // A JSON null counts as success and leaves the current time and offset as they were.
  if (j.is_null()) return {};
  if (!j.is_string()) return JsonTypeError(j, path, "time");
  // Parsing goes into locals, so a failure changes neither member.
  int32_t offset = 0;
  auto r = ParseRFC3339(j.get_ref<const std::string&>(), &offset);
  if (!r.ok()) return Error::Wrap("json: field " + path + ": " + r.error().Text(), r.error());
  tp = *r;
  utc_offset = offset;
  return {};
}

void Time::goFormat(std::string& out, const FmtSpec& s) const {
  goFormatString(out, FormatRFC3339Nano(tp, utc_offset), s);
}

// ---- FieldValue ----

Json FieldValue::toJson() const {
  // The cast presents the object as its variant base for the visit; the empty alternative becomes
  // JSON null.
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else {
          return ToJson(v);
        }
      },
      static_cast<const variant&>(*this));
}

// Picks the alternative from the JSON type and accepts every type, so it always reports success.
// Unlike a time, null here overwrites the old value with the empty alternative.
Error FieldValue::fromJson(const Json& j, const std::string&) {
  switch (j.type()) {
    case Json::value_t::null: emplace<std::monostate>(); break;
    case Json::value_t::boolean: emplace<bool>(j.get<bool>()); break;
    case Json::value_t::number_integer: emplace<int64_t>(j.get<int64_t>()); break;
    case Json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so 5 arrives here and is
      // normalised to int64_t, the same alternative that -5 gets. Only values above INT64_MAX,
      // from 9223372036854775808 on, stay uint64_t.
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        emplace<int64_t>(static_cast<int64_t>(u));
      } else {
        emplace<uint64_t>(u);
      }
      break;
    }
    case Json::value_t::number_float: emplace<double>(j.get<double>()); break;
    case Json::value_t::string: emplace<std::string>(j.get<std::string>()); break;
    // Arrays and objects are kept whole as JSON.
    default: emplace<Json>(j); break;
  }
  return {};
}

void FieldValue::goFormat(std::string& out, const FmtSpec& s) const {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          goFormatNil(out, s);
        } else {
          goFormatValue(out, v, s);
        }
      },
      static_cast<const variant&>(*this));
}

// ---- records ----

TCD_RECORD(TagValue,
           ("minValue", MinValue)("maxValue", MaxValue)("minRaw", MinRaw)("maxRaw", MaxRaw),
           ("MinValue", MinValue)("MaxValue", MaxValue)("MinRaw", MinRaw)("MaxRaw", MaxRaw))

TCD_RECORD(RangeCondition,
           ("mode", Mode)("condition", Condition)("minValue", MinValue)("maxValue", MaxValue)(
               "value", Value)("defaultCondition", DefaultCondition)("invalidType", InvalidType),
           ("Mode", Mode)("Condition", Condition)("MinValue", MinValue)("MaxValue", MaxValue)(
               "Value", Value)("DefaultCondition", DefaultCondition)("InvalidType", InvalidType))

TCD_RECORD(Range,
           ("method", Method)("minValue", MinValue)("maxValue", MaxValue)(
               "conditions", Conditions)("active", Active)("fixedValue", FixedValue)(
               "invalidAction", InvalidAction),
           ("Method", Method)("MinValue", MinValue)("MaxValue", MaxValue)(
               "Conditions", Conditions)("Active", Active)("FixedValue", FixedValue)(
               "InvalidAction", InvalidAction))

TCD_RECORD(Tag,
           ("id", ID)("name", Name)("tagValue", TagValue)("fixed", Fixed)("mod", Mod)(
               "range", Range),
           ("ID", ID)("Name", Name)("TagValue", TagValue)("Fixed", Fixed)("Mod", Mod)(
               "Range", Range))

TCD_RECORD(Field, ("tag", Tag)("value", Value), ("Tag", Tag)("Value", Value))

TCD_RECORD(Point,
           ("table", Table)("id", ID)("cid", CID)("fields", Fields)("time", UnixTime)(
               "fieldTypes", FieldTypes),
           ("Table", Table)("ID", ID)("CID", CID)("Fields", Fields)("UnixTime", UnixTime)(
               "FieldTypes", FieldTypes))

TCD_RECORD(WritePoint,
           ("id", ID)("cid", CID)("source", Source)("fields", Fields)("time", UnixTime)(
               "fieldTypes", FieldTypes),
           ("ID", ID)("CID", CID)("Source", Source)("Fields", Fields)("UnixTime", UnixTime)(
               "FieldTypes", FieldTypes))

TCD_RECORD(Command,
           ("table", Table)("id", Id)("serialNo", SerialNo)("command", Cmd),
           ("Table", Table)("Id", Id)("SerialNo", SerialNo)("Command", Cmd))

TCD_RECORD(BatchCommand,
           ("table", Table)("ids", Ids)("serialNo", SerialNo)("command", Command),
           ("Table", Table)("Ids", Ids)("SerialNo", SerialNo)("Command", Command))

TCD_RECORD(GrpcResult, ("code", Code)("error", Error)("result", Result),
           ("Code", Code)("Error", Error)("Result", Result))

TCD_RECORD(Log,
           ("serialNo", SerialNo)("status", Status)("time", UnixTime)("desc", Desc),
           ("SerialNo", SerialNo)("Status", Status)("UnixTime", UnixTime)("Desc", Desc))

TCD_RECORD(Event,
           ("table", Table)("id", ID)("eventId", EventID)("time", UnixTime)("data", Data),
           ("Table", Table)("ID", ID)("EventID", EventID)("UnixTime", UnixTime)("Data", Data))

TCD_RECORD(TableData, ("table", TableID)("id", ID)("data", Data),
           ("TableID", TableID)("ID", ID)("Data", Data))

TCD_RECORD(Table, ("id", ID), ("ID", ID))

TCD_RECORD(Device, ("id", Id), ("Id", Id))

TCD_RECORD(InstanceTable, ("id", Id)("devices", Devices), ("Id", Id)("Devices", Devices))

TCD_RECORD(Instance,
           ("id", ID)("debug", Debug)("groupId", GroupId)("tables", Tables),
           ("ID", ID)("Debug", Debug)("GroupId", GroupId)("Tables", Tables))

void WarnTag::readJson(JsonReader& r) {
  // The base reads its keys from the same reader, so "value" sits beside the tag's own keys in one
  // flat object.
  Tag::readJson(r);
  r("value", Value);
}
void WarnTag::writeJson(JsonWriter& w) const {
  // Mirrors the reader: tag keys first, then "value", with no nested tag object.
  Tag::writeJson(w);
  w("value", Value);
}
void WarnTag::goFormat(std::string& out, const FmtSpec& s) const {
  // The text form differs from the JSON: the base part is shown nested under "Tag". The cast
  // selects the base type, so that its fields are formatted without coming back into this
  // function.
  FieldWriter(out, s)("Tag", static_cast<const entity::Tag&>(*this))("Value", Value);
}

// The first list holds the JSON keys, the second the names for formatted text, and they can differ
// for one member: WarningType is "type" in the first. A new member has to be added to both lists.
TCD_RECORD(Warn,
           ("id", ID)("tableId", TableId)("tableDataId", TableDataId)("level", Level)(
               "ruleid", Ruleid)("fields", Fields)("type", WarningType)("processed", Processed)(
               "time", Time)("alert", Alert)("status", Status)("handle", Handle)("desc", Desc),
           ("ID", ID)("TableId", TableId)("TableDataId", TableDataId)("Level", Level)(
               "Ruleid", Ruleid)("Fields", Fields)("WarningType", WarningType)(
               "Processed", Processed)("Time", Time)("Alert", Alert)("Status", Status)(
               "Handle", Handle)("Desc", Desc))

TCD_RECORD(WarnSend,
           ("id", ID)("table", Table)("tableData", TableData)("level", Level)(
               "ruleid", Ruleid)("fields", Fields)("type", WarningType)("processed", Processed)(
               "time", Time)("alert", Alert)("status", Status)("handle", Handle)("desc", Desc),
           ("ID", ID)("Table", Table)("TableData", TableData)("Level", Level)(
               "Ruleid", Ruleid)("Fields", Fields)("WarningType", WarningType)(
               "Processed", Processed)("Time", Time)("Alert", Alert)("Status", Status)(
               "Handle", Handle)("Desc", Desc))

TCD_RECORD(WarnRecoveryData, ("recoveryTime", Time)("recoveryFields", Fields),
           ("Time", Time)("Fields", Fields))

TCD_RECORD(WarnRecovery, ("id", ID)("data", Data), ("ID", ID)("Data", Data))

TCD_RECORD(WarnRecoveryDataSend, ("recoveryTime", Time)("recoveryFields", Fields),
           ("Time", Time)("Fields", Fields))

TCD_RECORD(WarnRecoverySend, ("id", ID)("data", Data), ("ID", ID)("Data", Data))


}  // namespace tcd::entity
