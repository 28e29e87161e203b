#include "apiclient/central_config.h"

#include <map>
#include <string>

#include "apiclient/config_store.h"
#include "common/format.h"

extern char** environ;

namespace tcd::apiclient {

namespace {

bool isEmpty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0;
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

// Fills the keys of `dst` that are missing or empty; non-empty values stay.
void fillEmpty(Json& dst, const Json& src) {
  for (const auto& [k, v] : src.items()) {
    if (isEmpty(v)) continue;
    auto it = dst.find(k);
    if (it == dst.end() || isEmpty(*it)) {
      dst[k] = v;
    } else if (it->is_object() && v.is_object()) {
      fillEmpty(*it, v);
    }
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Among keys equal without regard to case, the one that sorts last wins: the document is read
// with its keys in sorted order and a later key overwrites an earlier one.
Json resolveCaseDuplicates(const Json& obj) {
  std::map<std::string, const Json*> sorted;
  for (const auto& [k, v] : obj.items()) sorted[k] = &v;
  Json out = Json::object();
  for (const auto& [k, v] : sorted) {
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (equalFold(it.key(), k)) {
        out.erase(it);
        break;
      }
    }
    out[k] = *v;
  }
  return out;
}

std::string extensionOf(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view base = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot + 1));
}

}  // namespace

Result<Json> LoadCentralConfig(const Context& ctx, EtcdClient* etcd, std::string_view prefix) {
  if (etcd == nullptr) return Errorf("查询配置中心错误, %w", Error::New("etcd client is nil"));
  Json doc = Json::object();
  auto kvs = etcd->GetPrefix(ctx, prefix);
  if (!kvs.ok()) return Errorf("加载配置中心错误, %w", kvs.error());
  for (const KeyValue& kv : *kvs) {
    std::string ext = extensionOf(kv.Key);
    if (ext != "json") {
      return Errorf("加载配置中心错误, %w",
                    Error::New(Sprintf("unsupported key: %s format: %s", kv.Key, ext)));
    }
    auto j = ParseJson(kv.Value);
    if (!j.ok()) return Errorf("加载配置中心错误, %w", j.error());
    if (!j->is_object()) {
      return Errorf("配置解析错误, %w",
                    Error::New(Sprintf("%s: 配置不是 JSON 对象 (%s)", kv.Key, JsonKindName(*j))));
    }
    MergeJson(doc, *j);
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = entry.substr(0, eq);
    Json* cur = &doc;
    size_t pos = 0;
    for (;;) {
      size_t dot = key.find('.', pos);
      std::string part(key.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
      if (dot == std::string_view::npos) {
        (*cur)[part] = std::string(entry.substr(eq + 1));
        break;
      }
      Json& next = (*cur)[part];
      if (!next.is_object()) next = Json::object();
      cur = &next;
      pos = dot + 1;
    }
  }
  return doc;
}

Error CompleteConfig(Config& cfg, const Json& section) {
  if (section.is_null() || (section.is_object() && section.empty())) return {};
  if (!section.is_object()) {
    return Errorf("合并配置错误, %w", Error::New("src and dst must be of same type"));
  }
  Json merged = ToJson(cfg);
  fillEmpty(merged, section);
  Config out;
  if (Error e = FromJson(resolveCaseDuplicates(merged), out); e.failed()) {
    return Errorf("复制结构配置错误, %w", e);
  }
  cfg = std::move(out);
  return {};
}

}  // namespace tcd::apiclient

namespace tcd::apiclient {

Result<Config> ParseConfig(const Json& section) {
  Config cfg;
  if (Error e = FromJson(section, cfg, "grpcClient"); e.failed()) return e;
  return cfg;
}

}  // namespace tcd::apiclient
