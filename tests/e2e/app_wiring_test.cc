// The application as the entry point builds it (NewApp with the manager client's factory),
// against the fake manager and the shared mosquitto: a start request fills the one device ->
// table cache that the point and warning paths read, and the unary reports reach the manager.
// App::Start ends the process, so the run happens in a death-test child that prints what it saw.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake-manager/fake_manager.h"
#include "framework/app.h"
#include "framework/manager/client.h"
#include "framework/manager/settings.h"
#include "log/logger.h"

namespace tcd {
namespace {

using namespace std::chrono_literals;

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string outcome(const Error& e) { return e.ok() ? "ok" : "failed(" + e.Text() + ")"; }

// Runs the App operations when the manager's start request arrives, prints one line per
// operation on standard error, then stops the process with SIGTERM.
struct ReportingDriver : framework::Driver {
  Result<Json> BatchRun(const Context&, framework::App&, const entity::BatchCommand&) override { return Json(); }
  Result<Json> Debug(const Context&, framework::App&, const std::vector<uint8_t>&) override { return Json(); }
  Result<Json> HttpProxy(const Context&, framework::App&, const std::string&,
                         const std::map<std::string, std::vector<std::string>>&,
                         const std::vector<uint8_t>&) override {
    return Json();
  }
  Result<Json> Run(const Context&, framework::App&, const entity::Command&) override { return Json(); }
  Result<std::string> Schema(const Context&, framework::App&) override { return std::string("{}"); }
  Result<Json> WriteTag(const Context&, framework::App&, const entity::Command&) override { return Json(); }
  Error Stop(const Context&, framework::App&) override { return {}; }

  Error Start(const Context& ctx, framework::App& app, const std::vector<uint8_t>&) override {
    entity::Point p;  // no table: resolved from the start request
    p.ID = "d1";
    entity::Field f;
    f.Tag.ID = "a";
    f.Value = 7;
    p.Fields.push_back(f);
    std::fprintf(stderr, "point-one-table=%s\n", outcome(app.WritePoints(ctx, p)).c_str());
    p.ID = "d2";  // listed by two tables
    std::fprintf(stderr, "point-two-tables=%s\n", outcome(app.WritePoints(ctx, p)).c_str());

    entity::Warn w;
    w.ID = "w1";
    w.TableDataId = "d1";
    std::fprintf(stderr, "warning=%s\n", outcome(app.WriteWarning(ctx, w)).c_str());

    entity::Event ev;
    ev.Table = "t1";
    ev.ID = "d1";
    ev.EventID = "e1";
    std::fprintf(stderr, "event=%s\n", outcome(app.WriteEvent(ctx, ev)).c_str());
    entity::Log log;
    log.SerialNo = "s1";
    log.Status = "Success";
    std::fprintf(stderr, "runlog=%s\n", outcome(app.RunLog(ctx, log)).c_str());
    std::fprintf(stderr, "update=%s\n",
                 outcome(app.UpdateTableData(ctx, "t1", "d1", {{"x", Json(1)}})).c_str());
    Json found;
    Error fe = app.FindDevice(ctx, "t1", "d1", found);
    std::fprintf(stderr, "find=%s %s\n", outcome(fe).c_str(), found.dump().c_str());
    Json missing;
    std::fprintf(stderr, "find-missing=%s\n", outcome(app.FindDevice(ctx, "t1", "zz", missing)).c_str());
    ::kill(::getpid(), SIGTERM);
    return {};
  }
};

TEST(AppWiringDeathTest, StartRequestFeedsThePipelineAndReportsReachTheManager) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fakemgr::Options mo;
        mo.send_schema_on_open = false;
        mo.instance =
            R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},)"
            R"({"id":"t2","devices":[{"id":"d2"}]}]})";
        fakemgr::FakeManager mgr(mo);
        if (mgr.Start().failed()) std::_Exit(3);
        mgr.SetTableData("t1", "d1", R"({"id":"d1","name":"pump"})");

        framework::Config& cfg = framework::Cfg;
        cfg.ServiceID = "svc";
        cfg.Project = "wiring" + std::to_string(::getpid());
        cfg.Driver.ID = "drv";
        cfg.Driver.Name = "tcp";
        cfg.Log.Level = 4;
        cfg.Log.Format = "text";
        cfg.Log.Output = "stdout";
        cfg.MQ.Type = "mqtt";
        cfg.MQ.Timeout = 10s;
        cfg.MQ.MQTT.Host = envOr("TCD_MQTT_HOST", "127.0.0.1");
        cfg.MQ.MQTT.Port = std::stoi(envOr("TCD_MQTT_PORT", "1883"));
        manager::ClientSettings s = manager::CurrentSettings();
        s.Host = "127.0.0.1";
        s.Port = mgr.port();
        s.WaitTime = 1s;
        s.Timeout = 30s;
        s.RequestTime = 5s;
        s.Retry = 3;  // the stream count is first checked after 3 s, once all streams are open
        s.Limit = 4;
        manager::ApplySettings(s);
        auto app = framework::CreateApp(cfg, manager::ClientFactory());
        if (!app.ok()) std::_Exit(4);
        (*app)->Start(std::make_shared<ReportingDriver>());
      },
      ::testing::ExitedWithCode(0),
      "point-one-table=ok\n"
      "point-two-tables=failed\\(传入表id为空且在配置中找到多个表id\\)\n"
      "warning=ok\n"
      "event=ok\n"
      "runlog=ok\n"
      "update=ok\n"
      "find=ok \\{\"id\":\"d1\",\"name\":\"pump\"\\}\n"
      "find-missing=failed\\(记录不存在\\)\n");
}

TEST(AppWiringTest, ReportsWithoutAManagerClientFailInsteadOfPretending) {
  framework::Config cfg;
  cfg.ServiceID = "svc";
  cfg.Project = "p";
  cfg.Driver.ID = "drv";
  cfg.Driver.Name = "tcp";
  cfg.Log.Format = "text";
  cfg.Log.Output = "stderr";
  cfg.MQ.Type = "mqtt";
  cfg.MQ.MQTT.Host = envOr("TCD_MQTT_HOST", "127.0.0.1");
  cfg.MQ.MQTT.Port = std::stoi(envOr("TCD_MQTT_PORT", "1883"));
  auto app = framework::CreateApp(cfg);
  ASSERT_TRUE(app.ok()) << app.error().Text();
  entity::Log log;
  log.SerialNo = "s1";
  Error e = (*app)->RunLog(Context(), log);
  EXPECT_TRUE(e.failed());
  // Checks of the record still come first.
  EXPECT_EQ((*app)->RunLog(Context(), entity::Log{}).Text(), "流水号为空");
  Json out;
  EXPECT_EQ((*app)->FindDevice(Context(), "t1", "", out).Text(), "设备ID为空");
  EXPECT_TRUE((*app)->FindDevice(Context(), "t1", "d1", out).failed());
  logger::InitLogger(logger::Config{});
}

}  // namespace
}  // namespace tcd
