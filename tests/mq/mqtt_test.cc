#include "mq/mqtt/mqtt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "mq/config.h"
#include "mq/mq.h"
#include "mq/broker_fixture.h"

namespace tcd::mq {
namespace {

using namespace std::chrono_literals;
using tcd::testing::PrivateBroker;
using tcd::testing::WaitFor;

MQTTConfig sharedBroker() {
  MQTTConfig c;
  c.Host = tcd::testing::SharedMqttHost();
  c.Port = tcd::testing::SharedMqttPort();
  return c;
}

// Collects what a subscription receives.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  std::vector<std::string> payloads;
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  const std::string& payload) {
      std::lock_guard lock(mu);
      got.emplace_back(topic, parts);
      payloads.push_back(payload);
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Records connection callbacks in order: 'C' for Connect, 'L' for Lost.
struct Counter : Callback {
  std::mutex mu;
  std::string seen;
  std::atomic<int> losts{0};
  Error Connect(MQ&) override {
    std::lock_guard lock(mu);
    seen += 'C';
    return {};
  }
  Error Lost(MQ&) override {
    std::lock_guard lock(mu);
    seen += 'L';
    ++losts;
    return {};
  }
  std::string sequence() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Routes the default logger into a file for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    path_ = std::filesystem::temp_directory_path() /
            ("tcd-mqtt-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    logger::Config cfg;
    cfg.Level = 5;
    cfg.Format = "text";
    cfg.Output = "file";
    cfg.OutputFile = path_.string();
    logger::InitLogger(cfg);
  }
  ~LogCapture() {
    logger::InitLogger(logger::Config{});
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(SplitNTest, SplitsLikeGo) {
  struct Case {
    std::string topic;
    int n;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"data/p1/t1/d1", 3, {"data", "p1", "t1/d1"}},
           {"data/p1/t1/d1", -1, {"data", "p1", "t1", "d1"}},
           {"data/p1/t1/d1", 0, {}},
           {"data/p1/t1/d1", 1, {"data/p1/t1/d1"}},
           {"data/p1/t1/d1", 9, {"data", "p1", "t1", "d1"}},
           {"", -1, {""}},
           {"a//b/", -1, {"a", "", "b", ""}},
       }) {
    SCOPED_TRACE(c.topic + " n=" + std::to_string(c.n));
    EXPECT_EQ(SplitN(c.topic, "/", c.n), c.want);
  }
  EXPECT_EQ(Join({"a", "b", "c"}, "/"), "a/b/c");
  EXPECT_EQ(Join({"a"}, "."), "a");
  EXPECT_EQ(Join({}, "/"), "");
}

TEST(DurationTest, ParsesAndFormatsLikeTheConfigurationWritesThem) {
  struct Case {
    std::string text;
    int64_t ns;
    std::string canonical;
  };
  for (const auto& c : std::vector<Case>{{"10s", 10'000'000'000, "10s"},
                                         {"600s", 600'000'000'000, "10m0s"},
                                         {"60s", 60'000'000'000, "1m0s"},
                                         {"1h2m3.5s", 3'723'500'000'000, "1h2m3.5s"},
                                         {"250ms", 250'000'000, "250ms"},
                                         {"1.5us", 1500, "1.5\xC2\xB5s"},
                                         {"0", 0, "0s"},
                                         {"-2s", -2'000'000'000, "-2s"}}) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->count(), c.ns);
    EXPECT_EQ(FormatDuration(*d), c.canonical);
  }
  for (std::string bad : {"", "abc", "10", "10x", "s", "1.s.", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).ok());
  }
  EXPECT_EQ(ParseDuration("10").error().Text(), "time: missing unit in duration \"10\"");
}

TEST(NewMQTest, SelectsTheBrokerByTypeWithoutRegardToCase) {
  for (std::string type : {"Mqtt", "MQTT", "mqtt"}) {
    SCOPED_TRACE(type);
    Config cfg;
    cfg.Type = type;
    cfg.MQTT = sharedBroker();
    auto client = NewMQ(cfg);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    EXPECT_TRUE(client->mq->Publish(Context(), {"tcd-test", "type"}, "x").ok());
    client->clean();
  }
  for (std::string type : {"amqp", "", "mqtt5"}) {
    SCOPED_TRACE(type);
    Config cfg;
    cfg.Type = type;
    auto client = NewMQ(cfg);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Text(), "未知mq类型");
  }
}

TEST(MQTTClientTest, BrokerDownAtStartFailsWithoutRetrying) {
  Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = tcd::testing::FreePort();
  auto started = std::chrono::steady_clock::now();
  auto client = NewMQ(cfg);
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().Text().find("Connection refused"), std::string::npos)
      << client.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(MQTTClientTest, PublishesAndConsumesWithJoinedTopicsAndSplitN) {
  auto client = NewMQTTClient(sharedBroker());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto& mq = *client->mq;
  // A unique first level keeps parallel runs apart.
  std::string root = "tcd-test-" + std::to_string(::getpid());

  Inbox split3, exact, all;
  ASSERT_TRUE(mq.Consume(Context(), {root, "+", "#"}, 3, split3.handler()).ok());
  ASSERT_TRUE(mq.Consume(Context(), {root, "a", "b", "c"}, -1, exact.handler()).ok());
  Inbox none;
  ASSERT_TRUE(mq.Consume(Context(), {root, "n", "#"}, 0, none.handler()).ok());

  ASSERT_TRUE(mq.Publish(Context(), {root, "p1", "t1", "d1"}, "one").ok());
  ASSERT_TRUE(mq.Publish(Context(), {root, "a", "b", "c"}, "two").ok());
  ASSERT_TRUE(mq.Publish(Context(), {root, "n", "x"}, "three").ok());

  ASSERT_TRUE(WaitFor([&] { return split3.size() == 3 && exact.size() == 1 && none.size() == 1; }));
  {
    std::lock_guard lock(split3.mu);
    bool seen = false;
    for (size_t i = 0; i < split3.got.size(); ++i) {
      if (split3.got[i].first == root + "/p1/t1/d1") {
        seen = true;
        EXPECT_EQ(split3.got[i].second, (std::vector<std::string>{root, "p1", "t1/d1"}));
        EXPECT_EQ(split3.payloads[i], "one");
      }
    }
    EXPECT_TRUE(seen);
  }
  EXPECT_EQ(exact.got[0].first, root + "/a/b/c");
  EXPECT_EQ(exact.got[0].second, (std::vector<std::string>{root, "a", "b", "c"}));
  EXPECT_TRUE(none.got[0].second.empty());

  // After unsubscribing nothing more arrives on that filter; the others keep working.
  ASSERT_TRUE(mq.UnSubscription(Context(), {root, "a", "b", "c"}).ok());
  ASSERT_TRUE(mq.Publish(Context(), {root, "a", "b", "c"}, "again").ok());
  ASSERT_TRUE(WaitFor([&] { return split3.size() == 4; }));
  EXPECT_EQ(exact.size(), 1u);

  auto started = std::chrono::steady_clock::now();
  client->clean();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  Error after = mq.Publish(Context(), {root, "x"}, "late");
  EXPECT_TRUE(after.failed());
  client->clean();  // idempotent
}

TEST(MQTTClientTest, ReconnectsAfterTheBrokerComesBackAndRunsCallbacks) {
  LogCapture log;
  PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker.port();
  cfg.KeepAlive = 30;  // declared only: the connection still uses 60 s
  auto client = NewMQTTClient(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto counter = std::make_shared<Counter>();
  client->mq->Callback(counter);
  ASSERT_TRUE(WaitFor([&] { return log.contains("MQTT 已连接"); }));
  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return counter->losts == 1; }));
  EXPECT_TRUE(log.contains("MQTT Lost错误: "));

  // While the client reconnects, publishes come back at once (the messages are dropped).
  for (int i = 0; i < 20; ++i) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->mq->Publish(Context(), {"during", "outage"}, "x").ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }

  ASSERT_TRUE(broker.Start());
  // The first connection's event may or may not reach a callback registered just after it.
  ASSERT_TRUE(WaitFor([&] { return counter->sequence().ends_with("LC"); }, 20s))
      << counter->sequence();
  EXPECT_EQ(counter->losts, 1);
  EXPECT_NE(log.text().find("MQTT 已连接"), log.text().rfind("MQTT 已连接"));
  // Subscriptions are not renewed by the client, but a new one works on the new connection.
  Inbox inbox;
  ASSERT_TRUE(client->mq->Consume(Context(), {"back", "#"}, -1, inbox.handler()).ok());
  ASSERT_TRUE(client->mq->Publish(Context(), {"back", "again"}, "y").ok());
  ASSERT_TRUE(WaitFor([&] { return inbox.size() == 1; }));

  // Clean-up during an outage is quick too (no waiting out the reconnect delay).
  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return counter->losts == 2; }));
  auto started = std::chrono::steady_clock::now();
  client->clean();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// Many threads publish at once while handler threads of another client reply on their own client:
