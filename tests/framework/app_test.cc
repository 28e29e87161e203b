/*
 * Checks the application from creation to shutdown, and the profiling endpoint that runs beside
 * it. The application tests take working settings from validConfig and change what they need;
 * those that end the process run as death tests in a child, where a probe driver and a probe
 * manager client write to standard error so that the order of the steps can be matched. The
 * profiling tests ask for port 0 and wait until the server reports the port it got. The logger is
 * shared by the whole process, so a test that points it at a file sets it back before removing
 * that file.
 */
#include "framework/app.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "log/logger.h"
#include "mq/broker_fixture.h"

namespace tcd::framework {
namespace {

using namespace std::chrono_literals;
using tcd::testing::WaitFor;

// Returns a fresh copy each time, so a test can spoil its settings without affecting others. The
// log goes to standard error, which is the stream that death tests match against.
Config validConfig() {
  Config c;
  c.ServiceID = "svc1";
  c.Project = "p1";
  c.Driver.ID = "drv1";
  c.Driver.Name = "tcp";
  c.Log.Level = 4;
  c.Log.Format = "text";
  c.Log.Output = "stderr";
  c.MQ.Type = "mqtt";
  c.MQ.MQTT.Host = tcd::testing::SharedMqttHost();
  c.MQ.MQTT.Port = tcd::testing::SharedMqttPort();
  return c;
}

// A file that does not exist yet gives an empty string, so it can be polled from WaitFor before
// the first log line is written.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NewAppTest, RefusesIncompleteSettings) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"no service id", [](Config& x) { x.ServiceID.clear(); }, "服务id不能为空"},
           {"no driver name", [](Config& x) { x.Driver.Name.clear(); }, "驱动id或name不能为空"},
           {"no driver id", [](Config& x) { x.Driver.ID.clear(); }, "驱动id或name不能为空"},
           {"unknown queue", [](Config& x) { x.MQ.Type = "amqp"; }, "初始化消息队列错误,未知mq类型"},
           {"broker down",
            [](Config& x) {
              // Nothing is expected to listen on a free port, so the dial is refused. The port
              // differs from run to run, which is why the expected prefix stops at the colon.
              x.MQ.MQTT.Host = "127.0.0.1";
              x.MQ.MQTT.Port = tcd::testing::FreePort();
            },
            "初始化消息队列错误,dial tcp://127.0.0.1:"},
       }) {
    SCOPED_TRACE(c.name);
    Config cfg = validConfig();
    c.change(cfg);
    auto app = CreateApp(cfg);
    ASSERT_FALSE(app.ok());
    // rfind with position 0 can match at the very start or not at all, so this tests for a prefix;
    // the system's own error text may follow.
    EXPECT_EQ(app.error().Text().rfind(c.want_prefix, 0), 0u) << app.error().Text();
  }
}

TEST(NewAppTest, SetsSyslogInitialisesTheLoggerAndDumpsTheSettingsMasked) {
  auto log = std::filesystem::temp_directory_path() / ("tcd-app-" + std::to_string(::getpid()) + ".log");
  Config cfg = validConfig();
  cfg.Log.Level = 5;
  cfg.Log.Output = "file";
  cfg.Log.OutputFile = log.string();
  cfg.MQ.MQTT.Password = "s3cr3t-pw";  // the shared broker lets anyone in; the value only must not leak
  Cfg.Project = "p1";
  {
    auto app = CreateApp(cfg);
    ASSERT_TRUE(app.ok()) << app.error().Text();
    // CreateApp fills in these fields in the caller's own settings. The service name joins
    // project, service id and driver id with hyphens.
    EXPECT_EQ(cfg.Log.Syslog.ProjectId, "p1");
    EXPECT_EQ(cfg.Log.Syslog.ServiceName, "p1-svc1-drv1");
    EXPECT_EQ((*app)->GetProjectId(), "p1");
    // A key that was never stored gives an empty result rather than a zero.
    EXPECT_FALSE((*app)->cacheValue().Load("t1.d1.a"));
    (*app)->cacheValue().Store("t1.d1.a", 1.5);
    EXPECT_EQ((*app)->cacheValue().Load("t1.d1.a"), 1.5);
    EXPECT_TRUE((*app)->mq().Publish(Context(), {"tcd-test", "app"}, "x").ok());
    ASSERT_TRUE(WaitFor([&] { return readFile(log).find("MQTT 已连接") != std::string::npos; }));
  }
  std::string text = readFile(log);
  EXPECT_NE(text.find("配置: {ServiceID:svc1 GroupID: Project:p1 Driver:{ID:drv1 Name:tcp}"), std::string::npos)
      << text;
  // Searches the whole log and not just the dump, so a password printed by any other line fails
  // the test as well.
  EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << text;
  // Moves the logger off the file before it is removed, so that later tests do not go on logging
  // to it.
  logger::InitLogger(logger::Config{});
  std::filesystem::remove(log);
}

