/*
 * Holds settings as one JSON tree with lower-case keys, addressed by dotted paths such as "a.b.c".
 * Keys are lowered on the way in by lowerKeys and at look-up by splitKey, so names match whatever
 * their case. The helpers in config_detail take no lock; the SettingsTree methods call them under
 * mu_ and hand out copies.
 */
#include "framework/settings_tree.h"

#include <algorithm>
#include <cctype>

#include "framework/config_internal.h"

namespace tcd::framework {
namespace config_detail {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns at least one part, even for an empty key, which setPath relies on when it takes the last
// one.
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
    // Keys that differ only in case fall together, and the one visited last wins.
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

// Only objects merge; arrays, scalars and null replace what was there. Merging {"a":{"y":3}} into
// {"a":{"x":1,"y":2}} keeps x and sets y to 3.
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
    // A scalar or array in the way of the path is replaced by an object and lost.
    if (!node->is_object()) *node = Json::object();
    node = &(*node)[parts[i]];
  }
  if (!node->is_object()) *node = Json::object();
  (*node)[parts.back()] = std::move(value);
}

const Json* findPath(const Json& tree, std::string_view key) {
  const Json* node = &tree;
  for (const auto& part : splitKey(key)) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

namespace {
void collectLeaves(const Json& v, const std::string& prefix, std::set<std::string>& out) {
  // An empty object counts as a leaf, so its key is still listed; arrays are not entered.
  if (v.is_object() && !v.empty()) {
    for (const auto& [k, e] : v.items()) collectLeaves(e, prefix.empty() ? k : prefix + "." + k, out);
  } else if (!prefix.empty()) {
    out.insert(prefix);
  }
}
}  // namespace

std::set<std::string> leafKeys(const Json& tree) {
  std::set<std::string> out;
  collectLeaves(tree, "", out);
  return out;
}

}  // namespace config_detail

using namespace config_detail;

Json SettingsTree::All() const {
  std::lock_guard lock(mu_);
  return tree_;
}

std::optional<Json> SettingsTree::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  const Json* node = findPath(tree_, key);
  if (node == nullptr) return std::nullopt;
  return *node;
}

Error SettingsTree::Merge(const Json& doc) {
  if (!doc.is_object()) return Errorf("settings to merge must be a map, got %s", JsonKindName(doc));
  // Lowered before locking, so that the mutex is held only for the merge.
  Json lowered = lowerKeys(doc);
  std::lock_guard lock(mu_);
  mergeInto(tree_, lowered);
  return {};
}

void SettingsTree::Reset(Json tree) {
  Json lowered = lowerKeys(tree);
  std::lock_guard lock(mu_);
  tree_ = std::move(lowered);
}

void SettingsTree::goFormat(std::string& out, const FmtSpec& s) const {
  // Formats the copy from All, so the lock is already released while the text is built.
  formatTree(out, All(), s);
}

SettingsTree& ProcessSettings() {
  static SettingsTree settings;
  return settings;
}

}  // namespace tcd::framework
