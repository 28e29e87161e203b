/*
 * Renders values in the style of Go's fmt verbs and expands whole format strings. vformatInto
 * copies literal text, parses each directive into a FmtSpec and hands it to the next operand,
 * whose formatter for a basic kind is one of the goFormat functions here. They append to the
 * caller's string and note its size on entry, so that pad widens just the part they added. A wrong
 * verb or a missing operand doesn't stop the work: it shows up in the text as a %! marker. The
 * error returned reports the first operand given to %w, not a failure to format.
 */
#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text_escape.h"

namespace tcd {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Widens the text from `start` on to s.width, counted in bytes. Minus fills on the right and wins
// over zero; zero counts for numeric text only; otherwise spaces go in front. Longer text is never
// cut.
void pad(std::string& out, size_t start, const FmtSpec& s, bool numeric) {
  if (s.width < 0) return;
  size_t len = out.size() - start;
  if (static_cast<size_t>(s.width) <= len) return;
  size_t n = static_cast<size_t>(s.width) - len;
  if (s.minus) {
    out.append(n, ' ');
  } else if (s.zero && numeric) {
    // Zeros go behind a sign or leading space, so "-1.5" at width 6 becomes "-001.5".
    size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    out.insert(at, n, '0');
  } else {
    out.insert(start, n, ' ');
  }
}

// Bytes 01 AB give "01ab", with sharp "0x01ab", with space "01 ab" and with both "0x01 0xab".
// Empty input gives nothing, not even the prefix.
void appendHex(std::string& out, std::string_view bytes, bool upper, bool space, bool sharp) {
  const char* digits = upper ? kHexUpper : kHexLower;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (space && i > 0) out += ' ';
    if (sharp && (space || i == 0)) out += upper ? "0X" : "0x";
    // char may be signed; without the cast a byte from 0x80 up would give a negative index into
    // digits.
    auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

void quote(std::string& out, std::string_view v) {
  out += '"';
  for (unsigned char c : v) {
    if (AppendShortEscape(out, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      AppendHexByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A string "hi" under %d becomes %!d(string=hi). Callers return right after this, so width doesn't
// apply to the marker.
void badVerb(std::string& out, const FmtSpec& s, std::string_view type, const std::string& value) {
  out += "%!";
  out += s.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void formatUnsignedDigits(std::string& out, uint64_t v, int base, bool upper) {
  // The longest result is 64 binary digits, so to_chars can't run out of room and its error code
  // needs no check.
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  (void)ec;
  std::string digits(buf, end);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out += digits;
}

// Sign and magnitude come separately so that signed and unsigned values share one path, including
// INT64_MIN, whose magnitude doesn't fit in int64_t.
void formatIntCommon(std::string& out, bool neg, uint64_t mag, const FmtSpec& s) {
  size_t start = out.size();
  int base = 10;
  bool upper = false;
  switch (s.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
    case 'c': {
      // a rune as UTF-8
      uint32_t r = static_cast<uint32_t>(mag);
      if (r < 0x80) {
        out += static_cast<char>(r);
      } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
      } else if (r < 0x10000) {
        // 0x20AC takes this branch and becomes E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
      }
      pad(out, start, s, false);
      return;
    }
    case 'q': {
      std::string tmp;
      // The character is made by the 'c' case on a copy without width, so padding is applied once
      // and outside the quotes: 65 at width 5 gives two spaces and 'A'.
      FmtSpec c = s;
      c.verb = 'c';
      c.width = -1;
      formatIntCommon(tmp, false, mag, c);
      out += '\'';
      out += tmp;
      out += '\'';
      pad(out, start, s, false);
      return;
    }
    case 'd': case 'v': case 's': break;
    case 'f': case 'e': case 'g': case 't': default: {
      // The marker shows plain decimal whatever the flags say: -5 under %t gives %!t(int=-5).
      std::string v;
      if (neg) v += '-';
      formatUnsignedDigits(v, mag, 10, false);
      badVerb(out, s, neg ? "int" : "int", v);
      return;
    }
  }
  // As Go does it: zero padding is a precision over the digits alone, so a prefix or sign goes
  // in front of the zeros; precision 0 prints nothing for the value 0, only the padding.
  if (s.precision == 0 && mag == 0) {
    // This returns before the sign and prefix steps, so plus and sharp add nothing either.
    if (s.width > 0) out.append(static_cast<size_t>(s.width), ' ');
    return;
  }
  // Under 'v' plus asks records and errors for more detail, and FieldWriter passes the same spec
  // to number fields, so it must not print a sign there.
  const bool plus = s.plus && s.verb != 'v';
  std::string digits;
  formatUnsignedDigits(digits, mag, base, upper);
  int prec = s.precision;
  // -42 under %06d gets prec 5, digits "00042" and the text "-00042". An explicit precision or a
  // minus flag switches zero padding off.
  if (prec < 0 && s.zero && !s.minus && s.width >= 0) {
    prec = s.width;
    if (neg || plus || s.space) --prec;
  }
  if (prec > 0 && static_cast<size_t>(prec) > digits.size()) {
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  }
  if (neg) {
    out += '-';
  } else if (plus) {
    out += '+';
  } else if (s.space) {
    out += ' ';
  }
  if (s.sharp) {
    if (base == 16) out += upper ? "0X" : "0x";
    // Digits that already start with 0, from padding or the value 0 itself, get no second one: 8
    // prints as 010, 0 as 0.
    if (base == 8 && digits[0] != '0') out += '0';
    if (base == 2) out += "0b";
  }
  out += digits;
  // Any zeros wanted are in `digits` by now, so what is left of the width must be spaces: 42 under
  // %06.3d gives three spaces and 042.
  FmtSpec p = s;
  p.zero = false;
  pad(out, start, p, true);
}

// Shortest round-trip digits and decimal exponent of |v| (v finite, non-zero): v = 0.d1d2... * 10^exp
void shortestDigits(double v, bool is32, std::string& digits, int& exp10) {
  // For 1500 to_chars writes "1.5e+03", which yields digits "15" and exp10 4, that is 0.15 * 10^4.
  // The float overload matters: taken as a double, 0.1f would show the extra digits of its widened
  // value.
  char buf[64];
  std::to_chars_result r =
      is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(v)),
                           std::chars_format::scientific)
           : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int ex = std::stoi(sci.substr(e + 1));
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp10 = ex + 1;
}

}  // namespace

std::string goFloatV(double v, bool is32) {
  // NaN, infinities and zero are settled first because shortestDigits needs a finite, non-zero
  // value.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10;
  shortestDigits(v, is32, digits, exp10);
  std::string out;
  if (v < 0) out += '-';
  int x = exp10 - 1;  // exponent in d.ddd form
  if (x < -4 || x >= 21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += x < 0 ? '-' : '+';
    int ax = x < 0 ? -x : x;
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  // The point falls before, behind or inside the digits. 0.00015 has digits "15" and exp10 -3, so
  // three zeros follow "0."; 1500 has exp10 4 and gets two zeros appended; 12.5 has "125" and
  // exp10 2, so it is split after "12".
  if (exp10 <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10), '0');
    out += digits;
  } else if (static_cast<size_t>(exp10) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp10) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp10));
    out += '.';
    out += digits.substr(static_cast<size_t>(exp10));
  }
  return out;
}

