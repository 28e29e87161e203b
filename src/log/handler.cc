/*
 * Turns a log record into one finished line and writes it to a descriptor. Handle takes the time,
 * FormatLine builds the whole line in a local string, and only the write runs under the mutex.
 * JSON and text lines share one routine driven by a table of punctuation and a quoting function;
 * the plain layout has its own prefix but borrows the text table for its fields. Handle does not
 * consult Enabled, so filtering by severity is up to the caller.
 */
#include "log/handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/text_escape.h"

namespace tcd::logger {

void FdWriter::Write(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // The interrupted call wrote nothing, so p and left still describe the unwritten part and
      // the same range is tried again.
      if (errno == EINTR) continue;
      return;  // lost; logging goes on
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::kDebug: return "DEBUG";
    case Severity::kInfo: return "INFO";
    case Severity::kWarn: return "WARN";
    case Severity::kError: return "ERROR";
  }
  return "INFO";
}

namespace {

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime toLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1.5 s gives secs -1 and
  // frac -500000000, which becomes secs -2 and frac 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalTime lt;
  // The reentrant form matters because formatting runs outside the handler's mutex, possibly on
  // several threads at once.
  localtime_r(&secs, &lt.tm);
  lt.nanos = frac;
  return lt;
}

// Fills from the right, padding with zeros and dropping higher digits that do not fit: 7 at width
// 2 gives "07". v must not be negative and width must not exceed the 16-byte buffer.
void appendDigits(std::string& out, long v, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Printable in the sense operators expect: letters, marks, digits, punctuation, symbols and the
// ASCII space; control, format, separator (other than ' ') and private-use code points are not.
bool isPrintRune(int32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c < 0xA1) return false;  // C1 controls and no-break space
  if (c == 0xAD) return false;
  // U+2010 to U+2027 are left out of these ranges on purpose: dashes, curly quotes and the
  // ellipsis stay readable.
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 ||
      c == 0x1680 || c == 0x180E || c == 0xFFFE || c == 0xFFFF) {
    return false;
  }
  return true;
}

// An empty value is quoted so that it shows as "" after the equals sign. A backslash alone does
// not force quoting, so C:\tmp stays bare.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t c = DecodeRune(s, i, len);
    if (c < 0 || c == ' ' || c == '=' || c == '"' || !isPrintRune(c)) return true;
    i += len;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t c = DecodeRune(s, i, len);
    if (c < 0) {
      out += "\\x";
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else if (c < 0x80 && AppendShortEscape(out, static_cast<unsigned char>(c))) {
      // '"', '\\' and the common controls: done
    } else if (isPrintRune(c)) {
      // The short escapes are tried before this branch because a quote or backslash is itself
      // printable and would otherwise end or corrupt the quoted text.
      out.append(s.substr(i, len));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x80) {
            out += "\\x";
            AppendHexByte(out, static_cast<unsigned char>(c));
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHexByte(out, static_cast<unsigned char>(c >> 8));
            AppendHexByte(out, static_cast<unsigned char>(c));
          } else {
            out += "\\U";
            // Four bytes, highest first, make the eight hex digits this form needs; U+F0000 is
            // written as the bytes 00, 0F, 00, 00.
            for (int shift = 24; shift >= 0; shift -= 8) AppendHexByte(out, static_cast<unsigned char>(c >> shift));
          }
      }
    }
    i += len;
  }
  out += '"';
}

}  // namespace