// every publish completes, nothing is lost, and a handler may publish while messages arrive.
TEST(MQTTClientTest, ConcurrentPublishersAndRepliesFromHandlersAllComplete) {
  auto requester = NewMQTTClient(sharedBroker());
  auto responder = NewMQTTClient(sharedBroker());
  ASSERT_TRUE(requester.ok()) << requester.error().Text();
  ASSERT_TRUE(responder.ok()) << responder.error().Text();
  std::string root = "tcd-conc-" + std::to_string(::getpid());
  constexpr int kThreads = 8;
  constexpr int kEach = 300;

  std::atomic<int> reply_failures{0};
  MQ& rmq = *responder->mq;
  ASSERT_TRUE(rmq.Consume(Context(), {root, "req", "#"}, -1,
                          [&](const std::string&, const std::vector<std::string>&, const std::string& payload) {
                            if (rmq.Publish(Context(), {root, "rep"}, payload).failed()) ++reply_failures;
                          })
                  .ok());
  std::mutex mu;
  std::set<std::string> replies;
  ASSERT_TRUE(requester->mq
                  ->Consume(Context(), {root, "rep"}, -1,
                            [&](const std::string&, const std::vector<std::string>&, const std::string& payload) {
                              std::lock_guard lock(mu);
                              replies.insert(payload);
                            })
                  .ok());

  std::atomic<int> publish_failures{0};
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string payload = std::to_string(t) + ":" + std::to_string(i);
          if (requester->mq->Publish(Context(), {root, "req", std::to_string(t)}, payload).failed()) {
            ++publish_failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(publish_failures, 0);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return replies.size() == size_t{kThreads * kEach};
  }, 30s)) << replies.size();
  EXPECT_EQ(reply_failures, 0);
  responder->clean();
  requester->clean();
}

