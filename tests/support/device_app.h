/*
 * Stands in for the framework's App so that a driver can run against in-memory lists. Points, run
 * logs and device logs are appended under mu_, and each append wakes cv_, on which the Wait
 * methods block. The getters return copies made under the same lock, so a test can inspect them
 * while driver threads keep writing. Events, warnings and table updates are dropped without a
 * record, and FindDevice returns an error.
 */
#pragma once
// A framework App for driver tests: records points, device logs and run logs, and lets a test
// wait for them. WritePoints can be made to fail for chosen calls.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/api/app.h"

namespace tcd::testing {

class RecordingApp : public framework::App {
 public:
  using Ms = std::chrono::milliseconds;
  struct DeviceLog {
    std::string level, table, device;
    Json message;
  };

  Error FindDevice(const Context&, const std::string&, const std::string&, Json&) override {
    return Error::New("not supported");
  }
  std::string GetProjectId() override { return "p1"; }
  void LogDebug(const std::string& t, const std::string& d, const Json& m) override { log("debug", t, d, m); }
  void LogError(const std::string& t, const std::string& d, const Json& m) override { log("error", t, d, m); }
  void LogInfo(const std::string& t, const std::string& d, const Json& m) override { log("info", t, d, m); }
  void LogWarn(const std::string& t, const std::string& d, const Json& m) override { log("warn", t, d, m); }
  Error RunLog(const Context&, const entity::Log& l) override {
    std::lock_guard lk(mu_);
    run_logs_.push_back(l);
    cv_.notify_all();
    return {};
  }
  // The signature promises not to return, so a test that reaches this ends the process.
  [[noreturn]] void Start(std::shared_ptr<framework::Driver>) override { std::abort(); }
  Error UpdateTableData(const Context&, const std::string&, const std::string&,
                        const std::map<std::string, Json>&) override {
    return {};
  }
  Error WriteEvent(const Context&, const entity::Event&) override { return {}; }
  Error WritePoints(const Context&, const entity::Point& p) override {
    std::lock_guard lk(mu_);
    // Counted before the failure check, so failed attempts are included: three calls with one
    // failure give writeCalls() == 3 but only two entries in points().
    ++write_calls_;
    // The predicate runs while mu_ is held, so it must not call back into this object. The failure
    // path notifies too, because WaitWriteCalls waits on attempts, not on stored points.
    if (fail_point_ && fail_point_(p)) {
      cv_.notify_all();
      return Error::New("publish failed");
    }
    points_.push_back(p);
    cv_.notify_all();
    return {};
  }
  Error WriteWarning(const Context&, const entity::Warn&) override { return {}; }
  Error WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                             const entity::WarnRecovery&) override {
    return {};
  }

  /// Makes WritePoints fail for the points `pred` picks.
  void FailPoints(std::function<bool(const entity::Point&)> pred) {
    std::lock_guard lk(mu_);
    // Passing an empty function turns the failures off again.
    fail_point_ = std::move(pred);
  }
  std::vector<entity::Point> points() const {
    std::lock_guard lk(mu_);
    return points_;
  }
  size_t writeCalls() const {
    std::lock_guard lk(mu_);
    return write_calls_;
  }
  std::vector<entity::Log> runLogs() const {
    std::lock_guard lk(mu_);
    return run_logs_;
  }
  std::vector<DeviceLog> deviceLogs() const {
    std::lock_guard lk(mu_);
    return device_logs_;
  }
  bool WaitPoints(size_t n, Ms timeout = Ms(10000)) const {
    std::unique_lock lk(mu_);
    // Returns at once if enough points are already stored, and false if the timeout passes first.
    // Points rejected by the predicate do not count here; use WaitWriteCalls for those.
    return cv_.wait_for(lk, timeout, [&] { return points_.size() >= n; });
  }
  bool WaitWriteCalls(size_t n, Ms timeout = Ms(10000)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return write_calls_ >= n; });
  }

 private:
  void log(const char* level, const std::string& t, const std::string& d, const Json& m) {
    std::lock_guard lk(mu_);
    // The braces fill DeviceLog by position, so the order must stay level, table, device, message.
    device_logs_.push_back({level, t, d, m});
    cv_.notify_all();
  }
  // Mutable so that the const getters and Wait methods can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<entity::Point> points_;
  size_t write_calls_ = 0;
  std::function<bool(const entity::Point&)> fail_point_;
  std::vector<entity::Log> run_logs_;
  std::vector<DeviceLog> device_logs_;
};

}  // namespace tcd::testing
