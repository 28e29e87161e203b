#pragma once
// Settings of the platform API client (configuration section "grpcClient", completed from the
// section "App.API" of the central configuration) and the token record.
#include <cstdint>
#include <map>
#include <string>

#include "common/secret.h"
#include "common/format.h"
#include "common/json.h"

namespace tcd::apiclient {

inline constexpr const char* kDefaultEtcdConfig = "/velmar/config/pro.json";
inline constexpr uint64_t kDefaultTimeoutSeconds = 120;
inline constexpr int64_t kDefaultLimitMiB = 100;

/// Kind of access key: "tenant" or "project".
using KeyType = std::string;
inline constexpr const char* kKeyTypeTenant = "tenant";
inline constexpr const char* kKeyTypeProject = "project";

/// Per-service settings.
struct Service {
  std::map<std::string, std::string> Metadata;  // replaces Config.Metadata when not empty

  void readJson(JsonReader& r) { r("metadata", Metadata); }
  void writeJson(JsonWriter& w) const { w("metadata", Metadata); }
  void goFormat(std::string& out, const FmtSpec& s) const { FieldWriter(out, s)("Metadata", Metadata); }
};

/// The API client settings. Printing it never shows SK.
struct Config {
  std::string EtcdConfig;                       // key prefix of the central document
  std::map<std::string, std::string> Metadata;  // node filter
  std::map<std::string, Service> Services;
  KeyType Type;
  std::string ProjectId;
  std::string AK;
  Secret SK;
  uint64_t Timeout = 0;  // seconds per call; 0 means 120
  int64_t Limit = 0;     // MiB per message; 0 means 100
  bool Debug = false;

  void readJson(JsonReader& r) {
    r("etcdConfig", EtcdConfig)("metadata", Metadata)("services", Services)("type", Type)(
        "projectId", ProjectId)("ak", AK)("sk", SK)("timeout", Timeout)("limit", Limit)("debug", Debug);
  }
  void writeJson(JsonWriter& w) const {
    w("etcdConfig", EtcdConfig)("metadata", Metadata)("services", Services)("type", Type)(
        "projectId", ProjectId)("ak", AK)("sk", SK)("timeout", Timeout)("limit", Limit)("debug", Debug);
  }
  void goFormat(std::string& out, const FmtSpec& s) const {
    FieldWriter(out, s)("EtcdConfig", EtcdConfig)("Metadata", Metadata)("Services", Services)(
        "Type", Type)("ProjectId", ProjectId)("AK", AK)("SK", SK)("Timeout", Timeout)("Limit", Limit)(
        "Debug", Debug);
  }
};

/// Decodes the section "grpcClient" (keys in any letter case).
Result<Config> ParseConfig(const Json& section);

/// A bearer token as the token services return it.
struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  Secret AccessToken;

  void readJson(JsonReader& r) { r("tokenType", TokenType)("expiresAt", ExpiresAt)("accessToken", AccessToken); }
  void goFormat(std::string& out, const FmtSpec& s) const {
    FieldWriter(out, s)("TokenType", TokenType)("ExpiresAt", ExpiresAt)("AccessToken", AccessToken);
  }
};

}  // namespace tcd::apiclient
