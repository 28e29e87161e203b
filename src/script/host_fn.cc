#include "script/host_fn.h"

#include <cstdio>

#include "log/logger.h"

namespace tcd::script::host_fn_internal {

void Fail(const v8::FunctionCallbackInfo<v8::Value>& info, const char* what, OnFailure how) noexcept {
  v8::Isolate* iso = info.GetIsolate();
  // The text is built without allocating: the failure may well have been an allocation.
  char text[512];
  std::snprintf(text, sizeof text, "内置函数执行失败, %s", what);
  try {
    logger::Errorf("%s", text);
  } catch (...) {  // nothing more can be done about a failing log line here
  }
  if (iso->IsExecutionTerminating()) return;  // the call is being ended anyway
  v8::Local<v8::String> s;
  if (!v8::String::NewFromUtf8(iso, text).ToLocal(&s)) return;
  v8::Local<v8::Value> err = v8::Exception::Error(s);
  if (how == OnFailure::kThrow) {
    iso->ThrowException(err);
  } else {
    info.GetReturnValue().Set(err);
  }
}

}  // namespace tcd::script::host_fn_internal
