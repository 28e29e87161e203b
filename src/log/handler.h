#pragma once
// Record output: the shared threshold, line writers (file descriptor, rotated file) and the
// handler that formats a record as one JSON, key=value or plain line and writes it under its lock.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace tcd::logger {

/// The shared threshold severity; read and replaced atomically from any thread.
class LevelVar {
 public:
  explicit LevelVar(Severity s = Severity::kInfo) : level_(static_cast<int>(s)) {}
  Severity Level() const { return static_cast<Severity>(level_.load(std::memory_order_relaxed)); }
  void Set(Severity s) { level_.store(static_cast<int>(s), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

/// Destination of whole lines. Write() is called under the handler's lock only; failures are
/// swallowed (a lost record must never stop the caller).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

/// Writes to a file descriptor it does not own (standard output or error), unbuffered, so a
/// record is out before the process may end.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

enum class LineFormat {
  kJson,   // one JSON object per line
  kText,   // time=... level=... msg=... key=value
  kPlain,  // start-up form: "2006/01/02 15:04:05 INFO msg key=value", threshold fixed at info
};

/// Formats records and writes them one whole line at a time. Shared by every handle derived
/// from the logger that made it; any thread.
class Handler {
 public:
  Handler(LineFormat format, std::shared_ptr<Writer> writer)
      : format_(format), writer_(std::move(writer)) {}

  /// Whether a record at `s` passes; the plain start-up form ignores `level` and keeps info.
  bool Enabled(Severity s, const LevelVar& level) const;
  /// Formats and writes one record: `preset` fields, then `extra` (may be null).
  void Handle(Severity s, std::string_view msg, const Fields& preset, const Fields* extra);
  LineFormat format() const { return format_; }

  /// The line of one record at `now` (exposed for tests and benchmarks).
  std::string FormatLine(std::chrono::system_clock::time_point now, Severity s,
                         std::string_view msg, const Fields& preset, const Fields* extra) const;

 private:
  const LineFormat format_;
  std::mutex mu_;  // serialises whole lines
  std::shared_ptr<Writer> writer_;  // Guarded by mu_ (for writing).
};

/// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view SeverityName(Severity s);

// Line pieces, exposed for tests.
/// Local time as RFC 3339 with `digits` fractional digits (-1: up to 9, trailing zeros dropped).
std::string FormatRfc3339(std::chrono::system_clock::time_point t, int digits);
/// Appends `s` as a JSON string (UTF-8 kept, control characters escaped).
void AppendJsonString(std::string& out, std::string_view s);
/// Appends `s` for a key=value line: as is, or double-quoted with escapes when it is empty or
/// holds a space, '=', '"' or an unprintable character.
void AppendTextValue(std::string& out, std::string_view s);

}  // namespace tcd::logger
