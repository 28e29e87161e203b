#pragma once
// A set of tasks (threads) owned by one object: finished tasks are joined as new ones start,
// and JoinAll() waits for the rest.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tcd::manager {

/// Thread-safe. Spawn from any thread; JoinAll() from a thread that is not one of the tasks.
class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }

  void Spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          })});
  }

  void JoinAll() {
    std::list<Task> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();  // jthread joins on destruction
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void reapLocked() {
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
  }
  mutable std::mutex mu_;
  std::list<Task> tasks_;  // Guarded by mu_.
};

}  // namespace tcd::manager
