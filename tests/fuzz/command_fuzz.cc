// What a run request carries: the command JSON (model::Command, as the command handler gets it),
// the request records of the run streams, and the header map of a proxied HTTP request. The
// first byte picks the decoder; whatever decodes must print, encode and decode again to the same
// encoding.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "framework/api/entity.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/record_check.h"
#include "model/model.h"

namespace {

using tcd::fuzz::checkStable;

template <class T>
void decodeAndCheck(std::string_view text, const char* what) {
  tcd::Result<T> v = tcd::DecodeJson<T>(text);
  if (v.ok()) {
    checkStable(*v, text.size(), what);
  } else {
    FUZZ_CHECK(!v.error().Text().empty(), "%s: an error without text", what);
    // The driver logs the error with %+v.
    (void)tcd::Sprintf("%+v", v.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      decodeAndCheck<tcd::model::Command>(text, "model::Command");
      break;
    case 1:
      decodeAndCheck<tcd::entity::Command>(text, "entity::Command");
      break;
    case 2:
      decodeAndCheck<tcd::entity::BatchCommand>(text, "entity::BatchCommand");
      break;
    case 3:
      decodeAndCheck<std::map<std::string, std::vector<std::string>>>(text, "header map");
      break;
    default:
      decodeAndCheck<tcd::entity::Point>(text, "entity::Point");
      break;
  }
  return 0;
}
