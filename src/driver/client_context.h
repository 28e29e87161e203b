#pragma once
// The table-wide record shared by a table's TCP clients and script runtimes: the driver's root
// scope, the script contexts, the device index, the framework application and the platform API
// client. It is also the door through which the runtimes reach the driver (ScriptHost).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/context.h"
#include "driver/device_mgr.h"
#include "framework/api/app.h"
#include "script/context/managed_context.h"
#include "script/builtins/split.h"
#include "script/host.h"

namespace tcd::apiclient {
class Client;
}

namespace tcd::driver {

/// The platform API client; may be null (the work-table methods then answer with a failure).
using ApiClientPtr = std::shared_ptr<apiclient::Client>;

/// Immutable after construction (but for the once-only program checks); thread-safe (what it
/// hands out is thread-safe itself).
class ClientContext : public script::ScriptHost {
 public:
  ClientContext(Context parent, std::shared_ptr<script::ManagedContext> model_ctx,
                std::shared_ptr<const DeviceMgr> device_mgr, framework::App* app,
                ApiClientPtr api_client);

  /// The parent scope (the driver's root scope).
  const Context& ctx() const { return ctx_; }
  script::ManagedContext& modelCtx() const { return *model_ctx_; }
  const DeviceMgr& deviceMgr() const { return *device_mgr_; }
  framework::App* app() const { return app_; }
  const ApiClientPtr& apiClient() const { return api_client_; }

  // ScriptHost
  script::ManagedContext& Contexts() override { return *model_ctx_; }
  std::string GroupId() const override;
  std::string ProjectId() const override;
  std::optional<std::string> DeviceIdByCustomId(std::string_view custom_id) const override;
  Error RunLog(const Context& ctx, const std::string& serial_no, const std::string& status,
               int64_t unix_ms, const std::string& desc) override;
  void LogInfo(const std::string& table_id, const std::string& device_id,
               const std::string& message) override;
  void LogError(const std::string& table_id, const std::string& device_id,
                const std::string& message) override;
  /// The work-table methods; without an API client they answer with a failed-call result.
  Error AttachPlatformApi(script::ScriptVM& vm, v8::Local<v8::Object> client) override;

  /// The outcome of `check`, run once for the table (the first caller runs it, every caller gets
  /// its result): a connection builds its command runtime only at its first command, so the
  /// command program is tried once up front for all of them.
  Error CommandProgramCheck(const std::function<Error()>& check) const { return command_check_.get(check); }
  /// The same for a split program of the built-in-splitter form: its build error, or the
  /// splitter that answers for it (null when the program turned out to do more).
  struct SplitCheck {
    Error err;
    std::shared_ptr<const script::builtins::Splitter> delegate;
  };
  SplitCheck SplitProgramCheck(const std::function<SplitCheck()>& check) const {
    return split_check_.get(check);
  }

 private:
  Context ctx_;
  std::shared_ptr<script::ManagedContext> model_ctx_;
  std::shared_ptr<const DeviceMgr> device_mgr_;
  framework::App* app_;
  ApiClientPtr api_client_;
  // A value made by the first caller of get(); every caller gets it.
  template <class T>
  class Once {
   public:
    const T& get(const std::function<T()>& make) {
      std::call_once(flag_, [&] { value_ = make(); });
      return value_;
    }

   private:
    std::once_flag flag_;
    T value_;  // written once, under flag_
  };
  mutable Once<Error> command_check_;
  mutable Once<SplitCheck> split_check_;
};

}  // namespace tcd::driver
