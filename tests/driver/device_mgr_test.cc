/*
 * Checks how a table and its devices become the lookups the driver works from. Small builders make
 * a raw table, mergeConfig gives each device its trimmed address, custom id, project and points,
 * and DeviceMgr indexes the result by device id, custom id and address. Devices that cannot be
 * served are left out and reported in the log. Tests that read the log create their LogCapture
 * before the manager, so nothing logged while it is built is missed.
 */
#include "driver/device_mgr.h"

#include <gtest/gtest.h>

#include "framework/config.h"
#include "support/device_log_capture.h"

namespace tcd::driver {
namespace {

entity::Tag tag(std::string id, std::string name = "") {
  entity::Tag t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  return t;
}

// The preset project differs from the table's p1, so a merge that failed to overwrite it would
// show up.
model::Device device(std::string id, std::string custom = "", std::string address = "",
                     std::vector<entity::Tag> tags = {}) {
  model::Device d;
  d.Id = std::move(id);
  d.ProjectId = "other-project";
  d.Config.Settings.CustomId = std::move(custom);
  d.Config.Settings.Address = std::move(address);
  d.Config.Tags = std::move(tags);
  return d;
}

model::Model table(std::string address, std::vector<model::Device> devices,
                   std::vector<entity::Tag> tags = {}) {
  model::Model m;
  m.Id = "t1";
  m.ProjectId = "p1";
  m.Config.Settings.Address = std::move(address);
  m.Config.Tags = std::move(tags);
  m.Devices = std::move(devices);
  return m;
}

// Renders a tag as ID/Name, or as the ID alone without a name, so one comparison checks order,
// duplicates and which side a tag came from: the device's b gives "b/own-b", the table's gives
// "b".
std::vector<std::string> ids(const std::vector<entity::Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID + (t.Name.empty() ? "" : "/" + t.Name));
  return out;
}

// Blank counts as unset after trimming: the custom id " A " becomes "A", while "  " falls back to
// the device id d2. Addresses follow the same rule, so d1 and d3 inherit the table's in trimmed
// form and d2 keeps its own.
TEST(MergeConfigTest, ResolvesAddressCustomIdProjectAndTable) {
  auto m = mergeConfig(table(" 10.0.0.1:502 ", {device("d1", " A "), device("d2", "  ", " 10.0.0.2:1 "),
                                                device("d3")}));
  ASSERT_EQ(m.Devices.size(), 3u);
  EXPECT_EQ(m.Devices[0].Config.Settings.CustomId, "A");
  EXPECT_EQ(m.Devices[0].Config.Settings.Address, "10.0.0.1:502");
  EXPECT_EQ(m.Devices[1].Config.Settings.CustomId, "d2");
  EXPECT_EQ(m.Devices[1].Config.Settings.Address, "10.0.0.2:1");
  EXPECT_EQ(m.Devices[2].Config.Settings.CustomId, "d3");
  for (const auto& d : m.Devices) {
    EXPECT_EQ(d.ProjectId, "p1");
    EXPECT_EQ(d.ModelId, "t1");
  }
  // The table's own settings keep their text.
  EXPECT_EQ(m.Config.Settings.Address, " 10.0.0.1:502 ");
}

// The device's own b and x come first and block table points with the same ID. The table then adds
// a/ta1, its b is dropped as already present, a/ta2 is dropped because a was just added, and c
// follows.
TEST(MergeConfigTest, MergesPointsDeviceFirstThenTableByFirstId) {
  const std::vector<entity::Tag> table_tags{tag("a", "ta1"), tag("b"), tag("a", "ta2"), tag("c")};
  auto m = mergeConfig(table("h:1", {device("own", "", "", {tag("b", "own-b"), tag("x")}),
                                     device("none")},
                             table_tags));
  EXPECT_EQ(ids(m.Devices[0].Config.Tags),
            (std::vector<std::string>{"b/own-b", "x", "a/ta1", "c"}));
  // A device without points gets the table's exactly, duplicates included.
  EXPECT_EQ(ids(m.Devices[1].Config.Tags),
            (std::vector<std::string>{"a/ta1", "b", "a/ta2", "c"}));
}

TEST(MergeConfigTest, NoDevicesIsUnchanged) {
  auto m = mergeConfig(table(" x ", {}));
  EXPECT_EQ(m.Config.Settings.Address, " x ");
  EXPECT_TRUE(m.Devices.empty());
}

std::shared_ptr<const model::Model> effective(model::Model m) {
  return std::make_shared<const model::Model>(mergeConfig(std::move(m)));
}

// d1 and d2 share one address only because " h:1 " was trimmed in the merge. The address lookup
// yields custom ids in device order. Lookups match exactly: "A" is no device id, and " A" is no
// custom id.
TEST(DeviceMgrTest, IndexesAcceptedDevicesAndSharesAddresses) {
  DeviceMgr mgr(effective(table("", {device("d1", "A", "h:1"), device("d2", "", " h:1 "),
                                      device("d3", "C", "h:2")})));
  EXPECT_EQ(mgr.GetAddressMappingDevices("h:1"), (std::vector<std::string>{"A", "d2"}));
  EXPECT_EQ(mgr.GetAddressMappingDevices("h:2"), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(mgr.GetAddressMappingDevices("h:3").empty());
  EXPECT_EQ(mgr.ListAddress(), (std::vector<std::string>{"h:1", "h:2"}));
  EXPECT_EQ(mgr.GetCustomId("d1").value_or("-"), "A");
  EXPECT_FALSE(mgr.GetCustomId("A").has_value());
  ASSERT_NE(mgr.GetDevice("A"), nullptr);
  EXPECT_EQ(mgr.GetDevice("A")->Id, "d1");
  EXPECT_EQ(mgr.GetDevice(" A"), nullptr);
  ASSERT_NE(mgr.GetDeviceByDeviceId("d3"), nullptr);
  EXPECT_EQ(mgr.GetDeviceByDeviceId("d3")->Config.Settings.CustomId, "C");
  EXPECT_EQ(mgr.GetDeviceByDeviceId("nope"), nullptr);
}

TEST(DeviceMgrTest, RefusesDevicesWithoutAddressWithAnErrorLog) {
  testing::LogCapture logs;
  DeviceMgr mgr(effective(table("  ", {device("d1"), device("d2", "", "h:1")})));
  EXPECT_EQ(mgr.GetDeviceByDeviceId("d1"), nullptr);
  EXPECT_NE(mgr.GetDeviceByDeviceId("d2"), nullptr);
  EXPECT_EQ(mgr.ListAddress(), (std::vector<std::string>{"h:1"}));
  auto rs = logs.find("模型未配置服务器地址并且设备[d1]也未配置服务器地址");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].level, "ERROR");
}

