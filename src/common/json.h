#pragma once
// JSON with the platform's conventions. Parsing and the document model are nlohmann's
// (ordered, so records keep their field order); the writer is our own:
//   keys in the order stored (records: as declared; maps: built sorted), absent -> null,
//   '<' '>' '&' as \u003c \u003e \u0026, other non-ASCII as UTF-8, doubles in the shortest
//   round-trip form (20, 0.1, 1e-7, 1e+21), byte strings in Base64.
// Decoding of records: exact key first, then case-insensitive; unknown keys ignored; missing or
// null leaves the zero value; a value of the wrong JSON type fails with an error naming the field.
// Depth: parsing refuses documents nested deeper than kMaxJsonDepth, so everything that walks a
// parsed value recursively (copying, sorting, writing, formatting) stays within a fixed stack;
// the writer refuses deeper values built in code, and NaN and infinities, with an error.
//
// Records take part through two members (one line per field):
//   void readJson(JsonReader& r) { r("id", ID)("name", Name)("tagValue", TagValue); }
//   void writeJson(JsonWriter& w) const { w("id", ID)("name", Name)("tagValue", TagValue); }
// Records that also print with %v declare all three with TCD_RECORD_HOOKS and define them in
// their .cc file with TCD_RECORD(Type, (json keys), (%+v names)).
// A type with special needs may instead provide `Error fromJson(const Json&, const std::string&
// path)` and/or `Json toJson() const`. Supported field types: std::string, bool, integers,
// floating point, Json (any value), std::optional<T>, std::vector<T>, std::vector<uint8_t> (Base64),
// std::map<std::string, T>, std::unordered_map<std::string, T>, records.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/format.h"

namespace tcd {

using Json = nlohmann::ordered_json;

/// Deepest nesting of arrays and objects that parsing accepts and writing produces.
inline constexpr size_t kMaxJsonDepth = 1000;

/// Encodes `v` with the platform's conventions. With `sort_keys`, every object's keys are
/// written in sorted order (the form of an untyped map). Fails with "json: unsupported value: NaN"
/// ("+Inf", "-Inf") for a non-finite double and with the depth error for nesting deeper than
/// kMaxJsonDepth; nothing is written then.
Result<std::string> Marshal(const Json& v, bool sort_keys = false);
/// The JSON text of a string (quoted and escaped); never fails.
std::string MarshalString(std::string_view s);
/// Appends the JSON text of a string, as MarshalString writes it.
void AppendJsonString(std::string& out, std::string_view s);
/// Appends a finite double as Marshal writes it (shortest form, 1e-7 / 1e+21); the caller checks
/// finiteness, since Marshal refuses non-finite values.
void AppendJsonDouble(std::string& out, double v);
/// Whether Marshal would accept `v`: the same errors, without building the text.
Error CheckEncodable(const Json& v);
/// Parses a JSON document (UTF-8). Errors carry the parser's position; a document nested deeper
/// than kMaxJsonDepth fails with "json: nesting deeper than 1000 levels".
Result<Json> ParseJson(std::string_view text);

/// Looks up `key` in object `obj`: exact match first, then without regard to ASCII case.
/// nullptr when `obj` is not an object or has no such key.
const Json* FindKey(const Json& obj, std::string_view key);

/// Base64 (standard alphabet, padded), as byte strings are written in JSON.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

/// A copy of `v` whose objects have their keys in sorted order at every level (the order in
/// which untyped maps are written). Levels below kMaxJsonDepth are copied as they are (the
/// writer refuses them anyway).
Json SortKeysDeep(const Json& v);

/// Name of a JSON value's kind as decoding errors use it ("string", "number", "object", ...).
std::string JsonKindName(const Json& v);
/// The decoding error for a value of the wrong kind at `path` ("tables[0].device.bufferSize").
Error JsonTypeError(const Json& v, const std::string& path, std::string_view want);

class JsonReader;
class JsonWriter;

namespace json_detail {
template <class T>
concept HasReadJson = requires(T& t, JsonReader& r) { t.readJson(r); };
template <class T>
concept HasFromJson = requires(T& t, const Json& j, const std::string& p) {
  { t.fromJson(j, p) } -> std::same_as<Error>;
};
template <class T>
concept HasWriteJson = requires(const T& t, JsonWriter& w) { t.writeJson(w); };
template <class T>
concept HasToJson = requires(const T& t) {
  { t.toJson() } -> std::convertible_to<Json>;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

std::string joinPath(const std::string& path, std::string_view key);
std::string indexPath(const std::string& path, size_t i);
Error decodeBytes(const Json& j, std::vector<uint8_t>& out, const std::string& path);
Error decodeSigned(const Json& j, int64_t& out, int64_t lo, int64_t hi, const std::string& path,
                   std::string_view want);
Error decodeUnsigned(const Json& j, uint64_t& out, uint64_t hi, const std::string& path,
                     std::string_view want);
/// Decodes an untyped value: objects merge into an existing object, anything else replaces.
void mergeAny(const Json& j, Json& out);
Json floatToJson(float v);
}  // namespace json_detail

/// Decodes `j` into `out` (keeping what `j` does not mention). `path` names the value in errors.
template <class T>
Error FromJson(const Json& j, T& out, const std::string& path = "");

/// The JSON value of `v` with the platform's conventions (see Marshal for the text).
template <class T>
Json ToJson(const T& v);

/// Reads the fields of one JSON object into a record; the first failure sticks.
class JsonReader {
 public:
  JsonReader(const Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  /// Decodes the value under `key` (exact key, else any letter case) into `out`; a missing key
  /// leaves `out` unchanged.
  template <class T>
  JsonReader& operator()(std::string_view key, T& out) {
    if (err_.failed()) return *this;
    if (const Json* v = FindKey(obj_, key)) err_ = FromJson(*v, out, json_detail::joinPath(path_, key));
    return *this;
  }

  const Json& object() const { return obj_; }
  const std::string& path() const { return path_; }
  const Error& error() const { return err_; }
  void fail(Error e) {
    if (err_.ok()) err_ = std::move(e);
  }

 private:
  const Json& obj_;
  std::string path_;
  Error err_;
};

/// Writes the fields of a record into a JSON object, in the order given.
class JsonWriter {
 public:
  explicit JsonWriter(Json& obj) : obj_(obj) {
    if (!obj_.is_object()) obj_ = Json::object();
  }
  template <class T>
  JsonWriter& operator()(std::string_view key, const T& v) {
    obj_[std::string(key)] = ToJson(v);
    return *this;
  }
  Json& object() { return obj_; }

