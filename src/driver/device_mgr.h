#pragma once
// The effective form of a device table (resolved addresses, custom ids, merged points) and the
// index over it that tells which devices share a connection and translates device ids to custom
// ids and back.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/string_map.h"
#include "common/trim.h"
#include "model/model.h"

namespace tcd::driver {

/// The effective form of `table`: every device with its trimmed address (the table's when its
/// own is empty), its trimmed custom id (the device id when empty), the table's project and id,
/// and its points merged with the table's (own points first, then table points by first id).
model::Model mergeConfig(model::Model table);

/// The index of one effective table. Built once, read-only afterwards: any thread, no lock.
class DeviceMgr {
 public:
  /// Indexes the accepted devices (a usable address, a custom id not taken by an earlier
  /// device); the refused ones are logged. Keeps `table` alive: the index points into it.
  explicit DeviceMgr(std::shared_ptr<const model::Model> table);

  std::optional<std::string> GetCustomId(const std::string& device_id) const;
  const model::Device* GetDevice(std::string_view custom_id) const;
  const model::Device* GetDeviceByDeviceId(const std::string& device_id) const;
  /// Custom ids at `address`, in table order; empty when no device uses it.
  std::vector<std::string> GetAddressMappingDevices(const std::string& address) const;
  /// Distinct addresses of the accepted devices, in the order they first appear in the table.
  std::vector<std::string> ListAddress() const;

  const model::Model& table() const { return *table_; }

 private:
  std::shared_ptr<const model::Model> table_;
  std::map<std::string, std::string> custom_mappings_;            // device id → custom id
  // Hashed: looked up for every point received, across possibly thousands of devices.
  StringMap<const model::Device*> devices_;  // custom id → device
  std::map<std::string, std::vector<std::string>> address_mappings_;  // address → custom ids
  std::vector<std::string> addresses_;                                // first-seen order
};

/// Checks a server address "host:port" (IPv6 hosts in brackets): the host must not be empty and
/// the port must be a decimal number from 1 to 65535 (never wrapped). Empty error: usable.
Error CheckAddress(std::string_view address);

}  // namespace tcd::driver
