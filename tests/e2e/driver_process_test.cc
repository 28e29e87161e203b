// The real tcp-client-driver binary end to end: the fake driver manager (in this process), a
// loopback device server with two devices behind one address, the shared mosquitto and etcd.
// Also the entry point's start-up failures, which end the process with status 1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "fake-manager/fake_manager.h"
#include "mq/config.h"
#include "mq/mq.h"
#include "support/device_server.h"
#include "e2e/driver_process.h"

namespace tcd {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

/// A 2-byte big-endian length followed by the payload, as the test handlers frame it.
std::string frame(const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  return out + payload;
}

/// The settings every run shares: the shared broker and etcd, and `manager_port`.
std::string baseYaml(const std::string& project, int manager_port) {
  std::ostringstream y;
  y << "serviceId: e2e-service\n"
    << "project: " << project << "\n"
    << "driver: {id: tcp-client, name: TCP-Client}\n"
    << "driverGrpc: {host: 127.0.0.1, port: " << manager_port << ", waitTime: 1s}\n"
    << "log: {level: 4, format: text, output: stdout}\n"
    << "mq:\n  type: mqtt\n  mqtt: {host: " << mqttHost() << ", port: " << mqttPort()
    << ", username: e2e, password: e2e-not-a-secret}\n"
    << "grpcClient: {etcdConfig: /tcd-e2e/none.json}\n";
  return y.str();
}

std::string instanceFor(const std::string& address) {
  Json inst = {
      {"id", "e2e-instance"},
      {"tables",
       Json::array({{{"id", "t1"},
                     {"device",
                      {{"tags", Json::array({{{"id", "temperature"}, {"name", "温度"}, {"fixed", 1}},
                                             {{"id", "humidity"}, {"name", "湿度"}},
                                             {{"id", "relay"}, {"name", "继电器"}}})},
                       {"settings",
                        {{"address", address},
                         {"bufferSize", 1024},
                         {"reconnectInterval", 1},
                         {"splitHandler",
                          "var split = createFixedLengthSplitFn(2, 'big');\n"
                          "function handler(client, data) { return split(client, data); }"},
                         {"parseHandler",
                          "function handler(client, data) {\n"
                          "  if (data.length === 0) return [];\n"
                          "  var m = JSON.parse(data.toString());\n"
                          "  return [{id: m.id, time: 1700000000000, values: m.values}];\n"
                          "}"},
                         {"connectionHandler", "function handler(client, state, ids) {}"},
                         {"commandHandler",
                          "function handler(client, serialNo, table, deviceId, command) {\n"
                          "  var body = Buffer.from(JSON.stringify({cmd: command.name, id: deviceId,"
                          " value: command.ops[0].Value}));\n"
                          "  var head = Buffer.alloc(2);\n"
                          "  head.writeUInt16BE(body.length, 0);\n"
                          "  return Buffer.concat([head, body]);\n"
                          "}"}}}}},
                     {"devices",
                      Json::array({{{"id", "dev-a"}, {"device", {{"settings", {{"customID", "A"}}}}}},
                                   {{"id", "dev-b"}, {"device", {{"settings", {{"customID", "B"}}}}}}})}}})}};
  return inst.dump();
}

/// Messages received on the subscribed topics, by topic.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // Guarded by mu.

  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
      std::lock_guard lock(mu);
      got.emplace_back(topic, payload);
    };
  }
  std::optional<std::string> first(const std::string& topic) {
    std::lock_guard lock(mu);
    for (const auto& [t, p] : got) {
      if (t == topic) return p;
    }
    return std::nullopt;
  }
};