// Records the order of the shutdown steps on standard error.
struct Probe : Driver {
  Result<Json> BatchRun(const Context&, App&, const entity::BatchCommand&) override { return Json(); }
  Result<Json> Debug(const Context&, App&, const std::vector<uint8_t>&) override { return Json(); }
  Result<Json> HttpProxy(const Context&, App&, const std::string&,
                         const std::map<std::string, std::vector<std::string>>&,
                         const std::vector<uint8_t>&) override {
    return Json();
  }
  Result<Json> Run(const Context&, App&, const entity::Command&) override { return Json(); }
  Result<std::string> Schema(const Context&, App&) override { return std::string(); }
  Error Start(const Context&, App&, const std::vector<uint8_t>&) override { return {}; }
  Error Stop(const Context& ctx, App&) override {
    // Prints 1 when the context carries a deadline and 0 when it does not; the shutdown test
    // expects 0.
    fprintf(stderr, "driver stop deadline=%d\n", ctx.Deadline().has_value());
    // Fails on purpose: the manager client must still be stopped after the driver's error has been
    // logged.
    return Error::New("boom");
  }
  Result<Json> WriteTag(const Context&, App&, const entity::Command&) override { return Json(); }
};

// Stands in for the manager client and triggers the shutdown itself, so the test needs no fixed
// delay before the signal.
struct ProbeManager : ManagerClient {
  void Start() override {
    fprintf(stderr, "manager start\n");
    // The stop signal arrives once the manager client runs, from another thread.
    std::thread([] { ::kill(::getpid(), SIGTERM); }).detach();
  }
  void Stop() override { fprintf(stderr, "manager stop\n"); }
};

TEST(AppDeathTest, StartWaitsForTheSignalThenShutsDownInOrderAndExitsZero) {
  // The threadsafe style runs the test program anew for the child instead of just forking, since a
  // fork copies only the calling thread and may leave locks held by others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Start must end the process itself with status 0. A failed creation exits with 3 instead, so it
  // cannot pass for a clean stop. The pattern allows other log lines between the steps but fixes
  // their order.
  EXPECT_EXIT(
      {
        Config cfg = validConfig();
        cfg.Log.Level = 5;
        auto app = CreateApp(cfg, [](App&, std::shared_ptr<Driver>) {
          return std::make_unique<ProbeManager>();
        });
        if (!app.ok()) std::_Exit(3);
        (*app)->Start(std::make_shared<Probe>());
      },
      ::testing::ExitedWithCode(0),
      "manager start.*driver stop deadline=0.*驱动停止: boom.*manager stop.*关闭服务: 信号=terminated");
}

TEST(AppDeathTest, RunsWithoutAManagerClientAndSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No factory is passed to CreateApp, so there is no manager client to send the signal. A
  // separate thread does it, because Start blocks the calling one.
  EXPECT_EXIT(
      {
        Config cfg = validConfig();
        auto app = CreateApp(cfg);
        if (!app.ok()) std::_Exit(3);
        std::thread([] {
          std::this_thread::sleep_for(100ms);  // lets Start reach its wait; a signal before is kept too
          ::kill(::getpid(), SIGINT);
        }).detach();
        (*app)->Start(std::make_shared<Probe>());
      },
      ::testing::ExitedWithCode(0), "no driver-manager client is configured.*driver stop");
}

