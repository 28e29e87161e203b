/*
 * Keeps the default logger, carries log fields through contexts and turns them back into record
 * fields. InitLogger picks a writer and a format, wraps them in a handler and installs the
 * resulting logger in a shared slot; a generation counter then tells each thread to refresh its
 * cached copy. The context builders store values under private keys, and CollectFields reads them
 * back in a fixed order when a record is written with a context or a handle is derived from one. A
 * logger's own fields stay as built; the threshold it shares with derived handles can change.
 */
#include "log/logger.h"

#include <unistd.h>

#include <atomic>
#include <limits>

#include "log/handler.h"
#include "log/rotating_file.h"

namespace tcd::logger {
namespace {

// Private context keys: only this file holds the tag objects.
const char kModuleTag = 0;
const char kProjectTag = 0;
const char kTableTag = 0;
const char kGroupTag = 0;
const char kTableDataTag = 0;
const char kSuggestTag = 0;
const char kFocusTag = 0;
const char kDetailTag = 0;
const char kSpanTag = 0;

// The tags all hold 0, so a key is told apart by the tag's address. The parameter must stay a
// reference: a by-value copy would have an address of its own.
ContextKey key(const char& tag) { return ContextKey::Private(&tag); }

std::string stringAt(const Context& ctx, const char& tag) {
  const std::string* v = ctx.ValueAs<std::string>(key(tag));
  return v ? *v : std::string();
}

LoggerPtr makeStartupLogger() {
  auto handler = std::make_shared<Handler>(LineFormat::kPlain, std::make_shared<FdWriter>(2));
  return std::make_shared<const Logger>(std::move(handler), Fields{}, Syslog{},
                                        std::make_shared<LevelVar>(Severity::kInfo));
}

// The default logger; a function-local static so that logging from other static initialisers
// finds it ready.
std::atomic<LoggerPtr>& slot() {
  static std::atomic<LoggerPtr> s{makeStartupLogger()};
  return s;
}

// Moves on each replacement of the default logger, so that threads can keep their own copy of
// the slot and look at it again only when it changed: the hot paths ask IsLevelEnabled per frame
// and per point, and copying the shared slot each time costs an atomic round trip on a line that
// every thread writes.
std::atomic<uint64_t>& generation() {
  static std::atomic<uint64_t> g{1};
  return g;
}

void install(LoggerPtr l) {
  // The slot is filled before the counter moves, so a thread that sees the new number also finds
  // the new logger. In the other order it could cache the old logger under the new number and keep
  // using it.
  slot().store(std::move(l));
  generation().fetch_add(1, std::memory_order_release);
}

// The default logger as this thread last saw it, refreshed when it was replaced since.
const Logger& current() {
  thread_local LoggerPtr cached;
  // The shared counter starts at 1, so 0 here makes a thread's first call load the slot.
  thread_local uint64_t seen = 0;
  const uint64_t g = generation().load(std::memory_order_acquire);
  if (g != seen) {
    // If yet another logger is installed after the counter was read, it is cached under the older
    // number and simply loaded again on the next call.
    cached = slot().load();
    seen = g;
  }
  // The reference holds until this thread calls current() again after a replacement; until then
  // the cached copy also keeps the replaced logger alive.
  return *cached;
}

// An empty value adds no field, which lets callers pass the empty string that stands for a missing
// context value.
void appendText(Fields& out, const char* k, std::string v) {
  if (!v.empty()) out.push_back(Field{k, std::move(v), false, 0});
}

void appendHex(std::string& out, const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  // High half of the byte first: 0xAF becomes "af", and a 16-byte trace id becomes 32 characters.
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// Level numbers fall as importance rises while Severity values grow with it: 3 maps to kWarn (4),
// 5 to kDebug (-4).
Severity SeverityOf(LogLevel level) {
  switch (level) {
    case 0:
    case 1:
    case 2: return Severity::kError;
    case 3: return Severity::kWarn;
    case 4: return Severity::kInfo;
    case 5: return Severity::kDebug;
    default: return Severity::kInfo;
  }
}

Logger::Logger(std::shared_ptr<Handler> handler, Fields preset, Syslog syslog,
               std::shared_ptr<LevelVar> level)
    : handler_(std::move(handler)),
      preset_(std::move(preset)),
      syslog_(std::move(syslog)),
      level_(std::move(level)) {}

std::shared_ptr<const Logger> Logger::WithContext(const Context& ctx) const {
  Fields fields = preset_;
  // The context is read once, here; the new handle repeats these fields on its records. Nothing
  // here removes a key that the preset already holds.
  Fields more = CollectFields(ctx);
  fields.insert(fields.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  return std::make_shared<const Logger>(handler_, std::move(fields), syslog_, level_);
}

// Const because only the shared LevelVar changes; the new threshold applies at once to every
// handle that shares it.
void Logger::SetLevel(LogLevel level) const { level_->Set(SeverityOf(level)); }

bool Logger::IsLevelEnabled(LogLevel level) const { return enabled(SeverityOf(level)); }

bool Logger::enabled(Severity s) const { return handler_->Enabled(s, *level_); }

void Logger::write(Severity s, std::string msg, const Context* ctx) const {
  if (ctx == nullptr) {
    handler_->Handle(s, msg, preset_, nullptr);
    return;
  }
  // Fields are collected before Handle() is entered, so this work is done outside the handler's
  // line lock.
  Fields extra = CollectFields(*ctx);
  handler_->Handle(s, msg, preset_, &extra);
}

void Logger::exitFatal() {
  // Writers are unbuffered, so the record is already out; no clean-up runs.
  ::_exit(1);
}

void InitLogger(const Config& cfg) {
  std::shared_ptr<Writer> writer;
  // "file" without a path does not match here and falls through to standard output, as does an
  // unknown output name.
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    constexpr int64_t kMegabyte = 1024 * 1024;
    int64_t bytes = 0;  // default size
    if (cfg.RotationSize > 0) {
      // Sizes are given in megabytes: 100 becomes 104857600 bytes. The division tests for overflow
      // before multiplying, and a size too large to express is capped at the largest int64_t. Zero
      // or less leaves 0, which the writer replaces with its default.
      bytes = cfg.RotationSize > std::numeric_limits<int64_t>::max() / kMegabyte
                  ? std::numeric_limits<int64_t>::max()
                  : cfg.RotationSize * kMegabyte;
    }
    writer = std::make_shared<RotatingFileWriter>(cfg.OutputFile, bytes, cfg.MaxAge,
                                                  cfg.RotationCount);
  } else if (cfg.Output == "stderr") {
    writer = std::make_shared<FdWriter>(STDERR_FILENO);
  } else {
    writer = std::make_shared<FdWriter>(STDOUT_FILENO);
  }
  auto handler = std::make_shared<Handler>(
      cfg.Format == "json" ? LineFormat::kJson : LineFormat::kText, std::move(writer));
  // A new LevelVar is made each time, so handles derived from the previous logger keep their old
  // threshold, handler and output.
  auto level = std::make_shared<LevelVar>(SeverityOf(cfg.Level));
  install(std::make_shared<const Logger>(std::move(handler), Fields{}, cfg.Syslog,
                                         std::move(level)));
}

LoggerPtr Default() { return slot().load(); }

void SetDefault(LoggerPtr l) {
  // A null pointer is ignored, because current() and the users of Default() dereference the logger
  // without a check.
  if (l) install(std::move(l));
}

void SetLevel(LogLevel level) { Default()->SetLevel(level); }

bool IsLevelEnabled(LogLevel level) { return current().IsLevelEnabled(level); }

// The derived handle stays bound to the logger that is the default now; a later InitLogger does
// not redirect it.
LoggerPtr WithContext(const Context& ctx) { return Default()->WithContext(ctx); }

Context NewModuleContext(const Context& ctx, std::string module) {
  return ctx.WithValue(key(kModuleTag), std::move(module));
}
Context NewProjectContext(const Context& ctx, std::string project_id) {
  return ctx.WithValue(key(kProjectTag), std::move(project_id));
}
Context NewTableContext(const Context& ctx, std::string table) {
  return ctx.WithValue(key(kTableTag), std::move(table));
}
Context NewGroupContext(const Context& ctx, std::string group) {
  return ctx.WithValue(key(kGroupTag), std::move(group));
}
Context NewTableDataContext(const Context& ctx, std::string device_id) {
  return ctx.WithValue(key(kTableDataTag), std::move(device_id));
}
Context NewSuggestContext(const Context& ctx, std::string suggest) {
  return ctx.WithValue(key(kSuggestTag), std::move(suggest));
}
Context NewFocusContext(const Context& ctx, Focus f) {
  return ctx.WithValue(key(kFocusTag), f);
}
Context NewDetailContext(const Context& ctx, std::string detail) {
  return ctx.WithValue(key(kDetailTag), std::move(detail));
}
Context NewSpanContext(const Context& ctx, SpanContext span) {
  return ctx.WithValue(key(kSpanTag), span);
}

// All four arguments are strings and group comes before table, so the compiler will not notice a
// swapped pair.
Context NewPGTMContext(const Context& ctx, std::string project_id, std::string group_id,
                       std::string table_id, std::string module) {
  Context c = NewProjectContext(ctx, std::move(project_id));
  c = NewTableContext(c, std::move(table_id));
  c = NewGroupContext(c, std::move(group_id));
  return NewModuleContext(c, std::move(module));
}

Context NewTDMContext(const Context& ctx, std::string table_id, std::string device_id,
                      std::string module) {
  Context c = NewTableContext(ctx, std::move(table_id));
  c = NewTableDataContext(c, std::move(device_id));
  return NewModuleContext(c, std::move(module));
}

Context NewErrorContext(const Context& ctx, const Error& err) {
  // Without an error the context comes back unchanged, and a detail stored earlier stays visible.
  if (err.ok()) return ctx;
  Context c = NewDetailContext(ctx, err.Text());
  // Only a LogError itself carries the operator hint; one wrapped inside another error does not.
  if (const LogError* le = err.As<LogError>()) {
    c = NewSuggestContext(c, le->Suggest);
    c = NewFocusContext(c, le->Focus);
  }
  return c;
}

Error NewErrorFocusNotice(std::string suggest, const Error& err) {
  // The same stack-carrying cause is used both as the wrapped error and inside the payload, while
  // the text remains that of `err`. Passed to NewErrorContext, the result yields detail, suggest
  // and focus 1.
  Error cause = Error::WithStack(err);
  return Error::WithPayload(err.Text(), cause, LogError{std::move(suggest), 1, cause});
}

std::string FromModuleContext(const Context& ctx) { return stringAt(ctx, kModuleTag); }
std::string FromProjectContext(const Context& ctx) {
  // A stored project id wins even when it is empty; the configured one is used only when the
  // context holds none.
  if (const std::string* v = ctx.ValueAs<std::string>(key(kProjectTag))) return *v;
  return Default()->syslog().ProjectId;
}
std::string FromTableContext(const Context& ctx) { return stringAt(ctx, kTableTag); }
std::string FromGroupContext(const Context& ctx) { return stringAt(ctx, kGroupTag); }
std::string FromTableDataContext(const Context& ctx) { return stringAt(ctx, kTableDataTag); }
std::string FromSuggestContext(const Context& ctx) { return stringAt(ctx, kSuggestTag); }
Focus FromFocusContext(const Context& ctx) {
  const Focus* v = ctx.ValueAs<Focus>(key(kFocusTag));
  return v ? *v : 0;
}
std::string FromDetailContext(const Context& ctx) { return stringAt(ctx, kDetailTag); }
std::string FromServiceContext(const Context&) { return Default()->syslog().ServiceName; }

Fields CollectFields(const Context& ctx) {
  Fields out;
  out.reserve(8);
  if (const SpanContext* span = ctx.ValueAs<SpanContext>(key(kSpanTag))) {
    // An all-zero trace id counts as no trace, and the span id is then skipped too, since it is
    // looked at only inside a valid trace.
    if (!allZero(span->TraceId)) {
      std::string t;
      appendHex(t, span->TraceId.data(), span->TraceId.size());
      out.push_back(Field{"traceId", std::move(t), false, 0});
      if (!allZero(span->SpanId)) {
        std::string s;
        appendHex(s, span->SpanId.data(), span->SpanId.size());
        out.push_back(Field{"spanId", std::move(s), false, 0});
      }
    }
  }
  // One snapshot serves both the service and the project fallback, so a replacement halfway
  // through cannot mix two configurations.
  LoggerPtr def = Default();
  if (!def->syslog().ServiceName.empty()) {
    out.push_back(Field{"logType", "__syslog__", false, 0});
    out.push_back(Field{"service", def->syslog().ServiceName, false, 0});
  }
  appendText(out, "module", FromModuleContext(ctx));
  const std::string* project = ctx.ValueAs<std::string>(key(kProjectTag));
  // A project id stored as an empty string hides the configured one and is then dropped by
  // appendText, so the record has no projectId.
  appendText(out, "projectId", project ? *project : def->syslog().ProjectId);
  appendText(out, "table", FromTableContext(ctx));
  appendText(out, "group", FromGroupContext(ctx));
  appendText(out, "suggest", FromSuggestContext(ctx));
  // Focus is the one numeric field: the text stays empty and the value goes in `number`. Zero,
  // also the result for a missing focus, and negative values are left out.
  if (Focus f = FromFocusContext(ctx); f > 0) out.push_back(Field{"focus", {}, true, f});
  appendText(out, "tableData", FromTableDataContext(ctx));
  appendText(out, "detail", FromDetailContext(ctx));
  return out;
}

}  // namespace tcd::logger