TEST(DriverProcessTest, PointsReachTheBrokerAndCommandsComeBackThroughTheManager) {
  const std::string project = "e2e" + std::to_string(::getpid());

  testing::DeviceServer device([](testing::DeviceServer& d, size_t) {
    d.Send(frame(R"({"id":"A","values":{"temperature":21.46,"humidity":40.0,"unknown":1}})"));
  });

  fakemgr::Options mo;
  mo.instance = instanceFor(device.address());
  mo.send_schema_on_open = true;
  fakemgr::FakeManager mgr(mo);
  ASSERT_TRUE(mgr.Start().ok());

  mq::Config mc;
  mc.Type = "mqtt";
  mc.MQTT.Host = mqttHost();
  mc.MQTT.Port = mqttPort();
  auto sub = mq::NewMQ(mc);
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  Inbox data, logs;
  ASSERT_TRUE(sub->mq->Consume(Context(), {"data", project, "#"}, -1, data.handler()).ok());
  ASSERT_TRUE(sub->mq->Consume(Context(), {"logs", project, "#"}, -1, logs.handler()).ok());

  std::string yaml = baseYaml(project, mgr.port()) + "etcd: {endpoints: [\"" + etcdEndpoint() + "\"]}\n";
  DriverProcess driver(yaml);
  ASSERT_TRUE(driver.Spawn());

  // The manager pushed the instance when the start stream opened; the driver accepted it.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : mgr.results()) {
      if (r.stream == fakemgr::StreamKind::kStart) return true;
    }
    return false;
  })) << driver.Output();
  for (const auto& r : mgr.results()) {
    if (r.stream == fakemgr::StreamKind::kStart) {
      EXPECT_EQ(r.payload, R"({"code":200,"error":"","result":null})");
    }
  }

  // The device's frame: rounded to one place, whole numbers without a fraction, keys sorted,
  // values of no configured point left out.
  const std::string topic_a = "data/" + project + "/t1/dev-a";
  ASSERT_TRUE(eventually([&] { return data.first(topic_a).has_value(); })) << driver.Output();
  Result<Json> point = ParseJson(*data.first(topic_a));
  ASSERT_TRUE(point.ok()) << *data.first(topic_a);
  EXPECT_EQ((*point)["id"], "dev-a");
  EXPECT_EQ((*point)["source"], "device");
  EXPECT_EQ((*point)["time"], int64_t{1700000000000});
  EXPECT_NE(data.first(topic_a)->find(R"("fields":{"humidity":40,"temperature":21.5})"), std::string::npos)
      << *data.first(topic_a);

  // A command for dev-b goes through the command handler to the shared connection, under the
  // device's custom id; the manager gets the 200 answer and the device log line says success.
  const size_t before = device.Received().size();
  auto run = mgr.SendRun("t1", "dev-b", "e2e-1", R"({"name":"relay","ops":[{"value":1}]})");
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(mgr.WaitResult(*run, 20s).value_or("<none>"), R"({"code":200,"error":"","result":null})");
  const std::string want_cmd = frame(R"({"cmd":"relay","id":"B","value":1})");
  ASSERT_TRUE(device.WaitReceived(before + want_cmd.size()));
  auto received = device.Received();
  EXPECT_EQ(std::string(received.begin() + before, received.end()), want_cmd);
  const std::string log_b = "logs/" + project + "/info/t1/dev-b";
  ASSERT_TRUE(eventually([&] { return logs.first(log_b).has_value(); }));
  EXPECT_NE(logs.first(log_b)->find("执行成功"), std::string::npos) << *logs.first(log_b);

  // The device answers; the reply is parsed like any frame and published for dev-b.
  device.Send(frame(R"({"id":"B","values":{"relay":1}})"));
  const std::string topic_b = "data/" + project + "/t1/dev-b";
  ASSERT_TRUE(eventually([&] { return data.first(topic_b).has_value(); }));
  EXPECT_NE(data.first(topic_b)->find(R"("fields":{"relay":1})"), std::string::npos) << *data.first(topic_b);

  // A command for a table the driver does not serve is refused with 400.
  auto unknown = mgr.SendRun("t9", "dev-x", "e2e-2", R"({"name":"relay","ops":[{"value":1}]})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(mgr.WaitResult(*unknown, 20s).value_or("<none>"),
            R"({"code":400,"error":"设备不存在: dev-x","result":null})");

  // A command the handler cannot turn into bytes (no ops) fails: 400 to the manager, and a run
  // log with status Failure and the same text reaches the manager as a unary report.
  auto bad = mgr.SendRun("t1", "dev-a", "e2e-3", R"({"name":"relay","ops":[]})");
  ASSERT_TRUE(bad.ok());
  Result<Json> answer = ParseJson(mgr.WaitResult(*bad, 20s).value_or("null"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["code"], 400) << answer->dump();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : mgr.reports()) {
      if (r.method == "CommandLog" && r.data.find("e2e-3") != std::string::npos) return true;
    }
    return false;
  })) << driver.Output();
  for (const auto& r : mgr.reports()) {
    if (r.method != "CommandLog") continue;
    EXPECT_EQ(r.project, project);
    Result<Json> log = ParseJson(r.data);
    ASSERT_TRUE(log.ok()) << r.data;
    EXPECT_EQ((*log)["serialNo"], "e2e-3") << r.data;
    EXPECT_EQ((*log)["status"], "Failure") << r.data;
    EXPECT_EQ((*log)["desc"], (*answer)["error"]) << r.data;
  }
  const std::string err_a = "logs/" + project + "/error/t1/dev-a";
  EXPECT_TRUE(eventually([&] { return logs.first(err_a).has_value(); }));

  // A terminate signal stops the driver (connections closed) and ends the process with 0.
  EXPECT_EQ(driver.Terminate(), 0) << driver.Output();
  EXPECT_TRUE(device.WaitPeerClosed());
  const std::string out = driver.Output();
  EXPECT_NE(out.find("版本: v4.0.11"), std::string::npos) << out;
  EXPECT_EQ(out.find("e2e-not-a-secret"), std::string::npos) << out;
  sub->clean();
}

TEST(DriverProcessTest, StartUpFailuresEndWithStatusOne) {
  struct Case {
    std::string name;
    std::string etcd;  // the etcd section, appended to the base settings
    std::string want;
  };
  const std::string ep = etcdEndpoint();
  for (const auto& c : std::vector<Case>{
           {"no etcd section", "", "创建 etcd 客户端失败, config = "},
           {"empty endpoint list", "etcd: {endpoints: []}\n", "创建 etcd 客户端失败, config = "},
           {"etcd section not a map", "etcd: just-text\n", "读取 etcd 配置失败, "},
           {"grpcClient not a map",
            "etcd: {endpoints: [\"" + ep + "\"]}\ngrpcClient: [1, 2]\n", "读取 grpc 客户端配置失败, "},
       }) {
    SCOPED_TRACE(c.name);
    std::string yaml = baseYaml("e2e-fail", 1);
    if (c.name == "grpcClient not a map") {
      // replaces the base section
      yaml = yaml.substr(0, yaml.find("grpcClient:"));
    }
    DriverProcess driver(yaml + c.etcd);
    ASSERT_TRUE(driver.Spawn());
    EXPECT_EQ(driver.WaitExit(30s), 1);
    const std::string out = driver.Output();
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    EXPECT_EQ(out.find("e2e-not-a-secret"), std::string::npos) << out;
    // Nothing else was started: the application was never created.
    EXPECT_EQ(out.find("MQTT 已连接"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tcd
