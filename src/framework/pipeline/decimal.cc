#include "framework/pipeline/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tcd::pipeline {
namespace {

using Int = Decimal::Int;

// Powers of ten used by almost every alignment are kept ready; bigger ones are computed.
constexpr size_t kPowTable = 64;

const std::array<Int, kPowTable>& powTable() {
  static const std::array<Int, kPowTable> table = [] {
    std::array<Int, kPowTable> t;
    t[0] = 1;
    for (size_t i = 1; i < kPowTable; ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return table;
}

Int pow10(int64_t n) {
  if (n < static_cast<int64_t>(kPowTable)) return powTable()[static_cast<size_t>(n)];
  return boost::multiprecision::pow(Int(10), static_cast<unsigned>(n));
}

// |num| / |den| rounded to an integer, halves away from zero, with the sign of num × den.
Int divRoundHalfAway(const Int& num, const Int& den) {
  Int an = abs(num);
  Int ad = abs(den);
  Int q;
  Int r;
  boost::multiprecision::divide_qr(an, ad, q, r);
  if (r * 2 >= ad) ++q;
  return num.sign() * den.sign() < 0 ? Int(-q) : q;
}

// Aligns two decimals to the smaller exponent.
void align(const Decimal::Int& am, int32_t ae, const Decimal::Int& bm, int32_t be, Int& a, Int& b,
           int32_t& e) {
  if (ae == be) {
    a = am;
    b = bm;
    e = ae;
  } else if (ae > be) {
    a = am * pow10(static_cast<int64_t>(ae) - be);
    b = bm;
    e = be;
  } else {
    a = am;
    b = bm * pow10(static_cast<int64_t>(be) - ae);
    e = ae;
  }
}

constexpr std::array<double, 23> kExactPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The decimal of to_chars' shortest scientific form ("-1.2345e+02"): at most 17 significant
// digits, so the mantissa fits a machine word.
Decimal fromShortest(const char* p, const char* end) {
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  int64_t m = 0;
  int32_t frac = 0;
  bool point = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      point = true;
      continue;
    }
    m = m * 10 + (*p - '0');
    if (point) ++frac;
  }
  int32_t exp = 0;
  if (p < end) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  return Decimal(Int(neg ? -m : m), exp - frac);
}

}  // namespace

Decimal Decimal::FromFloat(float v) {
  if (!std::isfinite(v)) return {};
  // Whole numbers below 2^24 are their own shortest decimal.
  if (v == std::trunc(v) && std::fabs(v) < 16777216.0f) return FromInt(static_cast<int64_t>(v));
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromShortest(buf, r.ptr);
}

Decimal Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return {};
  // Whole numbers below 2^53 (most bounds and factors) are their own shortest decimal.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return FromInt(static_cast<int64_t>(v));
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromShortest(buf, r.ptr);
}

Result<Decimal> Decimal::Parse(std::string_view text) {
  const auto bad = [&] { return Error::New("不是十进制数: " + std::string(text)); };
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // Up to 19 significant digits are gathered in a machine word (every double's shortest form
  // fits); longer texts keep their digits in a string for the big integer.
  uint64_t small = 0;
  size_t ndigits = 0;
  std::string digits;
  int64_t exp = 0;
  bool any = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (point) --exp;
      if (ndigits == 0 && c == '0') continue;  // leading zeros carry no value
      if (ndigits < 19) {
        small = small * 10 + static_cast<uint64_t>(c - '0');
      } else {
        if (ndigits == 19) digits = std::to_string(small);
        digits += c;
      }
      ++ndigits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return bad();
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return bad();
    ++i;
    int64_t e = 0;
    // One sign at most: from_chars would take the '-' of "1e+-5" after the '+' is skipped.
    if (i < text.size() && text[i] == '+') {
      ++i;
      if (i < text.size() && text[i] == '-') return bad();
    }
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), e);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return bad();
    // Far beyond any double; refusing keeps a typo from allocating a gigantic power of ten.
    if (e > 100000 || e < -100000) return bad();
    exp += e;
  }
  if (ndigits == 0) return Decimal();
  Int m = ndigits <= 19 ? Int(small) : Int(digits);
  if (neg) m = -m;
  return Decimal(std::move(m), static_cast<int32_t>(exp));
}

Decimal Decimal::operator+(const Decimal& o) const {
  Int a, b;
  int32_t e;
  align(m_, e_, o.m_, o.e_, a, b, e);
  return Decimal(a + b, e);
}

Decimal Decimal::operator-(const Decimal& o) const {
  Int a, b;
  int32_t e;
  align(m_, e_, o.m_, o.e_, a, b, e);
  return Decimal(a - b, e);
}

Decimal Decimal::operator*(const Decimal& o) const { return Decimal(m_ * o.m_, e_ + o.e_); }

Decimal Decimal::Div(const Decimal& o) const {
  if (o.IsZero()) return {};
  // (ma / mb) × 10^(ea − eb), scaled by 10^places so the rounding happens on an integer.
  const int64_t k = static_cast<int64_t>(e_) - o.e_ + kDivisionPlaces;
  Int q = k >= 0 ? divRoundHalfAway(m_ * pow10(k), o.m_) : divRoundHalfAway(m_, o.m_ * pow10(-k));
  return Decimal(std::move(q), -kDivisionPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  const int64_t target = -static_cast<int64_t>(places);
  if (e_ >= target || m_.is_zero()) return *this;
  const int64_t shift = target - e_;
  // A value with fewer digits than the places cut off is below half a unit: it rounds to zero.
  // Checking first also keeps an absurd negative place count from building a huge power.
  if (shift > 40 && shift > static_cast<int64_t>(Int(abs(m_)).str().size())) return {};
  return Decimal(divRoundHalfAway(m_, pow10(shift)), static_cast<int32_t>(target));
}

double Decimal::ToDouble() const {
  static const Int kExactLimit = Int(1) << 53;
  if (e_ >= -22 && e_ <= 22 && abs(m_) <= kExactLimit) {
    // Mantissa and power are both exact doubles, so one IEEE operation rounds correctly.
    const double m = m_.convert_to<double>();
    return e_ >= 0 ? m * kExactPow10[static_cast<size_t>(e_)]
                   : m / kExactPow10[static_cast<size_t>(-e_)];
  }
  const std::string text = m_.str() + "e" + std::to_string(e_);
  return std::strtod(text.c_str(), nullptr);
}

std::string Decimal::String() const {
  std::string digits = Int(abs(m_)).str();
  std::string out = m_.sign() < 0 ? "-" : "";
  if (e_ >= 0) {
    out += digits;
    if (!m_.is_zero()) out.append(static_cast<size_t>(e_), '0');
    return out;
  }
  const size_t frac = static_cast<size_t>(-static_cast<int64_t>(e_));
  if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
  std::string int_part = digits.substr(0, digits.size() - frac);
  std::string frac_part = digits.substr(digits.size() - frac);
  while (!frac_part.empty() && frac_part.back() == '0') frac_part.pop_back();
  out += int_part;
  if (!frac_part.empty()) out += "." + frac_part;
  if (out == "-0") return "0";
  return out;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a.e_ == b.e_) return a.m_.compare(b.m_) <=> 0;
  // Different signs decide without scaling.
  if (a.m_.sign() != b.m_.sign()) return a.m_.sign() <=> b.m_.sign();
  Int x, y;
  int32_t e;
  align(a.m_, a.e_, b.m_, b.e_, x, y, e);
  return x.compare(y) <=> 0;
}

}  // namespace tcd::pipeline
