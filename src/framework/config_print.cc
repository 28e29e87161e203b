// Masking and printing: the settings tree and the records print with secrets as "******".
#include <map>
#include <set>

#include "framework/config_internal.h"

namespace tcd::framework {
namespace config_detail {

// Turns settings into readable text, in two ways. The raw tree is walked recursively, and this
// test decides by key name which values are masked; the typed records write their named fields
// through FieldWriter instead. Names are compared as they are, so keys must arrive in lower case.
bool isSecretKey(const std::string& key) {
  static const std::set<std::string> kExact = {"password", "passwd", "pwd", "sk", "secret", "token",
                                               "secretkey", "accesskeysecret"};
  // Suffixes catch compound names such as "mqttpassword". Short names like "sk" are matched only
  // whole, otherwise "disk" would be masked too.
  auto ends = [&](std::string_view suffix) {
    return key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return kExact.count(key) || ends("password") || ends("secret") || ends("token");
}

void formatTree(std::string& out, const Json& v, const FmtSpec& s) {
  if (v.is_object()) {
    // Holds pointers into v rather than copies, so v must not change during the walk.
    std::map<std::string, const Json*> sorted;
    for (const auto& [k, e] : v.items()) sorted.emplace(k, &e);
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      // Lists under a secret key are masked whole. A map is entered instead, so its own keys
      // decide, and null still prints as "<nil>", showing that nothing is set. For example,
      // {"mq":{"type":"kafka","password":"x"}} prints as map[mq:map[password:****** type:kafka]].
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

}  // namespace config_detail

void HealthConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("RequestTime", FormatDuration(RequestTime))("Retry", Retry);
}

void DriverGrpcConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Host", Host)("Port", Port)("Health", Health)("WaitTime", FormatDuration(WaitTime))(
      "Timeout", FormatDuration(Timeout))("Limit", Limit);
}

void ScriptConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Timeout", FormatDuration(Timeout))("ConnectionsPerIsolate", ConnectionsPerIsolate);
}

void DebugConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Capture", Capture)("CaptureTables", CaptureTables)("CaptureMaxBytes",
                                                                           CaptureMaxBytes);
}

void Config::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter w(out, s);
  w("ServiceID", ServiceID)("GroupID", GroupID)("Project", Project)("Driver", Driver)("DriverGrpc", DriverGrpc);
  // The logger's record prints itself once it knows how; until then field by field.
  [&](const auto& l) {
    using L = std::remove_cvref_t<decltype(l)>;
    // The generic lambda makes the type of l a template parameter, so the branch not chosen is
    // never instantiated. In an ordinary function both branches would have to compile.
    if constexpr (fmt_detail::HasMemberGoFormat<L> || fmt_detail::HasFreeGoFormat<L>) {
      w("Log", l);
    } else {
      std::string text;
      {
        // The inner block ends the life of lw before text is passed on, so anything its destructor
        // writes is already included.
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
  w("MQ", MQ)("Pprof", Pprof)("Metrics", Metrics)("Script", Script);
  w("Debug", Debug);
}

}  // namespace tcd::framework
