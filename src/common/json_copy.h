#pragma once
// Converts a value of one shape into another through its JSON form: `src` is encoded with the
// platform's conventions and the result decoded into `dst`. Decoding into an existing value keeps
// what the JSON does not mention and merges into existing maps.
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace tcd {

template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return Error::New("dst cannot be nil");
  if (src == nullptr) return Error::New("src cannot be nil");
  Json j = ToJson(*src);
  if (Error e = CheckEncodable(j); e.failed()) {
    return Error::Wrap("unable to marshal src: " + e.Text(), e);
  }
  if (Error e = FromJson(j, *dst); e.failed()) {
    return Error::Wrap("unable to unmarshal into dst: " + e.Text(), e);
  }
  return {};
}

}  // namespace tcd
