#pragma once
// The two pieces of shared state the pipeline reads: which device belongs to which table (from
// the last start request) and the last saved value of each point.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/string_map.h"
#include "framework/api/entity.h"

namespace tcd::pipeline {

/// Device → table as the last start request listed them (`cacheConfig` and `cacheConfigNum`).
/// Filled by the manager client's start handler, read by the point and warning paths from any
/// thread. A refill replaces both maps as one unit: a reader sees the old or the new listing,
/// never a mixture.
class ConfigCache {
 public:
  /// Replaces the contents with the tables and devices of `inst`, in order; the last table that
  /// lists a device wins its single-table entry.
  void Refill(const entity::Instance& inst);
  /// The last table listing `device` (`cacheConfig`), if any.
  std::optional<std::string> TableOf(const std::string& device) const;
  /// Every table listing `device` (`cacheConfigNum`), sorted.
  std::vector<std::string> TablesOf(const std::string& device) const;
  /// The table of a device given without one: fails with "传入表id为空且未在配置中找到" when
  /// no table lists it and "传入表id为空且在配置中找到多个表id" when several do.
  Result<std::string> Resolve(const std::string& device) const;

 private:
  struct Entry {
    std::string last;             // cacheConfig
    std::set<std::string> all;    // cacheConfigNum
  };
  using Maps = std::unordered_map<std::string, Entry>;
  std::shared_ptr<const Maps> snapshot() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Maps> maps_ = std::make_shared<Maps>();  // Guarded by mu_.
};

/// The last saved value of each point (`cacheValue`), under the key "%s__%s__%s" (table id,
/// device id, point id). Lives as long as the process and is never emptied. Any thread; the map
/// is split into shards so that concurrent points of different devices rarely meet on a lock.
class LastValueCache {
 public:
  /// The key of a point: table id, device id and point id joined by "__".
  static std::string Key(std::string_view table, std::string_view device, std::string_view point);
  /// The same key written into `out` (whose storage is reused).
  static void KeyInto(std::string& out, std::string_view table, std::string_view device,
                      std::string_view point);

  std::optional<double> Load(std::string_view key) const;
  void Store(std::string_view key, double value);
  /// The value cell of `key`, or null when nothing was saved under it yet. Entries are never
  /// removed, so the cell stays valid (and may be read and written without the lock) as long as
  /// the cache lives.
  std::atomic<double>* Find(std::string_view key);
  /// Number of entries (for tests and metrics).
  size_t Size() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    // Guarded by mu (the map; a cell's value is atomic).
    StringMap<std::atomic<double>> values;
  };
  const Shard& shardOf(std::string_view key) const;
  Shard& shardOf(std::string_view key);

  std::array<Shard, kShards> shards_;
};

}  // namespace tcd::pipeline
