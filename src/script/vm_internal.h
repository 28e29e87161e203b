#pragma once
// Helpers shared by the files of the runtime (vm*.cc); not for use outside src/script.
#include <string>

#include <v8.h>

#include "script/vm.h"

namespace tcd::script {

/// The runtime a host function was made for (its data is the runtime as an External).
inline ScriptVM* VMOf(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<ScriptVM*>(info.Data().As<v8::External>()->Value());
}

/// The program's source as a V8 string (read in place when it is pure ASCII).
v8::Local<v8::String> SourceString(v8::Isolate* iso, const Program& p);

/// The caught exception's text followed by " at name:line:column" when it has a location.
std::string ExceptionWithLocation(v8::Isolate* iso, v8::Local<v8::Context> ctx, const v8::TryCatch& tc);

}  // namespace tcd::script
