/*
 * Talks to etcd over one current connection and moves to another endpoint when that one is
 * unavailable. New dials the configured endpoints in turn until one connects and, if a user name
 * is set, trades the password for a token. Each operation builds its request and hands it to
 * withRetry, which sends it and may reconnect and send it once more. A connection object is filled
 * in before it is installed under the lock and not changed afterwards, so calls use it without
 * holding the lock.
 */
#include "apiclient/etcd_client.h"

#include <cctype>
#include <cmath>
#include <stop_token>

#include <grpcpp/grpcpp.h>

#include "apiclient/grpc_util.h"
#include "common/trim.h"
#include "etcd/kv.grpc.pb.h"

namespace tcd::apiclient {

namespace {

struct Endpoint {
  std::string target;
  bool tls = false;
};

Endpoint parseEndpoint(std::string_view ep) {
  Endpoint out;
  std::string s(TrimSpace(ep));
  if (s.rfind("https://", 0) == 0) {
    out.tls = true;
    s = s.substr(8);
  } else if (s.rfind("http://", 0) == 0) {
    s = s.substr(7);
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  out.target = s;
  return out;
}

// Invalid or expired tokens come back as these texts from etcd's auth layer.
bool isAuthTokenError(const grpc::Status& st) {
  const std::string& m = st.error_message();
  return m.find("invalid auth token") != std::string::npos ||
         m.find("user name is empty") != std::string::npos;
}

}  // namespace

void EtcdConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Endpoints", Endpoints)("DialTimeout", FormatDuration(DialTimeout))(
      "Username", Username)("Password", Password);
}

Result<EtcdConfig> ParseEtcdConfig(const Json& section) {
  EtcdConfig cfg;
  // A null section yields the defaults with no endpoints, which EtcdClient::New then refuses.
  if (section.is_null()) return cfg;
  if (!section.is_object()) return JsonTypeError(section, "etcd", "object");
  if (const Json* eps = FindKey(section, "endpoints")) {
    if (eps->is_string()) {
      std::string all = eps->get<std::string>();
      size_t pos = 0;
      // Blank items are dropped: "a:1, ,b:2" gives "a:1" and "b:2". The last item has no comma, so
      // its end is set to all.size() and pos then passes the bound.
      while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        std::string ep(TrimSpace(std::string_view(all).substr(pos, comma - pos)));
        if (!ep.empty()) cfg.Endpoints.push_back(ep);
        pos = comma + 1;
      }
    } else if (Error e = FromJson(*eps, cfg.Endpoints, "etcd.endpoints"); e.failed()) {
      return e;
    }
  }
  if (const Json* dt = FindKey(section, "dialTimeout"); dt && !dt->is_null()) {
    auto d = DurationSetting(*dt, "etcd.dialTimeout");
    if (!d.ok()) return d.error();
    cfg.DialTimeout = *d;
  }
  if (const Json* u = FindKey(section, "username")) {
    if (Error e = FromJson(*u, cfg.Username, "etcd.username"); e.failed()) return e;
  }
  if (const Json* p = FindKey(section, "password")) {
    if (Error e = cfg.Password.fromJson(*p, "etcd.password"); e.failed()) return e;
  }
  return cfg;
}

// Raises the last byte that isn't 0xff and drops what follows: "ab" gives "ac", and "a" followed
// by 0xff gives "b", the first key past the prefix. If all bytes are 0xff there is no such key,
// and a single zero byte tells etcd to go on to the last key.
std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i > 0; --i) {
    // Where char is signed, 0xff would read as -1 and pass the test below.
    unsigned char c = static_cast<unsigned char>(end[i - 1]);
    if (c < 0xff) {
      end[i - 1] = static_cast<char>(c + 1);
      end.resize(i);
      return end;
    }
  }
  return std::string(1, '\0');  // every key
}

struct EtcdClient::Conn {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::string token;  // empty without authentication
};

EtcdClient::EtcdClient(EtcdConfig cfg) : cfg_(std::move(cfg)) {}
EtcdClient::~EtcdClient() = default;

Result<std::shared_ptr<EtcdClient>> EtcdClient::New(const EtcdConfig& cfg) {
  RouteGrpcLogs();
  if (cfg.Endpoints.empty()) return Error::New("etcdclient: no available endpoints");
  std::shared_ptr<EtcdClient> c(new EtcdClient(cfg));
  if (Error e = c->connect(); e.failed()) return e;
  return c;
}

