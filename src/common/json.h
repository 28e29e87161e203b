#pragma once
// JSON with the platform's conventions. Parsing and the document model are nlohmann's
// (ordered, so records keep their field order); the writer is our own:
//   keys in the order stored (records: as declared; maps: built sorted), absent -> null,
//   '<' '>' '&' as \u003c \u003e \u0026, other non-ASCII as UTF-8, doubles in the shortest
//   round-trip form (20, 0.1, 1e-7, 1e+21), byte strings in Base64.
// Decoding of records: exact key first, then case-insensitive; unknown keys ignored; missing or
// null leaves the zero value; a value of the wrong JSON type fails with an error naming the field.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tcd {

using Json = nlohmann::ordered_json;

/// Encodes `v` with the platform's conventions. With `sort_keys`, every object's keys are
/// written in sorted order (the form of an untyped map).
std::string Marshal(const Json& v, bool sort_keys = false);
/// Parses a JSON document (UTF-8). Errors carry the parser's position.
Result<Json> ParseJson(std::string_view text);

/// Looks up `key` in object `obj`: exact match first, then without regard to ASCII case.
/// nullptr when `obj` is not an object or has no such key.
const Json* FindKey(const Json& obj, std::string_view key);

/// Base64 (standard alphabet, padded), as byte strings are written in JSON.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tcd
