#pragma once
// The boundary between script and host code. A C++ exception must never unwind through V8's
// frames (that aborts the process), so every host function is registered through Guarded<>,
// which turns an escaping exception into what the script is told for failures of that function.
#include <exception>
#include <string_view>

#include <v8.h>

namespace tcd::script {

/// What a script sees when host code fails unexpectedly (an allocation failure, a library
/// exception): a script Error thrown at the call, or an Error object returned as the result
/// (the client object and the context methods never throw).
enum class OnFailure { kThrow, kReturnError };

namespace host_fn_internal {
void Fail(const v8::FunctionCallbackInfo<v8::Value>& info, const char* what, OnFailure how) noexcept;
}  // namespace host_fn_internal

/// `F` wrapped so that no C++ exception leaves it.
template <v8::FunctionCallback F, OnFailure How = OnFailure::kThrow>
void Guarded(const v8::FunctionCallbackInfo<v8::Value>& info) noexcept {
  try {
    F(info);
  } catch (const std::exception& e) {
    host_fn_internal::Fail(info, e.what(), How);
  } catch (...) {
    host_fn_internal::Fail(info, "unknown exception", How);
  }
}

}  // namespace tcd::script
