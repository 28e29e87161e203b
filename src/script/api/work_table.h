#pragma once
// The scripts' work-table methods on a runtime's `client` object: queryWorkTable,
// saveWorkTableRow, updateWorkTableRowById and deleteWorkTableRowById. Each checks its arguments,
// calls the platform's table-data service through the shared API client and answers with a plain
// result object ({success, message[, data]} or {success, code, message}); none of them throws.
#include <memory>

#include <v8.h>

#include "apiclient/client.h"
#include "common/error.h"
#include "common/json.h"
#include "script/vm.h"

namespace tcd::script::api {

/// Adds the four methods to `client` (in the order save, update, query, delete). Must run inside
/// the runtime's entry (ScriptHost::AttachPlatformApi). `api` may be null: the methods then still
/// exist and answer every call that passes the argument checks with a failed-call result.
/// Errors: "初始化脚本内置客户端对象失败[<method>], %w" when a method cannot be set.
Error AttachWorkTableApi(ScriptVM& vm, v8::Local<v8::Object> client,
                         std::shared_ptr<apiclient::Client> api);

/// The neutral (runtime-independent) form of a script value as it is sent to the platform:
/// objects become maps, arrays lists, typed arrays bytes, dates ISO texts, integral numbers
/// integers; functions, symbols and cyclic structures are errors. Inside an entry only.
Result<Json> ToNeutral(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> value);

}  // namespace tcd::script::api
