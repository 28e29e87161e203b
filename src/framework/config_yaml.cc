// The file "config" (YAML) read into the settings tree.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "framework/config_internal.h"

namespace tcd::framework::config_detail {
namespace {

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
      // Quoted scalars stay text.
      return n.Tag() == "!" ? Json(n.Scalar()) : resolveScalar(n.Scalar());
    default:
      return nullptr;
  }
}

}  // namespace

Json resolveScalar(const std::string& s) {
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers keep their sign the way a JSON parser keeps it: non-negative ones unsigned, so an
  // unsigned setting takes them; too large for 64 bits, they fall through to a float.
  const bool hex = std::regex_match(s, kHex);
  if (hex || std::regex_match(s, kInt)) {
    errno = 0;
    char* end = nullptr;
    if (s[0] == '-') {
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0) return static_cast<int64_t>(v);
    } else {
      unsigned long long v = std::strtoull(s.c_str() + (s[0] == '+' ? 1 : 0), &end, hex ? 16 : 10);
      if (errno == 0) return static_cast<uint64_t>(v);
    }
  }
  if (std::regex_match(s, kFloat)) return std::strtod(s.c_str(), nullptr);
  return s;
}

std::optional<LoadFailure> readConfigFile(const std::string& dir, Json& out) {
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
  out = Json::object();
  try {
    std::ifstream in(found);
    if (!in) return LoadFailure{"读取配置错误,", Sprintf("open %s: %s", found.string(), std::strerror(errno)), "", 1};
    std::stringstream ss;
    ss << in.rdbuf();
    YAML::Node doc = YAML::Load(ss.str());
    if (doc.IsMap()) {
      out = yamlToJson(doc);
    } else if (!doc.IsNull()) {
      return LoadFailure{"读取配置错误,", "While parsing config: the document is not a map of settings", "", 1};
    }
  } catch (const YAML::Exception& e) {
    return LoadFailure{"读取配置错误,", Sprintf("While parsing config: %s", e.what()), "", 1};
  }
  return std::nullopt;
}

}  // namespace tcd::framework::config_detail
