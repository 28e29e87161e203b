/*
 * Turns a device table into its effective form and indexes the result for lookups by device id,
 * custom id and server address. mergeConfig fills in what a device leaves empty; the constructor
 * then walks the devices of its table once, leaving out those whose address fails CheckAddress or
 * whose custom id is already taken. Lookups by device id go through the custom id to the device.
 * The device map stores pointers into the shared table, so that table must stay unchanged while
 * the index exists.
 */
#include "driver/device_mgr.h"

#include <set>

#include "common/format.h"
#include "framework/config.h"
#include "log/logger.h"

namespace tcd::driver {

// The last colon separates the port, so "[::1]:502" gives host "[::1]" and port "502". Without
// brackets, "::1:502" leaves "::1", which still holds a colon and is refused, because the end of
// the host would be ambiguous.
Error CheckAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("服务器地址 %s 缺少端口", address);
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Errorf("服务器地址 %s 无效, IPv6 地址须写在方括号内", address);
  }
  if (TrimSpace(host).empty()) return Errorf("服务器地址 %s 的主机为空", address);
  // Digits only, value checked as it grows: "99999" or "-1" must not reach the resolver, which
  // would wrap them into another port.
  uint32_t value = 0;
  // The five-digit limit keeps an accepted value at or below 99999, so it cannot wrap in 32 bits;
  // a longer port is refused whatever the loop computes.
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || value < 1 || value > 65535) {
    return Errorf("服务器地址 %s 的端口 %s 无效, 应为 1 到 65535", address, port);
  }
  return {};
}

model::Model mergeConfig(model::Model table) {
  if (table.Devices.empty()) return table;
  const std::string table_address(TrimSpace(table.Config.Settings.Address));
  const std::vector<entity::Tag>& table_tags = table.Config.Tags;
  for (model::Device& dev : table.Devices) {
    dev.ProjectId = table.ProjectId;
    dev.ModelId = table.Id;
    model::DeviceSettings& ds = dev.Config.Settings;
    ds.CustomId = std::string(TrimSpace(ds.CustomId));
    if (ds.CustomId.empty()) ds.CustomId = dev.Id;
    ds.Address = std::string(TrimSpace(ds.Address));
    if (ds.Address.empty()) ds.Address = table_address;
    if (dev.Config.Tags.empty()) {
      dev.Config.Tags = table_tags;
      continue;
    }
    std::set<std::string> seen;
    // Seeding with the device's own ids lets its own points win: own points a, b and table points
    // b, c, c give a, b, c.
    for (const entity::Tag& t : dev.Config.Tags) seen.insert(t.ID);
    for (const entity::Tag& t : table_tags) {
      if (seen.insert(t.ID).second) dev.Config.Tags.push_back(t);
    }
  }
  return table;
}

DeviceMgr::DeviceMgr(std::shared_ptr<const model::Model> table) : table_(std::move(table)) {
  std::map<std::string, std::vector<std::string>> refused;
  std::vector<std::string> refused_order;
  for (const model::Device& dev : table_->Devices) {
    const std::string address(TrimSpace(dev.Config.Settings.Address));
    if (address.empty()) {
      logger::Errorf("模型未配置服务器地址并且设备[%s]也未配置服务器地址", dev.Id);
      continue;
    }
    // The address is checked before the custom id, so a device refused here does not claim its id
    // and a later device can still take it.
    if (Error err = CheckAddress(address); err.failed()) {
      logger::Errorf("表 '%s' 的设备[%s]未启用, %s", table_->Id, dev.Id, err.Text());
      continue;
    }
    const std::string& custom_id = dev.Config.Settings.CustomId;
    // The first device keeps the id. Later ones are only collected for the log lines after the
    // loop and add nothing to the index.
    if (devices_.contains(custom_id)) {
      auto [it, fresh] = refused.try_emplace(custom_id);
      if (fresh) refused_order.push_back(custom_id);
      it->second.push_back(dev.Id);
      continue;
    }
    devices_.emplace(custom_id, &dev);
    custom_mappings_[dev.Id] = custom_id;
    auto [it, fresh] = address_mappings_.try_emplace(address);
    if (fresh) addresses_.push_back(address);
    it->second.push_back(custom_id);
  }
  if (refused.empty()) return;
  Context ctx = logger::NewPGTMContext(Context(), framework::Cfg.Project,
                                       framework::Cfg.GroupID.Get(), table_->Id, "启动驱动");
  auto log = logger::WithContext(logger::NewFocusContext(ctx, 1));
  for (const std::string& custom_id : refused_order) {
    log->Errorf("在表 '%s' 找到多个设备的自定义标识为 '%s', 设备列表 %+v", table_->Id, custom_id,
                refused[custom_id]);
  }
}

std::optional<std::string> DeviceMgr::GetCustomId(const std::string& device_id) const {
  auto it = custom_mappings_.find(device_id);
  if (it == custom_mappings_.end()) return std::nullopt;
  return it->second;
}

const model::Device* DeviceMgr::GetDevice(std::string_view custom_id) const {
  auto it = devices_.find(custom_id);
  return it == devices_.end() ? nullptr : it->second;
}

const model::Device* DeviceMgr::GetDeviceByDeviceId(const std::string& device_id) const {
  auto custom_id = GetCustomId(device_id);
  return custom_id ? GetDevice(*custom_id) : nullptr;
}

std::vector<std::string> DeviceMgr::GetAddressMappingDevices(const std::string& address) const {
  auto it = address_mappings_.find(address);
  return it == address_mappings_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> DeviceMgr::ListAddress() const { return addresses_; }

}  // namespace tcd::driver
