#pragma once
// Pieces of settings loading shared by its files (flags, YAML, environment, decoding, printing).
// Not for use outside src/framework.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "framework/config.h"

namespace tcd::framework::config_detail {

// ---- the settings tree: keys lower-cased, sections as JSON objects (settings_tree.cc) ----
std::string lower(std::string_view s);
/// "driverGrpc.host" -> {"drivergrpc", "host"}.
std::vector<std::string> splitKey(std::string_view key);
Json lowerKeys(const Json& v);
/// Objects merge key by key; anything else replaces.
void mergeInto(Json& dst, const Json& src);
/// Sets the value under a dotted key, making the sections on the way.
void setPath(Json& tree, std::string_view key, Json value);
/// The value under a dotted key, or null.
const Json* findPath(const Json& tree, std::string_view key);
/// Every dotted key that holds a value other than a non-empty section.
std::set<std::string> leafKeys(const Json& tree);

// ---- command-line flags (config_flags.cc) ----
struct FlagDef {
  std::string name;
  std::string def;
  std::string help;
};
const std::vector<FlagDef>& flagDefs();
std::string usageText();
/// The flags given on the command line by name; a failure carries the usage text.
using GivenFlags = std::map<std::string, std::string>;
std::optional<LoadFailure> parseFlags(const std::vector<std::string>& args, GivenFlags& given);

// ---- the file (config_yaml.cc) ----
/// A plain YAML scalar resolved as YAML's core schema does: null, bool, integer (non-negative
/// ones unsigned, as a JSON parser gives them), float, else text.
Json resolveScalar(const std::string& text);
/// Reads "config.yaml" (or "config.yml") in `dir` into a tree with lower-cased keys.
std::optional<LoadFailure> readConfigFile(const std::string& dir, Json& out);

// ---- the environment (config_env.cc) ----
/// Overlays the environment on `tree`: for every key the tree knows, the variable named by the
/// key in upper case with its dots kept.
void applyEnvironment(Json& tree, const EnvLookup& env);

// ---- decoding into the record (config_decode.cc) ----
/// Decodes `tree` into `cfg`; every problem is listed, each naming its key.
std::vector<std::string> decodeConfig(const Json& tree, Config& cfg);

// ---- masking and printing (config_print.cc) ----
/// Keys whose values never print (passwords, secrets, tokens).
bool isSecretKey(const std::string& key);
/// Prints a tree like a map: "map[driver:map[id:x] ...]", keys sorted, secrets masked.
void formatTree(std::string& out, const Json& v, const FmtSpec& s);

}  // namespace tcd::framework::config_detail
