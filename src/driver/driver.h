#pragma once
// The driver object the framework drives: turns each device table of a driver-instance
// configuration into a ModelClient, routes commands, and refuses what this driver does not do.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "driver/client_context.h"
#include "driver/model_client.h"
#include "framework/api/driver.h"

namespace tcd::driver {

/// Upper bounds of a table's settings, checked at Start (a larger value refuses the table).
inline constexpr int64_t kMaxBufferSize = int64_t{64} << 20;            // bytes (64 MiB)
inline constexpr int64_t kMaxIntervalSeconds = int64_t{365} * 24 * 3600;  // one year

/// The program's version text, logged at start.
inline constexpr const char* VERSION = "v4.0.11";

/// Implements the framework's Driver. Every operation may be called from any framework task, at
/// the same time: Start/Stop are serialised with each other; Run looks its table up under a
/// shared lock and sends outside it.
class TcpClientDriver : public framework::Driver {
 public:
  explicit TcpClientDriver(ApiClientPtr api_client) : api_client_(std::move(api_client)) {}
  ~TcpClientDriver() override;

  Result<Json> BatchRun(const Context& ctx, framework::App& app,
                        const entity::BatchCommand& cmd) override;
  Result<Json> Debug(const Context& ctx, framework::App& app,
                     const std::vector<uint8_t>& data) override;
  Result<Json> HttpProxy(const Context& ctx, framework::App& app, const std::string& type,
                         const std::map<std::string, std::vector<std::string>>& header,
                         const std::vector<uint8_t>& data) override;
  Result<Json> Run(const Context& ctx, framework::App& app, const entity::Command& cmd) override;
  Result<std::string> Schema(const Context& ctx, framework::App& app) override;
  Error Start(const Context& ctx, framework::App& app, const std::vector<uint8_t>& config) override;
  Error Stop(const Context& ctx, framework::App& app) override;
  Result<Json> WriteTag(const Context& ctx, framework::App& app,
                        const entity::Command& cmd) override;

  /// The started table `table_id`, or null (tests and diagnostics).
  ModelClientPtr model(const std::string& table_id) const;

 private:
  Result<Json> run(const Context& ctx, framework::App& app, const entity::Command& cmd,
                   const std::string& prefix);
  void stopModels();

  ApiClientPtr api_client_;
  std::mutex start_mu_;  // serialises Start and Stop
  Context ctx_;          // root scope of the running configuration; Guarded by start_mu_.
  std::function<void()> cancel_;  // Guarded by start_mu_.
  mutable std::shared_mutex models_mu_;
  std::map<std::string, ModelClientPtr> models_;  // Guarded by models_mu_.
};

/// A driver with no tables. `api_client` may be null (work-table calls then fail cleanly).
std::shared_ptr<TcpClientDriver> NewDriver(ApiClientPtr api_client);

}  // namespace tcd::driver
