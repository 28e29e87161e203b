#pragma once
// The options that install the built-in functions into a runtime: `crc` in every runtime, the
// frame splitter creators in the split runtime, `bigEndian`/`littleEndian` in timer runtimes.
#include <memory>
#include <span>

#include <v8.h>

#include "script/builtins/split.h"
#include "script/vm.h"

namespace tcd::script {

/// `crc` with checksum16/32/64 and checksumModbus; fresh table caches per runtime.
OptionPtr WithBuiltinCrcOption();
/// createDelimiterSplitFn, createFixedLengthSplitFn, createStartEndDelimiterSplitFn.
OptionPtr WithBuiltinSplitsOption();
/// bigEndian and littleEndian with decodeUint16/32/64 and encodeUint16/32/64.
OptionPtr WithBuiltinEncodingOption();

/// A SplitFn for scripts over a host splitter: fn(client, data) → undefined or {drop, package}.
v8::Local<v8::Function> NewSplitFn(ScriptVM& vm, builtins::Splitter splitter);
/// The script object of a split result: {drop} plus {package: {start, length, next}} when a frame
/// was found.
v8::Local<v8::Object> SplitResultObject(ScriptVM& vm, const builtins::Result& r);

}  // namespace tcd::script