// Publishing threads caught by a connection loss all come back promptly: the ones whose message
// was not yet written fail with the loss, the later ones are dropped while reconnecting.
TEST(MQTTClientTest, ConcurrentPublishersReturnPromptlyWhenTheConnectionDrops) {
  PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker.port();
  auto client = NewMQTTClient(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto counter = std::make_shared<Counter>();
  client->mq->Callback(counter);

  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::atomic<int64_t> slowest_ms{0};
  std::mutex mu;
  std::set<std::string> errors;
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&] {
        std::string payload(200, 'x');
        for (int i = 0; i < 1'000'000 && !stop; ++i) {
          auto started = std::chrono::steady_clock::now();
          Error err = client->mq->Publish(Context(), {"loss", "pub"}, payload);
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
          int64_t prev = slowest_ms.load();
          while (ms > prev && !slowest_ms.compare_exchange_weak(prev, ms)) {
          }
          if (err.failed()) {
            std::lock_guard lock(mu);
            errors.insert(err.Text());
          }
          ++done;
        }
      });
    }
    ASSERT_TRUE(WaitFor([&] { return done > 2000; }, 20s));
    broker.Stop();
    ASSERT_TRUE(WaitFor([&] { return counter->losts == 1; }));
    int after_loss = done;
    EXPECT_TRUE(WaitFor([&] { return done > after_loss + 1000; }));
    stop = true;
  }
  EXPECT_LT(slowest_ms, 5000);
  for (const auto& e : errors) EXPECT_EQ(e, "connection lost before the operation completed");
  auto started = std::chrono::steady_clock::now();
  client->clean();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A minimal MQTT server on 127.0.0.1: answers CONNECT with CONNACK, answers PINGREQ or not, and
