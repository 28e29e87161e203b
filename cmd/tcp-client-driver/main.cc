// Entry point: settings, the platform API client, the framework application and the driver.
// Every start-up failure here is logged once and ends the process with status 1 before anything
// is connected to the broker or the driver manager; a stop signal during start-up ends it with 0.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/config.h"
#include "apiclient/config_store.h"
#include "apiclient/etcd_client.h"
#include "common/context.h"
#include "common/json.h"
#include "driver/driver.h"
#include "framework/app.h"
#include "framework/config.h"
#include "framework/manager/client.h"
#include "framework/standalone.h"
#include "framework/stop_signals.h"
#include "log/logger.h"
#include "model/model.h"
#include "try.h"

namespace {

using namespace tcd;

/// The process settings as the API client sees them: the central document from etcd is merged
/// into the same tree the file, environment and flags were loaded into.
class ProcessConfigStore final : public apiclient::ConfigStore {
 public:
  Error MergeConfigMap(const Json& doc) override { return framework::ProcessSettings().Merge(doc); }
  Json Get(std::string_view key) const override {
    return framework::ProcessSettings().Get(key).value_or(Json());
  }
};

// Client threads (etcd, gRPC) may be running: leave without static destructors under them.
[[noreturn]] void fail() { framework::ExitProcess(1); }

// glibc raises its mmap threshold to the largest block freed so far and keeps an arena per busy
// thread, so after a burst of large buffers (a command handler returning megabytes, say) the freed
// memory stays in the process for good. A fixed threshold returns large blocks to the system at
// once and few arenas keep the rest compact. The usual MALLOC_* variables still win.
void tuneAllocator() {
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
}

Json section(std::string_view key) { return framework::ProcessSettings().Get(key).value_or(Json()); }

// Takes "--instance FILE" (or "--instance=FILE") out of the arguments: the settings loader does
// not know it. Empty when not given.
std::string takeInstanceFlag(int& argc, char** argv) {
  std::string path;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--instance" && i + 1 < argc) {
      path = argv[++i];
    } else if (a.rfind("--instance=", 0) == 0) {
      path = std::string(a.substr(11));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  return path;
}

// The etcd section names at least one endpoint (standalone mode runs without the platform).
bool etcdConfigured() {
  Json e = section("etcd");
  if (!e.is_object()) return false;
  for (const auto& [k, v] : e.items()) {
    if (k == "endpoints") return (v.is_string() && !v.get<std::string>().empty()) || (v.is_array() && !v.empty());
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  if (argc > 1 && std::string_view(argv[1]) == "try") {
    // The script workbench: no settings, no broker, no network.
    framework::ExitProcess(cmd::RunTry(std::vector<std::string>(argv + 2, argv + argc)));
  }
  // First of all, so that a stop signal ends the process promptly at every stage of start-up
  // (settings, etcd, API client, broker) and the shutdown has its deadline.
  framework::InstallStopSignals();
  const std::string instance_path = takeInstanceFlag(argc, argv);
  const bool standalone = !instance_path.empty();
  if (standalone) framework::InstallReloadSignal();
  framework::InitConfig(argc, argv);

  auto log = logger::WithContext(logger::NewModuleContext(Context(), "启动驱动"));
  log->Infof("版本: %s", tcd::driver::VERSION);
  // The settings print with passwords, keys and tokens masked.
  log->Infof("启动配置: %+v", framework::ProcessSettings());

  framework::StandaloneOptions standalone_opts;
  if (standalone) {
    standalone_opts.instance_path = instance_path;
    standalone_opts.validate = [](std::string_view text) {
      auto inst = model::DecodeDriverInstance(text);
      return inst.ok() ? Error() : inst.error();
    };
    // A file that cannot start stops the process now rather than leaving it idle.
    auto text = framework::LoadInstanceFile(instance_path, standalone_opts.validate);
    if (!text.ok()) {
      log->Errorf("独立运行: 文件=%s. %+v", instance_path, text.error());
      fail();
    }
    if (!etcdConfigured()) {
      log->Infof("独立运行: 未配置 etcd, 不创建平台接口客户端, 脚本的平台接口调用将返回错误");
      auto app = framework::NewApp(framework::StandaloneClientFactory(standalone_opts));
      app->Start(tcd::driver::NewDriver(nullptr));
    }
  }

  Result<apiclient::EtcdConfig> etcd_cfg = apiclient::ParseEtcdConfig(section("etcd"));
  if (!etcd_cfg.ok()) {
    log->Errorf("读取 etcd 配置失败, %+v", etcd_cfg.error());
    fail();
  }
  Result<std::shared_ptr<apiclient::EtcdClient>> etcd = apiclient::EtcdClient::New(*etcd_cfg);
  if (!etcd.ok()) {
    log->Errorf("创建 etcd 客户端失败, config = %+v, %+v", *etcd_cfg, etcd.error());
    fail();
  }

  Result<apiclient::Config> api_cfg = apiclient::ParseConfig(section("grpcClient"));
  if (!api_cfg.ok()) {
    log->Errorf("读取 grpc 客户端配置失败, %+v", api_cfg.error());
    fail();
  }
  static ProcessConfigStore store;
  apiclient::ClientOptions opts;
  opts.store = &store;
  auto api = apiclient::NewClient(*etcd, *api_cfg, opts);
  if (!api.ok()) {
    log->Errorf("创建 grpc 客户端失败, config = %+v, %+v", *api_cfg, api.error());
    fail();
  }
  // The API client's connections end with the process, which the application ends itself.
  std::shared_ptr<apiclient::Client> api_client = api->first;

  auto app = framework::NewApp(standalone ? framework::StandaloneClientFactory(standalone_opts)
                                          : manager::ClientFactory());
  app->Start(tcd::driver::NewDriver(api_client));
}
