/*
 * Converts script numbers, which are doubles, to 64-bit integers, checking the range before each
 * cast because an out-of-range cast is undefined in C++.
 */
#include "script/builtins/builtins.h"

#include <cmath>
#include <limits>

namespace tcd::script::builtins {

namespace {
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
}  // namespace

int64_t toInteger(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

uint64_t toUintBits(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= kTwo64) return std::numeric_limits<uint64_t>::max();
  // Cast directly because toInteger would clamp: 2^63 stays 0x8000000000000000 here.
  if (v >= kTwo63) return static_cast<uint64_t>(v);
  return static_cast<uint64_t>(toInteger(v));
}

}  // namespace tcd::script::builtins
