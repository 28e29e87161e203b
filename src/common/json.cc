/*
 * Writes, checks, parses and decodes JSON values, following Go's conventions for number forms, key
 * matching and error texts. ParseJson builds a value through a parser hook that refuses nesting
 * beyond kMaxJsonDepth, and Marshal and CheckEncodable share one recursive Writer that keeps the
 * same limit. The json_detail functions turn parsed values into byte lists or range-checked
 * integers, and their errors name the path of the field concerned. The goFormat at the end prints
 * a value for the formatting verbs, also with bounded recursion.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text_escape.h"

namespace tcd {
namespace {

// Strings as the platform writes them: HTML-significant characters escaped too, so a document
// can be embedded in a page without further escaping.
void writeString(std::string& out, std::string_view s) {
  AppendJsonQuoted(out, s, JsonEscape{.html = true, .short_bf = true});
}

// `v` must be NaN or infinite; callers test that first, as any positive value would be named +Inf.
const char* nonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

Error unsupportedValue(double v) {
  return Error::New(std::string("json: unsupported value: ") + nonFiniteName(v));
}

Error tooDeep() {
  return Error::New("json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

// The shortest digits that read back as `v` (finite), placed as %f or %e would place them:
// whole numbers keep only those digits and pad with zeros (2^64 -> 18446744073709552000), and
// the exponent form is used below 1e-6 and from 1e21 on, with at least two exponent digits
// except that a leading zero of a negative exponent is dropped (1e-7, 1e+21).
void writeFloat(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero lies below 1e-6 too but has to print as 0, so it is kept out of the exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    const size_t n = t.size();
    // to_chars writes at least two exponent digits. In "1e-07" the 'e' sits at n - 4, so "1e-" is
    // kept and the last digit added, giving "1e-7"; "1e-10" has no zero at n - 2 and passes
    // through unchanged.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out += t[n - 1];
      return;
    }
    out.append(t);
    return;
  }
  if (a < 9007199254740992.0) {
    // Below 2^53 the fixed form with the fewest fraction digits has exactly the shortest digits.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  // A whole number from 2^53 on: the shortest digits d[.ddd]e+X, padded with zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  if (t.front() == '-') {
    out += '-';
    t.remove_prefix(1);
  }
  const size_t e = t.find('e');
  int exp = 0;
  // Starting at e + 2 skips the 'e' and the '+', since from_chars doesn't accept a plus sign.
  std::from_chars(t.data() + e + 2, t.data() + t.size(), exp);  // "e+XX"
  size_t digits = 0;
  for (char c : t.substr(0, e)) {
    if (c != '.') {
      out += c;
      ++digits;
    }
  }
  // 2^64 arrives as 1.8446744073709552e+19: 17 digits are copied and 19 + 1 - 17 = 3 zeros follow.
  // A whole number has at most exp + 1 significant digits, so the subtraction can't wrap.
  out.append(static_cast<size_t>(exp + 1) - digits, '0');
}

template <class T>
void appendInteger(std::string& out, T v) {
  // The longest 64-bit texts, such as -9223372036854775808, have 20 characters, so to_chars can't
  // fail here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// The writer. Every object or array level counts towards kMaxJsonDepth; the first failure stops
// the walk.
class Writer {
 public:
  // With a null `out` the same walk runs without producing text, which is how CheckEncodable
  // works. Checks that can fail must therefore not depend on out_.
  Writer(std::string* out, bool sort) : out_(out), sort_(sort) {}

  // `depth` is the number of arrays and objects already open, 0 at the top. When this returns
  // false, err_ holds the reason and the output may be half written, so the caller must not use it
  // as a document.
  bool write(const Json& j, size_t depth) {
    switch (j.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        put("null");
        return true;
      case Json::value_t::boolean:
        put(j.get<bool>() ? "true" : "false");
        return true;
      case Json::value_t::number_integer:
        if (out_) appendInteger(*out_, j.get<int64_t>());
        return true;
      case Json::value_t::number_unsigned:
        if (out_) appendInteger(*out_, j.get<uint64_t>());
        return true;
      case Json::value_t::number_float: {
        const double d = j.get<double>();
        // JSON has no notation for NaN or infinity. The test comes before the look at out_, so a
        // check-only walk finds them as well.
        if (!std::isfinite(d)) return fail(unsupportedValue(d));
        if (out_) writeFloat(*out_, d);
        return true;
      }
      case Json::value_t::string:
        if (out_) writeString(*out_, j.get_ref<const std::string&>());
        return true;
      case Json::value_t::binary: {
        if (!out_) return true;
        // Bytes become a base64 string, the form decodeBytes reads back. The base64 alphabet holds
        // nothing that needs escaping, so the quotes are added directly.
        const auto& b = j.get_binary();
        *out_ += '"';
        *out_ += Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        *out_ += '"';
        return true;
      }
      case Json::value_t::array: {
        // Depths 0 to kMaxJsonDepth - 1 may open a level; one more is refused even when the array
        // is empty.
        if (depth >= kMaxJsonDepth) return fail(tooDeep());
        put("[");
        bool first = true;
        for (const auto& e : j) {
          if (!first) put(",");
          first = false;
          if (!write(e, depth + 1)) return false;
        }
        put("]");
        return true;
      }
      case Json::value_t::object: {
        if (depth >= kMaxJsonDepth) return fail(tooDeep());
        put("{");
        bool first = true;
        auto member = [&](const std::string& k, const Json& v) {
          if (!first) put(",");
          first = false;
          if (out_) {
            writeString(*out_, k);
            *out_ += ':';
          }
          return write(v, depth + 1);
        };
        // Pointers are sorted instead of copies of the members, which holds as long as `j` isn't
        // changed during the walk. A check-only walk writes nothing and skips the sorting.
        if (sort_ && out_) {
          std::vector<std::pair<const std::string*, const Json*>> items;
          items.reserve(j.size());
          for (const auto& [k, v] : j.items()) items.emplace_back(&k, &v);
          std::sort(items.begin(), items.end(),
                    [](const auto& a, const auto& b) { return *a.first < *b.first; });
          for (const auto& [k, v] : items) {
            if (!member(*k, *v)) return false;
          }
        } else {
          for (const auto& [k, v] : j.items()) {
            if (!member(k, v)) return false;
          }
        }
        put("}");
        return true;
      }
    }
    return true;
  }

  // Moves the error out, so it can be called only on a writer that is given up, and once.
  Error error() && { return std::move(err_); }

 private:
  void put(std::string_view s) {
    if (out_) out_->append(s);
  }
  bool fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  std::string* out_;  // null: only check
  bool sort_;
  Error err_;
};

// nlohmann's DOM builder with a depth limit: the parser itself keeps its state on the heap, so
// refusing deep levels here keeps every later recursive walk of the value bounded.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // With exceptions allowed the base class throws on a syntax error; ParseJson catches that and
  // turns it into an Error.
  explicit BoundedDomParser(Json& root) : Base(root, /*allow_exceptions=*/true) {}

  // enter() has to come first: when it refuses, the base class never sees the new level, and the
  // false result makes the parser stop.
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    // Exactly kMaxJsonDepth open levels pass, the same number Writer accepts, so depth alone never
    // keeps a parsed value from being written again. The flag stays set so that ParseJson can tell
    // this stop from others.
    if (++depth_ > kMaxJsonDepth) too_deep_ = true;
    return !too_deep_;
  }
  size_t depth_ = 0;
  bool too_deep_ = false;
};

