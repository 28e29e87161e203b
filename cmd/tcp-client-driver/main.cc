// Entry point: settings, the platform API client, the framework application and the driver.
// Every start-up failure here is logged once and ends the process with status 1 before anything
// is connected to the broker or the driver manager; a stop signal during start-up ends it with 0.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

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
#include "framework/stop_signals.h"
#include "log/logger.h"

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

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  // First of all, so that a stop signal ends the process promptly at every stage of start-up
  // (settings, etcd, API client, broker) and the shutdown has its deadline.
  framework::InstallStopSignals();
  framework::InitConfig(argc, argv);

  auto log = logger::WithContext(logger::NewModuleContext(Context(), "启动驱动"));
  log->Infof("版本: %s", tcd::driver::VERSION);
  // The settings print with passwords, keys and tokens masked.
  log->Infof("启动配置: %+v", framework::ProcessSettings());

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

  auto app = framework::NewApp(manager::ClientFactory());
  app->Start(tcd::driver::NewDriver(api_client));
}
