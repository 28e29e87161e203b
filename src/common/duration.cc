/*
 * Converts between duration texts and nanosecond counts. ParseDuration adds up number-and-unit
 * terms, and FormatDuration writes a count back in the largest fitting form. DurationSetting sits
 * in front of the parser for settings values: it settles bare numbers itself, so that a forgotten
 * unit gets a message naming the key, and passes other texts on.
 */
#include "common/duration.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/format.h"

namespace tcd {
namespace {

struct UnitOf {
  std::string_view name;
  uint64_t ns;
};
// Units are compared as whole names, so "m" and "ms" cannot be confused and the order of entries
// does not matter.
constexpr UnitOf kUnits[] = {{"ns", 1},
                             {"us", 1000},
                             {"\xC2\xB5s", 1000},  // U+00B5 micro sign
                             {"\xCE\xBCs", 1000},  // U+03BC Greek mu
                             {"ms", 1000000},
                             {"s", 1000000000ULL},
                             {"m", 60000000000ULL},
                             {"h", 3600000000000ULL}};

// A text that is only a decimal number (sign, digits, one point): what people write when they
// forget the unit.
bool isBareNumber(std::string_view s) {
  // One leading sign is allowed; "-" or "." alone is no number because a digit is required.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digit = false;
  bool point = false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// Meaningful only after isBareNumber has accepted the text, since an empty string or a lone point
// would pass here too.
bool isZeroNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s.find_first_not_of("0.") == std::string_view::npos;
}

Error noUnit(std::string_view key, std::string_view shown) {
  return Errorf("'%s' %s has no unit; write a duration with its unit, such as \"5s\"",
                std::string(key), std::string(shown));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Errorf("time: invalid duration %q", std::string(text)); };
  std::string_view s = text;
  bool neg = false;
  // The sign is read once and applies to the whole sum. A later one ends up in the unit: "1h-2m"
  // fails with the unknown unit "h-".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Covers "+0" and "-0" as well, but "0.0" goes on to the loop and fails for its missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    size_t int_digits = i;
    size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t f = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      frac_digits = i - f;
    }
    // Forms such as ".5s" and "5.s" are fine, but stold throws on text without digits, so that
    // case must be caught first.
    if (int_digits == 0 && frac_digits == 0) return invalid();
    long double value = std::stold(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(0, u);
    // Also reached by "1.2.3s": the number read is 1.2 and the next character is a point, which
    // leaves the unit empty.
    if (unit.empty()) return Errorf("time: missing unit in duration %q", std::string(text));
    const UnitOf* found = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr) {
      return Errorf("time: unknown unit %q in duration %q", std::string(unit), std::string(text));
    }
    // Terms may come in any order and repeat. "1m30s" gives 60000000000 + 30000000000 =
    // 90000000000.
    total += value * static_cast<long double>(found->ns);
    // Checked after each term, before llround, whose result is unspecified for values outside its
    // range.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

std::string FormatDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the most negative count valid, for which -v would
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // `value` has `digits` decimals; trailing zeros dropped.
  auto fraction = [](uint64_t value, int digits) {
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string whole = std::to_string(value / scale);
    uint64_t frac = value % scale;
    if (frac == 0) return whole;
    std::string f = std::to_string(frac);
    // Restores the leading zeros lost by to_string: 1050 with 3 digits has the remainder 50,
    // padded to "050" and trimmed to "05", giving "1.05".
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    // For 3725.5 seconds, h is 1, m is 62 % 60 = 2 and the rest is 5.5, written "1h2m5.5s". Once a
    // larger unit appears the smaller ones are written even when zero, as in "1h0m0s".
    uint64_t h = secs / 3600;
    uint64_t m = (secs / 60) % 60;
    std::string sec = fraction((secs % 60) * 1000000000ULL + nanos, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (secs >= 60) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> DurationSetting(const Json& value, std::string_view key) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Bare numbers are settled before ParseDuration, which would refuse "0.0" and report a missing
    // unit without the key.
    if (isBareNumber(text) && !isZeroNumber(text)) return noUnit(key, text);
    if (isBareNumber(text)) return Duration(0);
    auto d = ParseDuration(text);
    if (!d.ok()) return Errorf("'%s' %s", std::string(key), d.error().Text());
    return d;
  }
  if (value.is_number()) {
    // Zero is the same in every unit, so it needs none.
    if (value.get<double>() == 0) return Duration(0);
    return noUnit(key, value.dump());
  }
  return Errorf("'%s' expected a duration such as \"5s\", got '%s'", std::string(key),
                JsonKindName(value));
}

}  // namespace tcd
