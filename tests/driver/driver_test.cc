// The driver object: Start/Stop over configurations, commands through Run, the refusals.
#include "driver/driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "driver_test_util.h"
#include "model/schema.h"

namespace tcd::driver {
namespace {

using namespace testing;  // NOLINT

// Encodes the tables to JSON text, so a Start in these tests also exercises the driver's
// configuration parsing.
std::vector<uint8_t> Config(std::vector<model::Model> tables) {
  model::DriverInstance inst;
  inst.ID = "drv";
  inst.Models = std::move(tables);
  std::string text = EncodeJson(inst).value();
  return {text.begin(), text.end()};
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

entity::Command Cmd(std::string table, std::string device, std::string json,
                    std::string serial = "sn1") {
  entity::Command c;
  c.Table = std::move(table);
  c.Id = std::move(device);
  c.SerialNo = std::move(serial);
  c.Cmd = Bytes(json);
  return c;
}

// An App whose LogInfo fails unexpectedly (a fault below Run).
class ThrowingApp : public RecordingApp {
 public:
  void LogInfo(const std::string&, const std::string&, const Json&) override {
    throw std::runtime_error("boom");
  }
};

// The destructor's body runs before the members are destroyed, so Stop still has a live driver,
// context, app and log capture. It also runs for tests that did not start the driver or already
// stopped it, so Stop has to accept both.
struct DriverFixture : ::testing::Test {
  LogCapture logs;
  RecordingApp app;
  std::shared_ptr<TcpClientDriver> drv = NewDriver(nullptr);
  Context ctx;
  ~DriverFixture() override { (void)drv->Stop(ctx, app); }
};

TEST_F(DriverFixture, RefusesWhatItDoesNotSupport) {
  EXPECT_EQ(drv->BatchRun(ctx, app, {}).error().Text(), "不支持批量写入指令");
  EXPECT_EQ(drv->WriteTag(ctx, app, {}).error().Text(), "不支持数据点写入");
  EXPECT_EQ(drv->Debug(ctx, app, {1, 2}).error().Text(), "不支持 debug");
  EXPECT_EQ(drv->HttpProxy(ctx, app, "GET", {}, {}).error().Text(), "不支持 HttpProxy");
  EXPECT_EQ(*drv->Schema(ctx, app), model::Schema());
}

// Run is asked in three states: before any Start, after a Start whose valid configuration has no
// tables, and with tables present. The first two give the same answer, because an empty
// configuration is accepted and leaves nothing to run.
TEST_F(DriverFixture, IdleAndUnknownTablesAnswerRun) {
  EXPECT_EQ(drv->Run(ctx, app, Cmd("t1", "d1", "{}")).error().Text(),
            "驱动未关联任何设备表, 请确保添加设备后重启驱动");
  EXPECT_TRUE(drv->Start(ctx, app, Bytes("{}")).ok());
  EXPECT_EQ(logs.count("启动驱动: 该驱动未关联任何设备表"), 1u);
  EXPECT_EQ(drv->Run(ctx, app, Cmd("t1", "d1", "{}")).error().Text(),
            "驱动未关联任何设备表, 请确保添加设备后重启驱动");
  DeviceServer dev;
  TableOpts empty;
  empty.id = "empty";
  // Table() puts in d1 when it is given no devices, so the list has to be emptied afterwards.
  auto no_devices = Table(dev.address(), empty);
  no_devices.Devices.clear();
  ASSERT_TRUE(drv->Start(ctx, app, Config({Table(dev.address()), no_devices})).ok());
  EXPECT_EQ(logs.count("启动驱动: 表=empty. 设备表内没有添加任何设备"), 1u);
  EXPECT_EQ(drv->Run(ctx, app, Cmd("empty", "dX", "{}")).error().Text(), "设备不存在: dX");
  EXPECT_EQ(drv->Run(ctx, app, Cmd("t1", "dX", "{}")).error().Text(),
            "未找到设备, 请确保添加设备后重启驱动");
  // [1] is valid JSON but not an object. Comparing rfind(..., 0) with 0 tests the prefix alone and
  // leaves the rest of the message open.
  EXPECT_EQ(drv->Run(ctx, app, Cmd("t1", "d1", "[1]")).error().Text().rfind("解析指令参数失败, ", 0), 0u);
}

// A new Start ends what is running, even when it fails itself. The stop messages count once after
// two starts, so the first, with nothing running, logged none; the later text that is not JSON
// still closes connection 1 and leaves no table behind.
TEST_F(DriverFixture, StartTwiceClosesTheFirstConnections) {
  DeviceServer dev;
  ASSERT_TRUE(drv->Start(ctx, app, Config({Table(dev.address())})).ok());
  ASSERT_TRUE(dev.WaitConnections(1));
  ASSERT_TRUE(drv->Start(ctx, app, Config({Table(dev.address())})).ok());
  // The old connection is gone before the new configuration connects.
  EXPECT_TRUE(dev.WaitPeerClosed(0));
  EXPECT_TRUE(dev.WaitConnections(2));
  EXPECT_EQ(logs.count("开始停止驱动"), 1u);
  EXPECT_EQ(logs.count("驱动已停止"), 1u);
  ASSERT_TRUE(drv->Start(ctx, app, Bytes("not json")).Text().rfind("解析驱动配置失败, ", 0) == 0);
  EXPECT_TRUE(dev.WaitPeerClosed(1));
  EXPECT_EQ(drv->model("t1"), nullptr);
}

// Each faulty table is refused on its own and t1 still starts. Whitespace counts as no parse
// script, and a table lacking both scripts is reported for the parse script alone, hence the zero
// count for the split message.
TEST_F(DriverFixture, BadTablesAreSkippedWhileOthersRun) {
  DeviceServer dev;
  TableOpts syntax, blank, both;
  syntax.id = "syntax";
  syntax.parse = "function handler(client, data) {";
  blank.id = "blank";
  blank.parse = "  \n ";
  both.id = "both";
  both.parse = "";
  both.split = "";
  ASSERT_TRUE(drv->Start(ctx, app,
                         Config({Table(dev.address(), syntax), Table(dev.address(), blank),
                                 Table(dev.address(), both), Table(dev.address())}))
                  .ok());
  ASSERT_TRUE(dev.WaitConnections(1));
  EXPECT_EQ(logs.count("启动驱动: 表=syntax. 启动服务失败, 创建客户端连接失败, 解析数据处理脚本失败"), 1u);
  EXPECT_EQ(logs.count("启动驱动: 表=blank. 设备表的配置不正确, 未定义数据处理脚本"), 1u);
  EXPECT_EQ(logs.count("启动驱动: 表=both. 设备表的配置不正确, 未定义数据处理脚本"), 1u);
  EXPECT_EQ(logs.count("未定义拆包处理脚本"), 0u);
  EXPECT_NE(drv->model("t1"), nullptr);
  EXPECT_EQ(drv->model("syntax"), nullptr);
  EXPECT_EQ(logs.count("启动驱动: 完成"), 1u);
}

TEST_F(DriverFixture, CommandsReachTheDeviceAndAreReported) {
  DeviceServer dev;
  ASSERT_TRUE(drv->Start(ctx, app,
                         Config({Table(dev.address(), {},
                                       {Device("d1", "dev1"), Device("d2", "", "")})}))
                  .ok());
  ASSERT_TRUE(dev.WaitConnections(1));
  // The server having accepted does not show that the client has taken note. The connection
  // script's log line does, and Run refuses a command while the connection is not up.
  ASSERT_TRUE(logs.WaitFor("conn:true"));

  // echo: the handler gets the custom id and the re-encoded command.
  auto r = drv->Run(ctx, app,
                    Cmd("t1", "d1", R"({"id":"c1","name":"echo","ops":[{"value":5,"offset":2}],"params":{"a":1}})"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(dev.WaitReceived(1, 0));
  auto rec = dev.Received(0);
  // The echo may arrive in pieces: wait until it is whole JSON.
  for (int i = 0; i < 200 && !nlohmann::json::accept(std::string(rec.begin(), rec.end())); ++i) {
    dev.WaitReceived(rec.size() + 1, 0, Ms(50));
    rec = dev.Received(0);
  }
  auto echoed = nlohmann::json::parse(std::string(rec.begin(), rec.end()));
  EXPECT_EQ(echoed["serialNo"], "sn1");
  EXPECT_EQ(echoed["table"], "t1");
  // The script is given the custom id, although the command named the device by its id d1.
  EXPECT_EQ(echoed["deviceId"], "dev1");
  const auto& command = echoed["command"];
  std::vector<std::string> keys;
  for (auto& [k, v] : command.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ops", "params"}));
  // Operations do not pass through as raw text: value comes back as Value, and index, Length and
  // ValueBytes, absent from the input, appear as null, 0 and null. Scripts can count on these
  // keys.
  const auto& op = command["ops"][0];
  EXPECT_EQ(op["Value"], 5);
  EXPECT_TRUE(op["index"].is_null());
  EXPECT_EQ(op["Length"], 0);
  EXPECT_TRUE(op["ValueBytes"].is_null());
  EXPECT_EQ(op["offset"], 2);
  EXPECT_EQ(command["params"]["a"], 1);
  auto infos = app.deviceLogs();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().level, "info");
  EXPECT_EQ(infos.back().message["status"], "Success");
  EXPECT_EQ(infos.back().message["desc"], "执行成功");
  EXPECT_TRUE(app.runLogs().empty());

  struct Case {
    std::string name, device, want;
  };
  // An undefined result counts as success with nothing sent, as the 0 byte line after the loop
  // confirms. A result that is not a Buffer, and an exception, both fail, and the returned error
  // and the run log must then carry the same text.
  for (const auto& c : std::vector<Case>{
           {"undef", "d1", ""},
           {"str", "d1", "指令脚本返回结果不是有效的 Buffer 对象"},
           {"throw", "d1", "执行指令脚本失败, "},
       }) {
    SCOPED_TRACE(c.name);
    size_t runs = app.runLogs().size();
    auto res = drv->Run(ctx, app, Cmd("t1", c.device, R"({"name":")" + c.name + R"("})", "sn-" + c.name));
    if (c.want.empty()) {
      EXPECT_TRUE(res.ok()) << res.error().Text();
      EXPECT_EQ(app.runLogs().size(), runs);
      continue;
    }
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text().rfind(c.want, 0), 0u) << res.error().Text();
    auto logs_now = app.runLogs();
    ASSERT_EQ(logs_now.size(), runs + 1);
    EXPECT_EQ(logs_now.back().SerialNo, "sn-" + c.name);
    EXPECT_EQ(logs_now.back().Status, "Failure");
    EXPECT_EQ(logs_now.back().Desc, res.error().Text());
    EXPECT_EQ(app.deviceLogs().back().level, "error");
  }
  EXPECT_EQ(logs.count("执行指令: 设备表=t1,设备=dev1,serialNo=sn-undef. 数据已发送, 0 byte"), 1u);

  // Not connected: the device closes and the table waits to reconnect.
  dev.StopListening();
  dev.Close(0);
  ASSERT_TRUE(logs.WaitFor("conn:false"));
  EXPECT_EQ(drv->Run(ctx, app, Cmd("t1", "d1", R"({"name":"echo"})")).error().Text(),
            "连接未建立或已断开");
}

TEST_F(DriverFixture, UnexpectedFailuresInRunBecomeErrors) {
  // A local of the test, so it is gone before the fixture's destructor runs; the driver must be
  // stopped with it inside the test. The undef command itself succeeds, which takes Run to LogInfo
  // and its exception.
  ThrowingApp bad;
  DeviceServer dev;
  ASSERT_TRUE(drv->Start(ctx, bad, Config({Table(dev.address())})).ok());
  ASSERT_TRUE(logs.WaitFor("conn:true"));
  auto r = drv->Run(ctx, bad, Cmd("t1", "d1", R"({"name":"undef"})"));
  EXPECT_EQ(r.error().Text(), "执行指令失败, boom");
  EXPECT_EQ(logs.count("执行指令: 设备表=t1,设备=d1,serialNo=sn1. 执行指令 panic, boom"), 1u);
  (void)drv->Stop(ctx, bad);
}

// Threads of this process (the test's own servers included).
size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (bounded) until the process has at most `n` threads.
bool WaitThreadsAtMost(size_t n, Ms timeout = Ms(10000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The count is taken before the deadline is checked, so a process already at or below the limit
  // passes at once.
  while (ProcessThreads() > n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(Ms(20));
  }
  return true;
}

// `n` loopback servers and one table with a device at each of them.
struct ManyServers {
  std::vector<std::unique_ptr<DeviceServer>> servers;
  explicit ManyServers(size_t n) {
    for (size_t i = 0; i < n; ++i) servers.push_back(std::make_unique<DeviceServer>());
  }
  // The table has no address of its own and device i points at server i, so n servers mean n
  // separate addresses, each needing its own client.
  model::Model table(const std::string& id = "t1") const {
    std::vector<model::Device> devices;
    for (size_t i = 0; i < servers.size(); ++i) {
      const std::string name = "d" + std::to_string(i);
      devices.push_back(Device(name, name, servers[i]->address(), {"t"}));
    }
    TableOpts o;
    o.id = id;
    return Table("", o, devices);
  }
  // Every connection a server accepted was closed by the driver.
  bool allClosed() const {
    // A server that was not reached has no connections and passes, as a start stopped early needs.
    for (const auto& s : servers) {
      for (size_t i = 0; i < s->connections(); ++i) {
        if (!s->WaitPeerClosed(static_cast<int>(i))) return false;
      }
    }
    return true;
  }
};

// Built and connected are separate stages. WaitBuilt covers the creation of the 50 clients, the
// servers then confirm the TCP connections, and the log line for d49 shows that the driver knows
// its connection is up, so Run can follow.
TEST_F(DriverFixture, StartAnswersFirstAndEveryAddressConnectsAfterwards) {
  ManyServers many(50);
  ASSERT_TRUE(drv->Start(ctx, app, Config({many.table()})).ok());
  // The table is running from the answer on, while its connections are still being made.
  ModelClientPtr mc = drv->model("t1");
  ASSERT_NE(mc, nullptr);
  EXPECT_EQ(logs.count("启动驱动: 完成"), 1u);
  ASSERT_TRUE(mc->WaitBuilt(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  for (const auto& s : many.servers) ASSERT_TRUE(s->WaitConnections(1, Ms(30000)));
  for (const auto& s : many.servers) {
    auto c = mc->client(s->address());
    ASSERT_NE(c, nullptr);
  }
  EXPECT_TRUE(logs.WaitFor("创建客户端: 设备表=t1. 50 个 TCP 客户端已启动, 0 个失败"));
  // A command for a device whose connection is up goes through.
  ASSERT_TRUE(logs.WaitFor("conn:true:d49"));
  auto r = drv->Run(ctx, app, Cmd("t1", "d49", R"({"name":"undef"})"));
  EXPECT_TRUE(r.ok()) << r.error().Text();
}

// Stop, or a new Start, right after a Start ends the building: nothing of the first start stays
// (no connection, no thread), also when its clients were half built.
TEST_F(DriverFixture, StopOrRestartWhileBuildingLeavesNothingBehind) {
  ManyServers first(50), second(5);
  // Warm-up, so the script engine's own threads exist before the count is taken.
  ASSERT_TRUE(drv->Start(ctx, app, Config({second.table()})).ok());
  for (const auto& s : second.servers) ASSERT_TRUE(s->WaitConnections(1, Ms(30000)));
  ASSERT_TRUE(drv->Stop(ctx, app).ok());
  ASSERT_TRUE(second.allClosed());
  // Both sets of servers exist by now, so their own threads are part of this baseline and only
  // extra ones count against a later Stop.
  const size_t idle_threads = ProcessThreads();
  // Rounds 0 and 2 stop at once, round 1 only after server 0 has a connection, which covers a
  // barely begun start and a partly connected one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(drv->Start(ctx, app, Config({first.table()})).ok());
    if (round == 1) {
      // Let some clients connect first, so both built and unbuilt ones are stopped.
      ASSERT_TRUE(first.servers[0]->WaitConnections(1, Ms(30000)));
    }
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(drv->Stop(ctx, app).ok());
    EXPECT_LE(std::chrono::steady_clock::now() - began, kStopTimeout + std::chrono::seconds(3));
    EXPECT_EQ(drv->model("t1"), nullptr);
    EXPECT_TRUE(first.allClosed());
    EXPECT_TRUE(WaitThreadsAtMost(idle_threads));
  }
  // A start replacing one still being built: only the new table's addresses are served.
  ASSERT_TRUE(drv->Start(ctx, app, Config({first.table()})).ok());
  // There is no Stop in between, so this Start has to end the building of 50 clients itself. Both
  // tables use the id t1, and the lookup must then give the new one, whose client() knows none of
  // the first addresses.
  ASSERT_TRUE(drv->Start(ctx, app, Config({second.table()})).ok());
  ModelClientPtr mc = drv->model("t1");
  ASSERT_NE(mc, nullptr);
  ASSERT_TRUE(mc->WaitBuilt(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  for (const auto& s : second.servers) {
    ASSERT_TRUE(s->WaitConnections(2, Ms(30000)));  // the warm-up's and this one
    EXPECT_NE(mc->client(s->address()), nullptr);
  }
  for (const auto& s : first.servers) EXPECT_EQ(mc->client(s->address()), nullptr);
  EXPECT_TRUE(first.allClosed());
  ASSERT_TRUE(drv->Stop(ctx, app).ok());
  EXPECT_TRUE(second.allClosed());
  EXPECT_TRUE(WaitThreadsAtMost(idle_threads));
}

}  // namespace
}  // namespace tcd::driver
