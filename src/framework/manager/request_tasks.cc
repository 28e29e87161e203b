/*
 * Runs request work on detached threads up to a limit, and separately lets ticket holders proceed
 * one at a time in ticket order. The threads share a counted state with their RequestTasks, and
 * Drain waits on that count. In TurnQueue, every ticket taken needs a Done, or the later ones wait
 * until they are stopped or time out.
 */
#include "framework/manager/request_tasks.h"

#include <exception>
#include <thread>

#include "common/format.h"

namespace tcd::manager {

Error RequestTasks::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->running >= limit_) {
      return Errorf("驱动繁忙: 正在处理的请求数已达上限 %d, 请稍后重试", limit_);
    }
    // Counting under the same lock as the check keeps two spawns from sharing the last slot; the
    // catch below gives the slot back if no thread starts.
    ++state_->running;
  }
  try {
    std::thread([state = state_, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        // The request boundary inside `fn` answers and logs; nothing may end the process here.
      }
      fn = nullptr;  // release what the request held before the count says it is done
      std::lock_guard lk(state->mu);
      --state->running;
      state->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {  // no thread (system_error) or no memory for one
    std::lock_guard lk(state_->mu);
    --state_->running;
    state_->cv.notify_all();
    return Errorf("驱动繁忙: 无法启动请求任务, %v", e.what());
  }
  return {};
}

size_t RequestTasks::Drain(std::chrono::milliseconds grace) {
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, grace, [&] { return state_->running == 0; });
  return state_->running;
}

size_t RequestTasks::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

uint64_t TurnQueue::Take() {
  std::lock_guard lk(mu_);
  return next_ticket_++;
}

bool TurnQueue::WaitTurn(uint64_t ticket, std::stop_token stop,
                         std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, stop, deadline, [&] { return turn_ == ticket; });
}

void TurnQueue::Done(uint64_t ticket) {
  {
    std::lock_guard lk(mu_);
    if (ticket == turn_) {
      ++turn_;
    } else if (ticket > turn_) {
      // With turn 0, Done(1) and Done(2) are parked here; Done(0) then moves the turn to 1, and
      // advanceLocked skips on to 3.
      given_up_.insert(ticket);
    }
    advanceLocked();
  }
  // Waiters wait for different tickets, so waking just one could miss the holder whose turn it is.
  cv_.notify_all();
}

void TurnQueue::advanceLocked() {
  while (!given_up_.empty() && *given_up_.begin() == turn_) {
    given_up_.erase(given_up_.begin());
    ++turn_;
  }
}

}  // namespace tcd::manager
