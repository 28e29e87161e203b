// The JSON writer: what it writes reads back to the same value, in the platform's number forms
// (a whole double is written as an integer, a non-negative integer reads back unsigned). Values
// come from the input two ways: parsed from text (first byte even) or built in code from a
// script (odd), which reaches doubles from raw bits, control characters, invalid UTF-8 and
// deep nesting that text rarely reaches.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text_escape.h"
#include "fuzz/fuzz_util.h"

namespace {

using tcd::Json;

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (tcd::DecodeRune(s, i, len) < 0) return false;
    i += len == 0 ? 1 : len;
  }
  return true;
}

// Whether `back` (read from the writer's text) is the value `orig` was. Invalid UTF-8 in a
// string built in code may be replaced; everything else must come back.
bool same(const Json& orig, const Json& back) {
  if (orig.is_number()) {
    if (!back.is_number()) return false;
    if (orig.is_number_float()) {
      const double a = orig.get<double>();
      if (a == 0) return back == 0;  // -0 may read back as 0
      if (back.is_number_float()) return back.get<double>() == a;
      // A whole double written as digits: the integer must be that double exactly.
      return back.is_number_unsigned() ? static_cast<double>(back.get<uint64_t>()) == a &&
                                             std::fabs(a) < 1.8446744073709552e19
                                       : static_cast<double>(back.get<int64_t>()) == a;
    }
    if (orig.is_number_unsigned()) return back.is_number_unsigned() && back.get<uint64_t>() == orig.get<uint64_t>();
    const int64_t v = orig.get<int64_t>();
    if (v >= 0) return back.is_number_unsigned() && back.get<uint64_t>() == static_cast<uint64_t>(v);
    return back.is_number_integer() && back.get<int64_t>() == v;
  }
  if (orig.type() != back.type()) return false;
  if (orig.is_string()) {
    const auto& s = orig.get_ref<const std::string&>();
    return !validUtf8(s) || s == back.get_ref<const std::string&>();
  }
  if (orig.is_array()) {
    if (orig.size() != back.size()) return false;
    for (size_t i = 0; i < orig.size(); ++i) {
      if (!same(orig[i], back[i])) return false;
    }
    return true;
  }
  if (orig.is_object()) {
    for (const auto& [k, v] : orig.items()) {
      if (!validUtf8(k)) return true;  // replaced keys may merge; the text was still read
    }
    if (orig.size() != back.size()) return false;
    for (const auto& [k, v] : orig.items()) {
      auto it = back.find(k);
      if (it == back.end() || !same(v, *it)) return false;
    }
    return true;
  }
  return orig == back;
}

Json build(tcd::fuzz::Script& in, size_t depth) {
  switch (depth >= 1100 ? in.below(7) : in.below(9)) {
    case 0: return nullptr;
    case 1: return in.flag();
    case 2: return static_cast<int64_t>(in.u64());
    case 3: return in.u64();
    case 4: {
      double d;
      const uint64_t bits = in.u64();
      std::memcpy(&d, &bits, sizeof d);
      return d;  // NaN and infinities included: the writer must refuse them
    }
    case 5: return static_cast<double>(static_cast<int32_t>(in.u64())) / 1000.0;
    case 6: return in.text(40);
    case 7: {
      Json a = Json::array();
      for (size_t n = in.below(5); n > 0 && !in.empty(); --n) a.push_back(build(in, depth + 1));
      if (a.empty() && in.flag()) a.push_back(build(in, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (size_t n = in.below(5); n > 0 && !in.empty(); --n) {
        std::string k = in.text(12);
        o[k] = build(in, depth + 1);
      }
      return o;
    }
  }
}

// Whether every double is finite; `depth` receives the nesting of containers (a scalar: 0).
bool finiteEverywhere(const Json& v, size_t& depth) {
  depth = 0;
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (!v.is_array() && !v.is_object()) return true;
  bool finite = true;
  size_t inner = 0;
  for (const auto& e : v) {
    size_t d = 0;
    if (!finiteEverywhere(e, d)) finite = false;
    if (d > inner) inner = d;
  }
  depth = inner + 1;
  return finite;
}

void roundTrip(const Json& v, bool sort) {
  tcd::Result<std::string> text = tcd::Marshal(v, sort);
  size_t depth = 0;
  const bool finite = finiteEverywhere(v, depth);
  const bool too_deep = depth > tcd::kMaxJsonDepth;
  FUZZ_CHECK(tcd::CheckEncodable(v).ok() == text.ok(), "CheckEncodable and Marshal disagree");
  if (!text.ok()) {
    FUZZ_CHECK(!finite || too_deep,
               "refused a finite value of depth %zu: %s", depth, text.error().Text().c_str());
    return;
  }
  FUZZ_CHECK(finite && !too_deep, "wrote a non-finite double or %zu levels", depth);
  for (unsigned char c : *text) {
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte 0x%02x in the output", c);
  }
  tcd::Result<Json> back = tcd::ParseJson(*text);
  FUZZ_CHECK(back.ok(), "own output does not parse: %s\n%s", back.error().Text().c_str(),
             text->c_str());
  FUZZ_CHECK(same(v, *back), "round trip changed the value:\n%s\n%s", v.dump(-1, ' ', true,
             Json::error_handler_t::replace).c_str(), text->c_str());
  tcd::Result<std::string> again = tcd::Marshal(*back, sort);
  FUZZ_CHECK(again.ok(), "re-encoding failed: %s", again.error().Text().c_str());
  // Written once, the text is stable (invalid UTF-8 has been replaced by then).
  tcd::Result<Json> back2 = tcd::ParseJson(*again);
  FUZZ_CHECK(back2.ok() && tcd::Marshal(*back2, sort).value() == *again, "second round trip differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    tcd::Result<Json> v = tcd::ParseJson(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (!v.ok()) return 0;
    roundTrip(*v, false);
    roundTrip(*v, true);
    return 0;
  }
  tcd::fuzz::Script in(data + 1, size - 1);
  const Json v = build(in, 0);
  roundTrip(v, (data[0] & 2) != 0);
  return 0;
}
