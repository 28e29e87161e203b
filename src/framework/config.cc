#include "framework/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>

extern char** environ;

namespace tcd::framework {

Config Cfg;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.push_back(lower(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start)));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

Json lowerKeys(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[lower(k)] = lowerKeys(e);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(lowerKeys(e));
    return out;
  }
  return v;
}

// Objects merge key by key; anything else replaces.
void mergeInto(Json& dst, const Json& src) {
  if (!dst.is_object() || !src.is_object()) {
    dst = src;
    return;
  }
  for (const auto& [k, v] : src.items()) {
    auto it = dst.find(k);
    if (it != dst.end() && it->is_object() && v.is_object()) {
      mergeInto(*it, v);
    } else {
      dst[k] = v;
    }
  }
}

void setPath(Json& tree, std::string_view key, Json value) {
  Json* node = &tree;
  auto parts = splitKey(key);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!node->is_object()) *node = Json::object();
    node = &(*node)[parts[i]];
  }
  if (!node->is_object()) *node = Json::object();
  (*node)[parts.back()] = std::move(value);
}

void leafKeys(const Json& v, const std::string& prefix, std::set<std::string>& out) {
  if (v.is_object() && !v.empty()) {
    for (const auto& [k, e] : v.items()) leafKeys(e, prefix.empty() ? k : prefix + "." + k, out);
  } else if (!prefix.empty()) {
    out.insert(prefix);
  }
}

// A plain YAML scalar resolved as the YAML core schema does; quoted scalars stay text.
Json yamlScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return s;
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  errno = 0;
  if (std::regex_match(s, kInt)) {
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == 0) return v;
  }
  if (std::regex_match(s, kHex)) {
    long long v = std::strtoll(s.c_str(), nullptr, 16);
    if (errno == 0) return v;
  }
  if (std::regex_match(s, kFloat)) return std::strtod(s.c_str(), nullptr);
  return s;
}

Json yamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : n) out[lower(kv.first.as<std::string>())] = yamlToJson(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& e : n) out.push_back(yamlToJson(e));
      return out;
    }
    case YAML::NodeType::Scalar:
      return yamlScalar(n);
    default:
      return nullptr;
  }
}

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
  setPath(t, "script.timeout", "0s");
  return t;
}

struct FlagDef {
  std::string name;
  std::string def;
  std::string help;
};
const std::vector<FlagDef>& flagDefs() {
  static const std::vector<FlagDef> defs = {{"config", "./etc/", "配置文件"},
                                            {"groupId", "", "组id"},
                                            {"project", "default", "项目id"},
                                            {"serviceId", "", "服务id"}};
  return defs;
}

std::string usageText() {
  std::string out = "Usage:\n";
  for (const auto& f : flagDefs()) {
    out += Sprintf("      --%-10s string   %s", f.name, f.help);
    if (!f.def.empty()) out += Sprintf(" (default %q)", f.def);
    out += "\n";
  }
  return out;
}

// ---- decoding with weak typing: numbers from text, text from numbers, lists from "a,b" ----

class Decoder {
 public:
  std::vector<std::string> errors;

  static const Json* at(const Json* obj, std::string_view key) {
    if (obj == nullptr || !obj->is_object()) return nullptr;
    auto it = obj->find(lower(key));
    return it == obj->end() || it->is_null() ? nullptr : &*it;
  }
  // A nested section; records an error when present but not a map.
  const Json* section(const Json* obj, std::string_view key, const std::string& path) {
    const Json* v = at(obj, key);
    if (v != nullptr && !v->is_object()) {
      fail(path, Sprintf("expected a map, got '%s'", JsonKindName(*v)));
      return nullptr;
    }
    return v;
  }

  void str(const Json* obj, std::string_view key, const std::string& path, std::string& out) {
    const Json* v = at(obj, key);
    if (v == nullptr) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else if (v->is_boolean()) {
      out = v->get<bool>() ? "1" : "0";
    } else if (v->is_number_integer()) {
      out = v->dump();
    } else if (v->is_number_float()) {
      out = goFloatV(v->get<double>());
    } else {
      fail(path, Sprintf("expected type 'string', got unconvertible type '%s'", JsonKindName(*v)));
    }
  }
  void secret(const Json* obj, std::string_view key, const std::string& path, Secret& out) {
    std::string s = out.reveal();
    str(obj, key, path, s);
    out = Secret(std::move(s));
  }

