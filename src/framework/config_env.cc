// The environment over the settings tree: the key in upper case with its dots kept.
#include <algorithm>
#include <cctype>

#include "framework/config_internal.h"

namespace tcd::framework::config_detail {
namespace {

// An environment value is text. Where the value it replaces is a number or a flag, the text is
// read as YAML would read it, so "120" reaches an unsigned setting as the number 120; only when
// it reads back unchanged ("0123" stays text: no digit of a password or an id is lost).
Json typedLike(const Json* current, const std::string& text) {
  if (current == nullptr || !(current->is_number() || current->is_boolean())) return text;
  Json v = resolveScalar(text);
  if (v.is_boolean() && v.dump() == text) return v;
  if (v.is_number_integer() && v.dump() == text) return v;
  return text;
}

}  // namespace

void applyEnvironment(Json& tree, const EnvLookup& env) {
  for (const auto& key : leafKeys(tree)) {
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (auto v = env(name)) setPath(tree, key, typedLike(findPath(tree, key), *v));
  }
}

}  // namespace tcd::framework::config_detail
