#pragma once
// A real etcd (TCD_ETCD_ENDPOINT, default 127.0.0.1:2379) and a key prefix of our own, removed at
// the end, so parallel runs never see each other's keys.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "apiclient/etcd_client.h"

namespace tcd::apiclient::testing {

inline std::string etcdEndpoint() {
  const char* e = std::getenv("TCD_ETCD_ENDPOINT");
  return e && *e ? e : "127.0.0.1:2379";
}

class EtcdFixture {
 public:
  EtcdFixture() {
    static std::atomic<int> seq{0};
    prefix_ = "/tcd-test/apiclient-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + "/";
    EtcdConfig cfg;
    cfg.Endpoints = {etcdEndpoint()};
    auto c = EtcdClient::New(cfg);
    if (!c.ok()) {
      ADD_FAILURE() << "etcd at " << etcdEndpoint() << ": " << c.error().Text();
      return;
    }
    client_ = *c;
  }
  ~EtcdFixture() {
    if (client_) (void)client_->DeletePrefix(Context(), prefix_);
  }
  const std::shared_ptr<EtcdClient>& client() const { return client_; }
  /// "/tcd-test/apiclient-<pid>-<n>/"
  const std::string& prefix() const { return prefix_; }
  void put(const std::string& key, const std::string& value) {
    Error e = client_->Put(Context(), key, value);
    ASSERT_TRUE(e.ok()) << e.Text();
  }

 private:
  std::string prefix_;
  std::shared_ptr<EtcdClient> client_;
};

}  // namespace tcd::apiclient::testing
