#pragma once
// A table host whose runtimes get the work-table methods on their `client` object, and a helper
// that builds such a runtime with its client object set.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "script/api/work_table.h"
#include "script/script_fixture.h"

namespace tcd::script::api::testing {

class ApiHost : public script::testing::TestHost {
 public:
  Error AttachPlatformApi(ScriptVM& vm, v8::Local<v8::Object> client) override {
    return AttachWorkTableApi(vm, client, api);
  }
  std::shared_ptr<apiclient::Client> api;
};

// Shows a result object with an error object as its message as {success, error: <its text>, keys}.
inline constexpr const char* kShow = R"JS(
  function show(r) {
    if (r && r.message instanceof Error) return {success: r.success, error: r.message.message, keys: Object.keys(r)};
    return r;
  }
)JS";

/// A runtime of `host` running `source` (kShow is put in front), with its client object set.
inline ScriptVMPtr MakeApiVM(ApiHost& host, script::testing::TestConnection& conn, const std::string& source,
                             VMSettings settings = {}) {
  auto vm = script::testing::MakeVM(host, std::string(kShow) + source, {}, std::move(settings));
  if (!vm) return nullptr;
  Error err = vm->SetClient(&conn);
  EXPECT_TRUE(err.ok()) << err.Text();
  return err.ok() ? std::move(vm) : nullptr;
}

}  // namespace tcd::script::api::testing
