// Table settings refused at Start: values a connection could not honour are refused with a text
// naming the table and the key, the other tables start.
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "driver/driver.h"
#include "driver_test_util.h"

namespace tcd::driver {
namespace {

using namespace testing;  // NOLINT

// Accepts an encoder result that is either a plain string or a wrapper with value(). The branch
// must be chosen at compile time, because std::string has no value() and an ordinary if would not
// compile.
template <class T>
std::string TextOf(T&& encoded) {
  if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
    return encoded;
  } else {
    return encoded.value();
  }
}

// Start takes the configuration as raw JSON bytes, so the tables are wrapped in an instance and
// encoded the way the driver will read them.
std::vector<uint8_t> Config(const std::vector<model::Model>& tables) {
  model::DriverInstance inst;
  inst.ID = "drv";
  inst.Models = tables;
  std::string text = TextOf(EncodeJson(inst));
  return {text.begin(), text.end()};
}

// Nothing listens on port 1: tables that start just keep trying to connect.
constexpr const char* kAddress = "127.0.0.1:1";

TEST(DriverSettingsTest, RefusesOutOfRangeSettingsNamingTableAndKey) {
  struct Case {
    std::string table;
    std::function<void(model::Settings&)> edit;
    std::string text;  // after "启动驱动: 表=<table>. 设备表的配置不正确, "
  };
  const std::vector<Case> cases = {
      {"buf-huge", [](auto& s) { s.BufferSize = 1000000000000; },
       "设备表 buf-huge 的 bufferSize 1000000000000 超出范围, 应为 1 到 67108864 字节"},
      {"buf-over", [](auto& s) { s.BufferSize = kMaxBufferSize + 1; },
       "设备表 buf-over 的 bufferSize 67108865 超出范围, 应为 1 到 67108864 字节"},
      {"reconnect", [](auto& s) { s.ReconnectInterval = 10000000000; },
       "设备表 reconnect 的 reconnectInterval 10000000000 超出范围, 应为 1 到 31536000 秒"},
      {"interval",
       [](auto& s) {
         // The first timer has the same bad interval but is disabled. The expected text names
         // timers[1], so a disabled timer is not range-checked but still counts in the index.
         s.Timers = {Timer("function handler() {}", 10000000000, 0, 0, false),
                     Timer("function handler() {}", 10000000000, 0)};
       },
       "设备表 interval 的 timers[1].interval 10000000000 超出范围, 应为 1 到 31536000 秒"},
      {"delay", [](auto& s) { s.Timers = {Timer("function handler() {}", 1, 0, 10000000000000)}; },
       "设备表 delay 的 timers[0].delay 10000000000000 超出范围, 应为 0 到 31536000000 毫秒"},
      {"port-wraps", [](auto& s) { s.Address = "[::1]:99999"; },
       "设备表 port-wraps 的 address 无效, 服务器地址 [::1]:99999 的端口 99999 无效, 应为 1 到 65535"},
      {"port-zero", [](auto& s) { s.Address = "127.0.0.1:0"; },
       "设备表 port-zero 的 address 无效, 服务器地址 127.0.0.1:0 的端口 0 无效, 应为 1 到 65535"},
      {"port-negative", [](auto& s) { s.Address = "127.0.0.1:-1"; },
       "设备表 port-negative 的 address 无效, 服务器地址 127.0.0.1:-1 的端口 -1 无效, 应为 1 到 65535"},
      {"port-name", [](auto& s) { s.Address = "127.0.0.1:http"; },
       "设备表 port-name 的 address 无效, 服务器地址 127.0.0.1:http 的端口 http 无效, 应为 1 到 65535"},
      {"no-host", [](auto& s) { s.Address = " :502 "; },
       "设备表 no-host 的 address 无效, 服务器地址 :502 的主机为空"},
      {"no-port", [](auto& s) { s.Address = "127.0.0.1"; },
       "设备表 no-port 的 address 无效, 服务器地址 127.0.0.1 缺少端口"},
  };
  std::vector<model::Model> tables;
  for (const Case& c : cases) {
    TableOpts o;
    o.id = c.table;
    // Each table starts from the same usable address and gets one edit, so the setting under test
    // is the sole reason for its refusal. The edit runs on the stored element, before the next
    // push_back can move it.
    tables.push_back(Table(kAddress, o));
    c.edit(tables.back().Config.Settings);
  }
  // The largest accepted values start.
  TableOpts edge;
  edge.id = "edge";
  tables.push_back(Table(kAddress, edge));
  auto& s = tables.back().Config.Settings;
  s.BufferSize = kMaxBufferSize;
  s.ReconnectInterval = kMaxIntervalSeconds;
  // The interval is given in seconds and the delay in milliseconds, hence the factor of 1000:
  // 31536000 s correspond to the 31536000000 ms named in the delay message.
  s.Timers = {Timer("function handler() {}", kMaxIntervalSeconds, 0, kMaxIntervalSeconds * 1000)};

  // The log capture, the app and the context are declared before the driver, so they are destroyed
  // after it and outlast whatever it still does with them.
  LogCapture logs;
  RecordingApp app;
  Context ctx;
  auto drv = NewDriver(nullptr);
  // Start succeeds although most tables are refused: a bad table shows up in the log and in
  // model(), not in the result of Start.
  ASSERT_TRUE(drv->Start(ctx, app, Config(tables)).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // A count of exactly one also catches a table whose refusal is logged twice, and the full text
    // ties each message to its own table and key.
    EXPECT_EQ(logs.count("启动驱动: 表=" + c.table + ". 设备表的配置不正确, " + c.text), 1u);
    EXPECT_EQ(drv->model(c.table), nullptr);
  }
  // The table at the upper limits must exist, which shows that the bounds are inclusive.
  EXPECT_NE(drv->model("edge"), nullptr);
  EXPECT_EQ(logs.count("启动驱动: 完成"), 1u);
  (void)drv->Stop(ctx, app);
}

}  // namespace
}  // namespace tcd::driver
