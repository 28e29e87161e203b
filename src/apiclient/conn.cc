/*
 * Sends gRPC and HTTP calls to an instance of a back-end service, chosen afresh for each call. A
 * call asks its NodePicker for an address, gathers metadata or headers from the context, adds a
 * token where one is needed and absent, and applies the configured timeout and the context's
 * deadline. Callers attach metadata and headers with GetGrpcContext and WithHttpHeader before they
 * make the call. Concurrent calls share the picker's node list, whose lock is released while the
 * registry is read.
 */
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

// A service's own metadata replaces the general set as a whole; the two are not merged, and an
// empty set counts as none. The reference points into cfg and lasts only as long as cfg does;
// NodePicker takes its own copy.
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
  // Invoke looks up "authorization" in lower case, and CheckMetadata refuses capitals. If both
  // "Authorization" and "authorization" are given, the second wins, since capitals sort first in
  // the map.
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

Error CheckMetadata(const std::string& key, const std::string& value) {
  bool key_ok = !key.empty();
  for (char c : key) {
    key_ok = key_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
                        c == '.');
  }
  if (!key_ok) return Error::New(Sprintf("grpc: invalid metadata key %q", key));
  if (key.size() >= 4 && key.compare(key.size() - 4, 4, "-bin") == 0) return {};
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) {
      return Error::New(Sprintf("grpc: invalid metadata value for key %q: %q", key, value));
    }
  }
  return {};
}

NodePicker::NodePicker(std::string service, std::string scheme,
                       std::map<std::string, std::string> metadata, std::shared_ptr<Registry> registry,
                       bool debug, std::chrono::seconds timeout)
    : service_(std::move(service)),
      scheme_(std::move(scheme)),
      metadata_(std::move(metadata)),
      registry_(std::move(registry)),
      debug_(debug),
      timeout_(timeout) {}

Result<std::string> NodePicker::Pick(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  // One deadline, the earlier of the client timeout and the caller's, bounds both a registry read
  // made here and a wait for another caller's read.
  auto deadline = Clock::now() + timeout_;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::vector<Node> nodes;
  {
    std::unique_lock lock(mu_);
    bool stale = nodes_.empty() || Clock::now() - fetched_ > kNodeCacheTtl;
    if (stale && !refreshing_) {
      // Set before the lock is dropped, so callers arriving during the read don't start a second
      // one; they take the old list or wait below.
      refreshing_ = true;
      lock.unlock();
      auto instances = registry_->GetService(ctx.WithDeadline(deadline), service_);
      Error err;
      std::vector<Node> fresh;
      if (!instances.ok()) {
        err = Error::Wrap(Sprintf("服务发现失败: service=%s, %s", service_, instances.error()),
                          instances.error());
      } else {
        if (debug_) logger::Infof("discovery: service %s instances %+v", service_, *instances);
        fresh = FilterNodes(service_, metadata_, *instances, scheme_);
      }
      lock.lock();
      refreshing_ = false;
      ++reads_;
      // The time is stamped on failure too, so with an old list in hand a failing registry is
      // tried again only once the cache time has passed. With an empty list the next Pick reads
      // again at once.
      fetched_ = Clock::now();
      last_err_ = err;
      // A registry that cannot be read leaves the last list in use until the next attempt.
      if (err.ok()) {
        nodes_ = std::move(fresh);
      } else if (!nodes_.empty()) {
        logger::Warnf("%s; using the last known instances", err);
      }
      cv_.notify_all();
      if (err.failed() && nodes_.empty()) return err;
    } else if (stale && nodes_.empty()) {
      // Nothing to serve yet: wait for the read another caller is making.
      uint64_t seen = reads_;
      // Waiting for reads_ to move, rather than for refreshing_ to clear, still notices a finished
      // read when another caller has begun the next one in between. With seen at 4, the wait ends
      // once reads_ is 5.
      cv_.wait_until(lock, ctx.StopToken(), deadline, [&] { return reads_ != seen; });
      if (reads_ == seen) {
        return Error::New(Sprintf("服务发现失败: service=%s, %s", service_,
                                  ctx.StopToken().stop_requested() ? "context canceled"
                                                                   : "context deadline exceeded"));
      }
      if (nodes_.empty() && last_err_.failed()) return last_err_;
    }
    nodes = nodes_;
  }
  if (nodes.empty()) {
    return Error::New(Sprintf("没有可用的服务实例: service=%s, scheme=%s, metadata=%v", service_,
                              scheme_, metadata_));
  }
  // With three nodes the counter values 0, 1, 2, 3 pick indexes 0, 1, 2, 0. The empty list has
  // returned above, which keeps the modulo from dividing by zero.
  return nodes[next_.fetch_add(1) % nodes.size()].Address;
}

