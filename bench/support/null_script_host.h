/*
 * Stands in for the driver when benchmarks build script runtimes: fixed ids, calls that succeed
 * without effect, and one real context store as its only state.
 */
#pragma once
// A table host for benchmarks: no devices, and run logs and log lines go nowhere.
#include <optional>
#include <string>
#include <string_view>

#include "script/context/managed_context.h"
#include "script/host.h"

namespace tcd::bench {

class NullScriptHost : public script::ScriptHost {
 public:
  script::ManagedContext& Contexts() override { return contexts_; }
  std::string GroupId() const override { return "g"; }
  std::string ProjectId() const override { return "p"; }
  std::optional<std::string> DeviceIdByCustomId(std::string_view) const override { return std::nullopt; }
  // A default-constructed Error means success, so callers take the discarded run log as written.
  Error RunLog(const Context&, const std::string&, const std::string&, int64_t, const std::string&) override {
    return {};
  }
  void LogInfo(const std::string&, const std::string&, const std::string&) override {}
  void LogError(const std::string&, const std::string&, const std::string&) override {}

 private:
  // Contexts() lends this out by reference, so the host must outlive every user of it.
  script::ManagedContext contexts_;
};

}  // namespace tcd::bench
