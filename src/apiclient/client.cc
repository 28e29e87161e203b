#include "apiclient/client.h"

#include <chrono>

#include "apiclient/central_config.h"
#include "apiclient/grpc_util.h"
#include "common/response_error.h"
#include "core/core.grpc.pb.h"
#include "log/logger.h"
#include "spm/spm.grpc.pb.h"

namespace tcd::apiclient {

namespace {

// Deadline of reading the central configuration at start.
constexpr auto kCentralConfigTimeout = std::chrono::seconds(30);

// A ResponseError whose text is `text`, keeping `cause` in the chain.
Error wrapResponse(const Error& cause, const std::string& text) {
  return NewErrorMsg(Error::Wrap(text, cause), "%s", text);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SubClient::SubClient(std::string name, Config cfg, std::shared_ptr<Registry> registry, TokenSource token)
    : name_(std::move(name)), cfg_(std::move(cfg)), registry_(std::move(registry)), token_(std::move(token)) {}

namespace {

// How one kind of connection announces itself and reports failing to come up.
struct ConnKind {
  const char* closed;   // the cause when the client is closed
  const char* failure;  // wraps the cause: "grpc.Dial error: %s"
  const char* created;  // "%s grpc client cc, %+v" (name, config)
  const char* create;   // "grpc create conn,serviceName: %s config: %+v"
};
constexpr ConnKind kGrpcKind{"grpc: the client connection is closing", "grpc.Dial error: %s",
                             "%s grpc client cc, %+v", "grpc create conn,serviceName: %s config: %+v"};
constexpr ConnKind kHttpKind{"http: client closed", "rest error: %s", "%s http client createConn, %+v",
                             "http create conn,serviceName: %s config: %+v"};

// The connection in `slot`, made on first use; `mu` guards `slot` and `closed`.
template <class Conn, class... Args>
Result<std::shared_ptr<Conn>> lazyConn(std::shared_mutex& mu, std::shared_ptr<Conn>& slot, const bool& closed,
                                       const ConnKind& kind, const std::string& name, const Config& cfg,
                                       Args&&... args) {
  {
    std::shared_lock lock(mu);
    if (slot) return slot;
  }
  std::unique_lock lock(mu);
  if (slot) return slot;
  if (closed) {
    Error cause = Error::New(kind.closed);
    return wrapResponse(cause, Sprintf(kind.failure, cause));
  }
  auto log = logger::Default();
  log->Infof(kind.created, name, cfg);
  log->Infof(kind.create, name, cfg);
  try {
    slot = std::make_shared<Conn>(name, cfg, std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    Error cause = Error::New(e.what());
    return wrapResponse(cause, Sprintf(kind.failure, cause));
  }
  return slot;
}

}  // namespace

Result<std::shared_ptr<GrpcConn>> SubClient::Grpc() {
  return lazyConn(mu_, grpc_, closed_, kGrpcKind, name_, cfg_, registry_, token_);
}

Result<std::shared_ptr<HttpConn>> SubClient::Http() {
  return lazyConn(mu_, http_, closed_, kHttpKind, name_, cfg_, registry_, token_);
}

void SubClient::Close() {
  std::shared_ptr<HttpConn> http;
  std::shared_ptr<GrpcConn> grpc;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    http = std::move(http_);
    grpc = std::move(grpc_);
  }
  if (http) {
    if (Error e = http->Close(); e.failed()) logger::Errorf("rest close error: %s", e);
  }
  if (grpc) {
    if (Error e = grpc->Close(); e.failed()) logger::Errorf("grpc close error: %s", e);
  }
}

Result<ServiceStub<spm::UserService>> SpmClient::UserService() { return stub<spm::UserService>(); }
Result<ServiceStub<core::AppService>> CoreClient::AppService() { return stub<core::AppService>(); }
Result<ServiceStub<core::TableDataService>> CoreClient::TableDataService() {
  return stub<core::TableDataService>();
}

void AuthClient::SetClients(std::shared_ptr<SpmClient> spm, std::shared_ptr<CoreClient> core) {
  std::lock_guard lock(mu_);
  spm_ = std::move(spm);
  core_ = std::move(core);
}

Result<std::string> AuthClient::Token(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(cfg_.Timeout == 0 ? kDefaultTimeoutSeconds
                                                                        : cfg_.Timeout);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::unique_lock lock(mu_);
  if (has_token_ && unixNow() < auth_token_.ExpiresAt) return auth_token_.AccessToken.reveal();
  if (fetching_) {
    // Someone is fetching already: take the outcome of that fetch.
    uint64_t seen = fetches_;
    cv_.wait_until(lock, ctx.StopToken(), deadline, [&] { return fetches_ != seen; });
    if (fetches_ == seen) {
      Error cause = Error::New(ctx.StopToken().stop_requested() ? "context canceled"
                                                                : "context deadline exceeded");
      return wrapResponse(cause, Sprintf("请求token错误, %s", cause));
    }
    if (has_token_) return auth_token_.AccessToken.reveal();
    return fetch_err_;
  }
  fetching_ = true;
  lock.unlock();
  // The caller's deadline and cancellation apply, not its call metadata.
  Result<apiclient::Token> token = fetch(GetGrpcContext(ctx.WithDeadline(deadline), {}));
  lock.lock();
  fetching_ = false;
  ++fetches_;
  fetch_err_ = token.ok() ? Error() : token.error();
  if (token.ok()) {
    auth_token_ = std::move(*token);
    has_token_ = true;
  }
  cv_.notify_all();
  if (fetch_err_.failed()) return fetch_err_;
  return auth_token_.AccessToken.reveal();
}

Result<apiclient::Token> AuthClient::fetch(const Context& ctx) {
  std::shared_ptr<SpmClient> spm;
  std::shared_ptr<CoreClient> core;
  {
    std::lock_guard lock(mu_);
    spm = spm_;
    core = core_;
  }
  api::Response resp;
  Error call_err;
  if (cfg_.Type == kKeyTypeTenant) {
    if (!spm) return NewMsg("获取token客户端错误,%s", "spm client is nil");
    auto stub = spm->UserService();
    if (!stub.ok()) return wrapResponse(stub.error(), Sprintf("获取token客户端错误,%s", stub.error()));
    spm::TokenRequest req;
    req.set_ak(cfg_.AK);
    req.set_sk(cfg_.SK.reveal());
    call_err = stub->Call(ctx, "GetToken", &spm::UserService::Stub::GetToken, req, &resp);
  } else if (cfg_.Type == kKeyTypeProject) {
    if (!core) return NewMsg("获取token客户端错误,%s", "core client is nil");
    auto stub = core->AppService();
    if (!stub.ok()) return wrapResponse(stub.error(), Sprintf("获取token客户端错误,%s", stub.error()));
    core::TokenRequest req;
    req.set_ak(cfg_.AK);
    req.set_sk(cfg_.SK.reveal());
    Context call_ctx = GetGrpcContext(ctx, {{"x-request-project", cfg_.ProjectId}});
    call_err = stub->Call(call_ctx, "GetToken", &core::AppService::Stub::GetToken, req, &resp);
  } else {
    return NewMsg("未知ak、sk类型");
  }
  if (call_err.failed()) return wrapResponse(call_err, Sprintf("请求token错误, %s", call_err));
  if (!resp.status()) return NewMsg("响应token不成功, %s %s", resp.info(), resp.detail());
  apiclient::Token token;
  if (Error e = DecodeJsonInto(resp.result(), token); e.failed()) {
    return wrapResponse(e, Sprintf("解析 token 请求结果错误, %s", e));
  }
  return token;
}

Result<std::pair<ClientPtr, CleanFunc>> NewClient(std::shared_ptr<EtcdClient> cli, Config cfg,
                                                  const ClientOptions& opts) {
  RouteGrpcLogs();
  if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = kDefaultEtcdConfig;

  auto central = LoadCentralConfig(Context().WithTimeout(kCentralConfigTimeout), cli.get(), cfg.EtcdConfig);
  if (!central.ok()) return NewErrorMsg(central.error(), "%s", central.error().Text());
  MemoryConfigStore own_store;
  ConfigStore* store = opts.store != nullptr ? opts.store : &own_store;
  if (Error e = store->MergeConfigMap(*central); e.failed()) {
    return wrapResponse(e, Sprintf("合并配置错误, %s", e));
  }
  if (Error e = CompleteConfig(cfg, store->Get("App.API")); e.failed()) {
    return NewErrorMsg(e, "%s", e.Text());
  }
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;

  auto client = std::make_shared<Client>();
  client->cfg_ = cfg;
  client->registry_ = std::make_shared<Registry>(cli, opts.registry_namespace);
  client->AuthClient = std::make_shared<apiclient::AuthClient>(cfg);
  std::weak_ptr<apiclient::AuthClient> weak_auth = client->AuthClient;
  TokenSource token = [weak_auth](const Context& ctx) -> Result<std::string> {
    auto auth = weak_auth.lock();
    if (!auth) return NewMsg("客户端上下文错误");
    return auth->Token(ctx);
  };
  auto& reg = client->registry_;
  client->SpmClient = std::make_shared<apiclient::SpmClient>("spm", cfg, reg, token);
  client->CoreClient = std::make_shared<apiclient::CoreClient>("core", cfg, reg, token);
  client->FlowClient = std::make_shared<SubClient>("flow", cfg, reg, token);
  client->WarningClient = std::make_shared<SubClient>("warning", cfg, reg, token);
  client->DriverClient = std::make_shared<SubClient>("driver", cfg, reg, token);
  client->DataServiceClient = std::make_shared<SubClient>("data-service", cfg, reg, token);
  client->FlowEngineClient = std::make_shared<SubClient>("flow-engine", cfg, reg, token);
  client->ReportClient = std::make_shared<SubClient>("report", cfg, reg, token);
  client->LiveClient = std::make_shared<SubClient>("live", cfg, reg, token);
  client->AuthClient->SetClients(client->SpmClient, client->CoreClient);
  client->AlgorithmClient = std::make_shared<SubClient>("algorithm", cfg, reg, token);
  if (auto h = client->AlgorithmClient->Http(); !h.ok()) return h.error();
  if (auto g = client->AlgorithmClient->Grpc(); !g.ok()) return g.error();

  CleanFunc clean = [client] {
    for (SubClient* s : {static_cast<SubClient*>(client->SpmClient.get()),
                         static_cast<SubClient*>(client->CoreClient.get()), client->FlowClient.get(),
                         client->WarningClient.get(), client->DriverClient.get(),
                         client->DataServiceClient.get(), client->FlowEngineClient.get(),
                         client->ReportClient.get(), client->LiveClient.get(),
                         client->AlgorithmClient.get()}) {
      s->Close();
    }
  };
  return std::make_pair(client, clean);
}

}  // namespace tcd::apiclient
