#pragma once
// The framework's side of the driver-manager protocol: one connection to the manager, the seven
// request streams kept open on it, the health check that rebuilds the connection when the
// manager has lost this driver or streams are missing, and the unary report calls.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "driver/driver.grpc.pb.h"
#include "framework/api/app.h"
#include "framework/api/driver.h"
#include "framework/app.h"
#include "framework/manager/config_cache.h"
#include "framework/manager/report_calls.h"
#include "framework/manager/settings.h"
#include "framework/manager/task_group.h"

namespace tcd::manager {

/// Expected number of open request streams.
inline constexpr int32_t kStreamTotal = 7;

class Connection;  // one gRPC channel with the calls running on it

/// The manager client (`Client`). Lifecycle: created by the application with its `App` and the
/// `Driver`; Start() once; Stop() once at shutdown (idempotent; also run by the destructor).
/// Threads: the connection loop, per connection seven stream keepers, one task per request;
/// all are this object's own and are joined by Stop(). gRPC's threads never run driver code.
/// Report calls and cache reads may come from any thread.
class Client : public framework::ManagerClient {
 public:
  /// A client that fills `cache` (the application's) from each start request.
  Client(framework::App& app, std::shared_ptr<framework::Driver> driver, ConfigCache& cache);
  /// A client with a device -> table cache of its own (a client used without an application).
  Client(framework::App& app, std::shared_ptr<framework::Driver> driver);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Starts the connection loop in a task of its own and returns at once.
  void Start() override;
  /// Ends the connection loop, closes the connection, cancels and joins running requests.
  void Stop() override;
  /// The unary report calls below, as the point pipeline's reports use them.
  pipeline::ManagerCalls* Calls() override { return &calls_; }

  // Unary report calls under the caller's context (deadline and cancellation), without stream
  // metadata. Fail with the call's error, or when no connection has been made yet.
  Result<::driver::Response> Event(const Context& ctx, const ::driver::Request& req);
  Result<::driver::Response> CommandLog(const Context& ctx, const ::driver::Request& req);
  Result<::driver::Response> UpdateTableData(const Context& ctx, const ::driver::Request& req);
  Result<::driver::Response> FindTableData(const Context& ctx,
                                           const ::driver::TableDataRequest& req);

  /// Device -> table of the last start request (`cacheConfig`).
  std::optional<std::string> CachedTable(const std::string& device) const {
    return cache_->TableOf(device);
  }
  /// Device -> all tables of the last start request (`cacheConfigNum`).
  std::vector<std::string> CachedTables(const std::string& device) const {
    return cache_->TablesOf(device);
  }
  /// Number of request streams open now.
  int32_t streamCount() const { return stream_count_.load(); }

 private:
  struct StreamDef;
  template <class Out, class In>
  struct Stream;

  void connectionLoop(const Context& loop_ctx);
  Error oneConnection(const Context& loop_ctx);
  Error connect(const Context& loop_ctx);
  void close();
  void healthCheck(const Context& stream_ctx);
  /// One health cycle: true when the connection may be kept.
  bool healthCycle(const Context& stream_ctx, std::chrono::milliseconds wait);

  template <class Out, class In, class Open, class OnRequest>
  void keepStream(const Context& stream_ctx, const StreamDef& def, Open open, OnRequest on_request);
  template <class Out, class In, class Open, class OnRequest>
  Error serveStream(const Context& stream_ctx, const StreamDef& def, Open& open,
                    OnRequest& on_request);
  /// Waits until the channel is ready; fails when it cannot connect or `ctx` is cancelled.
  Error waitReady(const std::shared_ptr<Connection>& conn, const Context& ctx);
  std::shared_ptr<Connection> connection() const;
  void startKeepers(const Context& stream_ctx, std::vector<std::jthread>& keepers);

  /// A context with the group (when set) and `module`, on top of `parent`.
  Context logContext(const Context& parent, const std::string& module) const;
  /// A fresh handler context: the request deadline, the group and `module`.
  Context handlerContext(const std::string& module) const;
  /// Runs a driver call under the exception guard and sends its result on `stream`.
  template <class Out, class In>
  void answer(const StreamDef& def, const Context& ctx, const std::shared_ptr<Stream<Out, In>>& s,
              const std::string& request, const std::function<Result<Json>()>& call);

  template <class Resp, class Req, class Method>
  Result<Resp> unary(const Context& ctx, const Req& req, Method method);

  framework::App& app_;
  std::shared_ptr<framework::Driver> driver_;
  std::unique_ptr<ConfigCache> own_cache_;  // only when no cache was given
  ConfigCache* cache_;                       // the cache filled by start requests
  ReportCalls calls_{*this};
  std::atomic<int32_t> stream_count_{0};

  mutable std::shared_mutex lock_;        // guards conn_ while it is replaced or closed
  std::shared_ptr<Connection> conn_;      // Guarded by lock_.

  Context root_;                          // parent of every handler context; cancelled by Stop
  std::function<void()> cancel_root_;
  std::function<void()> clean_;           // cancels the connection loop
  std::mutex life_mu_;                    // serialises Start/Stop
  bool started_ = false;                  // Guarded by life_mu_.
  bool stopped_ = false;                  // Guarded by life_mu_.

  TaskGroup tasks_;                       // one task per request
  std::jthread loop_;                     // the connection loop; declared last, joined first
};

/// The factory the entry point hands to NewApp: builds a Client for the application and driver.
framework::ManagerClientFactory ClientFactory();

}  // namespace tcd::manager
