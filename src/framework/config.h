#pragma once
// The framework's process settings: command-line flags, the YAML file "config" in the directory
// of --config, environment variables and built-in defaults, merged once at process start into
// the record `Cfg` and into a settings tree that later readers (the entry point's "etcd" and
// "grpcClient" sections, the API client's central document) share.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "framework/settings_tree.h"
#include "log/logger.h"
#include "mq/config.h"

namespace tcd::framework {

using Duration = tcd::Duration;

/// A text that one task replaces while others read it; each read sees a whole value.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string v) : value_(std::make_shared<const std::string>(std::move(v))) {}  // NOLINT
  SharedText(const SharedText& o) : value_(o.load()) {}
  SharedText& operator=(const SharedText& o) {
    if (this != &o) store(*o.load());
    return *this;
  }

  std::string Get() const { return *load(); }
  void Set(std::string v) { store(std::move(v)); }
  void goFormat(std::string& out, const FmtSpec& s) const { goFormatValue(out, *load(), s); }

 private:
  std::shared_ptr<const std::string> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::string v) {
    auto p = std::make_shared<const std::string>(std::move(v));
    std::lock_guard lock(mu_);
    value_ = std::move(p);
  }
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> value_ = std::make_shared<const std::string>();
};

struct DriverInfo {
  std::string ID;
  std::string Name;
  void goFormat(std::string& out, const FmtSpec& s) const { FieldWriter(out, s)("ID", ID)("Name", Name); }
};

struct HealthConfig {
  Duration RequestTime{0};
  int Retry = 0;
  void goFormat(std::string& out, const FmtSpec& s) const;
};

/// Settings of the connection to the driver manager (section driverGrpc).
struct DriverGrpcConfig {
  std::string Host;
  int Port = 0;
  HealthConfig Health;
  Duration WaitTime{0};
  Duration Timeout{0};
  int Limit = 0;  // MiB
  void goFormat(std::string& out, const FmtSpec& s) const;
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
  void goFormat(std::string& out, const FmtSpec& s) const {
    FieldWriter(out, s)("Enable", Enable)("Host", Host)("Port", Port);
  }
};

/// The metrics and health listener (section metrics): off while Port is empty.
struct MetricsConfig {
  std::string Host;
  std::string Port;
  void goFormat(std::string& out, const FmtSpec& s) const {
    FieldWriter(out, s)("Host", Host)("Port", Port);
  }
};

/// Script settings (section script): Timeout bounds one handler call; 0 means no limit.
/// ConnectionsPerIsolate: how many connections share each role's V8 isolate (1 to 64; 0: the
/// default, 8). More saves memory per connection; fewer keeps one connection's slow handler from
/// holding up others.
struct ScriptConfig {
  Duration Timeout{0};
  int64_t ConnectionsPerIsolate = 0;
  void goFormat(std::string& out, const FmtSpec& s) const;
};

/// Diagnostics (section debug). Capture names a directory: each device connection's received
/// bytes are written there (one file per table and address, at most CaptureMaxBytes before it
/// rotates); empty means off. CaptureTables limits it to those table ids (empty: all tables).
struct DebugConfig {
  std::string Capture;
  std::vector<std::string> CaptureTables;
  int64_t CaptureMaxBytes = 0;
  void goFormat(std::string& out, const FmtSpec& s) const;
};

/// The smallest and the default size of one capture file.
inline constexpr int64_t kMinCaptureBytes = 64 * 1024;
inline constexpr int64_t kDefaultCaptureBytes = 16 * 1024 * 1024;
/// The most connections that may share a role's isolate (script.connectionsPerIsolate).
inline constexpr int64_t kMaxConnectionsPerIsolate = 64;

/// The process-wide framework settings. Written while loading and by NewApp, before any task
/// runs; read without locking afterwards except GroupID, which the start request may replace.
struct Config {
  std::string ServiceID;
  SharedText GroupID;
  std::string Project;
  DriverInfo Driver;
  DriverGrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  MetricsConfig Metrics;
  ScriptConfig Script;
  DebugConfig Debug;

  /// %+v prints every field with its name; secrets print masked.
  void goFormat(std::string& out, const FmtSpec& s) const;
};

/// The one configuration record of the process.
extern Config Cfg;

/// Why loading stopped: the operator message ("读取配置错误,") and the error text; a malformed
/// command line (usage) or a help request is reported with the usage text instead.
struct LoadFailure {
  std::string message;
  std::string text;
  std::string usage;  // set for command-line errors and --help
  int exit_code = 1;
};

/// Looks up an environment variable (nullopt when unset).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

/// Loads the settings from `args` (without the program name) and `env` into `cfg` and `tree`.
std::optional<LoadFailure> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env,
                                      Config& cfg, Json& tree);

/// Loads `Cfg` and ProcessSettings() from the command line and the process environment. On
/// failure writes the stop line ("2006/01/02 15:04:05 读取配置错误, <error>") or the usage to
/// standard error and ends the process. Called first thing in main.
void InitConfig(int argc, char** argv);

/// The stop line for a failure, with the local date and time in front.
std::string StopLine(const LoadFailure& f);

}  // namespace tcd::framework