void goFormatInt(std::string& out, int64_t v, const FmtSpec& s) {
  bool neg = v < 0;
  // Subtracting in uint64_t is defined for INT64_MIN too and gives 2^63, where -v would overflow.
  uint64_t mag = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  formatIntCommon(out, neg, mag, s);
}

void goFormatUint(std::string& out, uint64_t v, const FmtSpec& s) { formatIntCommon(out, false, v, s); }

void goFormatFloat(std::string& out, double v, const FmtSpec& s, bool is32) {
  size_t start = out.size();
  std::string body;
  switch (s.verb) {
    case 'v':
    case 'g':
    case 'G':
      // Without a precision printf's %g would round to six significant digits, so the shortest
      // form is used instead.
      if (s.precision < 0) {
        body = goFloatV(v, is32);
      } else {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%.*g", s.precision, v);
        body = buf;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      if (std::isnan(v)) { body = "NaN"; break; }
      if (std::isinf(v)) { body = v > 0 ? "+Inf" : "-Inf"; break; }
      char fmtbuf[8] = {'%', '.', '*', s.verb == 'F' ? 'f' : s.verb, 0};
      int prec = s.precision < 0 ? 6 : s.precision;
      // The first call only measures, since %f of a large double can take over 300 digits. The
      // buffer then needs one byte more for the terminating null, which the last resize drops.
      int n = std::snprintf(nullptr, 0, fmtbuf, prec, v);
      body.resize(static_cast<size_t>(n) + 1);
      std::snprintf(body.data(), body.size(), fmtbuf, prec, v);
      body.resize(static_cast<size_t>(n));
      break;
    }
    case 'd':
    case 's':
    case 'x':
    default:
      badVerb(out, s, is32 ? "float32" : "float64", goFloatV(v, is32));
      return;
  }
  // "+Inf" already carries its sign and gets no second one.
  if (s.plus && s.verb != 'v' && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  else if (s.space && !body.empty() && body[0] != '-') body.insert(0, " ");
  out += body;
  // NaN and infinities count as text, so the zero flag pads them with spaces.
  pad(out, start, s, std::isfinite(v));
}

void goFormatString(std::string& out, std::string_view v, const FmtSpec& s) {
  size_t start = out.size();
  switch (s.verb) {
    case 's':
    case 'v':
      // Precision shortens the text before width is applied: "hello" under %6.2s gives four spaces
      // and "he".
      if (s.precision >= 0 && static_cast<size_t>(s.precision) < v.size()) {
        out += v.substr(0, static_cast<size_t>(s.precision));
      } else {
        out += v;
      }
      break;
    case 'q':
      quote(out, v);
      break;
    case 'x':
      appendHex(out, v, false, s.space, s.sharp);
      break;
    case 'X':
      appendHex(out, v, true, s.space, s.sharp);
      break;
    default:
      badVerb(out, s, "string", std::string(v));
      return;
  }
  pad(out, start, s, false);
}

void goFormatBool(std::string& out, bool v, const FmtSpec& s) {
  size_t start = out.size();
  if (s.verb == 'v' || s.verb == 't') {
    out += v ? "true" : "false";
  } else {
    badVerb(out, s, "bool", v ? "true" : "false");
    return;
  }
  pad(out, start, s, false);
}

void goFormatBytes(std::string& out, std::span<const uint8_t> v, const FmtSpec& s) {
  size_t start = out.size();
  std::string_view sv(reinterpret_cast<const char*>(v.data()), v.size());
  switch (s.verb) {
    case 's':
      out += sv;
      break;
    case 'q':
      quote(out, sv);
      break;
    case 'x':
      appendHex(out, sv, false, s.space, s.sharp);
      break;
    case 'X':
      appendHex(out, sv, true, s.space, s.sharp);
      break;
    default: {
      out += '[';
      FmtSpec e = s;
      // Elements keep the verb but lose the width, which belongs to the whole list: bytes 1 and 2
      // under %8v give three spaces and [1 2].
      e.width = -1;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        goFormatUint(out, v[i], e);
      }
      out += ']';
      break;
    }
  }
  pad(out, start, s, false);
}

