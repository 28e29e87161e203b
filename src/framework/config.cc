// Settings loading at process start: built-in defaults, the file, the environment and the
// flags merged into one tree, then decoded into `Cfg`. The pieces live beside this file:
// config_flags.cc, config_yaml.cc, config_env.cc, config_decode.cc, config_print.cc and
// settings_tree.cc.
#include "framework/config.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "framework/config_internal.h"

namespace tcd::framework {

// LoadConfig does the loading and reports a problem only through its return value, so it can run
// on any argument list and environment lookup. InitConfig calls it with the real command line and
// getenv, and turns a failure into text on standard error and an exit. The merged tree is built
// weakest source first, since a later write to a path replaces the earlier one.
Config Cfg;

namespace {

using namespace config_detail;

// The built-in defaults of the framework's keys.
Json defaultsTree() {
  Json t = Json::object();
  setPath(t, "driverGrpc.host", "driver");
  setPath(t, "driverGrpc.port", 9224);
  setPath(t, "driverGrpc.health.requestTime", "10s");
  setPath(t, "driverGrpc.health.retry", 3);
  setPath(t, "driverGrpc.waitTime", "5s");
  setPath(t, "driverGrpc.timeout", "600s");
  setPath(t, "driverGrpc.limit", 100);
  setPath(t, "log.level", 4);
  setPath(t, "log.format", "json");
  setPath(t, "log.output", "stdout");
  setPath(t, "mq.type", "mqtt");
  setPath(t, "mq.timeout", "60s");
  setPath(t, "mq.mqtt.host", "mqtt");
  setPath(t, "mq.mqtt.port", 1883);
  setPath(t, "mq.mqtt.username", "admin");
  setPath(t, "mq.mqtt.keepAlive", 60);
  setPath(t, "mq.mqtt.connectTimeout", 20);
  setPath(t, "mq.mqtt.protocolVersion", 4);
  setPath(t, "mq.rabbit.host", "rabbit");
  setPath(t, "mq.rabbit.port", 5672);
  setPath(t, "mq.rabbit.username", "admin");
  setPath(t, "mq.kafka.brokers", Json::array({"kafka:9092"}));
  setPath(t, "pprof.enable", false);
  setPath(t, "pprof.host", "");
  setPath(t, "pprof.port", "");
  setPath(t, "metrics.host", "127.0.0.1");
  setPath(t, "metrics.port", "");
  setPath(t, "script.timeout", "0s");
  setPath(t, "script.connectionsPerIsolate", 0);
  setPath(t, "debug.capture", "");
  setPath(t, "debug.captureTables", "");
  setPath(t, "debug.captureMaxBytes", kDefaultCaptureBytes);
  return t;
}

}  // namespace

std::optional<LoadFailure> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env,
                                      Config& cfg, Json& tree) {
  GivenFlags given;
  // Returns before the file is read, so a help request or a malformed flag is answered even when
  // the file is unreadable.
  if (auto f = parseFlags(args, given)) return f;

  // Built-in defaults over the flags' own defaults, the file over both.
  Json merged = Json::object();
  // Flag defaults go in at the bottom, so a flag left off the command line cannot undo the file:
  // log.level 4 from the defaults and 5 in the file gives 5.
  for (const auto& f : flagDefs()) setPath(merged, f.name, f.def);
  mergeInto(merged, defaultsTree());
  Json file;
  // The file is read before the environment is applied, so only the flag can move its directory.
  // Testing count first keeps the lookup from inserting an empty "config" entry, which the loop
  // over the given flags would then write into the tree.
  if (auto f = readConfigFile(given.count("config") ? given["config"] : "./etc/", file)) return f;
  mergeInto(merged, file);

  // The environment over the file; flags given on the command line win over everything.
  applyEnvironment(merged, env);
  for (const auto& [name, value] : given) setPath(merged, name, value);

  // Decoding into a local record leaves `cfg` and `tree` untouched on failure.
  Config out;
  std::vector<std::string> errors = decodeConfig(merged, out);
  if (!errors.empty()) {
    std::string text = Sprintf("%d error(s) decoding:\n", errors.size());
    for (const auto& e : errors) text += "\n* " + e;
    return LoadFailure{"配置解析错误: ", text, "", 1};
  }
  cfg = out;
  tree = std::move(merged);
  return std::nullopt;
}

std::string StopLine(const LoadFailure& f) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // Without an error text the line ends right after the message, with no trailing space.
  if (f.text.empty()) return Sprintf("%s %s\n", stamp, f.message);
  return Sprintf("%s %s %s\n", stamp, f.message, f.text);
}

void InitConfig(int argc, char** argv) {
  // Skips the program name; with argc 0 the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Unset differs from set but empty, which is passed on as "".
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  Json tree;
  auto failure = LoadConfig(args, env, Cfg, tree);
  if (failure) {
    if (!failure->usage.empty()) {
      std::string text = failure->text.empty() ? failure->usage : failure->text + "\n" + failure->usage;
      std::fputs(text.c_str(), stderr);
    } else {
      std::fputs(StopLine(*failure).c_str(), stderr);
    }
    std::fflush(stderr);
    std::exit(failure->exit_code);
  }
  ProcessSettings().Reset(std::move(tree));
}

}  // namespace tcd::framework
