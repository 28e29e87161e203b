#pragma once
// How the end of a connection cycle is counted (metrics::Disconnect) from the receive task's
// stored condition.
#include <string_view>

#include "common/error.h"
#include "driver/frame_scanner.h"
#include "metrics/metrics.h"

namespace tcd::driver {

/// `err`: the framing's stored condition; `stopped`: the client was closed (stop or a script).
inline metrics::Disconnect disconnectReason(const Error& err, bool stopped) {
  if (stopped) return metrics::Disconnect::kClosed;
  if (err.ok() || err == ErrEOF()) return metrics::Disconnect::kEof;
  const std::string_view text = err.Text();
  // Socket reads fail as "read tcp <local>-><remote>: ..."; a stream that stops making progress
  // counts as a network fault too.
  if (text.starts_with("read tcp ") || text.starts_with(std::string_view(kErrNoProgress).substr(0, 20))) {
    return metrics::Disconnect::kNetwork;
  }
  if (text.starts_with(std::string_view(kErrBufferFull).substr(0, 20))) return metrics::Disconnect::kBufferFull;
  return metrics::Disconnect::kFraming;  // the split handler failed or answered out of range
}

}  // namespace tcd::driver