void goFormatError(std::string& out, const Error& v, const FmtSpec& s) {
  size_t start = out.size();
  // A success value prints as Go's nil error would. For a real error, verbs without a branch
  // below, %d among them, print its plain text rather than a marker.
  if (v.ok()) {
    goFormatNil(out, s);
    return;
  }
  if (s.verb == 'v' && s.plus) {
    out += v.Detail();
  } else if (s.verb == 'q') {
    quote(out, v.Text());
  } else if (s.verb == 'x' || s.verb == 'X') {
    appendHex(out, v.Text(), s.verb == 'X', s.space, s.sharp);
  } else {
    out += v.Text();
  }
  pad(out, start, s, false);
}

// 'v' and 'w' give a bare <nil>, other verbs a marker such as %!d(<nil>). Unlike badVerb's
// markers, these are padded to the width.
void goFormatNil(std::string& out, const FmtSpec& s) {
  size_t start = out.size();
  if (s.verb == 'v' || s.verb == 's' || s.verb == 'w') {
    out += s.verb == 's' ? "%!s(<nil>)" : "<nil>";
  } else {
    out += "%!";
    out += s.verb;
    out += "(<nil>)";
  }
  pad(out, start, s, false);
}

// Largest width or precision a directive may ask for (Go's limit).
constexpr int64_t kMaxFmtWidth = 1000000;

