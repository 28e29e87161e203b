#pragma once
// Coded errors of the base runtime and of the value conversions between runtimes. The codes live
// here so that every caller reports the same ones.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/response_error.h"

namespace tcd::script {

inline constexpr int64_t kCodeSetState = 100040001;         // _state could not be set
inline constexpr int64_t kCodeLoadLibraries = 100040002;    // a preloaded library failed to run
inline constexpr int64_t kCodeNotObject = 100040007;        // "参数格式非Object"
inline constexpr int64_t kCodeNoBuffer = 100040008;         // "未找到buffer"
inline constexpr int64_t kCodeNotArrayBuffer = 100040009;   // "参数格式非arrayBuffer"
inline constexpr int64_t kCodeOutOfRange = 100040010;       // "offset %d 或 length %d 超出 buffer 大小"
inline constexpr int64_t kCodeBufferMissing = 100040011;    // "未加载Buffer"
inline constexpr int64_t kCodeFromMissing = 100040012;      // "未加载Buffer from方法"
inline constexpr int64_t kCodeFromNotFunction = 100040013;  // "Buffer from方法类型非FunctionCall"

/// A status-400 error response with `code` wrapping `cause` (its text is the cause's text).
inline Error CodedError(int64_t code, const Error& cause) {
  return WrapResponseWithField(cause, 400, "", code, Json::object(), "%s", cause.Text());
}

/// A status-400 error response with `code` and `text`, and `data` attached (e.g. offset/length).
inline Error CodedText(int64_t code, std::string text, Json data = Json::object()) {
  return NewResponseV(400, "", code, std::move(data), std::move(text));
}

}  // namespace tcd::script
