// The timer tasks of a connection: delay, then a fixed-schedule tick running the timer script.
#include <condition_variable>

#include "driver/tcp_client.h"

namespace tcd::driver {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `when` or a stop request; false when stopped.
bool waitUntil(const std::stop_token& stop, Clock::time_point when) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_until(lk, stop, when, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void TcpClient::startTimer(size_t index, model::TimerConfig config, std::stop_token stop) {
  const std::string& table = model_conf_->Id;
  const auto idx = static_cast<int64_t>(index);
  if (config.Interval <= 0) {
    // Without a period the timer would spin; it is refused rather than guessed.
    timer_log_->Errorf("定时器[%d]: 设备表=%s. 定时器间隔 %d 秒无效, 定时器不运行", idx, table,
                       config.Interval);
    return;
  }
  // The timer's runtime is entered by one task at a time: a task of the previous cycle that is
  // still in a run (a long sleep, say) is waited for here, by this task alone.
  TimerSlot& slot = *timer_slots_[index];
  {
    std::unique_lock lk(slot.mu);
    if (!slot.cv.wait(lk, stop, [&] { return !slot.busy; })) return;
    slot.busy = true;
  }
  struct Release {
    TimerSlot& slot;
    ~Release() {
      std::lock_guard lk(slot.mu);
      slot.busy = false;
      slot.cv.notify_all();
    }
  } release{slot};
  if (config.DelayMs > 0 &&
      !waitUntil(stop, Clock::now() + std::chrono::milliseconds(config.DelayMs))) {
    return;
  }
  script::ScriptVM& vm = *timer_vms_[index];
  auto ids = vm.MakeValue(device_ids_);
  if (!ids.ok()) {
    timer_log_->Errorf("定时器[%d]: 设备表=%s. 第 %d 次执行定时器脚本失败, %+v", idx, table,
                       int64_t{0}, ids.error());
    return;
  }
  const auto interval = std::chrono::seconds(config.Interval);
  const Clock::time_point origin = Clock::now();
  Clock::time_point next = origin + interval;
  for (int64_t count = 0;;) {
    const Clock::time_point now = Clock::now();
    if (now < next) {
      if (!waitUntil(stop, next)) break;
      next += interval;
    } else {
      // Ticks fell due while the last run was going: one of them is run now, the rest dropped.
      if (stop.stop_requested()) break;
      next = origin + interval * ((now - origin) / interval + 1);
    }
    ++count;
    metrics_->timer_runs.Add();
    timer_log_->Debugf("定时器[%d]: 设备表=%s. 第 %d 次定时任务", idx, table, count);
    script::Arg arg = *ids;
    if (Error err = vm.CallWithClient(std::span<const script::Arg>(&arg, 1)); err.failed()) {
      timer_log_->Errorf("定时器[%d]: 设备表=%s. 第 %d 次执行定时器脚本失败, %+v", idx, table,
                         count, err);
    }
    if (config.Times > 0 && count >= config.Times) {
      timer_log_->Infof("定时器[%d]: 设备表=%s. 达到设定的执行次数 %d, 停止定时器", idx, table,
                        config.Times);
      break;
    }
  }
  vm.DropValue(*ids);
  timer_log_->Infof("定时器[%d]: 设备表=%s. 定时器已停止", idx, table);
}

}  // namespace tcd::driver
