#pragma once
// The property every decoded record must have: it prints within a bound, encodes, and its
// encoding is a fixed point of decode + encode.
#include <string>

#include "common/format.h"
#include "common/json.h"
#include "fuzz/fuzz_util.h"

namespace tcd::fuzz {

template <class T>
void checkStable(const T& v, size_t input_size, const char* what) {
  std::string printed = Sprintf("%+v", v);
  // Printing may expand escapes and Base64, never without bound.
  FUZZ_CHECK(printed.size() <= 16 * input_size + 4096, "%s: %%+v of %zu bytes is %zu bytes", what,
             input_size, printed.size());
  Result<std::string> first = EncodeJson(v);
  FUZZ_CHECK(first.ok(), "%s: decoded but does not encode: %s", what, first.error().Text().c_str());
  Result<T> again = DecodeJson<T>(*first);
  FUZZ_CHECK(again.ok(), "%s: own encoding does not decode: %s\n%s", what,
             again.error().Text().c_str(), first->c_str());
  Result<std::string> second = EncodeJson(*again);
  FUZZ_CHECK(second.ok() && *second == *first, "%s: encoding not stable:\n%s\n%s", what,
             first->c_str(), second.ok() ? second->c_str() : second.error().Text().c_str());
}

}  // namespace tcd::fuzz