  template <class I>
  void integer(const Json* obj, std::string_view key, const std::string& path, I& out) {
    const Json* v = at(obj, key);
    if (v == nullptr) return;
    long double x = 0;
    if (v->is_boolean()) {
      x = v->get<bool>() ? 1 : 0;
    } else if (v->is_number_unsigned()) {
      x = static_cast<long double>(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      x = static_cast<long double>(v->get<int64_t>());
    } else if (v->is_number_float()) {
      x = std::trunc(static_cast<long double>(v->get<double>()));
    } else if (v->is_string()) {
      std::string s = v->get<std::string>();
      if (s.empty()) {
        out = 0;
        return;
      }
      errno = 0;
      char* end = nullptr;
      long long parsed = std::strtoll(s.c_str(), &end, 0);
      if (errno != 0 || end == s.c_str() || *end != '\0') {
        fail(path, Sprintf("cannot parse as int: strconv.ParseInt: parsing %q: invalid syntax", s));
        return;
      }
      x = static_cast<long double>(parsed);
    } else {
      fail(path, Sprintf("expected type 'int', got unconvertible type '%s'", JsonKindName(*v)));
      return;
    }
    if (x < static_cast<long double>(std::numeric_limits<I>::min()) ||
        x > static_cast<long double>(std::numeric_limits<I>::max())) {
      fail(path, Sprintf("value %s out of range", v->dump()));
      return;
    }
    out = static_cast<I>(x);
  }
  template <class I>
  void optInteger(const Json* obj, std::string_view key, const std::string& path, std::optional<I>& out) {
    if (at(obj, key) == nullptr) return;
    I v{};
    size_t before = errors.size();
    integer(obj, key, path, v);
    if (errors.size() == before) out = v;
  }

  void boolean(const Json* obj, std::string_view key, const std::string& path, bool& out) {
    const Json* v = at(obj, key);
    if (v == nullptr) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else if (v->is_number()) {
      out = v->get<double>() != 0;
    } else if (v->is_string()) {
      std::string s = v->get<std::string>();
      static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
      static const std::set<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False", ""};
      if (kTrue.count(s)) {
        out = true;
      } else if (kFalse.count(s)) {
        out = false;
      } else {
        fail(path, Sprintf("cannot parse as bool: strconv.ParseBool: parsing %q: invalid syntax", s));
      }
    } else {
      fail(path, Sprintf("expected type 'bool', got unconvertible type '%s'", JsonKindName(*v)));
    }
  }
  void optBoolean(const Json* obj, std::string_view key, const std::string& path, std::optional<bool>& out) {
    if (at(obj, key) == nullptr) return;
    bool v = false;
    size_t before = errors.size();
    boolean(obj, key, path, v);
    if (errors.size() == before) out = v;
  }

  void duration(const Json* obj, std::string_view key, const std::string& path, Duration& out) {
    const Json* v = at(obj, key);
    if (v == nullptr) return;
    if (v->is_string()) {
      auto d = mq::ParseDuration(v->get<std::string>());
      if (!d.ok()) {
        fail(path, d.error().Text());
        return;
      }
      out = *d;
    } else if (v->is_number_integer()) {
      out = Duration(v->get<int64_t>());  // a bare number counts nanoseconds
    } else {
      fail(path, Sprintf("expected type 'time.Duration', got unconvertible type '%s'", JsonKindName(*v)));
    }
  }

  void list(const Json* obj, std::string_view key, const std::string& path, std::vector<std::string>& out) {
    const Json* v = at(obj, key);
    if (v == nullptr) return;
    out.clear();
    if (v->is_string()) {
      std::string s = v->get<std::string>();
      if (!s.empty()) out = mq::SplitN(s, ",", -1);
      return;
    }
    if (!v->is_array()) {
      fail(path, Sprintf("source data must be an array or slice, got %s", JsonKindName(*v)));
      return;
    }
    for (size_t i = 0; i < v->size(); ++i) {
      Json holder = Json::object();
      holder["v"] = (*v)[i];
      std::string e;
      str(&holder, "v", Sprintf("%s[%d]", path, i), e);
      out.push_back(e);
    }
  }

 private:
  void fail(const std::string& path, const std::string& why) {
    errors.push_back(Sprintf("'%s' %s", path, why));
  }
};

void decodeConfig(const Json& t, Config& cfg, Decoder& d) {
  const Json* root = &t;
  d.str(root, "serviceId", "serviceId", cfg.ServiceID);
  std::string group = cfg.GroupID.Get();
  d.str(root, "groupId", "groupId", group);
  cfg.GroupID.Set(group);
  d.str(root, "project", "project", cfg.Project);
  if (const Json* s = d.section(root, "driver", "driver")) {
    d.str(s, "id", "driver.id", cfg.Driver.ID);
    d.str(s, "name", "driver.name", cfg.Driver.Name);
  }
  if (const Json* s = d.section(root, "driverGrpc", "driverGrpc")) {
    auto& g = cfg.DriverGrpc;
    d.str(s, "host", "driverGrpc.host", g.Host);
    d.integer(s, "port", "driverGrpc.port", g.Port);
    if (const Json* h = d.section(s, "health", "driverGrpc.health")) {
      d.duration(h, "requestTime", "driverGrpc.health.requestTime", g.Health.RequestTime);
      d.integer(h, "retry", "driverGrpc.health.retry", g.Health.Retry);
    }
    d.duration(s, "waitTime", "driverGrpc.waitTime", g.WaitTime);
    d.duration(s, "timeout", "driverGrpc.timeout", g.Timeout);
    d.integer(s, "limit", "driverGrpc.limit", g.Limit);
  }
  if (const Json* s = d.section(root, "log", "log")) {
    auto& l = cfg.Log;
    d.integer(s, "level", "log.level", l.Level);
    d.str(s, "format", "log.format", l.Format);
    d.str(s, "output", "log.output", l.Output);
    d.str(s, "outputFile", "log.outputFile", l.OutputFile);
    d.integer(s, "maxAge", "log.maxAge", l.MaxAge);
    d.integer(s, "rotationTime", "log.rotationTime", l.RotationTime);
    d.integer(s, "rotationSize", "log.rotationSize", l.RotationSize);
    d.integer(s, "rotationCount", "log.rotationCount", l.RotationCount);
    if (const Json* y = d.section(s, "syslog", "log.syslog")) {
      d.str(y, "serviceName", "log.syslog.serviceName", l.Syslog.ServiceName);
      d.str(y, "projectId", "log.syslog.projectId", l.Syslog.ProjectId);
    }
  }
  if (const Json* s = d.section(root, "mq", "mq")) {
    auto& m = cfg.MQ;
    d.str(s, "type", "mq.type", m.Type);
    d.duration(s, "timeout", "mq.timeout", m.Timeout);
    if (const Json* q = d.section(s, "mqtt", "mq.mqtt")) {
      d.str(q, "host", "mq.mqtt.host", m.MQTT.Host);
      d.integer(q, "port", "mq.mqtt.port", m.MQTT.Port);
      d.str(q, "username", "mq.mqtt.username", m.MQTT.Username);
      d.secret(q, "password", "mq.mqtt.password", m.MQTT.Password);
      d.integer(q, "keepAlive", "mq.mqtt.keepAlive", m.MQTT.KeepAlive);
      d.integer(q, "connectTimeout", "mq.mqtt.connectTimeout", m.MQTT.ConnectTimeout);
      d.integer(q, "protocolVersion", "mq.mqtt.protocolVersion", m.MQTT.ProtocolVersion);
    }
    if (const Json* q = d.section(s, "rabbit", "mq.rabbit")) {
      d.str(q, "host", "mq.rabbit.host", m.Rabbit.Host);
      d.integer(q, "port", "mq.rabbit.port", m.Rabbit.Port);
      d.str(q, "username", "mq.rabbit.username", m.Rabbit.Username);
      d.secret(q, "password", "mq.rabbit.password", m.Rabbit.Password);
      d.str(q, "vhost", "mq.rabbit.vhost", m.Rabbit.VHost);
      d.str(q, "exchange", "mq.rabbit.exchange", m.Rabbit.Exchange);
      d.str(q, "queue", "mq.rabbit.queue", m.Rabbit.Queue);
    }
    if (const Json* q = d.section(s, "kafka", "mq.kafka")) {
      d.list(q, "brokers", "mq.kafka.brokers", m.Kafka.Brokers);
      d.str(q, "version", "mq.kafka.version", m.Kafka.Version);
      d.str(q, "groupId", "mq.kafka.groupId", m.Kafka.GroupID);
      d.str(q, "clientId", "mq.kafka.clientId", m.Kafka.ClientID);
      d.integer(q, "maxOpenRequests", "mq.kafka.maxOpenRequests", m.Kafka.MaxOpenRequests);
      d.str(q, "balancer", "mq.kafka.balancer", m.Kafka.Balancer);
      d.optInteger(q, "partition", "mq.kafka.partition", m.Kafka.Partition);
      d.optBoolean(q, "autoCommit", "mq.kafka.autoCommit", m.Kafka.AutoCommit);
    }
  }
  if (const Json* s = d.section(root, "pprof", "pprof")) {
    d.boolean(s, "enable", "pprof.enable", cfg.Pprof.Enable);
    d.str(s, "host", "pprof.host", cfg.Pprof.Host);
    d.str(s, "port", "pprof.port", cfg.Pprof.Port);
  }
  if (const Json* s = d.section(root, "script", "script")) {
    d.duration(s, "timeout", "script.timeout", cfg.Script.Timeout);
  }
}

bool isSecretKey(const std::string& key) {
  static const std::set<std::string> kExact = {"password", "passwd", "pwd", "sk", "secret", "token",
                                               "secretkey", "accesskeysecret"};
  auto ends = [&](std::string_view suffix) {
    return key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return kExact.count(key) || ends("password") || ends("secret") || ends("token");
}

void formatTree(std::string& out, const Json& v, const FmtSpec& s) {
  if (v.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (const auto& [k, e] : v.items()) sorted.emplace(k, &e);
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      if (isSecretKey(k) && !e->is_object() && !e->is_null()) {
        out += "******";
      } else {
        formatTree(out, *e, s);
      }
    }
    out += ']';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      formatTree(out, v[i], s);
    }
    out += ']';
  } else if (v.is_string()) {
    out += v.get<std::string>();
  } else if (v.is_null()) {
    out += "<nil>";
  } else if (v.is_number_float()) {
    out += goFloatV(v.get<double>());
  } else {
    out += v.dump();
  }
}

}  // namespace

void HealthConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("RequestTime", mq::FormatDuration(RequestTime))("Retry", Retry);
}

void DriverGrpcConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Host", Host)("Port", Port)("Health", Health)("WaitTime", mq::FormatDuration(WaitTime))(
      "Timeout", mq::FormatDuration(Timeout))("Limit", Limit);
}

void ScriptConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Timeout", mq::FormatDuration(Timeout));
}

void Config::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter w(out, s);
  w("ServiceID", ServiceID)("GroupID", GroupID)("Project", Project)("Driver", Driver)("DriverGrpc", DriverGrpc);
  // The logger's record prints itself once it knows how; until then field by field.
  [&](const auto& l) {
    using L = std::remove_cvref_t<decltype(l)>;
    if constexpr (fmt_detail::HasMemberGoFormat<L> || fmt_detail::HasFreeGoFormat<L>) {
      w("Log", l);
    } else {
      std::string text;
      {
        FieldWriter lw(text, s);
        lw("Level", l.Level)("Format", l.Format)("Output", l.Output)("OutputFile", l.OutputFile)(
            "MaxAge", l.MaxAge)("RotationTime", l.RotationTime)("RotationSize", l.RotationSize)(
            "RotationCount", l.RotationCount);
        std::string syslog;
        FieldWriter(syslog, s)("ServiceName", l.Syslog.ServiceName)("ProjectId", l.Syslog.ProjectId);
        lw("Syslog", syslog);
      }
      w("Log", text);
    }
  }(Log);
  w("MQ", MQ)("Pprof", Pprof)("Script", Script);
}