// Operands are used strictly from left to right: for one directive first a star width, then a star
// precision, then the value. `argi` is the next unused one.
Error vformatInto(std::string& out, std::string_view f, std::span<const FmtArg> args) {
  Error wrapped;
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec s;
    // Flags come in any order and may repeat. A leading 0 is consumed here, so %08d means the zero
    // flag and width 8.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+') s.plus = true;
      else if (c == '-') s.minus = true;
      else if (c == '#') s.sharp = true;
      else if (c == '0') s.zero = true;
      else if (c == ' ') s.space = true;
      else break;
    }
    // Widths and precisions beyond 10^6 are refused as Go refuses them: a written one ends the
    // directive (the rest of the format is dropped), one from an operand is a bad width or
    // precision. Either way no operand can ask for gigabytes of padding.
    auto readNum = [&](int& dst, bool is_prec) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        int64_t n = 0;
        bool ok = argi < args.size() && args[argi].isInt();
        if (ok) {
          n = args[argi].intValue();
          ok = n >= -kMaxFmtWidth && n <= kMaxFmtWidth && !(is_prec && n < 0);
        }
        // A star uses up its operand even when that is unsuitable. With none left argi moves past
        // the end, which the >= test further down reports as MISSING.
        ++argi;
        if (!ok) {
          out += is_prec ? "%!(BADPREC)" : "%!(BADWIDTH)";
          dst = -1;
          return;
        }
        if (n < 0) {  // a negative width from an operand pads on the right
          s.minus = true;
          n = -n;
        }
        dst = static_cast<int>(n);
        return;
      }
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Testing before each further digit keeps n at 10,000,009 or less, so int can't overflow.
        // Moving i to the end makes the caller finish with NOVERB.
        if (n > kMaxFmtWidth) {
          i = f.size();
          n = -1;
          break;
        }
        n = (n < 0 ? 0 : n * 10) + (f[i] - '0');
        ++i;
      }
      // A point without digits is precision zero.
      dst = is_prec && n < 0 ? 0 : n;
    };
    readNum(s.width, false);
    if (i < f.size() && f[i] == '.') {
      ++i;
      readNum(s.precision, true);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // %% takes no operand, so it must be handled before the operand check.
    if (verb == '%') {
      out += '%';
      continue;
    }
    s.verb = verb;
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (verb == 'w') {
      if (a.error() != nullptr) {
        // Only the first non-success error is kept, as a copy, because operands are valid only
        // during the call. The text is printed as 'v' with the flags unchanged, so %+w asks for
        // the detailed form.
        if (wrapped.ok()) wrapped = *a.error();
        s.verb = 'v';
        a.format(out, s);
      } else {
        // Go writes %!w(...) for a non-error operand
        std::string tmp;
        FmtSpec v = s;
        v.verb = 'v';
        a.format(tmp, v);
        out += "%!w(" + tmp + ")";
      }
      continue;
    }
    a.format(out, s);
  }
  // Operands that no directive used are listed at the end: format "a" with operand 1 gives
  // a%!(EXTRA 1). This also happens after an early stop with NOVERB.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      FmtSpec v;
      args[k].format(out, v);
    }
    out += ')';
  }
  return wrapped;
}

}  // namespace tcd
