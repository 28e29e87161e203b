#pragma once
// The merged settings tree (file, environment, flags, defaults, later the central document):
// what the entry point and the API client read beside the `Cfg` record.
#include <mutex>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace tcd::framework {

/// Every key in lower case, nested sections as JSON objects. Thread-safe.
class SettingsTree {
 public:
  /// A copy of the whole tree.
  Json All() const;
  /// The value under a dotted key ("etcd", "mq.mqtt.host"), matched without regard to case.
  std::optional<Json> Get(std::string_view key) const;
  /// Merges `doc` over the tree (objects recursively; keys lower-cased); `doc` must be an object.
  Error Merge(const Json& doc);
  /// Replaces the whole tree (keys lower-cased).
  void Reset(Json tree);
  /// Prints like a map: "map[driver:map[id:x] ...]", keys sorted, secret values masked.
  void goFormat(std::string& out, const FmtSpec& s) const;

 private:
  mutable std::mutex mu_;
  Json tree_ = Json::object();  // Guarded by mu_.
};

/// The settings loaded at process start (flags, file, environment, defaults).
SettingsTree& ProcessSettings();

}  // namespace tcd::framework
