/*
 * Answers the script runtimes' requests by passing them to the device index, the framework
 * application and the platform API client. The application pointer may be null, and each method
 * that uses it checks first. The other collaborators are set once in the constructor and not
 * replaced.
 */
#include "driver/client_context.h"

#include "framework/config.h"
#include "script/api/work_table.h"

namespace tcd::driver {

// `app` is a plain pointer that is not owned, so it must outlive this object; the shared pointers
// keep their targets alive.
ClientContext::ClientContext(Context parent, std::shared_ptr<script::ManagedContext> model_ctx,
                             std::shared_ptr<const DeviceMgr> device_mgr, framework::App* app,
                             ApiClientPtr api_client)
    : ctx_(std::move(parent)),
      model_ctx_(std::move(model_ctx)),
      device_mgr_(std::move(device_mgr)),
      app_(app),
      api_client_(std::move(api_client)) {}

std::string ClientContext::GroupId() const { return framework::Cfg.GroupID.Get(); }

std::string ClientContext::ProjectId() const {
  return app_ != nullptr ? app_->GetProjectId() : framework::Cfg.Project;
}

std::optional<std::string> ClientContext::DeviceIdByCustomId(std::string_view custom_id) const {
  // Dereferenced unchecked, so `device_mgr` must not be null.
  const model::Device* dev = device_mgr_->GetDevice(custom_id);
  if (dev == nullptr) return std::nullopt;
  return dev->Id;
}

Error ClientContext::RunLog(const Context& ctx, const std::string& serial_no,
                            const std::string& status, int64_t unix_ms, const std::string& desc) {
  // Reported as an error, whereas LogInfo and LogError drop the message silently without an
  // application.
  if (app_ == nullptr) return Error::New("驱动应用未初始化");
  return app_->RunLog(ctx, entity::Log{serial_no, status, unix_ms, desc});
}

void ClientContext::LogInfo(const std::string& table_id, const std::string& device_id,
                            const std::string& message) {
  // The message is wrapped as a JSON string, not parsed: text that looks like an object stays
  // text.
  if (app_ != nullptr) app_->LogInfo(table_id, device_id, Json(message));
}

void ClientContext::LogError(const std::string& table_id, const std::string& device_id,
                             const std::string& message) {
  if (app_ != nullptr) app_->LogError(table_id, device_id, Json(message));
}

Error ClientContext::AttachPlatformApi(script::ScriptVM& vm, v8::Local<v8::Object> client) {
  return script::api::AttachWorkTableApi(vm, client, api_client_);
}

}  // namespace tcd::driver
