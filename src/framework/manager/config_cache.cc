/*
 * Keeps a device-to-table listing that is replaced whole. Refill builds the new maps without the
 * lock and swaps them in under it; the lookups hold the lock just long enough to copy the shared
 * pointer, so a refill during a search leaves the searched maps alive and unchanged.
 */
#include "framework/manager/config_cache.h"

namespace tcd::manager {

void ConfigCache::Refill(const entity::Instance& inst) {
  auto maps = std::make_shared<Maps>();
  for (const auto& table : inst.Tables) {
    for (const auto& dev : table.Devices) {
      maps->all[dev.Id].insert(table.Id);
      maps->last[dev.Id] = table.Id;
    }
  }
  std::lock_guard lk(mu_);
  maps_ = std::move(maps);
}

std::optional<std::string> ConfigCache::TableOf(const std::string& device) const {
  std::shared_ptr<const Maps> m;
  {
    std::lock_guard lk(mu_);
    m = maps_;
  }
  auto it = m->last.find(device);
  if (it == m->last.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ConfigCache::TablesOf(const std::string& device) const {
  std::shared_ptr<const Maps> m;
  {
    std::lock_guard lk(mu_);
    m = maps_;
  }
  auto it = m->all.find(device);
  if (it == m->all.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace tcd::manager
