#pragma once
// Which device belongs to which device table, as the last start request listed them. Filled by
// the start handler, read by the point pipeline and the warning path to find a missing table id.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/api/entity.h"

namespace tcd::manager {

/// Thread-safe. A refill replaces both maps as a whole, so a reader sees the old or the new
/// configuration, never a mixture.
class ConfigCache {
 public:
  /// Replaces the contents with the tables and devices of `inst` (the last table listing a
  /// device wins the single-table entry).
  void Refill(const entity::Instance& inst);
  /// The last table listing `device`, if any (`cacheConfig`).
  std::optional<std::string> TableOf(const std::string& device) const;
  /// Every table listing `device`, sorted (`cacheConfigNum`).
  std::vector<std::string> TablesOf(const std::string& device) const;

 private:
  struct Maps {
    std::map<std::string, std::string> last;            // device -> table
    std::map<std::string, std::set<std::string>> all;   // device -> tables
  };
  mutable std::mutex mu_;
  std::shared_ptr<const Maps> maps_ = std::make_shared<Maps>();  // Guarded by mu_.
};

}  // namespace tcd::manager