// records what the client sends. One connection at a time; a new one replaces the old.
class FakeMqttServer {
 public:
  explicit FakeMqttServer(bool answer_pings) : answer_pings_(answer_pings) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~FakeMqttServer() {
    thread_.request_stop();
    thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  int pingreqs() const { return pingreqs_; }
  /// Whether connection number `n` (1, 2, ...) sent DISCONNECT before it closed.
  bool disconnectSeenOn(int n) {
    std::lock_guard lock(mu_);
    return disconnects_.count(n) != 0;
  }
  /// Closes the current connection, as a broker that goes away would.
  void drop() { drop_ = true; }
  /// Stops or resumes reading the connection (a stalled broker).
  void pauseReading(bool paused) { paused_ = paused; }
  /// PUBLISH packets received, and the topic of the last one.
  int publishes() const { return publishes_; }
  std::string lastTopic() {
    std::lock_guard lock(mu_);
    return last_topic_;
  }

 private:
  void run(std::stop_token st) {
    std::string buf;
    while (!st.stop_requested()) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {conn_fd_, POLLIN, 0}};
      ::poll(fds, conn_fd_ >= 0 && !paused_ ? 2 : 1, 20);
      if (drop_.exchange(false) && conn_fd_ >= 0) closeConn();
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (conn_fd_ >= 0) closeConn();
          conn_fd_ = fd;
          buf.clear();
          ++connections_;
        }
        continue;
      }
      if (conn_fd_ < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t n = ::read(conn_fd_, chunk, sizeof chunk);
      if (n <= 0) {
        closeConn();
        continue;
      }
      buf.append(chunk, static_cast<size_t>(n));
      while (handlePacket(buf)) {
      }
    }
  }
  // Handles the first whole packet in `buf`; false when none is complete yet.
  bool handlePacket(std::string& buf) {
    if (buf.size() < 2) return false;
    size_t len = 0, pos = 1;
    for (int shift = 0; pos < buf.size() && shift <= 21; shift += 7) {
      auto b = static_cast<unsigned char>(buf[pos++]);
      len |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    if (buf.size() < pos + len) return false;
    int type = static_cast<unsigned char>(buf[0]) >> 4;
    const std::string packet = type == 3 ? buf.substr(pos, len) : std::string();
    buf.erase(0, pos + len);
    if (type == 1) {
      send(std::string_view("\x20\x02\x00\x00", 4));  // CONNACK, accepted
    } else if (type == 12) {
      ++pingreqs_;
      if (answer_pings_) send(std::string_view("\xd0\x00", 2));  // PINGRESP
    } else if (type == 14) {
      std::lock_guard lock(mu_);
      disconnects_.insert(connections_.load());
    } else if (type == 3 && packet.size() >= 2) {
      const size_t topic_len = static_cast<unsigned char>(packet[0]) * 256u +
                               static_cast<unsigned char>(packet[1]);
      std::lock_guard lock(mu_);
      last_topic_ = packet.substr(2, topic_len);
      ++publishes_;
    }
    return true;
  }
  void send(std::string_view bytes) { (void)!::write(conn_fd_, bytes.data(), bytes.size()); }
  void closeConn() {
    ::close(conn_fd_);
    conn_fd_ = -1;
  }

  const bool answer_pings_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;  // server thread only
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> pingreqs_{0};
  std::atomic<bool> drop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> publishes_{0};
  std::mutex mu_;
  std::set<int> disconnects_;  // Guarded by mu_.
  std::string last_topic_;     // Guarded by mu_.
  std::jthread thread_;
};

