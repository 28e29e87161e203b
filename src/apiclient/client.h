#pragma once
// The platform API client: one sub-client per back-end service, found through the etcd service
// registry, connecting at first use; bearer tokens from an access-key pair; table data.
// All operations may be called from any thread.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "apiclient/config.h"
#include "apiclient/config_store.h"
#include "apiclient/conn.h"
#include "apiclient/etcd_client.h"
#include "apiclient/registry.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace core {
class AppService;
class TableDataService;
}  // namespace core
namespace spm {
class UserService;
}  // namespace spm

namespace tcd::apiclient {

/// Connections to one back-end service. Connect lazily under the sub-client's own lock.
class SubClient {
 public:
  SubClient(std::string name, Config cfg, std::shared_ptr<Registry> registry, TokenSource token);
  virtual ~SubClient() = default;

  const std::string& name() const { return name_; }
  /// The gRPC connection, opened at first use ("grpc.Dial error: %s").
  Result<std::shared_ptr<GrpcConn>> Grpc();
  /// The HTTP client, opened at first use ("rest error: %s").
  Result<std::shared_ptr<HttpConn>> Http();
  /// Closes the HTTP client, then the gRPC connection, logging failures. Later uses fail.
  void Close();

 protected:
  template <class Service>
  Result<ServiceStub<Service>> stub() {
    auto c = Grpc();
    if (!c.ok()) return c.error();
    return ServiceStub<Service>(*c);
  }

 private:
  std::string name_;
  Config cfg_;
  std::shared_ptr<Registry> registry_;
  TokenSource token_;
  std::shared_mutex mu_;
  std::shared_ptr<GrpcConn> grpc_;  // Guarded by mu_.
  std::shared_ptr<HttpConn> http_;  // Guarded by mu_.
  bool closed_ = false;             // Guarded by mu_.
};

class SpmClient : public SubClient {
 public:
  using SubClient::SubClient;
  Result<ServiceStub<spm::UserService>> UserService();
};

class CoreClient : public SubClient {
 public:
  using SubClient::SubClient;
  Result<ServiceStub<core::AppService>> AppService();
  Result<ServiceStub<core::TableDataService>> TableDataService();
};

/// Holds the bearer token and fetches it with the access-key pair. Thread-safe; the fetch runs
/// outside the lock.
class AuthClient {
 public:
  explicit AuthClient(Config cfg) : cfg_(std::move(cfg)) {}
  void SetClients(std::shared_ptr<SpmClient> spm, std::shared_ptr<CoreClient> core);
  /// The access token; a held token is reused until the current second reaches its ExpiresAt.
  /// One caller fetches at a time (within the call deadline); the others wait for its outcome
  /// no longer than their own context and the call deadline allow.
  Result<std::string> Token(const Context& ctx = Context());

 private:
  Result<apiclient::Token> fetch(const Context& ctx);

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool has_token_ = false;               // Guarded by mu_.
  apiclient::Token auth_token_;          // Guarded by mu_.
  bool fetching_ = false;                // Guarded by mu_.
  uint64_t fetches_ = 0;                 // Guarded by mu_: finished fetches.
  Error fetch_err_;                      // Guarded by mu_: of the last fetch.
  Config cfg_;
  std::shared_ptr<SpmClient> spm_;
  std::shared_ptr<CoreClient> core_;
};

class Client;
using ClientPtr = std::shared_ptr<Client>;
using CleanFunc = std::function<void()>;

/// Where NewClient merges the central configuration and finds service instances.
struct ClientOptions {
  ConfigStore* store = nullptr;                      // the process configuration; private when null
  std::string registry_namespace = kRegistryNamespace;
};

/// Creates the API client: reads the central configuration below cfg.EtcdConfig, merges it into
/// the configuration store, completes `cfg` from "App.API", and opens the "algorithm"
/// sub-client (which does not wait for instances). The clean function closes every sub-client.
Result<std::pair<ClientPtr, CleanFunc>> NewClient(std::shared_ptr<EtcdClient> cli, Config cfg,
                                                  const ClientOptions& opts = {});

class Client {
 public:
  std::shared_ptr<apiclient::AuthClient> AuthClient;
  std::shared_ptr<apiclient::SpmClient> SpmClient;
  std::shared_ptr<apiclient::CoreClient> CoreClient;
  std::shared_ptr<SubClient> FlowClient;
  std::shared_ptr<SubClient> WarningClient;
  std::shared_ptr<SubClient> DriverClient;
  std::shared_ptr<SubClient> DataServiceClient;
  std::shared_ptr<SubClient> FlowEngineClient;
  std::shared_ptr<SubClient> ReportClient;
  std::shared_ptr<SubClient> LiveClient;
  std::shared_ptr<SubClient> AlgorithmClient;

  /// The settings after completion from the central configuration.
  const Config& config() const { return cfg_; }
  /// The current access token.
  Result<std::string> GetToken() { return AuthClient->Token(); }

  // Table data of the "core" back-end. `project` empty sends "default". Every error is a
  // ResponseError. Results decode as untyped JSON (numbers as doubles); `result` is left as it is
  // when the reply carries no result.

  /// The count and error of a query: a result that does not decode still comes with the count.
  struct QueryOutcome {
    int64_t count = 0;
    Error err;
  };
  /// Queries records; `count` is the total number of matching records.
  QueryOutcome QueryTableData(const Context& ctx, const std::string& project,
                              const std::string& table, const Json& query, Json& result);
  /// Creates a record (`data` null counts as absent).
  Error CreateTableData(const Context& ctx, const std::string& project, const std::string& table,
                        const Json& data, Json& result);
  /// Updates the record `id` (`data` null counts as absent).
  Error UpdateTableData(const Context& ctx, const std::string& project, const std::string& table,
                        const std::string& id, const Json& data, Json& result);
  /// Deletes the record `id`.
  Error DeleteTableData(const Context& ctx, const std::string& project, const std::string& table,
                        const std::string& id, Json& result);

 private:
  friend Result<std::pair<ClientPtr, CleanFunc>> NewClient(std::shared_ptr<EtcdClient>, Config,
                                                           const ClientOptions&);
  Config cfg_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace tcd::apiclient
