#include "apiclient/etcd_client.h"

#include <cctype>
#include <cmath>
#include <stop_token>

#include <grpcpp/grpcpp.h>

#include "apiclient/grpc_util.h"
#include "etcd/kv.grpc.pb.h"

namespace tcd::apiclient {

namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

struct Endpoint {
  std::string target;
  bool tls = false;
};

Endpoint parseEndpoint(std::string_view ep) {
  Endpoint out;
  std::string s = trim(ep);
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

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      std::string f = std::to_string(unit + rest).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + suffix;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, "µs");
  if (u < 1000000000) return sign + frac(u, 1000000, "ms");
  std::string out = sign;
  uint64_t h = u / 3600000000000ULL;
  uint64_t rest = u % 3600000000000ULL;
  uint64_t m = rest / 60000000000ULL;
  rest %= 60000000000ULL;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + frac(rest, 1000000000, "s");
}

void EtcdConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Endpoints", Endpoints)("DialTimeout", FormatDuration(DialTimeout))(
      "Username", Username)("Password", Password);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string s = trim(text);
  auto bad = [&] { return Error::New(Sprintf("time: invalid duration %q", s)); };
  if (s.empty()) return bad();
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    ++i;
  }
  // A bare number is taken as seconds: that is what people write in a YAML file.
  bool bare = s.find_first_not_of("0123456789.", i) == std::string::npos;
  if (bare) {
    try {
      double v = std::stod(s.substr(i));
      return std::chrono::nanoseconds(static_cast<int64_t>((neg ? -v : v) * 1e9));
    } catch (...) {
      return bad();
    }
  }
  double total = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (start == i) return bad();
    double v = 0;
    try {
      v = std::stod(s.substr(start, i - start));
    } catch (...) {
      return bad();
    }
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    double mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else if (unit.empty()) return Error::New(Sprintf("time: missing unit in duration %q", s));
    else return Error::New(Sprintf("time: unknown unit %q in duration %q", unit, s));
    total += v * mult;
  }
  if (total > 9.2e18) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
}

Result<EtcdConfig> ParseEtcdConfig(const Json& section) {
  EtcdConfig cfg;
  if (section.is_null()) return cfg;
  if (!section.is_object()) return JsonTypeError(section, "etcd", "object");
  if (const Json* eps = FindKey(section, "endpoints")) {
    if (eps->is_string()) {
      std::string all = eps->get<std::string>();
      size_t pos = 0;
      while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        std::string ep = trim(std::string_view(all).substr(pos, comma - pos));
        if (!ep.empty()) cfg.Endpoints.push_back(ep);
        pos = comma + 1;
      }
    } else if (Error e = FromJson(*eps, cfg.Endpoints, "etcd.endpoints"); e.failed()) {
      return e;
    }
  }
  if (const Json* dt = FindKey(section, "dialTimeout"); dt && !dt->is_null()) {
    if (dt->is_string()) {
      auto d = ParseDuration(dt->get<std::string>());
      if (!d.ok()) return d.error();
      cfg.DialTimeout = *d;
    } else if (dt->is_number()) {
      cfg.DialTimeout = std::chrono::nanoseconds(static_cast<int64_t>(dt->get<double>() * 1e9));
    } else {
      return JsonTypeError(*dt, "etcd.dialTimeout", "duration");
    }
  }
  if (const Json* u = FindKey(section, "username")) {
    if (Error e = FromJson(*u, cfg.Username, "etcd.username"); e.failed()) return e;
  }
  if (const Json* p = FindKey(section, "password")) {
    if (Error e = cfg.Password.fromJson(*p, "etcd.password"); e.failed()) return e;
  }
  return cfg;
}

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i > 0; --i) {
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
  if (cfg.Endpoints.empty()) return Error::New("etcdclient: no available endpoints");
  std::shared_ptr<EtcdClient> c(new EtcdClient(cfg));
  if (Error e = c->connect(); e.failed()) return e;
  return c;
}

Error EtcdClient::connect() {
  std::lock_guard lock(mu_);
  Error last;
  const auto dial = cfg_.DialTimeout.count() > 0 ? cfg_.DialTimeout : std::chrono::seconds(5);
  for (size_t n = 0; n < cfg_.Endpoints.size(); ++n) {
    size_t idx = (next_endpoint_ + n) % cfg_.Endpoints.size();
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
    if (conn_ != failed) return {};  // someone else moved on already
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
    if (Error e = reconnect(conn); e.failed()) return Error::New(StatusText(st));
  }
}

Result<std::vector<KeyValue>> EtcdClient::GetPrefix(const Context& ctx, std::string_view prefix) {
  etcdserverpb::RangeRequest req;
  req.set_key(std::string(prefix));
  req.set_range_end(PrefixRangeEnd(prefix));
  etcdserverpb::RangeResponse resp;
  Error e = withRetry(ctx, [&](Conn& c, grpc::ClientContext& cc) {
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
