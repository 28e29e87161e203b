// The settings tree decoded into the record `Config`, loosely as settings are written: numbers
// from text, text from numbers, lists from "a,b"; every problem names its key.
#include <cmath>
#include <limits>
#include <set>

#include "common/duration.h"
#include "framework/config_internal.h"
#include "metrics/server.h"
#include "mq/mq.h"

namespace tcd::framework::config_detail {
namespace {

using namespace std::chrono_literals;

// Below this the manager client's reconnect, stream and health loops would spin.
constexpr Duration kMinWaitTime = 100ms;

// Copies settings from a JSON tree into typed record fields, one call for each key. decodeConfig
// walks the sections from the root down; the helpers look a key up, convert what they find and
// write it through a reference. An absent or null key leaves the field as it was, so values
// already in the record act as defaults. Problems collect in one shared list instead of stopping
// the run, so a single pass can report several bad keys.
class Decoder {
 public:
  std::vector<std::string> errors;

  // Gives null alike for a null parent, a parent that is not a map, a missing key and a JSON null,
  // so callers need only one test. The key is lower-cased before the search, "serviceId" becoming
  // "serviceid", which means the tree's own keys must already be in lower case.
  static const Json* at(const Json* obj, std::string_view key) {
    if (obj == nullptr || !obj->is_object()) return nullptr;
    auto it = obj->find(lower(key));
    return it == obj->end() || it->is_null() ? nullptr : &*it;
  }
  // A nested section; records an error when present but not a map.
  const Json* section(const Json* obj, std::string_view key, const std::string& path) {
    const Json* v = at(obj, key);
    // A section of the wrong kind yields one error and then null, so the caller skips its whole
    // block rather than reporting each field inside it.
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
      const std::string& text = v->get_ref<const std::string&>();
      out.assign(text.data(), text.size());
    } else if (v->is_boolean()) {
      // A flag becomes "1" or "0", not "true" or "false"; boolean() reads both forms back.
      out = v->get<bool>() ? "1" : "0";
    } else if (v->is_number_integer()) {
      out = v->dump();
    } else if (v->is_number_float()) {
      out = goFloatV(v->get<double>());
    } else {
      fail(path, Sprintf("expected type 'string', got unconvertible type '%s'", JsonKindName(*v)));
    }
  }
  // Works on a plain copy of the current secret because str() writes to a std::string. When the
  // key is absent or cannot be converted, the copy is unchanged and the old secret is simply
  // wrapped again.
  void secret(const Json* obj, std::string_view key, const std::string& path, Secret& out) {
    std::string s = out.reveal();
    str(obj, key, path, s);
    out = Secret(std::move(s));
  }

