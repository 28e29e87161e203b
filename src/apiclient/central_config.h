#pragma once
// The central configuration document kept in etcd, and the completion of the API client
// settings from its section "App.API".
#include <string_view>

#include "apiclient/config.h"
#include "apiclient/etcd_client.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace tcd::apiclient {

/// Reads every key beginning with `prefix` (each value decoded by its key's extension: JSON),
/// merged in key order, then the process environment on top (a variable "A.B" sets key b of
/// section a). Errors: "查询配置中心错误, %w", "加载配置中心错误, %w", "配置解析错误, %w".
Result<Json> LoadCentralConfig(const Context& ctx, EtcdClient* etcd, std::string_view prefix);

/// Completes `cfg` from `section` (keys in lower case as the configuration store delivers them):
/// a local setting that is not empty keeps its value, others are filled; because "etcdconfig"
/// and "projectid" differ from their JSON names in case, a non-empty value of the section for
/// these two always wins. Errors: "合并配置错误, %w", "复制结构配置错误, %w".
Error CompleteConfig(Config& cfg, const Json& section);

}  // namespace tcd::apiclient
