#pragma once
// Pieces shared by the writers that quote text: the JSON codec, the Go-verb formatter and the
// log line handler.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tcd {

/// Appends `b` as two lower-case hex digits.
void AppendHexByte(std::string& out, unsigned char b);

/// Appends the backslash escape of '"', '\\', '\n', '\r' or '\t'; false (nothing appended) for any
/// other byte.
bool AppendShortEscape(std::string& out, unsigned char c);

/// The code point of the UTF-8 sequence at s[i] with its length in `len`; -1 (and `len` 1) when
/// the bytes there are not a valid sequence (overlong, surrogate, truncated, out of range).
int32_t DecodeRune(std::string_view s, size_t i, size_t& len);

/// How AppendJsonQuoted escapes beyond what JSON requires.
struct JsonEscape {
  bool html = false;      // '<' '>' '&' as \u003c \u003e \u0026
  bool short_bf = false;  // \b and \f rather than \u0008 and \u000c
};

/// Appends `s` as a JSON string: '"', '\\' and control characters escaped, an invalid UTF-8 byte
/// as \ufffd, U+2028 and U+2029 escaped (so the text is valid JavaScript too), the rest as is.
void AppendJsonQuoted(std::string& out, std::string_view s, JsonEscape opts = {});

}  // namespace tcd
