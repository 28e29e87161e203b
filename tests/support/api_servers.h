#pragma once
// gRPC test servers of the platform back-ends used by the API client: spm.UserService and
// core.AppService (tokens) and core.TableDataService, on 127.0.0.1 with a free port. Every call
// is recorded with its metadata; replies come from a handler the test sets.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "api/api.pb.h"

namespace tcd::testsupport {

/// One call as the server saw it.
struct ApiCall {
  std::string method;                            // "/core.TableDataService/Query"
  std::multimap<std::string, std::string> metadata;  // keys as received (lower case)
  std::string table, id, payload;                // payload: query or data bytes
  std::string ak, sk;                            // token requests

  /// The single value of a metadata key, "" when absent; `present` tells them apart.
  std::string meta(const std::string& key, bool* present = nullptr) const;
};

/// Fills the reply of a call; a non-OK status is returned instead of the reply.
using ApiHandler = std::function<grpc::Status(const ApiCall&, api::Response*)>;

class ApiTestServer {
 public:
  /// Starts listening on 127.0.0.1 at a free port. By default every call answers status true.
  ApiTestServer();
  ~ApiTestServer();

  /// "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  void setHandler(ApiHandler h);
  std::vector<ApiCall> calls() const;
  /// Calls whose method equals `method`.
  std::vector<ApiCall> callsTo(const std::string& method) const;
  void clearCalls();

  /// Used by the service implementations.
  grpc::Status handle(ApiCall call, api::Response* resp);

 private:
  struct Services;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  mutable std::mutex mu_;
  ApiHandler handler_;          // Guarded by mu_.
  std::vector<ApiCall> calls_;  // Guarded by mu_.
};

}  // namespace tcd::testsupport
