// Exact decimals and the point conversions against exact rationals (big-integer fractions):
// + − × and comparison exactly, quotients and rounding to the rule (half away from zero), the
// text form read back, doubles to the nearest, ConvertValue by the definition's formula, the
// bound branch of CheckRange, and EncodeWritePoint against the general JSON writer.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

#include "common/format.h"
#include "common/json.h"
#include "framework/api/entity.h"
#include "framework/pipeline/decimal.h"
#include "framework/pipeline/point_pipeline.h"
#include "fuzz/fuzz_util.h"

namespace {

using boost::multiprecision::cpp_int;
using boost::multiprecision::cpp_rational;
using tcd::pipeline::Decimal;

cpp_int pow10(unsigned n) { return boost::multiprecision::pow(cpp_int(10), n); }

// Longest text compared against the rational reference. Parse takes exponents up to 10^5, and
// boost normalises every fraction with a binary gcd: a 10^5-digit quotient takes seconds under
// ASan. Every double's text (at most ~330 characters) stays under it.
constexpr size_t kMaxExactText = 1000;

// A strict reading of decimal text (sign, digits, point, exponent); none when malformed.
std::optional<cpp_rational> readDecimal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  long long frac = 0;
  bool point = false, any = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits += s[i];
      any = true;
      if (point) ++frac;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  long long exp = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      exp = exp * 10 + (s[i] - '0');
      if (exp > 100000) return std::nullopt;  // Parse's own limit
    }
    if (eneg) exp = -exp;
  }
  // cpp_int reads a leading 0 as octal.
  const size_t nz = digits.find_first_not_of('0');
  cpp_rational v{nz == std::string::npos ? cpp_int(0) : cpp_int(digits.substr(nz))};
  const long long e = exp - frac;
  if (e >= 0) v *= pow10(static_cast<unsigned>(e));
  else v /= pow10(static_cast<unsigned>(-e));
  return neg ? cpp_rational(-v) : v;
}

cpp_rational ratOf(const Decimal& d) {
  const std::string s = d.String();
  std::optional<cpp_rational> r = readDecimal(s);
  FUZZ_CHECK(r.has_value(), "String() is not decimal text: %s", s.c_str());
  FUZZ_CHECK(s.find('e') == std::string::npos, "String() has an exponent: %s", s.c_str());
  return *r;
}

