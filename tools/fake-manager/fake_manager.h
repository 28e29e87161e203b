#pragma once
// A stand-in driver manager: a DriverService server that operators use to drive a driver by hand
// and that integration tests use as the real peer of the manager client. It keeps the driver's
// request streams, pushes requests on them, pairs the results by request id, records every
// report and answers health checks with a status that can be changed at run time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace grpc {
class Server;
class Service;
}

namespace tcd::fakemgr {

/// The seven request streams, in the order of the service definition.
enum class StreamKind { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };
inline constexpr int kStreamKinds = 7;
/// The method name of a stream ("SchemaStream", ...).
const char* StreamName(StreamKind k);

/// Health status answered to HealthCheck (numbers as on the wire).
enum class Health { kUnknown = 0, kServing = 1, kNotServing = 2, kServiceUnknown = 3 };

struct Options {
  /// host:port to listen on; port 0 picks a free port (kept across Stop/Start).
  std::string listen = "127.0.0.1:0";
  /// Driver-instance JSON pushed on the start stream whenever it opens; empty: none.
  std::string instance;
  /// Push a schema request whenever the schema stream opens.
  bool send_schema_on_open = true;
  /// Receives one JSON line per result, report and (with `verbose`) stream and health event.
  std::function<void(const std::string&)> on_line;
  bool verbose = false;
};

/// One result received on a stream.
struct StreamResult {
  StreamKind stream;
  std::string request;
  std::string payload;  // the GrpcResult JSON text
};

/// One unary report received (Event, CommandLog, UpdateTableData, FindTableData).
struct Report {
  std::string method;
  std::string project;
  std::string data;  // JSON text of the report, or of the look-up request for FindTableData
};

/// Thread-safe: every method may be called from any thread. gRPC's server threads serve the
/// calls; Start/Stop may be repeated to simulate a manager restart on the same port.
class FakeManager {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FakeManager(Options opts);
  ~FakeManager();
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  /// Starts serving; the first start fixes the port. Fails when the address cannot be bound.
  Error Start();
  /// Ends every open stream and shuts the server down. Idempotent.
  void Stop();
  int port() const;
  /// "127.0.0.1:<port>" style address of the listening socket.
  std::string address() const;

  // Requests pushed to the driver; each returns the request id, or an error when the stream is
  // not open.
  Result<std::string> SendSchema();
  Result<std::string> SendStart(const std::string& config);
  Result<std::string> SendRun(const std::string& table, const std::string& device,
                              const std::string& serial, const std::string& command);
  Result<std::string> SendWriteTag(const std::string& table, const std::string& device,
                                   const std::string& serial, const std::string& command);
  Result<std::string> SendBatchRun(const std::string& table, const std::vector<std::string>& ids,
                                   const std::string& serial, const std::string& command);
  Result<std::string> SendDebug(const std::string& data);
  Result<std::string> SendHttpProxy(const std::string& type, const std::string& headers,
                                    const std::string& data);

  /// Finishes every open stream from the manager's side (the driver sees them end).
  void CloseStreams();
  /// While refused, a stream of this kind is ended with UNAVAILABLE as soon as it is opened.
  void RefuseStream(StreamKind k, bool refuse);
  void SetHealth(Health h, std::vector<std::pair<int, std::string>> errors = {});
  /// Record returned by FindTableData for (table, device); other look-ups answer status false.
  void SetTableData(const std::string& table, const std::string& device, const std::string& json);

  int openStreams() const;
  bool WaitOpenStreams(int n, Clock::duration timeout) const;
  /// Metadata of the latest opening of a stream (keys as received).
  std::multimap<std::string, std::string> streamMetadata(StreamKind k) const;
  /// The payload of the result for `request`, waiting up to `timeout`.
  std::optional<std::string> WaitResult(const std::string& request, Clock::duration timeout) const;
  std::vector<StreamResult> results() const;
  bool WaitReports(size_t n, Clock::duration timeout) const;
  std::vector<Report> reports() const;
  int healthChecks() const;
  bool WaitHealthChecks(int n, Clock::duration timeout) const;
  /// Distinct client addresses seen on stream openings; a rebuilt connection shows a new one.
  std::set<std::string> peers() const;
  bool WaitPeers(size_t n, Clock::duration timeout) const;

  struct State;  // shared with the service implementation

 private:
  Options opts_;
  std::shared_ptr<State> state_;
  std::shared_ptr<grpc::Service> service_;  // outlives server_
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex server_mu_;  // serialises Start/Stop
};

}  // namespace tcd::fakemgr