TEST(NewAppDeathTest, FailedStartUpWritesTheMessageAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The global settings are changed inside the statement, so the change happens in the child
  // alone. The pattern begins with eight digits or colons, as in 12:34:56, ahead of the message.
  EXPECT_EXIT(
      {
        Cfg = validConfig();
        Cfg.Driver.Name.clear();
        NewApp();
      },
      ::testing::ExitedWithCode(1), "[0-9:]{8} 驱动id或name不能为空");
}

TEST(PprofTest, AddressPutsHostsWithAColonInBrackets) {
  EXPECT_EQ(PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(PprofAddress("", "6060"), ":6060");
  // Without brackets the colons of the host could not be told from the one before the port. A zone
  // such as %eth0 stays inside them.
  EXPECT_EQ(PprofAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(PprofAddress("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
}

TEST(PprofTest, ServesTheProfilingPages) {
  PprofServer server;
  server.Start("127.0.0.1", "0");
  // Also stops waiting when the server has ended, so a failed listen is reported at once by the
  // next check instead of after the full time-out.
  ASSERT_TRUE(WaitFor([&] { return server.port() != 0 || server.ended(); }));
  ASSERT_NE(server.port(), 0);
  httplib::Client http("127.0.0.1", server.port());
  http.set_read_timeout(10, 0);
  struct Case {
    std::string path;
    int status;
    std::string contains;
  };
  // The bad requests matter as much as the good ones: a page that is not offered answers 501, and
  // a duration that is not a number answers 400 instead of falling back to a default.
  for (const auto& c : std::vector<Case>{{"/debug/pprof/", 200, "profile"},
                                         {"/debug/pprof/cmdline", 200, "framework_test"},
                                         {"/debug/pprof/heap", 200, "heap"},
                                         {"/debug/pprof/symbol", 200, "num_symbols"},
                                         {"/debug/pprof/trace", 501, "not available"},
                                         {"/debug/pprof/profile?seconds=x", 400, "seconds"}}) {
    SCOPED_TRACE(c.path);
    auto res = http.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
  }
  // A short CPU profile in the profiler's binary format (header words 0, 3, 0).
  auto res = http.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The size is checked before the body is read as words, as a short body would be read past its
  // end. The header words have the width of a pointer on this machine.
  ASSERT_GE(res->body.size(), 3 * sizeof(uintptr_t));
  const auto* words = reinterpret_cast<const uintptr_t*>(res->body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  server.Stop();
  // Checked without waiting: ended() has to be true by the time Stop returns.
  EXPECT_TRUE(server.ended());
}

TEST(PprofTest, ListensOnAnIPv6HostAndReportsABusyPortWithoutStopping) {
  auto log = std::filesystem::temp_directory_path() / ("tcd-pprof-" + std::to_string(::getpid()) + ".log");
  logger::Config lc;
  lc.Output = "file";
  lc.Format = "text";
  lc.OutputFile = log.string();
  logger::InitLogger(lc);

  PprofServer v6;
  v6.Start("::1", "0");
  ASSERT_TRUE(WaitFor([&] { return v6.port() != 0 || v6.ended(); }));
  // A machine without IPv6 cannot listen on ::1. The request is then skipped, but the log line
  // with the bracketed address is required either way; it shows the requested port 0, not the one
  // assigned.
  if (v6.port() != 0) {
    httplib::Client http("::1", v6.port());
    auto res = http.Get("/debug/pprof/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_NE(readFile(log).find("pprof启动: 地址=[::1]:0"), std::string::npos);

  PprofServer first;
  first.Start("127.0.0.1", "0");
  ASSERT_TRUE(WaitFor([&] { return first.port() != 0; }));
  std::string port = std::to_string(first.port());
  PprofServer second;
  // The port is still held by the first server, so this listen fails. The second server has to end
  // by itself and log the reason, while the process and the first server carry on.
  second.Start("127.0.0.1", port);
  ASSERT_TRUE(WaitFor([&] { return second.ended(); }));
  EXPECT_NE(readFile(log).find("pprof启动: 地址=127.0.0.1:" + port + ". listen tcp"), std::string::npos)
      << readFile(log);
  // The first endpoint still answers.
  httplib::Client http("127.0.0.1", first.port());
  auto res = http.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  logger::InitLogger(logger::Config{});
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace tcd::framework
