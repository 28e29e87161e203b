#include "common/memory_return.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tcd {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGather = std::chrono::seconds(2);
constexpr auto kMinGap = std::chrono::seconds(10);

struct Trimmer {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;       // guarded by mu
  bool started = false;       // guarded by mu
  Clock::time_point noted{};  // guarded by mu: the first release not yet trimmed for

  void run() {
    Clock::time_point last{};
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return pending; });
      const Clock::time_point at = std::max(noted + kGather, last + kMinGap);
      // Releases noted meanwhile are covered by this trim.
      while (Clock::now() < at) cv.wait_until(lk, at);
      pending = false;
      lk.unlock();
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
      last = Clock::now();
      lk.lock();
    }
  }
};

}  // namespace

void NoteMemoryReleased() {
  // Never destroyed: the thread sleeps through the process's exit.
  static Trimmer* const t = new Trimmer;
  std::lock_guard lk(t->mu);
  if (t->pending) return;
  t->pending = true;
  t->noted = Clock::now();
  if (!t->started) {
    t->started = true;
    std::thread([] { t->run(); }).detach();
  }
  t->cv.notify_one();
}

}  // namespace tcd
