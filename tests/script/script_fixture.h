#pragma once
// A table host and a connection for real runtimes in tests: devices by custom id, run logs and
// sent bytes are recorded so tests can look at them.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "script/builtin_options.h"
#include "script/context/managed_context.h"
#include "script/vm.h"

namespace tcd::script::testing {

class TestHost : public ScriptHost {
 public:
  ManagedContext& Contexts() override { return contexts; }
  std::string GroupId() const override { return "g1"; }
  std::string ProjectId() const override { return "p1"; }
  std::optional<std::string> DeviceIdByCustomId(std::string_view custom_id) const override {
    auto it = devices.find(std::string(custom_id));
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  Error RunLog(const Context&, const std::string& serial, const std::string& status, int64_t,
               const std::string& desc) override {
    std::lock_guard lk(mu);
    run_logs.push_back(serial + "|" + status + "|" + desc);
    return {};
  }
  void LogInfo(const std::string&, const std::string&, const std::string&) override {}
  void LogError(const std::string&, const std::string&, const std::string&) override {}

  ManagedContext contexts;
  std::map<std::string, std::string> devices{{"dev1", "id-1"}};
  std::mutex mu;
  std::vector<std::string> run_logs;
};

class TestConnection : public ClientBinding {
 public:
  Error Send(std::span<const uint8_t> bytes) override {
    std::lock_guard lk(mu);
    sent.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  void Close() override { closed = true; }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  bool closed = false;
};

/// Builds a runtime from `source` (compiled under `name`) or fails the test.
inline ScriptVMPtr MakeVM(TestHost& host, const std::string& source,
                          std::vector<OptionPtr> options = {WithBuiltinCrcOption()},
                          VMSettings settings = {}, const std::string& name = "parseHandler") {
  auto prog = CompileProgram(name, source);
  EXPECT_TRUE(prog.ok()) << prog.error().Text();
  if (!prog.ok()) return nullptr;
  auto vm = NewScriptVM(&host, "t1", "数据处理脚本", *prog, options, std::move(settings));
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  if (!vm.ok()) return nullptr;
  return std::move(vm).value();
}

/// Calls handler(client, args...) and returns its result as JSON text (or the error text
/// prefixed with "error: ").
inline std::string CallJson(ScriptVM& vm, std::initializer_list<Arg> args = {}) {
  auto r = vm.CallForJson(std::span<const Arg>(args.begin(), args.size()));
  return r.ok() ? *r : "error: " + r.error().Text();
}

}  // namespace tcd::script::testing