// Folds only A to Z. Other bytes, including those of UTF-8 sequences, must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string numberText(const Json& v) {
  std::string s;
  Writer w(&s, false);
  // A lone number fails to write only when it is NaN or infinite; its name is used then, so an
  // error text can still show the value.
  if (!w.write(v, 0)) return v.is_number_float() ? nonFiniteName(v.get<double>()) : "";
  return s;
}

}  // namespace

Result<std::string> Marshal(const Json& v, bool sort_keys) {
  std::string out;
  Writer w(&out, sort_keys);
  if (!w.write(v, 0)) return std::move(w).error();
  return out;
}

std::string MarshalString(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) { writeString(out, s); }

// `v` must be finite: the test for NaN and infinity sits in Writer, not in writeFloat.
void AppendJsonDouble(std::string& out, double v) { writeFloat(out, v); }

Error CheckEncodable(const Json& v) {
  Writer w(nullptr, false);
  if (w.write(v, 0)) return {};
  return std::move(w).error();
}

Result<Json> ParseJson(std::string_view text) {
  Json root;
  BoundedDomParser sax(root);
  try {
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
    // A refusal for depth also makes sax_parse return false, so it has to be tested before `ok` to
    // give the more exact message.
    if (sax.too_deep()) {
      return tooDeep();
    }
    if (!ok) return Error::New("json: invalid document");
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
  return root;
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  // An exact match wins over one that differs in case: with members "ID" and "id", the key "id"
  // finds the second, while "Id" finds whichever comes first in iteration. The pointer leads into
  // `obj` and is valid only while that value lives unchanged.
  if (it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (equalFoldAscii(k, key)) return &v;
  }
  return nullptr;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through uint8_t keeps a signed char from 0x80 up from spreading its sign bits over
  // the neighbouring bytes.
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read out as four groups of six from the top: "Man" becomes "TWFu".
    const uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += kAlpha[(n >> 6) & 63];
    out += kAlpha[n & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte left over fills two characters and two are padding, so "M" becomes "TQ=="; two bytes
  // fill three, so "Ma" becomes "TWE=".
  if (rest == 1) {
    const uint32_t n = b(i) << 16;
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += kAlpha[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Line breaks are already removed at this point, so the positions in the error texts count
  // without them.
  if (clean.size() % 4 != 0) return Error::New("illegal base64 data at input byte " + std::to_string(clean.size()));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      const bool last_quad = i + 4 == clean.size();
      // Padding is accepted only in the last group, at its third or fourth place, and an '=' in
      // third place needs another behind it. "TQ==" and "TWE=" pass; "T===" and "TQ=x" fall
      // through to val, which rejects the '='.
      if (c == '=' && last_quad && k >= 2 && (k == 3 || clean[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = val(c);
      if (v[k] < 0 || pad > 0) {
        return Error::New("illegal base64 data at input byte " + std::to_string(i + k));
      }
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    // Padded places were filled with zero bits just to line up the shifts; `pad` says how many
    // trailing bytes to leave out, so "TQ==" yields one byte.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

namespace {
Json sortKeysDeep(const Json& v, size_t depth) {
  // At the limit the remainder is returned as it stands, with its key order unchanged, which
  // bounds the recursion for values that didn't come from ParseJson.
  if (depth >= kMaxJsonDepth) return v;
  if (v.is_array()) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(sortKeysDeep(e, depth + 1));
    return arr;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<const std::string*, const Json*>> items;
  items.reserve(v.size());
  for (const auto& [k, e] : v.items()) items.emplace_back(&k, &e);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  Json obj = Json::object();
  // Members go into a new object in byte order of their keys, each value sorted first; `v` itself
  // isn't touched.
  for (const auto& [k, e] : items) obj[*k] = sortKeysDeep(*e, depth + 1);
  return obj;
}
}  // namespace

Json SortKeysDeep(const Json& v) { return sortKeysDeep(v, 0); }

std::string JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string:
    // Binary counts as a string because that is how Writer puts it into a document.
    case Json::value_t::binary: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// A number is shown with its value, other kinds by name alone: 300 for path "a.b" and want "uint8"
// gives "json: cannot unmarshal number 300 into field a.b of type uint8". An empty path stands for
// the top-level value.
Error JsonTypeError(const Json& v, const std::string& path, std::string_view want) {
  std::string what = JsonKindName(v);
  if (v.is_number()) what += " " + numberText(v);
  std::string text = "json: cannot unmarshal " + what + " into ";
  text += path.empty() ? std::string("value") : "field " + path;
  text += " of type ";
  text += want;
  return Error::New(std::move(text));
}

namespace json_detail {

std::string joinPath(const std::string& path, std::string_view key) {
  // At the top level there is no parent, so the key stands alone without a leading dot; below it
  // "a" and "b" give "a.b".
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

std::string indexPath(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// Accepts null, which empties the list, raw binary, or a base64 string. `out` is changed only on
// success, and a base64 error is kept as the cause of the one returned.
Error decodeBytes(const Json& j, std::vector<uint8_t>& out, const std::string& path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (j.is_binary()) {
    out.assign(j.get_binary().begin(), j.get_binary().end());
    return {};
  }
  if (!j.is_string()) return JsonTypeError(j, path, "[]byte");
  Result<std::string> raw = Base64Decode(j.get_ref<const std::string&>());
  if (!raw.ok()) {
    return Error::Wrap("json: field " + path + ": " + raw.error().Text(), raw.error());
  }
  out.assign(raw->begin(), raw->end());
  return {};
}

// Accepts whole numbers within lo to hi and leaves `out` alone on failure. Floats are refused even
// when whole, such as 1.0. Two cases are needed because the parser stores negative integers as
// number_integer and others as number_unsigned.
Error decodeSigned(const Json& j, int64_t& out, int64_t lo, int64_t hi, const std::string& path,
                   std::string_view want) {
  if (j.type() == Json::value_t::number_integer) {
    const int64_t v = j.get<int64_t>();
    if (v < lo || v > hi) return JsonTypeError(j, path, want);
    out = v;
    return {};
  }
  if (j.type() == Json::value_t::number_unsigned) {
    const uint64_t v = j.get<uint64_t>();
    // Comparing as unsigned refuses values above INT64_MAX before the cast could wrap them. `hi`
    // must not be negative, and `lo` isn't tested here, so it should be zero or less.
    if (v > static_cast<uint64_t>(hi)) return JsonTypeError(j, path, want);
    out = static_cast<int64_t>(v);
    return {};
  }
  return JsonTypeError(j, path, want);
}

Error decodeUnsigned(const Json& j, uint64_t& out, uint64_t hi, const std::string& path,
                     std::string_view want) {
  // A parsed number with a minus sign or a fraction has another type and is refused without any
  // range test.
  if (j.type() == Json::value_t::number_unsigned) {
    const uint64_t v = j.get<uint64_t>();
    if (v > hi) return JsonTypeError(j, path, want);
    out = v;
    return {};
  }
  return JsonTypeError(j, path, want);
}

void mergeAny(const Json& j, Json& out) {
  if (j.is_object() && out.is_object()) {
    // Objects merge key by key: {"a":{"x":1}} into {"a":{"y":2}} leaves both x and y under a. For
    // a key that `out` lacks, out[k] creates a null, which the nested call then replaces. Anything
    // else, arrays and null included, overwrites the old value.
    for (const auto& [k, v] : j.items()) mergeAny(v, out[k]);
    return;
  }
  out = j;
}

Json floatToJson(float v) {
  // NaN and infinity are passed on unchanged, so that Writer reports them when the value is
  // written.
  if (!std::isfinite(v)) return Json(static_cast<double>(v));
  // The shortest text of the float, read back as a double, so 0.1f is written as 0.1.
  char buf[32];
  // The shortest text of a float is far below 32 characters, which leaves room for the terminating
  // null that strtod needs.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  *r.ptr = '\0';
  return Json(std::strtod(buf, nullptr));
}

}  // namespace json_detail
}  // namespace tcd

namespace nlohmann {

namespace {

// The same spec goes down to every leaf, so a width applies to the elements and not to the whole:
// [1,2] under %3d gives "[  1   2]".
void goFormatDepth(std::string& out, const ::tcd::Json& v, const ::tcd::FmtSpec& s, size_t depth) {
  using ::tcd::Json;
  if ((v.is_array() || v.is_object()) && depth >= ::tcd::kMaxJsonDepth) {
    out += "...";  // deeper than any parsed value can be; not worth a stack
    return;
  }
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: ::tcd::goFormatNil(out, s); return;
    case Json::value_t::boolean: ::tcd::goFormatBool(out, v.get<bool>(), s); return;
    case Json::value_t::number_integer: ::tcd::goFormatInt(out, v.get<int64_t>(), s); return;
    case Json::value_t::number_unsigned: ::tcd::goFormatUint(out, v.get<uint64_t>(), s); return;
    case Json::value_t::number_float: ::tcd::goFormatFloat(out, v.get<double>(), s); return;
    case Json::value_t::string: ::tcd::goFormatString(out, v.get_ref<const std::string&>(), s); return;
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      ::tcd::goFormatBytes(out, std::span<const uint8_t>(b.data(), b.size()), s);
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        goFormatDepth(out, e, s, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Sorting makes the text independent of the stored order: {"b":1,"a":null} under %v gives
      // map[a:<nil> b:1].
      std::vector<std::pair<const std::string*, const Json*>> items;
      for (const auto& [k, e] : v.items()) items.emplace_back(&k, &e);
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) out += ' ';
        first = false;
        out += *k;
        out += ':';
        goFormatDepth(out, *e, s, depth + 1);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

// It has to be in nlohmann's namespace, where argument-dependent lookup finds it for Json.
// goFormatValue tries such a free function before its type-based cases, so they don't get to see a
// Json.
void goFormat(std::string& out, const ::tcd::Json& v, const ::tcd::FmtSpec& s) {
  goFormatDepth(out, v, s, 0);
}

}  // namespace nlohmann
