#include "framework/app.h"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/format.h"
#include "log/logger.h"
#include "mq/config.h"

namespace tcd::framework {
namespace {

// The stop signal arrives on whichever thread the kernel picks; the handler only records it and
// wakes the waiting entry-point thread.
sem_t g_signal_sem;
std::atomic<int> g_signal{0};

void onStopSignal(int sig) {
  int expected = 0;
  g_signal.compare_exchange_strong(expected, sig);
  sem_post(&g_signal_sem);
}

void installStopSignals() {
  static bool installed = [] {
    sem_init(&g_signal_sem, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return true;
  }();
  (void)installed;
}

int waitStopSignal() {
  while (sem_wait(&g_signal_sem) != 0 && errno == EINTR) {
  }
  return g_signal.load();
}

Error notAvailable(const char* what) {
  return Errorf("%s is not available in this build", what);
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", signal);
  }
}

Application::Application(mq::Client mq, ManagerClientFactory manager)
    : mq_(std::move(mq)), manager_factory_(std::move(manager)) {}

Application::~Application() { pprof_.Stop(); }

std::string Application::GetProjectId() { return Cfg.Project; }

// The point pipeline, the report operations and the manager look-ups build on the manager
// client; until they are part of this build they fail clearly instead of pretending success.
Error Application::FindDevice(const Context&, const std::string&, const std::string&, Json&) {
  return notAvailable("FindDevice");
}
void Application::LogDebug(const std::string&, const std::string&, const Json&) {}
void Application::LogError(const std::string&, const std::string&, const Json&) {}
void Application::LogInfo(const std::string&, const std::string&, const Json&) {}
void Application::LogWarn(const std::string&, const std::string&, const Json&) {}
Error Application::RunLog(const Context&, const entity::Log&) { return notAvailable("RunLog"); }
Error Application::UpdateTableData(const Context&, const std::string&, const std::string&,
                                   const std::map<std::string, Json>&) {
  return notAvailable("UpdateTableData");
}
Error Application::WriteEvent(const Context&, const entity::Event&) { return notAvailable("WriteEvent"); }
Error Application::WritePoints(const Context&, const entity::Point&) { return notAvailable("WritePoints"); }
Error Application::WriteWarning(const Context&, const entity::Warn&) { return notAvailable("WriteWarning"); }
Error Application::WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                                        const entity::WarnRecovery&) {
  return notAvailable("WriteWarningRecovery");
}

void Application::Start(std::shared_ptr<Driver> driver) {
  installStopSignals();
  if (manager_factory_) cli_ = manager_factory_(*this, driver);
  if (cli_) {
    cli_->Start();
  } else {
    logger::Warnf("no driver-manager client is configured: this process will not contact a driver manager");
  }
  int sig = waitStopSignal();
  Shutdown(*driver, sig);
  std::fflush(nullptr);
  // Other tasks (broker, manager, profiling) may still be running: end without running static
  // destructors under their feet.
  std::_Exit(0);
}

void Application::Shutdown(Driver& driver, int signal) {
  Error err = driver.Stop(Context(), *this);
  if (err.failed()) logger::Warnf("驱动停止: %v", err);
  if (cli_) cli_->Stop();
  if (mq_.clean) mq_.clean();
  logger::Debugf("关闭服务: 信号=%v", SignalName(signal));
}

Result<std::shared_ptr<Application>> CreateApp(Config& cfg, ManagerClientFactory manager) {
  if (cfg.ServiceID.empty()) return Error::New("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return Error::New("驱动id或name不能为空");
  // Signals are caught from here on, so a stop during start-up still reaches Start's wait.
  installStopSignals();
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = Sprintf("%s-%s-%s", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  logger::InitLogger(cfg.Log);
  logger::Debugf("配置: %+v", cfg);
  auto client = mq::NewMQ(cfg.MQ);
  if (!client.ok()) return Errorf("初始化消息队列错误,%s", client.error().Text());
  auto app = std::make_shared<Application>(std::move(client).value(), std::move(manager));
  if (cfg.Pprof.Enable) app->pprof().Start(cfg.Pprof.Host, cfg.Pprof.Port);
  return app;
}

std::shared_ptr<Application> NewApp(ManagerClientFactory manager) {
  auto app = CreateApp(Cfg, std::move(manager));
  if (!app.ok()) {
    std::fputs(StopLine(LoadFailure{app.error().Text(), "", "", 1}).c_str(), stderr);
    std::exit(1);
  }
  return std::move(app).value();
}

}  // namespace tcd::framework
