#pragma once
// A small etcd v3 client over gRPC: key ranges, puts and deletes, with optional password
// authentication. Used for the central configuration and the service registry.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace grpc {
class Channel;
}

namespace tcd::apiclient {

/// Settings of the etcd client (configuration section "etcd").
struct EtcdConfig {
  std::vector<std::string> Endpoints;                 // "host:port" (an http:// prefix is allowed)
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(5);
  std::string Username;
  Secret Password;

  void goFormat(std::string& out, const FmtSpec& s) const;
};

/// Decodes the section "etcd": `endpoints` (list, or one comma-separated text), `dialTimeout`
/// (duration text such as "5s"; a bare number other than 0 is refused as having no unit), `username`, `password`. Keys match
/// without regard to case; a missing section or an empty endpoint list is an error.
Result<EtcdConfig> ParseEtcdConfig(const Json& section);

struct KeyValue {
  std::string Key;
  std::string Value;
};

/// A connected etcd client. Thread-safe; calls are blocking.
class EtcdClient {
 public:
  /// Connects to the first endpoint that answers within DialTimeout (and authenticates when a
  /// user name is set).
  static Result<std::shared_ptr<EtcdClient>> New(const EtcdConfig& cfg);
  ~EtcdClient();

  /// All keys beginning with `prefix`, in key order.
  Result<std::vector<KeyValue>> GetPrefix(const Context& ctx, std::string_view prefix);
  Error Put(const Context& ctx, std::string_view key, std::string_view value);
  /// Deletes every key beginning with `prefix`; returns how many went.
  Result<int64_t> DeletePrefix(const Context& ctx, std::string_view prefix);

  const EtcdConfig& config() const { return cfg_; }

 private:
  struct Conn;
  explicit EtcdClient(EtcdConfig cfg);
  Error connect();
  /// The channel in use and the token to send with it.
  std::shared_ptr<Conn> current();
  /// Moves to the next endpoint that connects; used when the current one is unavailable.
  Error reconnect(const std::shared_ptr<Conn>& failed);
  template <class Fn>
  Error withRetry(const Context& ctx, Fn&& fn);

  EtcdConfig cfg_;
  std::mutex mu_;
  std::shared_ptr<Conn> conn_;  // Guarded by mu_.
  size_t next_endpoint_ = 0;    // Guarded by mu_.
};

/// The end of the key range that holds every key beginning with `prefix`.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace tcd::apiclient
