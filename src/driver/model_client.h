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

struct TableBuild;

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

  /// Queues a client per address and returns at once: the shared build pool creates their
  /// runtimes and starts them (which connects) in the background; failures are logged per
  /// address. Always success. A client is visible to SendCommand from the moment it started.
  Error Start();
  /// True once every address of the last Start has its client started, or failed (tests and
  /// diagnostics); waits at most until `deadline`.
  bool WaitBuilt(std::chrono::steady_clock::time_point deadline) const;
  /// Ends the building (queued addresses are dropped, a client finished from now on is closed)
  /// and closes every client (their running handlers are ended) but keeps them.
  void BeginStop();
  /// BeginStop, then waits for every client's threads and for the builds in progress until
  /// `deadline` (see TcpClient::shutdown) and forgets the clients; returns them, for the caller
  /// to drop.
  std::map<std::string, TcpClientPtr> Stop(std::chrono::steady_clock::time_point deadline);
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
  /// The clients and their building; shared with the build pool, which may outlive this object
  /// when a build was left behind at Stop.
  std::shared_ptr<TableBuild> build_;
};

using ModelClientPtr = std::shared_ptr<ModelClient>;

}  // namespace tcd::driver