Json Settings::All() const {
  std::lock_guard lock(mu_);
  return tree_;
}

std::optional<Json> Settings::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  const Json* node = &tree_;
  for (const auto& part : splitKey(key)) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(part);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  return *node;
}

Error Settings::Merge(const Json& doc) {
  if (!doc.is_object()) return Errorf("settings to merge must be a map, got %s", JsonKindName(doc));
  Json lowered = lowerKeys(doc);
  std::lock_guard lock(mu_);
  mergeInto(tree_, lowered);
  return {};
}

void Settings::Reset(Json tree) {
  Json lowered = lowerKeys(tree);
  std::lock_guard lock(mu_);
  tree_ = std::move(lowered);
}

void Settings::goFormat(std::string& out, const FmtSpec& s) const {
  formatTree(out, All(), s);
}

Settings& ProcessSettings() {
  static Settings settings;
  return settings;
}

std::optional<LoadFailure> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env,
                                      Config& cfg, Json& tree) {
  // 1. Flags: --name=value or --name value; no one-letter forms.
  std::map<std::string, std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // positional arguments are ignored
    if (a == "-h" || a == "--help") return LoadFailure{"", "", usageText(), 0};
    if (a[1] != '-') {
      return LoadFailure{"", Sprintf("unknown shorthand flag: '%c' in %s", a[1], a), usageText(), 2};
    }
    std::string body = a.substr(2);
    std::string name = body.substr(0, body.find('='));
    auto def = std::find_if(flagDefs().begin(), flagDefs().end(),
                            [&](const FlagDef& f) { return f.name == name; });
    if (def == flagDefs().end()) return LoadFailure{"", "unknown flag: --" + name, usageText(), 2};
    if (body.find('=') != std::string::npos) {
      given[name] = body.substr(body.find('=') + 1);
    } else if (i + 1 < args.size()) {
      given[name] = args[++i];
    } else {
      return LoadFailure{"", "flag needs an argument: --" + name, usageText(), 2};
    }
  }

  // 2. Built-in defaults, under them the flags' own defaults.
  Json merged = Json::object();
  for (const auto& f : flagDefs()) setPath(merged, f.name, f.def);
  mergeInto(merged, defaultsTree());

  // 4-6. The file "config" (YAML) in the flag's directory; it must exist.
  std::string dir = given.count("config") ? given["config"] : "./etc/";
  std::filesystem::path found;
  for (const char* name : {"config.yaml", "config.yml"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::path(dir) / name, ec)) {
      found = std::filesystem::path(dir) / name;
      break;
    }
  }
  if (found.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    return LoadFailure{"读取配置错误,",
                       Sprintf("Config File \"config\" Not Found in \"[%s]\"", abs.lexically_normal().string()),
                       "", 1};
  }
  Json file = Json::object();
  try {
    std::ifstream in(found);
    if (!in) return LoadFailure{"读取配置错误,", Sprintf("open %s: %s", found.string(), std::strerror(errno)), "", 1};
    std::stringstream ss;
    ss << in.rdbuf();
    YAML::Node doc = YAML::Load(ss.str());
    if (doc.IsMap()) {
      file = yamlToJson(doc);
    } else if (!doc.IsNull()) {
      return LoadFailure{"读取配置错误,",
                         "While parsing config: the document is not a map of settings", "", 1};
    }
  } catch (const YAML::Exception& e) {
    return LoadFailure{"读取配置错误,", Sprintf("While parsing config: %s", e.what()), "", 1};
  }
  mergeInto(merged, file);

  // 3. Environment: the key in upper case, dots kept, for every key the settings know.
  std::set<std::string> keys;
  leafKeys(merged, "", keys);
  for (const auto& key : keys) {
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (auto v = env(name)) setPath(merged, key, *v);
  }
  // 5. Flags given on the command line win over everything.
  for (const auto& [name, value] : given) setPath(merged, name, value);

  // 7. Decode into the record.
  Config out;
  Decoder d;
  decodeConfig(merged, out, d);
  if (!d.errors.empty()) {
    std::string text = Sprintf("%d error(s) decoding:\n", d.errors.size());
    for (const auto& e : d.errors) text += "\n* " + e;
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
  if (f.text.empty()) return Sprintf("%s %s\n", stamp, f.message);
  return Sprintf("%s %s %s\n", stamp, f.message, f.text);
}

void InitConfig(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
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