TEST(MQTTClientTest, UnansweredPingEndsTheConnectionWithinThePingTimeout) {
  // Keep-alive 5 s (the least the library allows), ping time-out 1 s: a server that stops
  // answering is noticed about 1 s after the ping; one that answers keeps its connection.
  LogCapture log;
  FakeMqttServer silent(false), answering(true);
  const detail::MQTTTimings timings{5, 1000ms};
  auto connect = [&](int port) {
    MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = port;
    return detail::NewMQTTClientWithTimings(cfg, timings);
  };
  auto silent_client = connect(silent.port());
  auto answering_client = connect(answering.port());
  ASSERT_TRUE(silent_client.ok()) << silent_client.error().Text();
  ASSERT_TRUE(answering_client.ok()) << answering_client.error().Text();
  auto silent_counter = std::make_shared<Counter>();
  auto answering_counter = std::make_shared<Counter>();
  silent_client->mq->Callback(silent_counter);
  answering_client->mq->Callback(answering_counter);

  ASSERT_TRUE(WaitFor([&] { return silent_counter->losts == 1; }, 15s));
  EXPECT_GE(silent.pingreqs(), 1);
  EXPECT_TRUE(log.contains("MQTT Lost错误: ping timeout"));
  // Reconnects to the same server afterwards.
  EXPECT_TRUE(WaitFor([&] { return silent.connections() == 2; }, 10s));

  ASSERT_TRUE(WaitFor([&] { return answering.pingreqs() >= 2; }, 15s));
  EXPECT_EQ(answering_counter->losts, 0);
  EXPECT_EQ(answering.connections(), 1);
  // The library's own log lines went through our logger too.
  EXPECT_TRUE(log.contains("mqtt: Client"));
  silent_client->clean();
  answering_client->clean();
}

TEST(MQTTClientTest, CleanUpAfterAReconnectionStillSendsDisconnect) {
  FakeMqttServer server(true);
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = server.port();
  auto client = NewMQTTClient(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto counter = std::make_shared<Counter>();
  client->mq->Callback(counter);
  server.drop();
  ASSERT_TRUE(WaitFor([&] { return counter->losts == 1; }));
  ASSERT_TRUE(WaitFor([&] { return counter->sequence().ends_with("LC"); }, 15s));
  ASSERT_EQ(server.connections(), 2);
  // The clean-up grace lets the network thread write DISCONNECT on the new socket.
  client->clean();
  EXPECT_TRUE(WaitFor([&] { return server.disconnectSeenOn(2); }, 2s));
}

// Publishes from several threads meet in one buffer and go out together, large ones in pieces
// as the socket takes them, while the library's own packets (subscriptions) go out in between:
// every message must reach a subscriber whole, and every subscription its answer.
TEST(MQTTClientTest, GatheredPublishesAndLibraryPacketsShareTheSocketIntact) {
  auto pub = NewMQTTClient(sharedBroker());
  auto sub = NewMQTTClient(sharedBroker());
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  const std::string root = "tcd-gather-" + std::to_string(::getpid());
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Every 40th message is far larger than a socket buffer, so it is written in pieces.
  const auto payloadOf = [](int t, int i) {
    const size_t size = i % 40 == 0 ? 3u << 20 : 1 + static_cast<size_t>(i * 7 % 300);
    std::string p = std::to_string(t) + ":" + std::to_string(i) + ":";
    p.resize(p.size() + size, static_cast<char>('a' + (t * 31 + i) % 26));
    return p;
  };
  std::mutex mu;
  std::set<std::string> received;
  std::atomic<int> mangled{0};
  ASSERT_TRUE(sub->mq
                  ->Consume(Context(), {root, "#"}, -1,
                            [&](const std::string&, const std::vector<std::string>&,
                                const std::string& payload) {
                              int t = -1, i = -1;
                              if (std::sscanf(payload.c_str(), "%d:%d:", &t, &i) != 2 ||
                                  payload != payloadOf(t, i)) {
                                ++mangled;
                                return;
                              }
                              std::lock_guard lock(mu);
                              received.insert(std::to_string(t) + ":" + std::to_string(i));
                            })
                  .ok());
  std::atomic<int> publish_failures{0};
  int subscribe_failures = 0;
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (pub->mq->Publish(Context(), {root, std::to_string(t)}, payloadOf(t, i)).failed()) {
            ++publish_failures;
          }
        }
      });
    }
    for (int k = 0; k < 20; ++k) {
      const Context ctx = Context().WithTimeout(10s);
      if (pub->mq->Consume(ctx, {root + "-other", std::to_string(k)}, -1, [](auto&&...) {}).failed()) {
        ++subscribe_failures;
      }
      if (pub->mq->UnSubscription(ctx, {root + "-other", std::to_string(k)}).failed()) {
        ++subscribe_failures;
      }
    }
  }
  EXPECT_EQ(publish_failures, 0);
  EXPECT_EQ(subscribe_failures, 0);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return received.size() == size_t{kThreads * kEach};
  }, 60s)) << received.size();
  EXPECT_EQ(mangled, 0);
  sub->clean();
  pub->clean();
}

