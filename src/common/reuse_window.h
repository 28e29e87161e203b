#pragma once
// How much of what a loop keeps for reuse (record slots, message buffers) to go on keeping: the
// most that any use needed over the last period. Keeping the slots of the largest batch ever
// seen holds a burst's memory (a backlog read after a stall, on every connection at once) for
// the life of the process; freeing after every batch loses the reuse at high rates.
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace tcd {

class ReuseWindow {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReuseWindow(size_t floor = 4, Clock::duration period = std::chrono::seconds(10))
      : floor_(floor), period_(period) {}

  /// Notes a use of `n` slots while `kept` are kept, and returns how many to keep from now on:
  /// `kept`, or at the end of a period the most a use needed in it (at least the floor).
  size_t use(size_t n, size_t kept, Clock::time_point now = Clock::now()) {
    peak_ = std::max(peak_, n);
    if (now < review_at_) return kept;
    const size_t keep = std::max(peak_, floor_);
    review_at_ = now + period_;
    peak_ = n;
    return std::min(kept, keep);
  }

 private:
  size_t floor_;
  Clock::duration period_;
  size_t peak_ = 0;
  Clock::time_point review_at_{};
};

}  // namespace tcd