  // A whole number from a number or its text; one that does not fit the field is refused with
  // the field's range rather than cut to fit.
  template <class I>
  void integer(const Json* obj, std::string_view key, const std::string& path, I& out) {
    const Json* v = at(obj, key);
    if (v == nullptr) return;
    Json n = *v;
    if (v->is_string()) {
      const std::string& s = v->get_ref<const std::string&>();
      // Empty text counts as 0 here. It has to be caught before resolveScalar, which turns it into
      // null and would lead to a parse error.
      if (s.empty()) {
        out = 0;
        return;
      }
      // Text follows the same rules as an unquoted YAML scalar: "0x1F" gives 31, while "12a" stays
      // text and is refused. "12.5" does become a number, so it passes this test and is turned
      // down by the fit check below.
      n = resolveScalar(s);
      if (!n.is_number()) {
        fail(path, Sprintf("cannot parse %q as a whole number", s));
        return;
      }
    }
    if (!n.is_number()) {
      fail(path, Sprintf("expected a whole number, got '%s'", JsonKindName(n)));
      return;
    }
    const bool fits = [&] {
      // The unsigned test must come first, since is_number_integer() is true for unsigned values
      // as well. Comparing as uint64_t keeps values above the int64_t maximum from turning
      // negative.
      if (n.is_number_unsigned()) {
        return n.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<I>::max());
      }
      if (n.is_number_integer()) {
        const int64_t x = n.get<int64_t>();
        // A negative value can fit only a signed field, and then only down to that type's minimum:
        // -1 is refused for any unsigned field, and -129 for an 8-bit signed one.
        if (x < 0) return std::is_signed_v<I> && x >= static_cast<int64_t>(std::numeric_limits<I>::min());
        return static_cast<uint64_t>(x) <= static_cast<uint64_t>(std::numeric_limits<I>::max());
      }
      return false;  // a float: not a whole number, or beyond 64 bits
    }();
    if (!fits) {
      fail(path, Sprintf("%s does not fit: expected a whole number from %d to %d", n.dump(),
                         static_cast<int64_t>(std::numeric_limits<I>::min()),
                         static_cast<uint64_t>(std::numeric_limits<I>::max())));
      return;
    }
    // The casts cannot lose anything, because the value has already been checked against the
    // limits of I.
    out = n.is_number_unsigned() ? static_cast<I>(n.get<uint64_t>()) : static_cast<I>(n.get<int64_t>());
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
      // Any number other than zero is true, so 2 and 0.5 both switch the flag on.
      out = v->get<double>() != 0;
    } else if (v->is_string()) {
      std::string s = v->get<std::string>();
      // The spellings are matched exactly, so "tRUE", "yes" and "on" are errors. Empty text is
      // accepted as false.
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
  // Same scheme as optInteger(): an explicit false is stored, while an absent or unreadable key
  // leaves the optional untouched.
  void optBoolean(const Json* obj, std::string_view key, const std::string& path, std::optional<bool>& out) {
    if (at(obj, key) == nullptr) return;
    bool v = false;
    size_t before = errors.size();
    boolean(obj, key, path, v);
    if (errors.size() == before) out = v;
  }

  // A duration text with units ("5s"), or 0; never negative, and at least `min`.
  void duration(const Json* obj, std::string_view key, const std::string& path, Duration& out,
                Duration min = Duration(0)) {
    const Json* v = at(obj, key);
    if (v == nullptr) return;
    auto d = DurationSetting(*v, path);
    if (!d.ok()) {
      // DurationSetting was given the path itself, so its text goes in without the prefix that
      // fail() would add.
      errors.push_back(d.error().Text());
      return;
    }
    if (*d < Duration(0)) {
      fail(path, Sprintf("%s is negative", FormatDuration(*d)));
      return;
    }
    // With a minimum above zero this refuses 0 as well: a waitTime of 0 is not negative, but it is
    // below kMinWaitTime and gets the "too short" message. With the default minimum of 0 this test
    // cannot succeed once the negative check has passed.
    if (*d < min) {
      fail(path, Sprintf("%s is too short: at least %s", FormatDuration(*d), FormatDuration(min)));
      return;
    }
    out = *d;
  }

  void list(const Json* obj, std::string_view key, const std::string& path, std::vector<std::string>& out) {
    const Json* v = at(obj, key);
    if (v == nullptr) return;
    // A key that is present replaces the earlier list rather than adding to it. The clearing comes
    // before the kind check, so a value of the wrong kind leaves the list empty.
    out.clear();
    if (v->is_string()) {
      std::string s = v->get<std::string>();
      // Empty text means an empty list, which is why it is not passed to the splitter.
      if (!s.empty()) out = mq::SplitN(s, ",", -1);
      return;
    }
    if (!v->is_array()) {
      fail(path, Sprintf("source data must be an array or slice, got %s", JsonKindName(*v)));
      return;
    }
    for (size_t i = 0; i < v->size(); ++i) {
      // Each element is wrapped in a one-key map so that str() can apply its usual conversions:
      // [9092, true] becomes "9092" and "1". A null element, or one that cannot be converted,
      // still adds an empty string, so positions in the result match those in the source.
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

}  // namespace

// Overwrites cfg in place, key by key. An empty result means every value found was accepted;
// otherwise cfg may hold a mix of new values and earlier ones, since the fields around a bad key
// are still written. A root that is not a map decodes nothing and reports nothing.
std::vector<std::string> decodeConfig(const Json& t, Config& cfg) {
  Decoder d;
  const Json* root = &t;
  d.str(root, "serviceId", "serviceId", cfg.ServiceID);
  // GroupID is reached through Get and Set, so str() works on a local string that is then stored
  // back. Without the key, the same value is set again.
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
    d.duration(s, "waitTime", "driverGrpc.waitTime", g.WaitTime, kMinWaitTime);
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
  if (const Json* s = d.section(root, "metrics", "metrics")) {
    d.str(s, "host", "metrics.host", cfg.Metrics.Host);
    d.str(s, "port", "metrics.port", cfg.Metrics.Port);
    // Host and port are checked as a pair, so both must be decoded first. An empty port skips the
    // check; the parsed address is dropped and only an error is kept.
    if (!cfg.Metrics.Port.empty()) {
      if (auto a = metrics::ParseListenAddress(cfg.Metrics.Host, cfg.Metrics.Port); !a.ok()) {
        d.errors.push_back(a.error().Text());
      }
    }
  }
  if (const Json* s = d.section(root, "script", "script")) {
    d.duration(s, "timeout", "script.timeout", cfg.Script.Timeout);
    d.integer(s, "connectionsPerIsolate", "script.connectionsPerIsolate", cfg.Script.ConnectionsPerIsolate);
    // integer() guards just the limits of the field's type, so the narrower range is tested here.
    // 0 passes, as it stands for the default. The out-of-range number has already been stored in
    // cfg by the time the error is added.
    if (cfg.Script.ConnectionsPerIsolate < 0 || cfg.Script.ConnectionsPerIsolate > kMaxConnectionsPerIsolate) {
      d.errors.push_back(Sprintf("'script.connectionsPerIsolate' %d is out of range: 1 to %d (0: the default)",
                                 cfg.Script.ConnectionsPerIsolate, kMaxConnectionsPerIsolate));
    }
  }
  if (const Json* s = d.section(root, "debug", "debug")) {
    d.str(s, "capture", "debug.capture", cfg.Debug.Capture);
    d.list(s, "captureTables", "debug.captureTables", cfg.Debug.CaptureTables);
    d.integer(s, "captureMaxBytes", "debug.captureMaxBytes", cfg.Debug.CaptureMaxBytes);
    // 0 is exempt from the minimum; any other value below kMinCaptureBytes is reported.
    if (cfg.Debug.CaptureMaxBytes != 0 && cfg.Debug.CaptureMaxBytes < kMinCaptureBytes) {
      d.errors.push_back(Sprintf("'debug.captureMaxBytes' %d is too small: at least %d",
                                 cfg.Debug.CaptureMaxBytes, kMinCaptureBytes));
    }
  }
  // The explicit move is needed because errors is a member of d: returning it by name would copy
  // the list.
  return std::move(d.errors);
}

}  // namespace tcd::framework::config_detail