TEST(DeviceMgrTest, AddressesNeedAHostAndAPortFrom1To65535) {
  struct Case {
    std::string address;
    std::string error;  // "" when usable
  };
  // 4294967297 is 2^32 + 1 and would pass as port 1 if it were cut to 32 bits. A sign is refused
  // although +80 is a number in range, and an empty port leaves two spaces in the message.
  for (const auto& c : std::vector<Case>{
           {"10.0.0.1:502", ""},
           {"h:1", ""},
           {"h:65535", ""},
           {"[::1]:502", ""},
           {"[::1]:99999", "服务器地址 [::1]:99999 的端口 99999 无效, 应为 1 到 65535"},
           {"h:65536", "服务器地址 h:65536 的端口 65536 无效, 应为 1 到 65535"},
           {"h:0", "服务器地址 h:0 的端口 0 无效, 应为 1 到 65535"},
           {"h:4294967297", "服务器地址 h:4294967297 的端口 4294967297 无效, 应为 1 到 65535"},
           {"h:+80", "服务器地址 h:+80 的端口 +80 无效, 应为 1 到 65535"},
           {"h:", "服务器地址 h: 的端口  无效, 应为 1 到 65535"},
           {":80", "服务器地址 :80 的主机为空"},
           {"[]:80", "服务器地址 []:80 的主机为空"},
           {"::1:80", "服务器地址 ::1:80 无效, IPv6 地址须写在方括号内"},
           {"h", "服务器地址 h 缺少端口"},
       }) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(CheckAddress(c.address).Text(), c.error);
  }
}

// An unusable own address is not replaced by the table's: d1 stays out although h:1 would work,
// while d2, which has none, inherits it.
TEST(DeviceMgrTest, RefusesDevicesWithAnUnusableAddress) {
  testing::LogCapture logs;
  DeviceMgr mgr(effective(table("h:1", {device("d1", "", "h:99999"), device("d2")})));
  EXPECT_EQ(mgr.GetDeviceByDeviceId("d1"), nullptr);
  EXPECT_NE(mgr.GetDeviceByDeviceId("d2"), nullptr);
  EXPECT_EQ(mgr.ListAddress(), (std::vector<std::string>{"h:1"}));
  auto rs = logs.find("表 't1' 的设备[d1]未启用, 服务器地址 h:99999 的端口 99999 无效, 应为 1 到 65535");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].level, "ERROR");
}

TEST(DeviceMgrTest, ReportsDuplicateCustomIdsWithFocus) {
  framework::Cfg.Project = "proj";
  framework::Cfg.GroupID.Set("grp");
  testing::LogCapture logs;
  struct Case {
    std::string name;
    std::vector<model::Device> devices;
    std::string kept;
    std::string custom;
    std::string report;
  };
  // The first device in table order keeps the custom id and the report lists only the later ones.
  // In the first case d1 falls back to its own id, which d2 then claims; in the second " X "
  // collides once trimmed.
  for (const auto& c : std::vector<Case>{
           {"custom id equal to another device id", {device("d1"), device("d2", "d1")}, "d1", "d1",
            "在表 't1' 找到多个设备的自定义标识为 'd1', 设备列表 [d2]"},
           {"three with one custom id", {device("a", "X"), device("b", "X"), device("c", " X ")}, "a",
            "X", "在表 't1' 找到多个设备的自定义标识为 'X', 设备列表 [b c]"},
       }) {
    SCOPED_TRACE(c.name);
    // One capture serves all cases, so the count is taken per case. One new record is expected
    // even when both b and c are refused.
    size_t before = logs.records().size();
    auto m = table("h:1", c.devices);
    DeviceMgr mgr(effective(m));
    ASSERT_NE(mgr.GetDevice(c.custom), nullptr);
    EXPECT_EQ(mgr.GetDevice(c.custom)->Id, c.kept);
    EXPECT_EQ(mgr.GetAddressMappingDevices("h:1").size(), 1u);
    auto rs = logs.records();
    ASSERT_EQ(rs.size(), before + 1);
    const auto& r = rs.back();
    EXPECT_EQ(r.msg, c.report);
    EXPECT_EQ(r.level, "ERROR");
    EXPECT_EQ(r.fields.value("module", ""), "启动驱动");
    EXPECT_EQ(r.fields.value("projectId", ""), "proj");
    EXPECT_EQ(r.fields.value("group", ""), "grp");
    EXPECT_EQ(r.fields.value("table", ""), "t1");
    EXPECT_EQ(r.fields.value("focus", 0), 1);
  }
}

}  // namespace
}  // namespace tcd::driver
