#pragma once
// The tasks that serve manager requests: a counted set per stream with a hard limit, and the
// turn-taking that makes start requests take effect in the order they arrived.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "common/error.h"

namespace tcd::manager {

/// Request tasks of one stream. A task is a detached thread that holds the shared count; it
/// leaves the count as its last step, so a finished task costs nothing afterwards and a stuck
/// one can be given up at shutdown without joining it. Whatever a task uses must therefore be
/// owned by the task itself (shared pointers), never borrowed from the spawner.
/// Thread-safe: Spawn and Drain from any thread.
class RequestTasks {
 public:
  explicit RequestTasks(size_t limit) : state_(std::make_shared<State>()), limit_(limit) {}
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;

  /// Runs `fn` on a task of its own. Fails, without running it, with "驱动繁忙: 正在处理的请求数
  /// 已达上限 %d, 请稍后重试" when `limit` tasks are running, and with "驱动繁忙: 无法启动请求
  /// 任务, %v" when no thread can be started.
  Error Spawn(std::function<void()> fn);
  /// Waits until every task has finished or `grace` has passed; the number still running.
  size_t Drain(std::chrono::milliseconds grace);
  /// Number of tasks running now.
  size_t Running() const;
  size_t Limit() const { return limit_; }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;  // Guarded by mu.
  };
  const std::shared_ptr<State> state_;
  const size_t limit_;
};

/// Turns of the start requests: tickets are taken in arrival order (by the one receive loop of
/// the start stream) and each ticket's holder waits for its turn. A ticket that is given up
/// (its task could not start, or was cancelled while waiting) is skipped. Thread-safe.
class TurnQueue {
 public:
  /// The next ticket, in arrival order.
  uint64_t Take();
  /// Waits until it is `ticket`'s turn; false when `stop` is requested or `deadline` passes
  /// first.
  bool WaitTurn(uint64_t ticket, std::stop_token stop,
                std::chrono::steady_clock::time_point deadline);
  /// Ends `ticket`: after its turn, or instead of it (then later tickets do not wait for it).
  void Done(uint64_t ticket);

 private:
  void advanceLocked();
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_ticket_ = 0;     // Guarded by mu_.
  uint64_t turn_ = 0;            // Guarded by mu_.
  std::set<uint64_t> given_up_;  // Guarded by mu_: tickets ended before their turn.
};

}  // namespace tcd::manager