// A client of `server` with a 200 ms publish time-out and a 1 MiB gathering limit (set in
// `timings`), the server no longer reading.
Result<Client> stalledClient(FakeMqttServer& server, detail::MQTTTimings& timings) {
  timings.publish_timeout = 200ms;
  timings.gather_limit = 1u << 20;
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = server.port();
  auto client = detail::NewMQTTClientWithTimings(cfg, timings);
  server.pauseReading(true);
  return client;
}

// A broker that stops reading: what may wait for the socket is bounded, publishes beyond it fail
// with the time-out instead of piling up, and clean-up still ends at once. When the broker reads
// again, only the messages that were let in arrive, whole and in order.
TEST(MQTTClientTest, StalledBrokerBoundsWhatWaitsAndPublishesTimeOut) {
  FakeMqttServer server(true);
  detail::MQTTTimings timings;
  auto client = stalledClient(server, timings);
  ASSERT_TRUE(client.ok()) << client.error().Text();

  // Far more than the kernel's socket buffers and the gathering limit together take.
  const std::string payload(256u << 10, 'x');
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::atomic<int> ok{0};
  std::atomic<int> slow{0};
  std::mutex mu;
  std::set<std::string> errors;
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          const auto started = std::chrono::steady_clock::now();
          Error err = client->mq->Publish(Context(), {"stall", "big"}, payload);
          if (std::chrono::steady_clock::now() - started > 2s) ++slow;
          if (err.ok()) {
            ++ok;
          } else {
            std::lock_guard lock(mu);
            errors.insert(err.Text());
          }
        }
      });
    }
  }
  EXPECT_EQ(slow, 0);
  ASSERT_LE(ok, kThreads * kEach - 20) << "the broker read nothing, yet most publishes succeeded";
  EXPECT_EQ(errors, std::set<std::string>{"publish was broken by timeout"});

  // Reading again: a last message goes after whatever was let in before it.
  server.pauseReading(false);
  ASSERT_TRUE(client->mq->Publish(Context(), {"stall", "last"}, "x").ok());
  ASSERT_TRUE(WaitFor([&] { return server.lastTopic() == "stall/last"; }, 10s));
  const int big_arrived = server.publishes() - 1;
  EXPECT_GE(big_arrived, ok.load());
  // Of the given-up messages, at most the batch being written and the one gathering behind it
  // (each the limit's worth, or one message alone) still go out.
  const int per_batch = 1 + static_cast<int>(timings.gather_limit / payload.size());
  EXPECT_LE(big_arrived, ok + 2 * per_batch);

  server.pauseReading(true);
  (void)client->mq->Publish(Context(), {"stall", "big"}, payload);
  (void)client->mq->Publish(Context(), {"stall", "big"}, payload);
  const auto started = std::chrono::steady_clock::now();
  client->clean();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(MQTTClientTest, PublishBatchDeliversEveryMessageAndGivesEachItsOwnResult) {
  // A small gathering limit: the batch does not fit at once and must be written in parts.
  detail::MQTTTimings timings;
  timings.gather_limit = 4096;
  auto client = detail::NewMQTTClientWithTimings(sharedBroker(), timings);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto& mq = *client->mq;
  const std::string root = "tcd-batch-" + std::to_string(::getpid());
  Inbox inbox;
  ASSERT_TRUE(mq.Consume(Context(), {root, "#"}, -1, inbox.handler()).ok());

  constexpr size_t kCount = 300;
  const std::vector<std::string> good{root, "d"};
  const std::vector<std::string> wildcard{root, "+"};  // not allowed in a publish
  const std::vector<std::string> empty;
  std::vector<std::string> payloads;
  std::vector<MQ::Message> msgs;
  payloads.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) payloads.push_back(std::to_string(i) + std::string(100, '.'));
  for (size_t i = 0; i < kCount; ++i) {
    msgs.push_back({i == 7 ? &wildcard : i == 150 ? &empty : &good, payloads[i]});
  }
  std::vector<Error> errs(kCount);
  mq.PublishBatch(Context(), msgs, errs);
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(errs[i].failed(), i == 7 || i == 150) << i << ": " << errs[i].Text();
  }
  EXPECT_EQ(errs[7].Text(), mosquitto_strerror(MOSQ_ERR_INVAL));

  ASSERT_TRUE(WaitFor([&] { return inbox.size() == kCount - 2; }));
  std::lock_guard lock(inbox.mu);
  std::vector<std::string> want;
  for (size_t i = 0; i < kCount; ++i) {
    if (i != 7 && i != 150) want.push_back(payloads[i]);
  }
  // The subscriber hands messages to several handler threads, so only the set is compared.
  std::vector<std::string> got = inbox.payloads;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  client->clean();
}

