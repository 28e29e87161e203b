/*
 * Runs three gRPC services in one server and funnels each of their RPCs into
 * ApiTestServer::handle. A service method copies the client metadata and the request fields into
 * an ApiCall; handle then records that call and lets the installed handler fill the reply. gRPC
 * runs these methods on its own threads while the test thread swaps handlers and reads calls, so
 * mu_ guards both the handler and the list. The service objects point back to the ApiTestServer,
 * which must outlive them.
 */
#include "support/api_servers.h"

#include <stdexcept>

#include <grpcpp/grpcpp.h>

#include "core/core.grpc.pb.h"
#include "spm/spm.grpc.pb.h"

namespace tcd::testsupport {

namespace {

ApiCall callFrom(grpc::ServerContext* ctx, std::string method) {
  ApiCall c;
  c.method = std::move(method);
  for (const auto& [k, v] : ctx->client_metadata()) {
    // Metadata entries are views that are not null-terminated and belong to the context, so they
    // are copied by explicit size to outlive the RPC. A key sent twice keeps both entries.
    c.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return c;
}

}  // namespace

std::string ApiCall::meta(const std::string& key, bool* present) const {
  // The lookup is case-sensitive. If a key was sent more than once, find returns one of the equal
  // entries without specifying which; read `metadata` directly to see them all.
  auto it = metadata.find(key);
  if (present) *present = it != metadata.end();
  return it == metadata.end() ? "" : it->second;
}

struct ApiTestServer::Services {
  class User final : public spm::UserService::Service {
   public:
    explicit User(ApiTestServer* s) : s_(s) {}
    grpc::Status GetToken(grpc::ServerContext* ctx, const spm::TokenRequest* req, api::Response* resp) override {
      ApiCall c = callFrom(ctx, "/spm.UserService/GetToken");
      c.ak = req->ak();
      c.sk = req->sk();
      return s_->handle(std::move(c), resp);
    }
    ApiTestServer* s_;
  };
  class App final : public core::AppService::Service {
   public:
    explicit App(ApiTestServer* s) : s_(s) {}
    grpc::Status GetToken(grpc::ServerContext* ctx, const core::TokenRequest* req, api::Response* resp) override {
      ApiCall c = callFrom(ctx, "/core.AppService/GetToken");
      c.ak = req->ak();
      c.sk = req->sk();
      return s_->handle(std::move(c), resp);
    }
    ApiTestServer* s_;
  };
  class TableData final : public core::TableDataService::Service {
   public:
    explicit TableData(ApiTestServer* s) : s_(s) {}
    grpc::Status Query(grpc::ServerContext* ctx, const core::QueryDataRequest* req, api::Response* resp) override {
      ApiCall c = callFrom(ctx, "/core.TableDataService/Query");
      c.table = req->table();
      c.payload = req->query();
      return s_->handle(std::move(c), resp);
    }
    grpc::Status Create(grpc::ServerContext* ctx, const core::CreateDataRequest* req, api::Response* resp) override {
      ApiCall c = callFrom(ctx, "/core.TableDataService/Create");
      c.table = req->table();
      c.payload = req->data();
      return s_->handle(std::move(c), resp);
    }
    grpc::Status Update(grpc::ServerContext* ctx, const core::UpdateDataRequest* req, api::Response* resp) override {
      ApiCall c = callFrom(ctx, "/core.TableDataService/Update");
      c.table = req->table();
      c.id = req->id();
      c.payload = req->data();
      return s_->handle(std::move(c), resp);
    }
    grpc::Status Delete(grpc::ServerContext* ctx, const core::GetOrDeleteDataRequest* req, api::Response* resp) override {
      ApiCall c = callFrom(ctx, "/core.TableDataService/Delete");
      c.table = req->table();
      c.id = req->id();
      return s_->handle(std::move(c), resp);
    }
    ApiTestServer* s_;
  };

  explicit Services(ApiTestServer* s) : user(s), app(s), table(s) {}
  User user;
  App app;
  TableData table;
};

ApiTestServer::ApiTestServer() : services_(std::make_unique<Services>(this)) {
  int port = 0;
  grpc::ServerBuilder b;
  // Port 0 lets the system choose. BuildAndStart writes the chosen number into `port`, so it is
  // still 0 here and stays 0 if binding fails.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // RegisterService does not take ownership. services_ is declared before server_, so the server
  // is destroyed first and never outlives its services.
  b.RegisterService(&services_->user);
  b.RegisterService(&services_->app);
  b.RegisterService(&services_->table);
  server_ = b.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("api test server did not start");
  address_ = "127.0.0.1:" + std::to_string(port);
}

ApiTestServer::~ApiTestServer() {
  // Calls still open after two seconds are cancelled; Wait then blocks until the shutdown has
  // finished.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  // The handlers are done, but only gRPC's own synchronisation (invisible to ThreadSanitizer)
  // says so; taking the lock they recorded under orders their writes before the destruction.
  std::lock_guard lock(mu_);
  calls_.clear();
  handler_ = nullptr;
}

void ApiTestServer::setHandler(ApiHandler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<ApiCall> ApiTestServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<ApiCall> ApiTestServer::callsTo(const std::string& method) const {
  std::vector<ApiCall> out;
  // calls() returns a copy, so the lock is already released while the filter runs.
  for (auto& c : calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

void ApiTestServer::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

grpc::Status ApiTestServer::handle(ApiCall call, api::Response* resp) {
  ApiHandler h;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // The handler is copied under the lock but run outside it, so it may call setHandler or
    // calls() without deadlock. A call already in progress keeps the old handler after a swap.
    // Since recording comes first, a test can see a call whose handler is still running.
    h = handler_;
  }
  if (!h) {
    resp->set_status(true);
    return grpc::Status::OK;
  }
  return h(call, resp);
}

}  // namespace tcd::testsupport
