#include "driver/parse_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace tcd::driver {

namespace {

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at `p` (no overlong forms, no surrogates, at most
// U+10FFFF: what the general decoder accepts), or 0.
size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
  // The bound is tested before the byte is read, and the && chains below go in byte order, so a
  // sequence cut off by the end of the text yields 0.
  auto in = [&](size_t i, unsigned lo, unsigned hi) { return p + i < end && p[i] >= lo && p[i] <= hi; };
  const unsigned c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  // After E0 the second byte starts at A0, because E0 9F BF would be an overlong form of U+07FF.
  // F0 has the same kind of lower limit at 90.
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  // ED A0 80 would be U+D800, so stopping at 9F keeps the surrogates out.
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point.
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A strict JSON reader for the shape of a parse answer. Every "false" means: not decoded here.
class Decoder {
 public:
  // Keeps pointers into `text`, which must outlive the decoder. No terminating zero is needed.
  explicit Decoder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // On a mismatch only white space has been consumed, so callers can try one character and then
  // another.
  bool eat(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // What follows the word is not checked here: "nullx" matches, and the x then fails the caller's
  // next eat().
  bool literal(std::string_view word) {
    skipSpace();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  // Plain bytes are copied in runs: `run` marks the first byte not yet in `out`, and an escape or
  // the closing quote flushes up to the cursor.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    const char* run = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      // JSON requires control characters inside strings to be escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = utf8Sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          // A low surrogate can't come first; a high one must be followed at once by an escaped
          // low one.
          if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default: return false;
      }
      run = p_;
    }
    return false;
  }

  // A number, typed as the general decoder types it: digits alone unsigned, with a minus sign
  // signed, with a fraction or an exponent (or out of range) floating point.
  bool number(Json& out) {
    skipSpace();
    const char* start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    // A leading zero stands alone: in "01" the cursor stops before the 1, which the caller then
    // refuses.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    bool floating = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
      floating = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
      floating = true;
    }
    if (!floating) {
      uint64_t v = 0;
      bool overflow = false;
      for (const char* q = start + (negative ? 1 : 0); q < p_; ++q) {
        const auto d = static_cast<uint64_t>(*q - '0');
        // Tests v * 10 + d > max without overflowing. With v = 1844674407370955161, d = 5 still
        // fits and d = 6 does not.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        v = v * 10 + d;
      }
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (!overflow && !negative) {
        out = v;
        return true;
      }
      if (!overflow && v <= kMinMagnitude) {
        // 2^63 has no positive int64_t, so the minimum is set directly instead of by negation.
        out = v == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
        return true;
      }
    }
    // Also reached by integers that fit neither type: 18446744073709551616 becomes a double.
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || ptr != p_) return false;  // out of range: left to the general decoder
    out = d;
    return true;
  }

  // null, a boolean, a number or a string.
  bool scalar(Json& out) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      // Objects and arrays end up here too, and number() refuses them at their first character.
      default: return number(out);
    }
  }

  // The slot may hold an earlier frame's result, so it is reset before anything can return. `key`
  // is the caller's scratch string, passed in to reuse its buffer.
  bool element(PlainResult& r, std::string& key) {
    r.id.clear();
    r.time = 0;
    r.value_count = 0;
    if (literal("null")) return true;  // decodes to an empty result
    if (!eat('{')) return false;
    if (eat('}')) return true;
    bool seen_id = false, seen_time = false, seen_values = false;
    do {
      if (!string(key) || !eat(':')) return false;
      // Other keys, also "ID" and the like that the general decoder matches, go the general way.
      if (key == "id") {
        if (seen_id) return false;
        seen_id = true;
        // In a do-while, continue jumps to the condition, so the comma after the null is still
        // consumed. The field keeps its reset value.
        if (literal("null")) continue;
        if (!string(r.id)) return false;
      } else if (key == "time") {
        if (seen_time) return false;
        seen_time = true;
        if (literal("null")) continue;
        Json t;
        if (!number(t)) return false;
        // Negative integers arrive signed and others unsigned; a double such as 1.0 or 1e3 matches
        // neither branch and is refused.
        if (t.is_number_integer() && !t.is_number_unsigned()) {
          r.time = t.get<int64_t>();
        } else if (t.is_number_unsigned() && t.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          r.time = static_cast<int64_t>(t.get<uint64_t>());
        } else {
          return false;
        }
      } else if (key == "values") {
        if (seen_values) return false;
        seen_values = true;
        if (literal("null")) continue;
        if (!values(r)) return false;
      } else {
        return false;
      }
    } while (eat(','));
    return eat('}');
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Overwrites slots in place and sets value_count last, once every pair has been read and the
  // keys proved distinct.
  bool values(PlainResult& r) {
    if (!eat('{')) return false;
    size_t n = 0;
    if (!eat('}')) {
      do {
        if (n == r.values.size()) r.values.emplace_back();
        auto& [key, value] = r.values[n];
        if (!string(key) || !eat(':') || !scalar(value)) return false;
        ++n;
      } while (eat(','));
      if (!eat('}')) return false;
    }
    auto begin = r.values.begin();
    auto end = begin + static_cast<std::ptrdiff_t>(n);
    // Sorting brings equal keys together for the check below and gives the order find() needs.
    // Slots past n hold leftovers and stay out of it.
    std::sort(begin, end, [](const auto& a, const auto& b) { return a.first < b.first; });
    // Repeated keys: which one the general decoder keeps is its business.
    if (std::adjacent_find(begin, end, [](const auto& a, const auto& b) { return a.first == b.first; }) != end) {
      return false;
    }
    r.value_count = n;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

const Json* PlainResult::find(std::string_view key) const {
  auto end = values.begin() + static_cast<std::ptrdiff_t>(value_count);
  if (value_count <= kUnsortedValues) {
    for (auto it = values.begin(); it != end; ++it) {
      if (it->first == key) return &it->second;
    }
    return nullptr;
  }
  auto it = std::lower_bound(values.begin(), end, key,
                             [](const auto& kv, std::string_view k) { return std::string_view(kv.first) < k; });
  return it != end && it->first == key ? &it->second : nullptr;
}

ParseResult PlainResult::toParseResult() const {
  ParseResult r;
  r.ID = id;
  r.Time = time;
  for (size_t i = 0; i < value_count; ++i) r.Values.emplace(values[i].first, values[i].second);
  return r;
}

// Keys of a map are const and so are copied, into strings the slots already own; the values are
// moved. The vector only grows, keeping spare slots for later.
void PlainResult::assign(ParseResult&& r) {
  id = std::move(r.ID);
  time = r.Time;
  value_count = 0;
  if (values.size() < r.Values.size()) values.resize(r.Values.size());
  for (auto& [k, v] : r.Values) {  // a map: already sorted by key
    values[value_count].first = k;
    values[value_count].second = std::move(v);
    ++value_count;
  }
}

// Growing may move the records, which invalidates spans handed out earlier.
std::span<PlainResult> PlainResults::resize(size_t n) {
  if (results_.size() < n) results_.resize(n);
  count_ = n;
  return results();
}

bool PlainResults::decode(std::string_view text) {
  count_ = 0;
  Decoder d(text);
  std::string key;
  if (!d.eat('[')) return false;
  size_t n = 0;
  if (!d.eat(']')) {
    do {
      if (n == results_.size()) results_.emplace_back();
      if (!d.element(results_[n], key)) return false;
      ++n;
    } while (d.eat(','));
    if (!d.eat(']')) return false;
  }
  // Text after the closing bracket, as in "[] 1", makes the whole answer refused.
  if (!d.atEnd()) return false;
  count_ = n;
  return true;
}

}  // namespace tcd::driver
