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
#include "framework/manager/request_tasks.h"

namespace tcd::manager {

/// Expected number of open request streams.
inline constexpr int32_t kStreamTotal = 7;

/// Bounds of the request tasks.
struct RequestLimits {
  /// Requests of one stream served at the same time; past it a request is answered 400 at once.
  size_t per_stream = 256;
  /// How long Stop waits for running requests before it gives them up.
  std::chrono::milliseconds stop_grace{5000};
};

class Connection;  // one gRPC channel with the calls running on it

/// The manager client (`Client`). Lifecycle: created by the application with its `App` and the
/// `Driver`; Start() once; Stop() once at shutdown (idempotent; also run by the destructor).
/// Threads: the connection loop and, per connection, seven stream keepers, joined by Stop();
/// one task per request (at most `RequestLimits::per_stream` per stream), which Stop cancels
/// and waits for during the grace period, then gives up. Start requests run one after another
/// in arrival order. gRPC's threads never run driver code. Report calls and cache reads may
/// come from any thread.
class Client : public framework::ManagerClient {
 public:
  /// A client that fills `cache` (the application's) from each start request.
  Client(framework::App& app, std::shared_ptr<framework::Driver> driver, ConfigCache& cache,
         RequestLimits limits = {});
  /// A client with a device -> table cache of its own (a client used without an application).
  Client(framework::App& app, std::shared_ptr<framework::Driver> driver,
         RequestLimits limits = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Starts the connection loop in a task of its own and returns at once.
  void Start() override;
  /// Ends the connection loop, closes the connection, cancels running requests and waits for
  /// them at most the grace period; requests still running then are logged and given up.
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
  /// Request tasks running now, over all streams.
  size_t runningRequests() const;

 private:
  struct StreamDef;
  template <class Out, class In>
  struct Stream;
  struct Shared;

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

  /// Runs `handler` on a task of stream `kind`; when that cannot be, answers `request` with 400
  /// and the reason at once.
  template <class Out, class In>
  void spawnRequest(int kind, const StreamDef& def, const std::shared_ptr<Stream<Out, In>>& s,
                    const std::string& request, std::function<void()> handler);

  template <class Resp, class Req, class Method>
  Result<Resp> unary(const Context& ctx, const Req& req, Method method);

  const std::shared_ptr<Shared> shared_;     // what request tasks use; they hold it too
  ConfigCache* cache_;                       // the cache filled by start requests
  const RequestLimits limits_;
  ReportCalls calls_{*this};
  std::atomic<int32_t> stream_count_{0};

  mutable std::shared_mutex lock_;        // guards conn_ while it is replaced or closed
  std::shared_ptr<Connection> conn_;      // Guarded by lock_.

  std::function<void()> clean_;           // cancels the connection loop
  std::mutex life_mu_;                    // serialises Start/Stop
  bool started_ = false;                  // Guarded by life_mu_.
  bool stopped_ = false;                  // Guarded by life_mu_.

  std::vector<std::unique_ptr<RequestTasks>> tasks_;  // per stream kind
  std::jthread loop_;                     // the connection loop; declared last, joined first
};

/// The factory the entry point hands to NewApp: builds a Client for the application and driver.
framework::ManagerClientFactory ClientFactory();

}  // namespace tcd::manager