TEST(MQTTClientTest, PublishBatchToAStalledBrokerTimesOutAndForgetsItsMessages) {
  FakeMqttServer server(true);
  detail::MQTTTimings timings;
  auto client = stalledClient(server, timings);
  ASSERT_TRUE(client.ok()) << client.error().Text();

  const std::string payload(256u << 10, 'x');
  const std::vector<std::string> topic{"stall", "batch"};
  std::vector<MQ::Message> msgs(64, MQ::Message{&topic, payload});
  std::vector<Error> errs(msgs.size());
  const auto started = std::chrono::steady_clock::now();
  client->mq->PublishBatch(Context(), msgs, errs);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  size_t timed_out = 0;
  for (const Error& e : errs) {
    if (e.failed()) {
      EXPECT_EQ(e.Text(), "publish was broken by timeout");
      ++timed_out;
    }
  }
  EXPECT_GT(timed_out, 20u);

  // The messages given up on may still be written once the broker reads: nothing of the
  // finished call is touched then. The backlog drains first, which may outlast one publish's
  // time-out on a slow (sanitizer) build.
  server.pauseReading(false);
  bool last_ok = false;
  for (int i = 0; i < 50 && !last_ok; ++i) last_ok = client->mq->Publish(Context(), {"stall", "last"}, "x").ok();
  ASSERT_TRUE(last_ok);
  ASSERT_TRUE(WaitFor([&] { return server.lastTopic() == "stall/last"; }, 10s));
  client->clean();
}

// A callback that fails ends the process with the logger's Fatalf.
struct FailingLost : Callback {
  Error Connect(MQ&) override { return {}; }
  Error Lost(MQ&) override { return Error::New("boom"); }
};

TEST(MQTTClientDeathTest, CallbackErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logger::Config lc;
        lc.Output = "stderr";
        lc.Format = "text";
        logger::InitLogger(lc);
        PrivateBroker broker;
        if (!broker.Start()) std::_Exit(3);
        MQTTConfig cfg;
        cfg.Host = "127.0.0.1";
        cfg.Port = broker.port();
        auto client = NewMQTTClient(cfg);
        if (!client.ok()) std::_Exit(4);
        client->mq->Callback(std::make_shared<FailingLost>());
        broker.Stop();
        std::this_thread::sleep_for(10s);  // the Lost callback ends the process before this
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(1), "lost callback err, boom");
}

}  // namespace
}  // namespace tcd::mq
