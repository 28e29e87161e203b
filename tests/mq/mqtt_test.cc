#include "mq/mqtt/mqtt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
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