 private:
  Json& obj_;
};

template <class T>
Error FromJson(const Json& j, T& out, const std::string& path) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Json>) {
    json_detail::mergeAny(j, out);
    return {};
  } else if constexpr (json_detail::HasFromJson<U>) {
    return out.fromJson(j, path);
  } else if constexpr (json_detail::HasReadJson<U>) {
    if (j.is_null()) return {};
    if (!j.is_object()) return JsonTypeError(j, path, "object");
    JsonReader r(j, path);
    out.readJson(r);
    return r.error();
  } else if constexpr (json_detail::IsOptional<U>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return FromJson(j, *out, path);
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return JsonTypeError(j, path, "string");
    out = j.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<U, bool>) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return JsonTypeError(j, path, "bool");
    out = j.template get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    int64_t v = 0;
    if (j.is_null()) return {};
    Error e = json_detail::decodeSigned(j, v, std::numeric_limits<U>::min(),
                                        std::numeric_limits<U>::max(), path,
                                        sizeof(U) == 8 ? "int64" : sizeof(U) == 4 ? "int32"
                                                                 : sizeof(U) == 2 ? "int16"
                                                                                  : "int8");
    if (e.ok()) out = static_cast<U>(v);
    return e;
  } else if constexpr (std::is_integral_v<U>) {
    uint64_t v = 0;
    if (j.is_null()) return {};
    Error e = json_detail::decodeUnsigned(j, v, std::numeric_limits<U>::max(), path,
                                          sizeof(U) == 8 ? "uint64" : sizeof(U) == 4 ? "uint32"
                                                                    : sizeof(U) == 2 ? "uint16"
                                                                                     : "uint8");
    if (e.ok()) out = static_cast<U>(v);
    return e;
  } else if constexpr (std::is_floating_point_v<U>) {
    if (j.is_null()) return {};
    if (!j.is_number()) return JsonTypeError(j, path, "number");
    out = static_cast<U>(j.template get<double>());
    return {};
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    return json_detail::decodeBytes(j, out, path);
  } else if constexpr (json_detail::IsVector<U>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return JsonTypeError(j, path, "array");
    out.clear();
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (Error e = FromJson(j[i], out[i], json_detail::indexPath(path, i)); e.failed()) return e;
    }
    return {};
  } else if constexpr (json_detail::IsStringMap<U>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return JsonTypeError(j, path, "object");
    for (const auto& [k, v] : j.items()) {
      if (Error e = FromJson(v, out[k], json_detail::joinPath(path, k)); e.failed()) return e;
    }
    return {};
  } else {
    static_assert(sizeof(U) == 0, "no JSON decoding for this type");
  }
}

