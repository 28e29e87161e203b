#pragma once
// Classifies the errors of device connections (connect, read) and attaches a hint for operators,
// so that logging through NewErrorContext adds "suggest" and "focus".
#include <utility>

#include "common/error.h"

namespace tcd::entity {

/// The class of a connection error: 1 unrecognised, 2 timeout, 3 refused or aborted,
/// 4 broken or reset, 5 the peer ended the stream.
using ErrorType = int;

inline constexpr ErrorType kErrorTypeOther = 1;
inline constexpr ErrorType kErrorTypeTimeout = 2;
inline constexpr ErrorType kErrorTypeRefused = 3;
inline constexpr ErrorType kErrorTypeConnLimit = 4;
inline constexpr ErrorType kErrorTypeClosed = 5;

/// Class 1 returns `err` unchanged; other classes return a focus notice with the class's
/// suggestion, `err` as its cause and `err`'s text. Any thread.
std::pair<ErrorType, Error> TcpClientErrSuggest(const Error& err);

}  // namespace tcd::entity
