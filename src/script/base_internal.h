#pragma once
// Pieces of the base runtime shared between its source files.
#include <v8.h>

namespace tcd::script {

class ScriptVM;

/// Sets the global `require`: native `console` and `util`, other modules loaded as files.
void InstallRequire(ScriptVM& vm, v8::Local<v8::Object> console, v8::Local<v8::Object> util);

}  // namespace tcd::script