template <class T>
Json ToJson(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Json>) {
    // Untyped values are written like maps: keys sorted at every level.
    if (v.is_object() || v.is_array()) return SortKeysDeep(v);
    return v;
  } else if constexpr (json_detail::HasToJson<U>) {
    return v.toJson();
  } else if constexpr (json_detail::HasWriteJson<U>) {
    Json obj = Json::object();
    JsonWriter w(obj);
    v.writeJson(w);
    return obj;
  } else if constexpr (json_detail::IsOptional<U>::value) {
    return v ? ToJson(*v) : Json(nullptr);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Json(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<U, bool>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Json(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return Json(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    return json_detail::floatToJson(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Json(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    return Json::binary(v);
  } else if constexpr (json_detail::IsVector<U>::value) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(ToJson(e));
    return arr;
  } else if constexpr (json_detail::IsStringMap<U>::value) {
    std::vector<const typename U::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    if constexpr (!std::is_same_v<U, std::map<std::string, typename U::mapped_type>>) {
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    Json obj = Json::object();
    for (const auto* kv : items) obj[kv->first] = ToJson(kv->second);
    return obj;
  } else {
    static_assert(sizeof(U) == 0, "no JSON encoding for this type");
  }
}

/// Encodes a value (record, map, list, ...) to JSON text with the platform's conventions; fails
/// as Marshal does.
template <class T>
Result<std::string> EncodeJson(const T& v) {
  return Marshal(ToJson(v));
}

/// Decodes JSON text into an existing value, keeping what the text does not mention.
template <class T>
Error DecodeJsonInto(std::string_view text, T& out) {
  Result<Json> j = ParseJson(text);
  if (!j.ok()) return j.error();
  return FromJson(*j, out);
}

/// Decodes JSON text into a new value.
template <class T>
Result<T> DecodeJson(std::string_view text) {
  T out{};
  if (Error e = DecodeJsonInto(text, out); e.failed()) return e;
  return out;
}

}  // namespace tcd

/// Declares a record's readJson, writeJson and goFormat (defined by TCD_RECORD).
#define TCD_RECORD_HOOKS                                    \
  void readJson(::tcd::JsonReader& r);                      \
  void writeJson(::tcd::JsonWriter& w) const;               \
  void goFormat(std::string& out, const ::tcd::FmtSpec& s) const

/// Defines them: FIELDS_RW as `("key", Member)...` for JSON, FIELDS_FMT likewise for %+v.
#define TCD_RECORD(T, FIELDS_RW, FIELDS_FMT)                        \
  void T::readJson(::tcd::JsonReader& r) { r FIELDS_RW; }           \
  void T::writeJson(::tcd::JsonWriter& w) const { w FIELDS_RW; }    \
  void T::goFormat(std::string& out, const ::tcd::FmtSpec& s) const { \
    ::tcd::FieldWriter(out, s) FIELDS_FMT;                          \
  }

namespace nlohmann {
/// %v of an untyped value, as Go prints one: map[k:v ...] with sorted keys, [a b], <nil>, and
/// numbers, texts and booleans plainly. Found by argument-dependent lookup from Sprintf.
void goFormat(std::string& out, const ::tcd::Json& v, const ::tcd::FmtSpec& s);
}  // namespace nlohmann
