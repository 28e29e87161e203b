#include "log/handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tcd::logger {

void FdWriter::Write(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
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
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalTime lt;
  localtime_r(&secs, &lt.tm);
  lt.nanos = frac;
  return lt;
}

void appendDigits(std::string& out, long v, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Decodes one UTF-8 sequence at s[i]; returns the code point, or -1 for an invalid byte
// (`len` is then 1).
int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int need;
  int32_t cp;
  int32_t min;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    len = 1;
    return -1;
  }
  if (i + static_cast<size_t>(need) >= s.size()) {
    len = 1;
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    len = 1;
    return -1;
  }
  len = static_cast<size_t>(need) + 1;
  return cp;
}

// Printable in the sense operators expect: letters, marks, digits, punctuation, symbols and the
// ASCII space; control, format, separator (other than ' ') and private-use code points are not.
bool isPrintRune(int32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c < 0xA1) return false;  // C1 controls and no-break space
  if (c == 0xAD) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 ||
      c == 0x1680 || c == 0x180E || c == 0xFFFE || c == 0xFFFF) {
    return false;
  }
  return true;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t c = decodeRune(s, i, len);
    if (c < 0 || c == ' ' || c == '=' || c == '"' || !isPrintRune(c)) return true;
    i += len;
  }
  return false;
}

const char kHex[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t c = decodeRune(s, i, len);
    if (c < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintRune(c)) {
      out.append(s.substr(i, len));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x80) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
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
      appendDigits(frac, lt.nanos, 9);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
  } else if (digits > 0) {
    long v = lt.nanos;
    for (int k = digits; k < 9; ++k) v /= 10;
    out += '.';
    appendDigits(out, v, digits);
  }
  long off = lt.tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    appendDigits(out, off / 3600, 2);
    out += ':';
    appendDigits(out, (off / 60) % 60, 2);
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t len;
    int32_t c = decodeRune(s, i, len);
    if (c < 0) {
      out += "\\ufffd";  // keep the line valid JSON
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

bool Handler::Enabled(Severity s, const LevelVar& level) const {
  Severity min = format_ == LineFormat::kPlain ? Severity::kInfo : level.Level();
  return static_cast<int>(s) >= static_cast<int>(min);
}

std::string Handler::FormatLine(std::chrono::system_clock::time_point now, Severity s,
                                std::string_view msg, const Fields& preset,
                                const Fields* extra) const {
  std::string line;
  line.reserve(128 + msg.size());
  auto appendFields = [&](auto&& one) {
    for (const Field& f : preset) one(f);
    if (extra != nullptr) {
      for (const Field& f : *extra) one(f);
    }
  };
  switch (format_) {
    case LineFormat::kJson: {
      line += "{\"time\":\"";
      line += FormatRfc3339(now, -1);
      line += "\",\"level\":\"";
      line += SeverityName(s);
      line += "\",\"msg\":";
      AppendJsonString(line, msg);
      appendFields([&](const Field& f) {
        line += ',';
        AppendJsonString(line, f.key);
        line += ':';
        if (f.is_number) {
          line += std::to_string(f.number);
        } else {
          AppendJsonString(line, f.text);
        }
      });
      line += "}\n";
      break;
    }
    case LineFormat::kText: {
      line += "time=";
      line += FormatRfc3339(now, 3);
      line += " level=";
      line += SeverityName(s);
      line += " msg=";
      AppendTextValue(line, msg);
      appendFields([&](const Field& f) {
        line += ' ';
        AppendTextValue(line, f.key);
        line += '=';
        if (f.is_number) {
          line += std::to_string(f.number);
        } else {
          AppendTextValue(line, f.text);
        }
      });
      line += '\n';
      break;
    }
    case LineFormat::kPlain: {
      LocalTime lt = toLocal(now);
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm.tm_year + 1900,
                    lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
      line += stamp;
      line += SeverityName(s);
      line += ' ';
      line += msg;
      appendFields([&](const Field& f) {
        line += ' ';
        AppendTextValue(line, f.key);
        line += '=';
        if (f.is_number) {
          line += std::to_string(f.number);
        } else {
          AppendTextValue(line, f.text);
        }
      });
      line += '\n';
      break;
    }
  }
  return line;
}

void Handler::Handle(Severity s, std::string_view msg, const Fields& preset,
                     const Fields* extra) {
  std::string line = FormatLine(std::chrono::system_clock::now(), s, msg, preset, extra);
  std::lock_guard lock(mu_);
  writer_->Write(line);
}

}  // namespace tcd::logger
