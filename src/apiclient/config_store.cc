/*
 * Keeps a JSON configuration tree that is matched without regard to case. MergeConfigMap lowers
 * the keys of the incoming document before merging it into the root, and Get lowers the dotted key
 * it is given, so both sides meet in lower case. Both hold the same mutex while they touch the
 * tree.
 */
#include "apiclient/config_store.h"

#include <cctype>
#include <string>

namespace tcd::apiclient {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void MergeJson(Json& dst, const Json& src) {
  for (const auto& [k, v] : src.items()) {
    auto it = dst.find(k);
    if (it != dst.end() && it->is_object() && v.is_object()) {
      MergeJson(*it, v);
    } else {
      dst[k] = v;
    }
  }
}

Json LowerKeys(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) {
      std::string lk = lower(k);
      auto it = out.find(lk);
      // Keys that differ only in case meet here: {"A":{"x":1},"a":{"y":2}} becomes
      // {"a":{"x":1,"y":2}}. Unless both values are objects, the one visited last wins.
      if (it != out.end() && it->is_object() && e.is_object()) {
        MergeJson(*it, LowerKeys(e));
      } else {
        out[lk] = LowerKeys(e);
      }
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

Error MemoryConfigStore::MergeConfigMap(const Json& doc) {
  if (!doc.is_object()) return Error::New("配置不是对象: " + JsonKindName(doc));
  std::lock_guard lock(mu_);
  MergeJson(root_, LowerKeys(doc));
  return {};
}

Json MemoryConfigStore::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  const Json* cur = &root_;
  std::string k = lower(key);
  size_t pos = 0;
  // For "app.api" the first step takes "app" (pos 0, dot 3) and the second "api" (pos 4, dot 7);
  // pos 8 then ends the loop.
  while (pos <= k.size()) {
    size_t dot = k.find('.', pos);
    if (dot == std::string::npos) dot = k.size();
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k.substr(pos, dot - pos));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    pos = dot + 1;
  }
  return *cur;
}

}  // namespace tcd::apiclient