// The shortest decimal of a double, as the definitions' numbers are taken.
cpp_rational ratOfDouble(double v) {
  char buf[64];
  // Scientific: the plain form would print a large whole double's exact binary value.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return *readDecimal(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// x rounded to `places` decimal places, halves away from zero.
cpp_rational roundTo(const cpp_rational& x, int places) {
  cpp_rational scaled = x;
  if (places >= 0) scaled *= pow10(static_cast<unsigned>(places));
  else scaled /= pow10(static_cast<unsigned>(-places));
  cpp_int n = abs(numerator(scaled)), d = denominator(scaled);
  cpp_int q, r;
  boost::multiprecision::divide_qr(n, d, q, r);
  if (r * 2 >= d) ++q;
  cpp_rational out(scaled < 0 ? cpp_int(-q) : q);
  if (places >= 0) out /= pow10(static_cast<unsigned>(places));
  else out *= pow10(static_cast<unsigned>(-places));
  return out;
}

double finiteDouble(tcd::fuzz::Script& in) {
  switch (in.below(4)) {
    case 0: return static_cast<double>(static_cast<int16_t>(in.u16()));
    case 1: return static_cast<double>(static_cast<int32_t>(in.u64())) / 100.0;
    case 2: return static_cast<double>(static_cast<int16_t>(in.u16())) / 10.0 + 0.05;
    default: {
      double d;
      const uint64_t bits = in.u64();
      std::memcpy(&d, &bits, sizeof d);
      return std::isfinite(d) ? d : 0.5;
    }
  }
}

Decimal makeDecimal(tcd::fuzz::Script& in) {
  switch (in.below(6)) {
    case 0: return Decimal::FromInt(static_cast<int64_t>(in.u64()));
    case 1: return Decimal::FromUint(in.u64());
    case 2: {
      float f;
      const uint32_t bits = static_cast<uint32_t>(in.u64());
      std::memcpy(&f, &bits, sizeof f);
      Decimal d = Decimal::FromFloat(f);
      if (std::isfinite(f)) {
        // The shortest decimal that reads back as the same float.
        const float back = std::strtof(d.String().c_str(), nullptr);
        FUZZ_CHECK(back == f, "FromFloat(%.9g) = %s", f, d.String().c_str());
      }
      return d;
    }
    case 3: {
      const double v = finiteDouble(in);
      Decimal d = Decimal::FromDouble(v);
      FUZZ_CHECK(std::strtod(d.String().c_str(), nullptr) == v, "FromDouble(%.17g) = %s", v,
                 d.String().c_str());
      FUZZ_CHECK(ratOf(d) == ratOfDouble(v), "FromDouble(%.17g) = %s is not the shortest", v,
                 d.String().c_str());
      return d;
    }
    default: {
      std::string text = in.text(30);
      tcd::Result<Decimal> d = Decimal::Parse(text);
      std::optional<cpp_rational> want = readDecimal(text);
      FUZZ_CHECK(d.ok() == want.has_value(), "Parse(\"%s\"): %s", text.c_str(),
                 d.ok() ? "accepted" : d.error().Text().c_str());
      if (!d.ok()) return Decimal::FromInt(1);
      if (d->String().size() > kMaxExactText) return *d;
      FUZZ_CHECK(ratOf(*d) == *want, "Parse(\"%s\") = %s", text.c_str(), d->String().c_str());
      return *d;
    }
  }
}

void checkArithmetic(const Decimal& a, const Decimal& b, int places) {
  const cpp_rational ra = ratOf(a), rb = ratOf(b);
  FUZZ_CHECK(ratOf(a + b) == ra + rb, "%s + %s = %s", a.String().c_str(), b.String().c_str(), (a + b).String().c_str());
  FUZZ_CHECK(ratOf(a - b) == ra - rb, "%s - %s", a.String().c_str(), b.String().c_str());
  FUZZ_CHECK(ratOf(a * b) == ra * rb, "%s * %s", a.String().c_str(), b.String().c_str());
  const auto order = a <=> b;
  FUZZ_CHECK((order < 0) == (ra < rb) && (order == 0) == (ra == rb), "%s <=> %s", a.String().c_str(),
             b.String().c_str());
  if (rb != 0) {
    const cpp_rational want = roundTo(ra / rb, tcd::pipeline::kDivisionPlaces);
    FUZZ_CHECK(ratOf(a.Div(b)) == want, "%s / %s = %s", a.String().c_str(), b.String().c_str(),
               a.Div(b).String().c_str());
  } else {
    FUZZ_CHECK(a.Div(b).IsZero(), "division by zero is not zero");
  }
  FUZZ_CHECK(ratOf(a.Round(places)) == roundTo(ra, places), "round(%s, %d) = %s", a.String().c_str(),
             places, a.Round(places).String().c_str());
  // The text reads back as the same value; the double is the nearest one.
  tcd::Result<Decimal> back = Decimal::Parse(a.String());
  FUZZ_CHECK(back.ok() && *back == a, "String() does not read back: %s", a.String().c_str());
  const double want_d = std::strtod(a.String().c_str(), nullptr);
  FUZZ_CHECK(a.ToDouble() == want_d || (std::isnan(a.ToDouble()) && std::isnan(want_d)),
             "ToDouble(%s) = %.17g, want %.17g", a.String().c_str(), a.ToDouble(), want_d);
  FUZZ_CHECK(a.Sign() == (ra > 0) - (ra < 0) && a.IsZero() == (ra == 0), "sign of %s", a.String().c_str());
}

std::optional<double> optDouble(tcd::fuzz::Script& in) {
  if (in.flag()) return std::nullopt;
  return finiteDouble(in);
}

// The conversion by its definition: raw range → engineering range (extrapolated outside the raw
// range, the quotient rounded like every quotient), then rounding to Fixed places, then × Mod.
void checkConvert(const Decimal& raw, const tcd::entity::Tag& tag) {
  cpp_rational v = ratOf(raw);
  const cpp_rational r = v;
  if (tag.TagValue) {
    const auto& tv = *tag.TagValue;
    cpp_rational c = r;
    if (tv.MinRaw && r < ratOfDouble(*tv.MinRaw)) c = ratOfDouble(*tv.MinRaw);
    if (tv.MaxRaw && c > ratOfDouble(*tv.MaxRaw)) c = ratOfDouble(*tv.MaxRaw);
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue && *tv.MaxRaw != *tv.MinRaw) {
      const cpp_rational q = roundTo((r - ratOfDouble(*tv.MinRaw)) /
                                         (ratOfDouble(*tv.MaxRaw) - ratOfDouble(*tv.MinRaw)),
                                     tcd::pipeline::kDivisionPlaces);
      v = q * (ratOfDouble(*tv.MaxValue) - ratOfDouble(*tv.MinValue)) + ratOfDouble(*tv.MinValue);
    } else {
      v = c;
    }
  }
  if (tag.Fixed) v = roundTo(v, *tag.Fixed);
  if (tag.Mod) v *= ratOfDouble(*tag.Mod);
  const Decimal got = tcd::pipeline::ConvertValue(raw, tag);
  FUZZ_CHECK(ratOf(got) == v, "ConvertValue(%s) = %s, want %s (tag %s)", raw.String().c_str(),
             got.String().c_str(), v.str().c_str(), tcd::Sprintf("%+v", tag).c_str());
}

