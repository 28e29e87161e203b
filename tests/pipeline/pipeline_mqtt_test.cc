// End to end: points and device log lines through the MQTT client to the shared mosquitto.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "framework/pipeline/point_pipeline.h"
#include "framework/pipeline/reports.h"
#include "mq/broker_fixture.h"
#include "mq/mqtt/mqtt.h"

namespace tcd::pipeline {
namespace {

using namespace std::chrono_literals;

struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // topic, payload
  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>&,
                  const std::string& payload) {
      std::lock_guard lock(mu);
      got.emplace_back(topic, payload);
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(PipelineMqttTest, PublishesPointsAndDeviceLogsToTheBroker) {
  mq::MQTTConfig cfg;
  cfg.Host = tcd::testing::SharedMqttHost();
  cfg.Port = tcd::testing::SharedMqttPort();
  auto client = mq::NewMQTTClient(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  mq::MQ& mq = *client->mq;

  // A project of this run only, so that other tests on the broker do not interfere.
  const std::string project = "pipeline-" + std::to_string(::getpid());
  Inbox inbox;
  ASSERT_TRUE(mq.Consume(Context(), {"data", project, "#"}, -1, inbox.handler()).ok());
  ASSERT_TRUE(mq.Consume(Context(), {"logs", project, "#"}, -1, inbox.handler()).ok());

  ConfigCache configs;
  LastValueCache values;
  PointPipeline pipeline(mq, project, 5s, configs, values);
  Reporter reporter(mq, Identity{project, "svc", "drv"}, 5s, configs);

  entity::Tag t;
  t.ID = "temp";
  t.TagValue = entity::TagValue{0, 100, 0, 4095};
  t.Fixed = 2;
  entity::Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1714521600000;
  p.Fields = {{t, 2048}};
  // The subscription may still be on its way: publish until the first message arrives.
  ASSERT_TRUE(tcd::testing::WaitFor([&] {
    EXPECT_TRUE(pipeline.WritePoints(Context(), p).ok());
    return inbox.size() > 0;
  }, 10s));
  reporter.LogError("t1", "d1", "x");
  ASSERT_TRUE(tcd::testing::WaitFor([&] {
    std::lock_guard lock(inbox.mu);
    return !inbox.got.empty() && inbox.got.back().first.rfind("logs/", 0) == 0;
  }, 10s));

  std::lock_guard lock(inbox.mu);
  EXPECT_EQ(inbox.got.front().first, "data/" + project + "/t1/d1");
  EXPECT_EQ(inbox.got.front().second,
            R"({"id":"d1","cid":"","source":"device","fields":{"temp":50.01},"time":1714521600000,"fieldTypes":null})");
  EXPECT_EQ(inbox.got.back().first, "logs/" + project + "/error/t1/d1");
  EXPECT_EQ(inbox.got.back().second.rfind(R"({"message":"x","time":")", 0), 0u);
  client->clean();
}

}  // namespace
}  // namespace tcd::pipeline
