#pragma once
// The process configuration the central document is merged into. The framework's configuration
// reader implements this; MemoryConfigStore is the stand-alone form (tests, tools).
#include <mutex>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tcd::apiclient {

/// A configuration tree whose keys are matched without regard to case.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  /// Merges `doc` (an object) into the tree: objects merge key by key, other values replace.
  virtual Error MergeConfigMap(const Json& doc) = 0;
  /// The value under a dotted key ("App.API"), with object keys in lower case; null when absent.
  virtual Json Get(std::string_view key) const = 0;
};

/// An in-memory ConfigStore that keeps every key in lower case. Thread-safe.
class MemoryConfigStore : public ConfigStore {
 public:
  Error MergeConfigMap(const Json& doc) override;
  Json Get(std::string_view key) const override;

 private:
  mutable std::mutex mu_;
  Json root_ = Json::object();  // Guarded by mu_.
};

/// A copy of `v` whose object keys are lower case at every level.
Json LowerKeys(const Json& v);
/// Merges the object `src` into `dst`: objects key by key at every level, anything else replaces.
void MergeJson(Json& dst, const Json& src);

}  // namespace tcd::apiclient
