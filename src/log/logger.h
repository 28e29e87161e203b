#pragma once
// The process-wide structured logger: one default handle, derived handles carrying context fields
// (module, project, table, group, ...), JSON or key=value lines on stdout, stderr or a size-rotated
// file. All operations may be called from any thread; whole lines never interleave.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"

namespace tcd::logger {

/// Configured level number: 0-2 error, 3 warn, 4 info, 5 debug, anything else info.
using LogLevel = uint32_t;
enum class Severity { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
/// Marks a record for an operator's attention when > 0.
using Focus = int64_t;

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = 4;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  ::tcd::logger::Syslog Syslog;
};

/// One field of a record: a string, or a number (focus).
struct Field {
  std::string key;
  std::string text;
  bool is_number = false;
  int64_t number = 0;
};
using Fields = std::vector<Field>;

/// Error payload with a hint for operators; read by NewErrorContext.
struct LogError {
  std::string Suggest;
  ::tcd::logger::Focus Focus = 0;
  Error ERR;
};

class Handler;    // shared output + line lock
class LevelVar;   // shared atomic threshold

/// A logger handle. Immutable; derived handles share the handler, its lock and the threshold.
class Logger {
 public:
  Logger(std::shared_ptr<Handler> handler, Fields preset, Syslog syslog,
         std::shared_ptr<LevelVar> level);

  template <class... A>
  void Debugf(std::string_view f, const A&... a) const { logf(Severity::kDebug, nullptr, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const { logf(Severity::kInfo, nullptr, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const { logf(Severity::kWarn, nullptr, f, a...); }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const { logf(Severity::kError, nullptr, f, a...); }
  /// Writes an error record, then ends the process with exit status 1 (no clean-up).
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    write(Severity::kError, Sprintf(f, a...), nullptr);
    exitFatal();
  }
  template <class... A>
  void Debugln(const A&... a) const { if (enabled(Severity::kDebug)) write(Severity::kDebug, Sprintln(a...), nullptr); }
  template <class... A>
  void Infoln(const A&... a) const { if (enabled(Severity::kInfo)) write(Severity::kInfo, Sprintln(a...), nullptr); }
  template <class... A>
  void Warnln(const A&... a) const { if (enabled(Severity::kWarn)) write(Severity::kWarn, Sprintln(a...), nullptr); }
  template <class... A>
  void Errorln(const A&... a) const { write(Severity::kError, Sprintln(a...), nullptr); }
  template <class... A>
  void DebugContext(const Context& c, std::string_view f, const A&... a) const { logf(Severity::kDebug, &c, f, a...); }
  template <class... A>
  void InfoContext(const Context& c, std::string_view f, const A&... a) const { logf(Severity::kInfo, &c, f, a...); }
  template <class... A>
  void WarnContext(const Context& c, std::string_view f, const A&... a) const { logf(Severity::kWarn, &c, f, a...); }
  template <class... A>
  void ErrorContext(const Context& c, std::string_view f, const A&... a) const { logf(Severity::kError, &c, f, a...); }

  /// A handle whose preset fields are this one's followed by the fields collected from `ctx`.
  std::shared_ptr<const Logger> WithContext(const Context& ctx) const;
  void SetLevel(LogLevel level) const;
  bool IsLevelEnabled(LogLevel level) const;
  bool enabled(Severity s) const;
  const Syslog& syslog() const { return syslog_; }
  const Fields& presetFields() const { return preset_; }

  /// Writes one record (no level check); `ctx` adds its fields after the preset ones.
  void write(Severity s, std::string msg, const Context* ctx) const;

 private:
  template <class... A>
  void logf(Severity s, const Context* c, std::string_view f, const A&... a) const {
    if (enabled(s)) write(s, Sprintf(f, a...), c);
  }
  [[noreturn]] static void exitFatal();

  std::shared_ptr<Handler> handler_;
  Fields preset_;
  Syslog syslog_;
  std::shared_ptr<LevelVar> level_;
};

using LoggerPtr = std::shared_ptr<const Logger>;

/// Threshold severity for a level number.
Severity SeverityOf(LogLevel level);

/// Replaces the default logger with one built from `cfg` (output, format, level, syslog).
void InitLogger(const Config& cfg);
/// The current default logger (a snapshot).
LoggerPtr Default();
/// Installs `l` as the default logger (tests restore the one they saved with Default()).
void SetDefault(LoggerPtr l);
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
LoggerPtr WithContext(const Context& ctx);

template <class... A>
void Debugf(std::string_view f, const A&... a) {
  // Asked first: a disabled line then costs no copy of the default logger.
  if (IsLevelEnabled(5)) Default()->Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) { Default()->Infof(f, a...); }
template <class... A>
void Warnf(std::string_view f, const A&... a) { Default()->Warnf(f, a...); }
template <class... A>
void Errorf(std::string_view f, const A&... a) { Default()->Errorf(f, a...); }
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) { Default()->Fatalf(f, a...); }
template <class... A>
void Errorln(const A&... a) { Default()->Errorln(a...); }
template <class... A>
void InfoContext(const Context& c, std::string_view f, const A&... a) { Default()->InfoContext(c, f, a...); }
template <class... A>
void WarnContext(const Context& c, std::string_view f, const A&... a) { Default()->WarnContext(c, f, a...); }
template <class... A>
void ErrorContext(const Context& c, std::string_view f, const A&... a) { Default()->ErrorContext(c, f, a...); }

// Context builders: each returns a new context carrying the values on top of `ctx`.
Context NewModuleContext(const Context& ctx, std::string module);
Context NewProjectContext(const Context& ctx, std::string project_id);
Context NewTableContext(const Context& ctx, std::string table);
Context NewGroupContext(const Context& ctx, std::string group);
Context NewTableDataContext(const Context& ctx, std::string device_id);
Context NewSuggestContext(const Context& ctx, std::string suggest);
Context NewFocusContext(const Context& ctx, Focus f);
Context NewDetailContext(const Context& ctx, std::string detail);
Context NewPGTMContext(const Context& ctx, std::string project_id, std::string group_id,
                       std::string table_id, std::string module);
Context NewTDMContext(const Context& ctx, std::string table_id, std::string device_id,
                      std::string module);
/// Stores the error text as "detail"; a LogError (itself, not wrapped) adds suggest and focus.
Context NewErrorContext(const Context& ctx, const Error& err);
/// A LogError with `suggest`, focus 1 and `err` (with the call stack attached) as its cause.
Error NewErrorFocusNotice(std::string suggest, const Error& err);

/// A distributed-tracing span as carried in a context. No tracer is wired in yet; whoever adds
/// one stores its span with NewSpanContext and records then carry "traceId" and "spanId".
struct SpanContext {
  std::array<uint8_t, 16> TraceId{};
  std::array<uint8_t, 8> SpanId{};
};
Context NewSpanContext(const Context& ctx, SpanContext span);

std::string FromModuleContext(const Context& ctx);
std::string FromProjectContext(const Context& ctx);
std::string FromTableContext(const Context& ctx);
std::string FromGroupContext(const Context& ctx);
std::string FromTableDataContext(const Context& ctx);
std::string FromSuggestContext(const Context& ctx);
Focus FromFocusContext(const Context& ctx);
std::string FromDetailContext(const Context& ctx);
std::string FromServiceContext(const Context& ctx);

/// The fields collected from `ctx` in the fixed order (traceId, spanId, logType, service,
/// module, projectId, table, group, suggest, focus, tableData, detail).
Fields CollectFields(const Context& ctx);

}  // namespace tcd::logger
