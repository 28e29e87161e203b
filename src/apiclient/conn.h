#pragma once
// Connections of a sub-client to one back-end service. Instances are found through the registry
// at every call (with a short cache) and filtered by metadata; one gRPC channel is kept per
// instance address. The per-call credential and the call deadline are applied here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "apiclient/config.h"
#include "apiclient/registry.h"
#include "common/context.h"
#include "common/error.h"

namespace tcd::apiclient {

/// Returns the current access token (fetching one when needed); waits no longer than `ctx` allows
/// and the client's call deadline.
using TokenSource = std::function<Result<std::string>(const Context& ctx)>;

/// Outgoing call metadata (keys in lower case) as a caller sets it on a context.
using Metadata = std::map<std::string, std::string>;
/// `ctx` with its outgoing call metadata replaced by `data` (keys lower-cased).
Context GetGrpcContext(const Context& ctx, const Metadata& data);
/// The outgoing call metadata of `ctx` (empty when none was set).
Metadata OutgoingMetadata(const Context& ctx);

/// HTTP headers a caller passes along (copied onto requests by the token middleware).
using HttpHeader = std::multimap<std::string, std::string>;
Context WithHttpHeader(const Context& ctx, HttpHeader header);

/// Methods that run without a bearer token (they are how the token is obtained).
bool IsTokenExempt(std::string_view full_method);

/// Whether gRPC accepts the pair as call metadata: a non-empty key of 0-9 a-z - _ . and, unless
/// the key ends in "-bin", a value of printable ASCII. gRPC aborts the process on anything else,
/// so every pair is checked before a call starts.
Error CheckMetadata(const std::string& key, const std::string& value);

/// Picks eligible instances of one service from the registry. The registry is read again once
/// the list is a second old, by one caller at a time and never under the lock; meanwhile others
/// use the last list (or, with none yet, wait for the read within their own deadline).
class NodePicker {
 public:
  NodePicker(std::string service, std::string scheme, std::map<std::string, std::string> metadata,
             std::shared_ptr<Registry> registry, bool debug, std::chrono::seconds timeout);
  /// The next eligible address (round robin); fails with a clear error when none is eligible or
  /// the registry does not answer within the call deadline.
  Result<std::string> Pick(const Context& ctx);

 private:
  std::string service_;
  std::string scheme_;
  std::map<std::string, std::string> metadata_;
  std::shared_ptr<Registry> registry_;
  bool debug_;
  std::chrono::seconds timeout_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Node> nodes_;                          // Guarded by mu_.
  std::chrono::steady_clock::time_point fetched_{};  // Guarded by mu_.
  bool refreshing_ = false;                          // Guarded by mu_.
  uint64_t reads_ = 0;                               // Guarded by mu_: finished registry reads.
  Error last_err_;                                   // Guarded by mu_: of the last read.
  std::atomic<uint64_t> next_{0};
};

/// The gRPC connection of a sub-client. Thread-safe.
class GrpcConn {
 public:
  GrpcConn(std::string service, const Config& cfg, std::shared_ptr<Registry> registry,
           TokenSource token);

  /// Runs one unary call: picks an instance, sets metadata (with the credential unless the method
  /// is exempt) and the deadline, then calls `fn` on that instance's channel.
  Error Invoke(const Context& ctx, const std::string& full_method,
               const std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&,
                                                grpc::ClientContext&)>& fn);
  /// Drops every channel; later calls fail.
  Error Close();

 private:
  std::string service_;
  std::chrono::seconds timeout_;
  int max_message_;
  TokenSource token_;
  NodePicker picker_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;  // Guarded by mu_.
  bool closed_ = false;                                              // Guarded by mu_.
};

/// A remote service on a sub-client's gRPC connection; each call goes to a picked instance.
template <class Service>
class ServiceStub {
 public:
  explicit ServiceStub(std::shared_ptr<GrpcConn> conn) : conn_(std::move(conn)) {}

  /// Calls `rpc` (a method of Service::Stub) named `method` ("Query").
  template <class Req, class Resp>
  Error Call(const Context& ctx, std::string_view method,
             grpc::Status (Service::Stub::*rpc)(grpc::ClientContext*, const Req&, Resp*),
             const Req& req, Resp* resp) const {
    std::string full = "/" + std::string(Service::service_full_name()) + "/" + std::string(method);
    return conn_->Invoke(ctx, full, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& cc) {
      auto stub = Service::NewStub(ch);
      return ((*stub).*rpc)(&cc, req, resp);
    });
  }

 private:
  std::shared_ptr<GrpcConn> conn_;
};

struct HttpRequest {
  std::string Method = "GET";
  std::string Path;  // with query
  HttpHeader Header;
  std::string Body;
  std::string ContentType = "application/json";
};

struct HttpResponse {
  int Status = 0;
  HttpHeader Header;
  std::string Body;
};

/// The HTTP client of a sub-client. Thread-safe.
class HttpConn {
 public:
  HttpConn(std::string service, const Config& cfg, std::shared_ptr<Registry> registry,
           TokenSource token);

  /// Sends one request to a picked instance with the token middleware; a status outside
  /// 200..299 is returned as a ResponseError decoded from the body.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);
  Error Close();

 private:
  std::string service_;
  std::chrono::seconds timeout_;
  TokenSource token_;
  NodePicker picker_;
  std::atomic<bool> closed_{false};
};

}  // namespace tcd::apiclient
