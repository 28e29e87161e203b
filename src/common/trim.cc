#include "common/trim.h"

#include <cstddef>
#include <cstdint>

#include "common/text_escape.h"

namespace tcd {
namespace {

bool isSpace(int32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// ASCII is by far the common case: no decoding needed.
int32_t runeAt(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  return DecodeRune(s, i, len);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 1;
    if (!isSpace(runeAt(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Back to the first byte of the last character (at most three continuation bytes).
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    const int32_t c = runeAt(s, start, len);
    if (start + len != e) break;  // not one whole character: an invalid byte, kept
    if (!isSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace tcd
