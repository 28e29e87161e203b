/*
 * Pulls bytes into a fixed buffer and asks the split step for frames until one is found or the
 * stream ends. Buffered bytes are offered to the split step before more are read, so one read can
 * yield several frames. A failed read is stored rather than returned at once: the split step then
 * sees the remaining bytes with at_end set, and the stream ends once it yields no more frames.
 */
#include "driver/frame_scanner.h"

#include <cstring>

#include "common/format.h"

namespace tcd::driver {

using script::builtins::SplitAction;

FrameScanner::FrameScanner(size_t buffer_size, ReadFn read, SplitFn split)
    : buf_(buffer_size), read_(std::move(read)), split_(std::move(split)) {}

void FrameScanner::store(Error e) {
  // A framing error replaces the end of the stream, never another error.
  if (err_.ok() || err_ == ErrEOF()) err_ = std::move(e);
}

std::optional<std::span<const uint8_t>> FrameScanner::Next() {
  if (finished_) return std::nullopt;
  for (;;) {
    if (end_ > start_ || err_.failed()) {
      const bool at_end = err_.failed();
      std::span<const uint8_t> window(buf_.data() + start_, end_ - start_);
      auto step = split_(window, at_end);
      if (!step.ok()) {
        store(step.error());
        finished_ = true;
        return std::nullopt;
      }
      if (step->action == SplitAction::kFinal) {
        finished_ = true;
        return std::span<const uint8_t>(buf_.data() + start_, 0);
      }
      const size_t len = window.size();
      // The length is compared with what remains after frame_start, since adding the two could
      // overflow: in a 10-byte window, start 4 with length 7 fails because 7 > 6.
      if (step->advance > len ||
          (step->action == SplitAction::kFrame &&
           (step->frame_start > len || step->frame_length > len - step->frame_start))) {
        store(Errorf(kErrBadAdvance, static_cast<int64_t>(step->advance), static_cast<int64_t>(len)));
        finished_ = true;
        return std::nullopt;
      }
      start_ += step->advance;
      if (step->action == SplitAction::kFrame) {
        return window.subspan(step->frame_start, step->frame_length);
      }
    }
    if (err_.failed()) {
      start_ = end_ = 0;
      finished_ = true;
      return std::nullopt;
    }
    // Make room: move the window to the front when it touches the end or has drifted past half.
    if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
      // In a 100-byte buffer, a window from 60 to 80 moves to 0 to 20, leaving 80 bytes free for
      // the next read.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (start_ == 0 && end_ == buf_.size()) {
      store(Errorf(kErrBufferFull, static_cast<int64_t>(buf_.size())));
      finished_ = true;
      return std::nullopt;
    }
    for (int empty = 0;;) {
      auto n = read_(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
      if (!n.ok()) {
        store(n.error());
        break;
      }
      if (*n > 0) {
        end_ += *n;
        break;
      }
      if (++empty >= kMaxEmptyReads) {
        store(Errorf(kErrNoProgress, kMaxEmptyReads));
        break;
      }
    }
  }
}

}  // namespace tcd::driver
