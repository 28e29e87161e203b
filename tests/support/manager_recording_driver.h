#pragma once
// Test doubles for the manager client: a Driver that records every call and answers by a script
// of behaviours, and an App whose operations are not used by the client (it only passes the App
// through to the driver).
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/api/app.h"
#include "framework/api/driver.h"
#include "framework/manager/settings.h"
#include "log/logger.h"

namespace tcd::testing {

/// Records calls; Run/WriteTag answer by the command text:
///   "err"   -> error "boom";  "throw" -> throws std::runtime_error("bad");
///   "block" -> waits until Release() or the call context is cancelled, then returns "released";
///   "stuck" -> like "block" but deaf to cancellation (a handler that hangs; 30 s at most);
///   "nan"   -> returns a NaN;
///   otherwise the command parsed as JSON (so "5" returns 5).
/// Start runs `on_start` (when set) before it records the call.
class RecordingDriver : public framework::Driver {
 public:
  struct StartCall {
    std::string config;
    bool debug_enabled;  // logger level 5 when the driver's Start ran
    std::string group;
  };

  Result<Json> BatchRun(const Context&, framework::App&, const entity::BatchCommand& c) override {
    std::lock_guard lk(mu_);
    batch_.push_back(c);
    return Json(static_cast<int64_t>(c.Ids.size()));
  }
  Result<Json> Debug(const Context&, framework::App&, const std::vector<uint8_t>& d) override {
    return Json(std::string(d.begin(), d.end()));
  }
  Result<Json> HttpProxy(const Context&, framework::App&, const std::string& type,
                         const std::map<std::string, std::vector<std::string>>& header,
                         const std::vector<uint8_t>&) override {
    std::lock_guard lk(mu_);
    ++http_calls_;
    last_header_ = header;
    return Json(type);
  }
  Result<Json> Run(const Context& ctx, framework::App&, const entity::Command& c) override {
    {
      std::lock_guard lk(mu_);
      runs_.push_back(c);
    }
    cv_.notify_all();
    return answer(ctx, std::string(c.Cmd.begin(), c.Cmd.end()));
  }
  Result<std::string> Schema(const Context&, framework::App&) override { return std::string("{\"a\":1}"); }
  Error Start(const Context&, framework::App&, const std::vector<uint8_t>& config) override {
    if (on_start) on_start(std::string(config.begin(), config.end()));
    {
      std::lock_guard lk(mu_);
      starts_.push_back(
          {std::string(config.begin(), config.end()), logger::IsLevelEnabled(5), manager::GroupID()});
    }
    cv_.notify_all();
    return {};
  }
  Error Stop(const Context&, framework::App&) override { return {}; }
  Result<Json> WriteTag(const Context& ctx, framework::App&, const entity::Command& c) override {
    return answer(ctx, std::string(c.Cmd.begin(), c.Cmd.end()));
  }

  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  /// Waits until `n` Run calls have arrived.
  bool WaitRuns(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return runs_.size() >= n; });
  }
  bool WaitStarts(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return starts_.size() >= n; });
  }
  std::vector<StartCall> starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }
  int httpCalls() {
    std::lock_guard lk(mu_);
    return http_calls_;
  }
  std::map<std::string, std::vector<std::string>> lastHeader() {
    std::lock_guard lk(mu_);
    return last_header_;
  }

  /// Called at the start of every Start with the configuration text; set before the client runs.
  std::function<void(const std::string&)> on_start;

 private:
  Result<Json> answer(const Context& ctx, const std::string& cmd) {
    if (cmd == "err") return Error::New("boom");
    if (cmd == "throw") throw std::runtime_error("bad");
    if (cmd == "nan") return Json(std::nan(""));
    if (cmd == "stuck") {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(30), [&] { return released_; });
      return Json("released");
    }
    if (cmd == "block") {
      std::stop_token st = ctx.StopToken();
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, st, std::chrono::seconds(30), [&] { return released_; });
      return Json("released");
    }
    Result<Json> j = ParseJson(cmd);
    if (!j.ok()) return j.error();
    return *j;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<entity::Command> runs_;          // Guarded by mu_.
  std::vector<entity::BatchCommand> batch_;    // Guarded by mu_.
  std::vector<StartCall> starts_;              // Guarded by mu_.
  std::map<std::string, std::vector<std::string>> last_header_;  // Guarded by mu_.
  int http_calls_ = 0;                         // Guarded by mu_.
  bool released_ = false;                      // Guarded by mu_.
};

/// An App for tests of the manager client: the client only hands it to the driver.
class UnusedApp : public framework::App {
 public:
  Error FindDevice(const Context&, const std::string&, const std::string&, Json&) override { return unused(); }
  std::string GetProjectId() override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const Json&) override {}
  void LogError(const std::string&, const std::string&, const Json&) override {}
  void LogInfo(const std::string&, const std::string&, const Json&) override {}
  void LogWarn(const std::string&, const std::string&, const Json&) override {}
  Error RunLog(const Context&, const entity::Log&) override { return unused(); }
  [[noreturn]] void Start(std::shared_ptr<framework::Driver>) override { std::abort(); }
  Error UpdateTableData(const Context&, const std::string&, const std::string&,
                        const std::map<std::string, Json>&) override { return unused(); }
  Error WriteEvent(const Context&, const entity::Event&) override { return unused(); }
  Error WritePoints(const Context&, const entity::Point&) override { return unused(); }
  Error WriteWarning(const Context&, const entity::Warn&) override { return unused(); }
  Error WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                             const entity::WarnRecovery&) override { return unused(); }

 private:
  static Error unused() { return Error::New("not used by the manager client"); }
};

}  // namespace tcd::testing
