/*
 * Runs EtcdClient against a live etcd server, covering prefix reads and deletes, dialling and
 * cancellation. EtcdFixture supplies a connected client and a private key prefix; its client is
 * null when the connection failed, so tests assert it before use. The dial test builds its own
 * clients instead.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "apiclient/etcd_client.h"
#include "apiclient/etcd_fixture.h"

namespace tcd::apiclient {
namespace {

using testing::EtcdFixture;
using testing::etcdEndpoint;

// A loopback port that nothing listens on.
int closedPort() {
  // Port 0 in the zeroed address lets the system choose a free port. getsockname must read it back
  // before the socket is closed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

TEST(EtcdClientTest, PrefixReadsPutsAndDeletes) {
  EtcdFixture etcd;
  ASSERT_TRUE(etcd.client());
  const std::string p = etcd.prefix();
  etcd.put(p + "b", "2");
  etcd.put(p + "a", R"({"x":1})");
  etcd.put(p + "c/d", "3");
  // A sibling that shares the text but not the prefix.
  std::string sibling = p.substr(0, p.size() - 1) + "0";
  // The character 0 directly follows the slash in byte order, so this key sits exactly where the
  // prefix range ends. A range that included its end would return four keys, not three.
  etcd.put(sibling, "outside");

  auto kvs = etcd.client()->GetPrefix(Context(), p);
  ASSERT_TRUE(kvs.ok()) << kvs.error().Text();
  ASSERT_EQ(kvs->size(), 3u);
  // Keys were written as b, a, c/d but come back sorted.
  EXPECT_EQ((*kvs)[0].Key, p + "a");
  EXPECT_EQ((*kvs)[0].Value, R"({"x":1})");
  EXPECT_EQ((*kvs)[2].Key, p + "c/d");

  auto deleted = etcd.client()->DeletePrefix(Context(), p);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 3);
  EXPECT_TRUE(etcd.client()->GetPrefix(Context(), p)->empty());
  // The fixture's own cleanup does not cover the sibling, so this both proves it survived and
  // removes it.
  EXPECT_EQ(*etcd.client()->DeletePrefix(Context(), sibling), 1);
}

TEST(EtcdClientTest, DialFailsOnDeadEndpointAndFallsBackToLiveOne) {
  EtcdConfig cfg;
  cfg.Endpoints = {"127.0.0.1:" + std::to_string(closedPort())};
  cfg.DialTimeout = std::chrono::milliseconds(300);
  auto dead = EtcdClient::New(cfg);
  ASSERT_FALSE(dead.ok());
  EXPECT_NE(dead.error().Text().find("context deadline exceeded"), std::string::npos) << dead.error().Text();

  // The dead endpoint stays first in the list, so one live endpoint is enough.
  cfg.Endpoints.push_back("http://" + etcdEndpoint());
  auto live = EtcdClient::New(cfg);
  ASSERT_TRUE(live.ok()) << live.error().Text();
  EXPECT_TRUE((*live)->GetPrefix(Context(), "/tcd-test/none-such/").ok());
}

TEST(EtcdClientTest, CancelledContextStopsCall) {
  EtcdFixture etcd;
  ASSERT_TRUE(etcd.client());
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  auto kvs = etcd.client()->GetPrefix(ctx, etcd.prefix());
  ASSERT_FALSE(kvs.ok());
  EXPECT_NE(kvs.error().Text().find("Canceled"), std::string::npos) << kvs.error().Text();
}

}  // namespace
}  // namespace tcd::apiclient
