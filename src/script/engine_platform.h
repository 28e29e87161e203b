#pragma once
// The platform handed to V8: libplatform's default one, with a page allocator that leaves the
// memory of pages V8 makes inaccessible in place (see engine_platform.cc).
#include <memory>

#include <v8-platform.h>

namespace tcd::script {

/// Wraps `inner` (which keeps running V8's tasks: PumpMessageLoop needs `inner` itself) for
/// v8::V8::InitializePlatform. Both live until the process ends.
std::unique_ptr<v8::Platform> NewEnginePlatform(v8::Platform* inner);

}  // namespace tcd::script
