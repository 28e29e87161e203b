/*
 * Turns raw bytes into quoted JSON text, with the pieces other quoting writers share.
 * AppendJsonQuoted walks the input once: an ASCII byte goes through the short escapes and then the
 * optional ones, while any other byte goes to DecodeRune, whose length decides how far to advance.
 * The functions keep no state and append to the caller's string.
 */
#include "common/text_escape.h"

namespace tcd {

void AppendHexByte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

bool AppendShortEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  size_t need;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
    return -1;
  }
  if (i + need >= s.size()) return -1;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80. E2 80 A8 passes as 0x2028.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = need + 1;
  return cp;
}

void AppendJsonQuoted(std::string& out, std::string_view s, JsonEscape opts) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (AppendShortEscape(out, c)) continue;
      if (opts.short_bf && (c == '\b' || c == '\f')) {
        out += c == '\b' ? "\\b" : "\\f";
      } else if (c < 0x20 || (opts.html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        AppendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    size_t len;
    const int32_t cp = DecodeRune(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace tcd
