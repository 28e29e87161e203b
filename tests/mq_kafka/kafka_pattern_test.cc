#include <gtest/gtest.h>

#include "mq/kafka/kafka.h"

namespace tcd::mq {
namespace {

TEST(KafkaTopicMatchesTest, MqttWildcardsAsRegularExpression) {
  struct Case {
    std::string pattern, topic;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"data/+/#", "data/p1/t1", true},
           {"data/+/#", "data/p1/", true},
           {"data/+/#", "data/p1", false},
           {"data/+/#", "data//t1", false},  // "+" needs at least one character
           {"data/+", "data/p1/t1", false},  // "+" stays within one level
           {"data/#", "data/", true},
           {"#", "anything/at/all", true},
           {"data/p1", "data/p1", true},
           {"data/p1", "data/p1/t1", false},  // anchored at the end
           {"data/p1", "xdata/p1", false},    // and at the start
           {"a.b", "axb", true},              // other characters keep their regex meaning
           {"a.b", "a.b", true},
           {"data/(", "data/(", false},       // an invalid pattern matches nothing
           {"data/[", "data/[", false},
       }) {
    SCOPED_TRACE(c.pattern + " ~ " + c.topic);
    EXPECT_EQ(KafkaTopicMatches(c.pattern, c.topic), c.want);
  }
}

}  // namespace
}  // namespace tcd::mq
