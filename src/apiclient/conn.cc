#include "apiclient/conn.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <stop_token>

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "apiclient/grpc_util.h"
#include "common/response_error.h"
#include "log/logger.h"

namespace tcd::apiclient {

namespace {

const char kOutgoingTag = 'g';
const char kHttpHeaderTag = 'h';

// How long a registry read is reused; an empty result is always read again.
constexpr auto kNodeCacheTtl = std::chrono::seconds(1);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const std::map<std::string, std::string>& serviceMetadata(const std::string& service, const Config& cfg) {
  auto it = cfg.Services.find(service);
  if (it != cfg.Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return cfg.Metadata;
}

std::chrono::seconds callTimeout(const Config& cfg) {
  return std::chrono::seconds(cfg.Timeout == 0 ? kDefaultTimeoutSeconds
                                               : std::min<uint64_t>(cfg.Timeout, 100ULL * 365 * 86400));
}

}  // namespace

Context GetGrpcContext(const Context& ctx, const Metadata& data) {
  Metadata md;
  for (const auto& [k, v] : data) md[lower(k)] = v;
  return ctx.WithValue(ContextKey::Private(&kOutgoingTag), std::move(md));
}

Metadata OutgoingMetadata(const Context& ctx) {
  const Metadata* md = ctx.ValueAs<Metadata>(ContextKey::Private(&kOutgoingTag));
  return md ? *md : Metadata{};
}

Context WithHttpHeader(const Context& ctx, HttpHeader header) {
  return ctx.WithValue(ContextKey::Private(&kHttpHeaderTag), std::move(header));
}

bool IsTokenExempt(std::string_view m) {
  return m == "/spm.UserService/GetToken" || m == "/core.AppService/GetToken" ||
         m == "/grpc.health.v1.Health/Watch";
}

NodePicker::NodePicker(std::string service, std::string scheme,
                       std::map<std::string, std::string> metadata, std::shared_ptr<Registry> registry,
                       bool debug)
    : service_(std::move(service)),
      scheme_(std::move(scheme)),
      metadata_(std::move(metadata)),
      registry_(std::move(registry)),
      debug_(debug) {}

Result<std::string> NodePicker::Pick(const Context& ctx) {
  std::vector<Node> nodes;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (nodes_.empty() || now - fetched_ > kNodeCacheTtl) {
      auto instances = registry_->GetService(ctx, service_);
      if (!instances.ok()) {
        return Error::Wrap(Sprintf("服务发现失败: service=%s, %s", service_, instances.error()),
                           instances.error());
      }
      if (debug_) logger::Infof("discovery: service %s instances %+v", service_, *instances);
      nodes_ = FilterNodes(service_, metadata_, *instances, scheme_);
      fetched_ = now;
    }
    nodes = nodes_;
  }
  if (nodes.empty()) {
    return Error::New(Sprintf("没有可用的服务实例: service=%s, scheme=%s, metadata=%v", service_,
                              scheme_, metadata_));
  }
  return nodes[next_.fetch_add(1) % nodes.size()].Address;
}

GrpcConn::GrpcConn(std::string service, const Config& cfg, std::shared_ptr<Registry> registry,
                   TokenSource token)
    : service_(service),
      timeout_(callTimeout(cfg)),
      token_(std::move(token)),
      picker_(service, "grpc", serviceMetadata(service, cfg), std::move(registry), cfg.Debug) {
  int64_t mib = cfg.Limit == 0 ? kDefaultLimitMiB : cfg.Limit;
  // A negative limit means no limit to gRPC; anything beyond 2 GiB is capped.
  max_message_ = mib < 0 ? -1 : static_cast<int>(std::min<int64_t>(mib * 1048576, INT_MAX));
}

Error GrpcConn::Invoke(const Context& ctx, const std::string& full_method,
                       const std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&,
                                                        grpc::ClientContext&)>& fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("grpc: the client connection is closing");
  }
  auto address = picker_.Pick(ctx);
  if (!address.ok()) return address.error();

  Metadata md = OutgoingMetadata(ctx);
  if (!IsTokenExempt(full_method)) {
    auto it = md.find("authorization");
    if (it == md.end() || it->second.empty()) {
      Result<std::string> token = token_ ? token_() : Result<std::string>(Error::New("客户端上下文错误"));
      if (!token.ok()) return token.error();
      md["authorization"] = *token;  // the bare token, without "Bearer"
    }
  }

  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("grpc: the client connection is closing");
    auto& ch = channels_[*address];
    if (!ch) {
      grpc::ChannelArguments args;
      args.SetMaxReceiveMessageSize(max_message_);
      args.SetMaxSendMessageSize(max_message_);
      ch = grpc::CreateCustomChannel(*address, grpc::InsecureChannelCredentials(), args);
    }
    channel = ch;
  }

  grpc::ClientContext cc;
  for (const auto& [k, v] : md) cc.AddMetadata(k, v);
  ApplyDeadline(cc, ctx, timeout_);
  std::stop_callback cancel(ctx.StopToken(), [&cc] { cc.TryCancel(); });
  try {
    return StatusError(fn(channel, cc));
  } catch (const std::exception& e) {
    // Recovery: an unexpected failure in the call path becomes this call's error.
    return Error::New(Sprintf("grpc call %s panic: %s", full_method, e.what()));
  }
}