void checkBounds(const Decimal& v, const std::optional<Decimal>& prev, const tcd::entity::Range& range) {
  const tcd::pipeline::CheckResult got = tcd::pipeline::CheckRange(v, prev, range);
  if (!range.MinValue || !range.MaxValue) return;
  const cpp_rational x = ratOf(v), lo = ratOfDouble(*range.MinValue), hi = ratOfDouble(*range.MaxValue);
  std::optional<cpp_rational> want;
  if (lo <= x && x <= hi) want = x;
  else if (range.Active == "fixed") want = range.FixedValue ? ratOfDouble(*range.FixedValue) : x;
  else if (range.Active == "latest") want = prev ? std::optional(ratOf(*prev)) : std::nullopt;
  else if (range.Active == "discard") want = std::nullopt;
  else if (range.Active == "boundary") want = x < lo ? lo : hi;
  else want = x;
  FUZZ_CHECK(got.value.has_value() == want.has_value() && (!want || ratOf(*got.value) == *want),
             "CheckRange(%s) in [%.17g, %.17g] active %s", v.String().c_str(), *range.MinValue,
             *range.MaxValue, range.Active.c_str());
}

// The published text, written directly, is exactly what the general writer makes of the record.
void checkEncode(tcd::fuzz::Script& in, const Decimal& a, const Decimal& b) {
  tcd::entity::WritePoint wp;
  wp.ID = in.text(10);
  wp.CID = in.text(6);
  wp.Source = in.flag() ? "device" : in.text(4);
  wp.UnixTime = static_cast<int64_t>(in.u64());
  wp.Fields["a"] = a.ToDouble();
  wp.Fields[in.text(8)] = b.String();
  wp.Fields[in.text(8)] = tcd::Json::array({b.ToDouble(), in.text(5), nullptr});
  if (in.flag()) wp.FieldTypes = std::map<std::string, std::string>{{in.text(6), in.text(6)}};
  tcd::Result<std::string> fast = tcd::pipeline::EncodeWritePoint(wp);
  tcd::Result<std::string> general = tcd::EncodeJson(wp);
  FUZZ_CHECK(fast.ok() == general.ok(), "EncodeWritePoint and EncodeJson disagree on success");
  if (fast.ok()) {
    FUZZ_CHECK(*fast == *general, "EncodeWritePoint:\n%s\nEncodeJson:\n%s", fast->c_str(), general->c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tcd::fuzz::Script in(data, size);
  const Decimal a = makeDecimal(in);
  const Decimal b = makeDecimal(in);
  const int places = static_cast<int>(in.below(61)) - 30;
  if (a.String().size() > kMaxExactText || b.String().size() > kMaxExactText) {
    // Too long for the reference: the operations still run under the sanitizers, and the text
    // still reads back as the same value.
    for (const Decimal& d : {a + b, a - b, a * b, a.Div(b), a.Round(places), b.Round(-places)}) {
      tcd::Result<Decimal> back = Decimal::Parse(d.String());
      FUZZ_CHECK(!back.ok() || *back == d, "String() does not read back: %s", d.String().c_str());
    }
    return 0;
  }
  checkArithmetic(a, b, places);
  checkArithmetic(b, a, -places);

  tcd::entity::Tag tag;
  if (in.flag()) {
    tcd::entity::TagValue tv;
    tv.MinRaw = optDouble(in);
    tv.MaxRaw = optDouble(in);
    tv.MinValue = optDouble(in);
    tv.MaxValue = optDouble(in);
    tag.TagValue = tv;
  }
  if (in.flag()) tag.Fixed = static_cast<int32_t>(in.below(41)) - 20;
  if (in.flag()) tag.Mod = finiteDouble(in);
  checkConvert(a, tag);

  tcd::entity::Range range;
  range.MinValue = optDouble(in);
  range.MaxValue = optDouble(in);
  static const char* const kActive[] = {"fixed", "latest", "discard", "boundary", "other"};
  range.Active = kActive[in.below(5)];
  range.FixedValue = optDouble(in);
  checkBounds(a, in.flag() ? std::optional(b) : std::nullopt, range);

  checkEncode(in, a, b);
  return 0;
}