GrpcConn::GrpcConn(std::string service, const Config& cfg, std::shared_ptr<Registry> registry,
                   TokenSource token)
    : service_(service),
      timeout_(callTimeout(cfg)),
      token_(std::move(token)),
      picker_(service, "grpc", serviceMetadata(service, cfg), std::move(registry), cfg.Debug,
              timeout_) {
  // A limit of 4 gives 4,194,304 bytes; 2048 gives 2,147,483,648, one more than INT_MAX, and is
  // cut to INT_MAX.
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
      Result<std::string> token =
          token_ ? token_(ctx) : Result<std::string>(Error::New("客户端上下文错误"));
      if (!token.ok()) return token.error();
      md["authorization"] = *token;  // the bare token, without "Bearer"
    }
  }
  // The token has been added by now, so it is checked along with the caller's own metadata.
  for (const auto& [k, v] : md) {
    if (Error e = CheckMetadata(k, v); e.failed()) return e;
  }

  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(mu_);
    // Close may have run while Pick and the token fetch held no lock. Without this second check a
    // channel could enter the map after Close had emptied it.
    if (closed_) return Error::New("grpc: the client connection is closing");
    auto& ch = channels_[*address];
    if (!ch) {
      grpc::ChannelArguments args;
      args.SetMaxReceiveMessageSize(max_message_);
      args.SetMaxSendMessageSize(max_message_);
      ch = grpc::CreateCustomChannel(*address, grpc::InsecureChannelCredentials(), args);
    }
    // This extra reference keeps the channel alive for the call if Close clears the map meanwhile.
    channel = ch;
  }

  grpc::ClientContext cc;
  for (const auto& [k, v] : md) cc.AddMetadata(k, v);
  ApplyDeadline(cc, ctx, timeout_);
  // Declared after cc and so destroyed before it. The destructor waits for a callback running on
  // another thread, so TryCancel cannot touch a context that is gone. If a stop was already
  // requested, the callback runs at once.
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
      picker_(service, "http", serviceMetadata(service, cfg), std::move(registry), cfg.Debug,
              timeout_) {}

Result<HttpResponse> HttpConn::Do(const Context& ctx, const HttpRequest& req) {
  if (closed_) return Error::New("http: client closed");
  auto address = picker_.Pick(ctx);
  if (!address.ok()) return address.error();

  // Token middleware.
  httplib::Headers headers;
  if (const HttpHeader* h = ctx.ValueAs<HttpHeader>(ContextKey::Private(&kHttpHeaderTag))) {
    for (const auto& [k, v] : *h) headers.emplace(k, v);
  }
  // httplib compares header names without regard to case, so erase removes earlier values under
  // any spelling. Order sets the precedence: context headers come first, the request's own replace
  // them, and Request-Type is set last so that neither can change it.
  auto set = [&](const std::string& k, const std::string& v) {
    headers.erase(k);
    headers.emplace(k, v);
  };
  for (const auto& [k, v] : req.Header) set(k, v);
  set("Request-Type", "service");
  for (const auto& [k, v] : headers) {
    // A line break would end the header early and smuggle in another one.
    if (k.empty() || k.find_first_of("\r\n:", 0) != std::string::npos ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New(Sprintf("http: invalid header %q: %q", k, v));
    }
  }
  auto auth = headers.find("Authorization");
  if (auth == headers.end() || auth->second.empty()) {
    Result<std::string> token =
        token_ ? token_(ctx) : Result<std::string>(Error::New("客户端上下文错误"));
    if (!token.ok()) return token.error();
    set("Authorization", Sprintf("Bearer %s", *token));
  }

  auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration(timeout_));
  // Picking and fetching the token have already used some of the caller's time, so what is left is
  // measured only now. With a 30 s timeout and 2 s left the budget is 2000 ms; less than 1 ms
  // rounds down to 0 and fails below.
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
  // Do reads this flag once, at its start, so requests already past that point run to their end.
  closed_ = true;
  return {};
}

}  // namespace tcd::apiclient
