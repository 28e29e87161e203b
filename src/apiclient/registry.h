#pragma once
// The service registry kept in etcd: one JSON record per service instance under
// "/microservices/<service>/", and the node filter that picks the instances a client may use.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/etcd_client.h"
#include "common/context.h"
#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace tcd::apiclient {

inline constexpr const char* kRegistryNamespace = "/microservices";

/// One registered instance of a service.
struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;  // "grpc://host:port", "http://host:port"

  void readJson(JsonReader& r) {
    r("id", ID)("name", Name)("version", Version)("metadata", Metadata)("endpoints", Endpoints);
  }
  void writeJson(JsonWriter& w) const {
    w("id", ID)("name", Name)("version", Version)("metadata", Metadata)("endpoints", Endpoints);
  }
  void goFormat(std::string& out, const FmtSpec& s) const {
    FieldWriter(out, s)("ID", ID)("Name", Name)("Version", Version)("Metadata", Metadata)(
        "Endpoints", Endpoints);
  }
};

/// An eligible address of one instance for one transport.
struct Node {
  std::string Scheme;   // "grpc" or "http"
  std::string Address;  // host:port
  std::map<std::string, std::string> Metadata;
};

/// Reads service instances from etcd. Thread-safe.
class Registry {
 public:
  explicit Registry(std::shared_ptr<EtcdClient> etcd, std::string ns = kRegistryNamespace)
      : etcd_(std::move(etcd)), ns_(std::move(ns)) {}

  /// The instances registered for `service`; records that do not decode are skipped (logged).
  Result<std::vector<ServiceInstance>> GetService(const Context& ctx, const std::string& service) const;
  /// The registry key of an instance (for registering, in tools and tests).
  std::string Key(const std::string& service, const std::string& id) const {
    return ns_ + "/" + service + "/" + id;
  }
  const std::shared_ptr<EtcdClient>& etcd() const { return etcd_; }

 private:
  std::shared_ptr<EtcdClient> etcd_;
  std::string ns_;
};

/// The nodes of `instances` reachable with `scheme` that pass the metadata filter: with empty
/// `metadata` every instance passes; otherwise an instance passes only when its own metadata is
/// not empty and every one of its entries exists with the same value in `metadata`.
std::vector<Node> FilterNodes(const std::string& service, const std::map<std::string, std::string>& metadata,
                              const std::vector<ServiceInstance>& instances, const std::string& scheme);

}  // namespace tcd::apiclient
