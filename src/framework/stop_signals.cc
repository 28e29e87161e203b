#include "framework/stop_signals.h"

#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "log/logger.h"

namespace tcd::framework {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The handler runs on whichever thread the kernel picks: it only records the first signal and
// posts the semaphore, both async-signal-safe; the watcher thread does the rest.
sem_t g_signal_sem;
std::atomic<int> g_signal{0};
// A POSIX timer that delivers SIGKILL: the kernel ends the process when it fires, whether or not
// any of our threads gets to run. Armed by the first signal (timer_settime is async-signal-safe).
timer_t g_backstop;
bool g_have_backstop = false;

void onStopSignal(int sig) {
  int expected = 0;
  if (g_signal.compare_exchange_strong(expected, sig) && g_have_backstop) {
    struct itimerspec when {};
    when.it_value.tv_sec = kStopBackstop.count() / 1000;
    when.it_value.tv_nsec = (kStopBackstop.count() % 1000) * 1000000L;
    timer_settime(g_backstop, 0, &when, nullptr);
  }
  sem_post(&g_signal_sem);
}

// Shared by the watcher, the entry point and the shutdown sequence. Never destroyed: the watcher
// may use it while the process ends.
struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool keep = false;       // Guarded by mu. Start-up is over; signals wait for AwaitStopSignal.
  int received = 0;        // Guarded by mu. The signal handed to AwaitStopSignal.
  std::string step = "-";  // Guarded by mu. The shutdown step under way.
};
StopState& state() {
  static StopState* s = new StopState;
  return *s;
}

// Runs `fn` on a thread of its own and waits for it at most `limit`: logging and flushing may
// block on a stalled output (a full pipe), and the process must end regardless.
void runBounded(std::function<void()> fn, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([fn = std::move(fn), done] {
      fn();
      std::lock_guard lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to spare: skip the log rather than risk blocking
  }
  std::unique_lock lock(done->mu);
  done->cv.wait_for(lock, limit, [&] { return done->done; });
}

// The process's threads by name ("grpc_global_tim×2 tcp-client-driv×1"), at most 64 names.
std::string threadSummary() {
  std::map<std::string, int> by_name;
  int total = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ++total;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      if (by_name.size() < 64 || by_name.count(name)) ++by_name[name];
    }
    closedir(dir);
  }
  std::string out = Sprintf("%d", total);
  for (const auto& [name, n] : by_name) out += Sprintf(" %s×%d", name, n);
  return out;
}

[[noreturn]] void watch() {
  while (sem_wait(&g_signal_sem) != 0) {
    // EINTR only; any other failure would leave the signal unanswered, so wait again.
  }
  const int sig = g_signal.load();
  const auto deadline = Clock::now() + kStopDeadline;
  StopState& s = state();
  {
    std::unique_lock lock(s.mu);
    if (!s.keep) {
      lock.unlock();
      runBounded([sig] { logger::Infof("启动中断: 信号=%v", SignalName(sig)); }, 500ms);
      ExitProcess(0);
    }
    s.received = sig;
    s.cv.notify_all();
  }
  // Later signals change nothing: the shutdown runs once and this deadline bounds it.
  std::this_thread::sleep_until(deadline);
  std::string step;
  {
    std::lock_guard lock(s.mu);
    step = s.step;
  }
  // Counting the threads reads /proc once per thread (thousands with many connections), so it
  // runs inside the bound too.
  runBounded([step] { logger::Errorf("关闭超时: 仍在进行=%s, 线程=%s, 强制退出", step, threadSummary()); },
             300ms);
  ExitProcess(0);
}

}  // namespace

void InstallStopSignals() {
  static const bool installed = [] {
    sem_init(&g_signal_sem, 0, 0);
    struct sigevent kill_event {};
    kill_event.sigev_notify = SIGEV_SIGNAL;
    kill_event.sigev_signo = SIGKILL;
    g_have_backstop = timer_create(CLOCK_MONOTONIC, &kill_event, &g_backstop) == 0;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The watcher lives as long as the process and ends it; nothing joins it.
    std::thread(watch).detach();
    return true;
  }();
  (void)installed;
}

void KeepStopSignals() {
  std::lock_guard lock(state().mu);
  state().keep = true;
}

int AwaitStopSignal() {
  StopState& s = state();
  std::unique_lock lock(s.mu);
  s.keep = true;
  s.cv.wait(lock, [&] { return s.received != 0; });
  return s.received;
}

void SetStopStep(std::string_view step) {
  std::lock_guard lock(state().mu);
  state().step = std::string(step);
}

bool StopSignalReceived() { return g_signal.load() != 0; }

void ExitProcess(int code) {
  runBounded([] { std::fflush(nullptr); }, 300ms);
  std::_Exit(code);
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", signal);
  }
}

}  // namespace tcd::framework
