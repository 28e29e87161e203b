/*
 * Finds where a service can be reached, in two separate steps. GetService reads the JSON records
 * under the service's etcd prefix into instances; FilterNodes then works on such a list without
 * touching etcd and yields one node per endpoint that has the wanted scheme and passes the
 * metadata filter. An empty list from either is not an error.
 */
#include "apiclient/registry.h"

#include "log/logger.h"

namespace tcd::apiclient {

namespace {

// "grpc://127.0.0.1:9000?isSecure=false" -> scheme "grpc", address "127.0.0.1:9000".
bool splitEndpoint(const std::string& url, std::string& scheme, std::string& address) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  scheme = url.substr(0, sep);
  address = url.substr(sep + 3);
  size_t end = address.find_first_of("/?#");
  if (end != std::string::npos) address.resize(end);
  return !address.empty();
}

}  // namespace

Result<std::vector<ServiceInstance>> Registry::GetService(const Context& ctx,
                                                          const std::string& service) const {
  // The closing slash keeps a lookup of "user" from also matching keys of "user2".
  auto kvs = etcd_->GetPrefix(ctx, ns_ + "/" + service + "/");
  if (!kvs.ok()) return kvs.error();
  std::vector<ServiceInstance> out;
  for (const KeyValue& kv : *kvs) {
    auto inst = DecodeJson<ServiceInstance>(kv.Value);
    if (!inst.ok()) {
      logger::Warnf("registry: skipping instance %s of %s: %s", kv.Key, service, inst.error());
      continue;
    }
    // A record without a name is accepted; one that names another service is dropped without a log
    // line.
    if (!inst->Name.empty() && inst->Name != service) continue;
    out.push_back(std::move(*inst));
  }
  return out;
}

std::vector<Node> FilterNodes(const std::string& service, const std::map<std::string, std::string>& metadata,
                              const std::vector<ServiceInstance>& instances, const std::string& scheme) {
  auto log = logger::Default();
  log->Debugf("client context: %+v metadata %+v", Sprintf("{Service:%s Scheme:%s}", service, scheme),
              metadata);
  std::vector<Node> out;
  for (const ServiceInstance& inst : instances) {
    for (const std::string& url : inst.Endpoints) {
      Node n;
      if (!splitEndpoint(url, n.Scheme, n.Address) || n.Scheme != scheme) continue;
      n.Metadata = inst.Metadata;
      log->Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", n.Scheme,
                  n.Metadata, n.Address);
      if (!metadata.empty()) {
        // Needed because the loop below would let an instance without metadata pass.
        if (n.Metadata.empty()) continue;
        bool match = true;
        // The instance's entries are looked up in the client's, not the reverse: {zone:a} passes
        // for a client with {zone:a, env:dev}, but {zone:a, env:dev} fails for a client with only
        // {zone:a}.
        for (const auto& [k, v] : n.Metadata) {
          auto it = metadata.find(k);
          if (it == metadata.end() || it->second != v) {
            match = false;
            break;
          }
        }
        if (!match) continue;
      }
      out.push_back(std::move(n));
    }
  }
  return out;
}

}  // namespace tcd::apiclient