Error EtcdClient::connect() {
  // Dialling and authenticating run without the lock: other calls keep using the current
  // connection meanwhile; the new one is installed at the end.
  size_t first = 0;
  {
    std::lock_guard lock(mu_);
    first = next_endpoint_;
  }
  Error last;
  const auto dial = cfg_.DialTimeout.count() > 0 ? cfg_.DialTimeout : std::chrono::seconds(5);
  // Starts at next_endpoint_ and wraps: with three endpoints and first at 2 the order is 2, 0, 1.
  // New has refused an empty list, which would otherwise skip the loop and return success with no
  // connection.
  for (size_t n = 0; n < cfg_.Endpoints.size(); ++n) {
    size_t idx = (first + n) % cfg_.Endpoints.size();
    Endpoint ep = parseEndpoint(cfg_.Endpoints[idx]);
    if (ep.target.empty()) {
      last = Error::New(Sprintf("etcdclient: invalid endpoint %q", cfg_.Endpoints[idx]));
      continue;
    }
    auto creds = ep.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                        : grpc::InsecureChannelCredentials();
    auto conn = std::make_shared<Conn>();
    conn->target = ep.target;
    conn->channel = grpc::CreateChannel(ep.target, creds);
    // One deadline covers both connecting and authenticating; the next endpoint starts with a full
    // one of its own.
    auto deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(dial);
    if (!conn->channel->WaitForConnected(deadline)) {
      last = Error::New(Sprintf("etcdclient: dial %s: context deadline exceeded", ep.target));
      continue;
    }
    conn->kv = etcdserverpb::KV::NewStub(conn->channel);
    if (!cfg_.Username.empty()) {
      auto auth = etcdserverpb::Auth::NewStub(conn->channel);
      etcdserverpb::AuthenticateRequest req;
      req.set_name(cfg_.Username);
      req.set_password(cfg_.Password.reveal());
      etcdserverpb::AuthenticateResponse resp;
      grpc::ClientContext cc;
      cc.set_deadline(deadline);
      grpc::Status st = auth->Authenticate(&cc, req, &resp);
      if (!st.ok()) {
        // A refused password is final; another endpoint would refuse it too.
        return Error::New(Sprintf("etcdclient: authenticate %s: %s", cfg_.Username, StatusText(st)));
      }
      conn->token = resp.token();
    }
    std::lock_guard lock(mu_);
    // Records the endpoint in use, so that the single step in reconnect moves off it.
    next_endpoint_ = idx;
    conn_ = std::move(conn);
    return {};
  }
  return last;
}

std::shared_ptr<EtcdClient::Conn> EtcdClient::current() {
  std::lock_guard lock(mu_);
  return conn_;
}

Error EtcdClient::reconnect(const std::shared_ptr<Conn>& failed) {
  {
    std::lock_guard lock(mu_);
    // Several calls can fail on the same connection. Once one of them has replaced it, the others
    // return here and retry on the new one rather than dial again.
    if (conn_ != failed) return {};  // someone else moved on already
    // With a single endpoint this stays at 0 and connect dials the same server again, which also
    // fetches a fresh token.
    next_endpoint_ = (next_endpoint_ + 1) % cfg_.Endpoints.size();
  }
  return connect();
}

template <class Fn>
Error EtcdClient::withRetry(const Context& ctx, Fn&& fn) {
  // One retry: on another endpoint when this one is unavailable, or with a fresh token when the
  // server dropped ours.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Conn> conn = current();
    // A ClientContext serves one call only, so each attempt makes its own.
    grpc::ClientContext cc;
    ApplyDeadline(cc, ctx, std::nullopt);
    if (!conn->token.empty()) cc.AddMetadata("token", conn->token);
    std::stop_callback cancel(ctx.StopToken(), [&cc] { cc.TryCancel(); });
    grpc::Status st = fn(*conn, cc);
    if (st.ok()) return {};
    bool retry = attempt == 0 && !ctx.Done() &&
                 (st.error_code() == grpc::StatusCode::UNAVAILABLE ||
                  (!conn->token.empty() && isAuthTokenError(st)));
    if (!retry) return Error::New(StatusText(st));
    // If reconnecting fails too, the caller gets the status of its own call, not the dial error.
    if (Error e = reconnect(conn); e.failed()) return Error::New(StatusText(st));
  }
}

Result<std::vector<KeyValue>> EtcdClient::GetPrefix(const Context& ctx, std::string_view prefix) {
  etcdserverpb::RangeRequest req;
  req.set_key(std::string(prefix));
  req.set_range_end(PrefixRangeEnd(prefix));
  etcdserverpb::RangeResponse resp;
  Error e = withRetry(ctx, [&](Conn& c, grpc::ClientContext& cc) {
    // The lambda may run twice, so anything left from the first attempt is cleared.
    resp.Clear();
    return c.kv->Range(&cc, req, &resp);
  });
  if (e.failed()) return e;
  std::vector<KeyValue> out;
  out.reserve(resp.kvs_size());
  for (const auto& kv : resp.kvs()) out.push_back(KeyValue{kv.key(), kv.value()});
  return out;
}

Error EtcdClient::Put(const Context& ctx, std::string_view key, std::string_view value) {
  etcdserverpb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  etcdserverpb::PutResponse resp;
  return withRetry(ctx, [&](Conn& c, grpc::ClientContext& cc) { return c.kv->Put(&cc, req, &resp); });
}

// The range is built as in GetPrefix, so for the same prefix both cover the same keys.
Result<int64_t> EtcdClient::DeletePrefix(const Context& ctx, std::string_view prefix) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(std::string(prefix));
  req.set_range_end(PrefixRangeEnd(prefix));
  etcdserverpb::DeleteRangeResponse resp;
  Error e = withRetry(ctx, [&](Conn& c, grpc::ClientContext& cc) {
    return c.kv->DeleteRange(&cc, req, &resp);
  });
  if (e.failed()) return e;
  return resp.deleted();
}

}  // namespace tcd::apiclient
