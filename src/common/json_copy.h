#pragma once
// Converts a value of one shape into another through its JSON form: `src` is encoded with the
// platform's conventions and the result decoded into `dst`. Decoding into an existing value keeps
// what the JSON does not mention and merges into existing maps.
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace tcd {

namespace json_detail {
/// The first non-finite number in `v` ("NaN", "+Inf", "-Inf"), or "" when there is none.
std::string findUnsupportedNumber(const Json& v);
}  // namespace json_detail

template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return Error::New("dst cannot be nil");
  if (src == nullptr) return Error::New("src cannot be nil");
  Json j = ToJson(*src);
  if (std::string bad = json_detail::findUnsupportedNumber(j); !bad.empty()) {
    return Error::New("unable to marshal src: json: unsupported value: " + bad);
  }
  if (Error e = FromJson(j, *dst); e.failed()) {
    return Error::Wrap("unable to unmarshal into dst: " + e.Text(), e);
  }
  return {};
}

}  // namespace tcd
