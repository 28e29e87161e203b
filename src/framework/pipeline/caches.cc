/*
 * Holds the pipeline's two shared caches. ConfigCache publishes an immutable device listing
 * through a shared pointer, which readers copy under a short lock and then search freely.
 * LastValueCache spreads its keys over shards by hash; a shard's lock guards the map structure,
 * while the values are atomics that can change under a shared lock or none.
 */
#include "framework/pipeline/caches.h"

#include <functional>

namespace tcd::pipeline {

void ConfigCache::Refill(const entity::Instance& inst) {
  auto maps = std::make_shared<Maps>();
  for (const auto& table : inst.Tables) {
    for (const auto& dev : table.Devices) {
      Entry& e = (*maps)[dev.Id];
      e.all.insert(table.Id);
      e.last = table.Id;
    }
  }
  std::lock_guard lock(mu_);
  maps_ = std::move(maps);
}

std::shared_ptr<const ConfigCache::Maps> ConfigCache::snapshot() const {
  std::lock_guard lock(mu_);
  return maps_;
}

std::optional<std::string> ConfigCache::TableOf(const std::string& device) const {
  auto maps = snapshot();
  auto it = maps->find(device);
  if (it == maps->end()) return std::nullopt;
  return it->second.last;
}

std::vector<std::string> ConfigCache::TablesOf(const std::string& device) const {
  auto maps = snapshot();
  auto it = maps->find(device);
  if (it == maps->end()) return {};
  return {it->second.all.begin(), it->second.all.end()};
}

Result<std::string> ConfigCache::Resolve(const std::string& device) const {
  auto maps = snapshot();  // one snapshot, so both answers come from the same start request
  auto it = maps->find(device);
  if (it == maps->end()) return Error::New("传入表id为空且未在配置中找到");
  // The tables form a set, so a device repeated within one table still counts once; past this
  // check, `last` is the sole table.
  if (it->second.all.size() > 1) return Error::New("传入表id为空且在配置中找到多个表id");
  return it->second.last;
}

std::string LastValueCache::Key(std::string_view table, std::string_view device,
                                std::string_view point) {
  std::string key;
  KeyInto(key, table, device, point);
  return key;
}

void LastValueCache::KeyInto(std::string& out, std::string_view table, std::string_view device,
                             std::string_view point) {
  out.clear();
  // The 4 covers the two "__" separators, so the appends below need at most this one allocation.
  // The views must not point into `out`, which has just been cleared.
  out.reserve(table.size() + device.size() + point.size() + 4);
  out.append(table).append("__").append(device).append("__").append(point);
}

const LastValueCache::Shard& LastValueCache::shardOf(std::string_view key) const {
  return shards_[StringHash{}(key) % kShards];
}

LastValueCache::Shard& LastValueCache::shardOf(std::string_view key) {
  // Both overloads must pick the same shard for a key, or Load would miss what Store wrote.
  return shards_[StringHash{}(key) % kShards];
}

std::optional<double> LastValueCache::Load(std::string_view key) const {
  const Shard& s = shardOf(key);
  std::shared_lock lock(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second.load(std::memory_order_relaxed);
}

std::atomic<double>* LastValueCache::Find(std::string_view key) {
  Shard& s = shardOf(key);
  std::shared_lock lock(s.mu);
  auto it = s.values.find(key);
  return it == s.values.end() ? nullptr : &it->second;
}

void LastValueCache::Store(std::string_view key, double value) {
  // A known key is updated without the exclusive lock, so repeated saves of a point do not block
  // readers of its shard.
  if (std::atomic<double>* cell = Find(key)) {
    cell->store(value, std::memory_order_relaxed);
    return;
  }
  Shard& s = shardOf(key);
  std::unique_lock lock(s.mu);
  // Another thread may have added the key between Find releasing its lock and this one being
  // taken; try_emplace then keeps that cell, and the value is stored into it.
  auto [it, inserted] = s.values.try_emplace(std::string(key), value);
  if (!inserted) it->second.store(value, std::memory_order_relaxed);
}

size_t LastValueCache::Size() const {
  size_t n = 0;
  // Shards are locked one after another, so the total may mix moments while other threads are
  // adding keys.
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.values.size();
  }
  return n;
}

}  // namespace tcd::pipeline
