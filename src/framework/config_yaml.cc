// The file "config" (YAML) read into the settings tree.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/config_internal.h"

namespace tcd::framework::config_detail {
namespace {

// yaml-cpp shares the node an alias names, so a few hundred bytes of aliases (or an alias inside
// its own anchor) would expand without end here: the tree is bounded in depth and in nodes. A
// settings file has hundreds of values; at a million an alias bomb still cost 140 MB and 0.6 s.
constexpr size_t kMaxYamlNodes = 100'000;

struct YamlBudget {
  size_t nodes = 0;
};

Json yamlToJson(const YAML::Node& n, size_t depth, YamlBudget& budget) {
  if (depth > kMaxJsonDepth) {
    throw YAML::Exception(YAML::Mark::null_mark(),
                          Sprintf("nesting deeper than %d levels", kMaxJsonDepth));
  }
  if (++budget.nodes > kMaxYamlNodes) {
    throw YAML::Exception(YAML::Mark::null_mark(),
                          Sprintf("more than %d values once aliases are expanded", kMaxYamlNodes));
  }
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : n) {
        out[lower(kv.first.as<std::string>())] = yamlToJson(kv.second, depth + 1, budget);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& e : n) out.push_back(yamlToJson(e, depth + 1, budget));
      return out;
    }
    case YAML::NodeType::Scalar:
      // Quoted scalars stay text.
      return n.Tag() == "!" ? Json(n.Scalar()) : resolveScalar(n.Scalar());
    default:
      return nullptr;
  }
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view unsign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// [-+]?[0-9]+
bool isInt(std::string_view s) { return allOf(unsign(s), isDigit); }
// 0x[0-9a-fA-F]+
bool isHex(std::string_view s) { return s.size() > 2 && s.substr(0, 2) == "0x" && allOf(s.substr(2), isHexDigit); }
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?  (matched by hand: std::regex recurses
// once per character and a long scalar would overflow the stack)
bool isFloat(std::string_view s) {
  s = unsign(s);
  size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  if (e != std::string_view::npos && !isInt(s.substr(e + 1))) return false;
  size_t dot = mant.find('.');
  if (dot == std::string_view::npos) return allOf(mant, isDigit);
  std::string_view whole = mant.substr(0, dot), frac = mant.substr(dot + 1);
  if (whole.empty()) return allOf(frac, isDigit);
  return allOf(whole, isDigit) && (frac.empty() || allOf(frac, isDigit));
}

}  // namespace

Json resolveScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers keep their sign the way a JSON parser keeps it: non-negative ones unsigned, so an
  // unsigned setting takes them; too large for 64 bits, they fall through to a float.
  const bool hex = isHex(s);
  if (hex || isInt(s)) {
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
  if (isFloat(s)) {
    // too large for a double: kept as text, so the setting that reads it names the key
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d)) return d;
  }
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
      YamlBudget budget;
      out = yamlToJson(doc, 0, budget);
    } else if (!doc.IsNull()) {
      return LoadFailure{"读取配置错误,", "While parsing config: the document is not a map of settings", "", 1};
    }
  } catch (const YAML::Exception& e) {
    return LoadFailure{"读取配置错误,", Sprintf("While parsing config: %s", e.what()), "", 1};
  }
  return std::nullopt;
}

}  // namespace tcd::framework::config_detail