std::string FormatRfc3339(std::chrono::system_clock::time_point t, int digits) {
  LocalTime lt = toLocal(t);
  std::string out;
  out.reserve(40);
  appendDigits(out, lt.tm.tm_year + 1900, 4);
  out += '-';
  appendDigits(out, lt.tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, lt.tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, lt.tm.tm_hour, 2);
  out += ':';
  appendDigits(out, lt.tm.tm_min, 2);
  out += ':';
  appendDigits(out, lt.tm.tm_sec, 2);
  if (digits < 0) {
    if (lt.nanos != 0) {
      std::string frac;
      // Padding to nine digits before trimming keeps the leading zeros: 5000000 ns becomes
      // "005000000", then ".005".
      appendDigits(frac, lt.nanos, 9);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
  } else if (digits > 0) {
    long v = lt.nanos;
    // Cuts rather than rounds: with digits 3, 129999999 ns is divided six times and gives 129, so
    // a time never moves into the next second. digits must be at most 9.
    for (int k = digits; k < 9; ++k) v /= 10;
    out += '.';
    appendDigits(out, v, digits);
  }
  long off = lt.tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    // The sign is already written, and appendDigits needs a non-negative value: -12600 s becomes
    // "-03:30".
    if (off < 0) off = -off;
    appendDigits(out, off / 3600, 2);
    out += ':';
    appendDigits(out, (off / 60) % 60, 2);
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) { AppendJsonQuoted(out, s); }

void AppendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

bool Handler::Enabled(Severity s, const LevelVar& level) const {
  // The plain layout ignores the configured level: debug is dropped and info passes whatever it
  // says. The comparison relies on Severity values rising with importance.
  Severity min = format_ == LineFormat::kPlain ? Severity::kInfo : level.Level();
  return static_cast<int>(s) >= static_cast<int>(min);
}

// Preset fields come before extra ones, and extra may be null. Keys are not merged, so one present
// in both appears twice.
std::string Handler::FormatLine(std::chrono::system_clock::time_point now, Severity s,
                                std::string_view msg, const Fields& preset,
                                const Fields* extra) const {
  std::string line;
  line.reserve(128 + msg.size());
  // The JSON and text lines differ only in their punctuation and quoting.
  struct Keyed {
    const char* time;
    int digits;  // of the second's fraction; -1: as many as needed
    const char* level;
    const char* msg;
    char sep;
    char eq;
    const char* end;
    void (*quote)(std::string&, std::string_view);
  };
  static constexpr Keyed kJson{"{\"time\":\"", -1, "\",\"level\":\"", "\",\"msg\":", ',', ':', "}\n",
                               AppendJsonString};
  static constexpr Keyed kText{"time=", 3, " level=", " msg=", ' ', '=', "\n", AppendTextValue};
  auto fields = [&](const Keyed& k) {
    auto field = [&](const Field& f) {
      line += k.sep;
      k.quote(line, f.key);
      line += k.eq;
      if (f.is_number) {
        // Numbers skip the quoting function, so in JSON they stay numbers instead of becoming
        // strings.
        line += std::to_string(f.number);
      } else {
        k.quote(line, f.text);
      }
    };
    for (const Field& f : preset) field(f);
    if (extra != nullptr) {
      for (const Field& f : *extra) field(f);
    }
  };
  auto keyed = [&](const Keyed& k) {
    line += k.time;
    line += FormatRfc3339(now, k.digits);
    line += k.level;
    line += SeverityName(s);
    line += k.msg;
    k.quote(line, msg);
    fields(k);
    line += k.end;
  };
  switch (format_) {
    case LineFormat::kJson:
      keyed(kJson);
      break;
    case LineFormat::kText:
      keyed(kText);
      break;
    case LineFormat::kPlain: {
      LocalTime lt = toLocal(now);
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm.tm_year + 1900,
                    lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
      line += stamp;
      line += SeverityName(s);
      line += ' ';
      line += msg;
      // Each field brings its own leading separator, so a line without fields ends right after the
      // message.
      fields(kText);
      line += '\n';
      break;
    }
  }
  return line;
}

void Handler::Handle(Severity s, std::string_view msg, const Fields& preset,
                     const Fields* extra) {
  std::string line = FormatLine(std::chrono::system_clock::now(), s, msg, preset, extra);
  // One line may take several write calls, so the lock is held across all of them to keep lines
  // from mixing. The time was taken earlier, so lines from different threads can land slightly out
  // of time order.
  std::lock_guard lock(mu_);
  writer_->Write(line);
}

}  // namespace tcd::logger
