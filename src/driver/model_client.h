#pragma once
// Serves one device table while a configuration runs: compiled handler scripts, the device index,
// the script contexts, and one TcpClient per distinct server address.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "driver/client_context.h"
#include "driver/device_mgr.h"
#include "driver/tcp_client.h"
#include "framework/api/app.h"
#include "model/model.h"
#include "script/vm.h"

namespace tcd::driver {

/// One table. Start/Stop from the driver's Start/Stop; SendCommand from request tasks at the
/// same time (the client map is looked up and replaced under a lock; sending happens outside).
class ModelClient {
 public:
  /// Compiles the scripts (their error unchanged), builds the device index and the contexts.
  /// `table` is the effective table.
  static Result<std::shared_ptr<ModelClient>> NewModelClient(const Context& ctx, framework::App* app,
                                                            ApiClientPtr api_client,
                                                            model::Model table);
  ~ModelClient();

  /// Creates and starts a client per address; failures are logged per address. Always success.
  Error Start();
  /// Closes every client (their running handlers are ended) but keeps them.
  void BeginStop();
  /// Closes every client, waits for their threads until `deadline` (see TcpClient::shutdown) and
  /// forgets them.
  void Stop(std::chrono::steady_clock::time_point deadline);
  void Stop() { Stop(std::chrono::steady_clock::now() + kStopTimeout); }
  /// Routes a command to the client of the device's address.
  Error SendCommand(const Context& ctx, const std::string& serial_no, const std::string& table,
                    const std::string& device_id, const model::Command& command);

  const model::Model& modelConf() const { return *model_conf_; }
  const DeviceMgr& deviceMgr() const { return *device_mgr_; }
  /// The client at `address`, if one was started.
  TcpClientPtr client(const std::string& address) const;

 private:
  ModelClient() = default;

  std::shared_ptr<script::ManagedContext> script_ctx_;
  std::shared_ptr<ClientContext> ctx_;
  logger::LoggerPtr logger_;
  std::shared_ptr<const model::Model> model_conf_;
  std::shared_ptr<const DeviceMgr> device_mgr_;
  std::shared_ptr<const script::Scripts> scripts_;
  mutable std::mutex mu_;
  std::map<std::string, TcpClientPtr> clients_;  // Guarded by mu_.
};

using ModelClientPtr = std::shared_ptr<ModelClient>;

}  // namespace tcd::driver