Error GrpcConn::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  channels_.clear();
  return {};
}

HttpConn::HttpConn(std::string service, const Config& cfg, std::shared_ptr<Registry> registry,
                   TokenSource token)
    : service_(service),
      timeout_(callTimeout(cfg)),
      token_(std::move(token)),
      picker_(service, "http", serviceMetadata(service, cfg), std::move(registry), cfg.Debug) {}

Result<HttpResponse> HttpConn::Do(const Context& ctx, const HttpRequest& req) {
  if (closed_) return Error::New("http: client closed");
  auto address = picker_.Pick(ctx);
  if (!address.ok()) return address.error();

  // Token middleware.
  httplib::Headers headers;
  if (const HttpHeader* h = ctx.ValueAs<HttpHeader>(ContextKey::Private(&kHttpHeaderTag))) {
    for (const auto& [k, v] : *h) headers.emplace(k, v);
  }
  auto set = [&](const std::string& k, const std::string& v) {
    headers.erase(k);
    headers.emplace(k, v);
  };
  for (const auto& [k, v] : req.Header) set(k, v);
  set("Request-Type", "service");
  auto auth = headers.find("Authorization");
  if (auth == headers.end() || auth->second.empty()) {
    Result<std::string> token = token_ ? token_() : Result<std::string>(Error::New("客户端上下文错误"));
    if (!token.ok()) return token.error();
    set("Authorization", Sprintf("Bearer %s", *token));
  }

  auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration(timeout_));
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    if (left < budget) budget = left;
  }
  if (budget.count() <= 0) return Error::New("context deadline exceeded");

  httplib::Client cli("http://" + *address);
  cli.set_connection_timeout(budget);
  cli.set_read_timeout(budget);
  cli.set_write_timeout(budget);
  httplib::Request r;
  r.method = req.Method;
  r.path = req.Path.empty() ? "/" : req.Path;
  r.headers = headers;
  r.body = req.Body;
  if (!req.Body.empty() && r.headers.find("Content-Type") == r.headers.end()) {
    r.headers.emplace("Content-Type", req.ContentType);
  }
  httplib::Result res = cli.send(r);
  if (!res) {
    return Error::New(Sprintf("%s %s: %s", req.Method, r.path, httplib::to_string(res.error())));
  }
  // Response decoder: anything outside 2xx is the service's error reply.
  if (res->status < 200 || res->status > 299) return ParseBody(res->status, res->body);
  HttpResponse out;
  out.Status = res->status;
  for (const auto& [k, v] : res->headers) out.Header.emplace(k, v);
  out.Body = std::move(res->body);
  return out;
}

Error HttpConn::Close() {
  closed_ = true;
  return {};
}

}  // namespace tcd::apiclient
