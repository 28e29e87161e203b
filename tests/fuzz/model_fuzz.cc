// The driver-instance document of a start request, read both ways it is read: the driver's
// full model and the framework's instance record. Whatever decodes must print, encode, and
// decode again to the same encoding.
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/json.h"
#include "framework/api/entity.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/record_check.h"
#include "model/model.h"

using tcd::fuzz::checkStable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tcd::Result<tcd::model::DriverInstance> inst = tcd::model::DecodeDriverInstance(text);
  if (inst.ok()) {
    checkStable(*inst, size, "DriverInstance");
  } else {
    FUZZ_CHECK(!inst.error().Text().empty(), "DriverInstance: an error without text");
  }
  tcd::Result<tcd::entity::Instance> start = tcd::DecodeJson<tcd::entity::Instance>(text);
  if (start.ok()) checkStable(*start, size, "entity::Instance");
  return 0;
}
