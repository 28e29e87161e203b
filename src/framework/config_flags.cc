// The command line: four long flags, "--name=value" or "--name value"; no one-letter forms.
#include <algorithm>

#include "framework/config_internal.h"

namespace tcd::framework::config_detail {

// Defines the accepted flags in one table, from which the help text is printed and the command
// line is checked. Parsing records only flags actually given; the table's defaults appear in the
// help text and are not filled in.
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

// A repeated flag keeps its last value. On failure, flags read earlier remain in given. Help also
// returns a LoadFailure, but with 0 at its end instead of 2.
std::optional<LoadFailure> parseFlags(const std::vector<std::string>& args, GivenFlags& given) {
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
    // Both calls return the same static vector, so the two iterators belong together.
    auto def = std::find_if(flagDefs().begin(), flagDefs().end(),
                            [&](const FlagDef& f) { return f.name == name; });
    if (def == flagDefs().end()) return LoadFailure{"", "unknown flag: --" + name, usageText(), 2};
    if (body.find('=') != std::string::npos) {
      given[name] = body.substr(body.find('=') + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "--project --groupId" sets project to
      // "--groupId".
      given[name] = args[++i];
    } else {
      return LoadFailure{"", "flag needs an argument: --" + name, usageText(), 2};
    }
  }
  return std::nullopt;
}

}  // namespace tcd::framework::config_detail
