#pragma once
// The eight preloaded libraries, loaded into a runtime only when its script first touches them.
//
// Every context gets the library globals (bcd, Buffer, lodash/_, cryptoJs/CryptoJS, moment, xmlJs,
// formulajsformulajs/formulajs, iconvLite/iconv) as native data properties: present, enumerable
// and listed like plain values, but the first read runs the library's code (compiled once per
// isolate from a process-wide code cache) in that context and turns the property into a plain
// value. Writing or redefining one before that simply replaces it. A library runs with the names
// its wrapper probes (exports, module, define, window, global, self, require, globalThis) given by
// the host, so it loads as it did when all of them were preloaded, whatever the script defined,
// and is handed to the host instead of being assigned to the global object.
#include <cstddef>
#include <string_view>

#include <v8.h>

namespace tcd::script {

inline constexpr size_t kLibraryCount = 8;

/// One embedded library bundle and the global its wrapper assigns.
struct LibraryInfo {
  std::string_view path;    // "packages/lodash.js"
  std::string_view global;  // "lodash"
};
const LibraryInfo& Library(size_t index);

/// The bundle as a function of the probed names, ready to compile (static ASCII text).
std::string_view LibraryWrappedSource(size_t index);

/// Adds the library globals to a new context (inside its scope, isolate locked).
void InstallLibraryGlobals(v8::Local<v8::Context> ctx);

/// Whether the global `name` of `ctx` is still a library global that nothing has read or
/// replaced (so nothing has been loaded for it).
bool LibraryGlobalPending(v8::Local<v8::Context> ctx, std::string_view name);

/// The Buffer class of the context's buffer library, loading the library if needed (not through
/// the global, which the script may have replaced). Empty with an exception or a termination
/// pending when loading failed.
v8::MaybeLocal<v8::Object> LibraryBufferClass(v8::Local<v8::Context> ctx);

}  // namespace tcd::script
