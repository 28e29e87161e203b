/*
 * Checks the two text forms of a RabbitMQConfig: the AMQP URL, which carries the password in
 * clear, and the formatted form, which masks it.
 */
#include <gtest/gtest.h>

#include "common/format.h"
#include "mq/rabbit/rabbit.h"

namespace tcd::mq {
namespace {

// Fields are pasted in without percent-encoding. The vhost follows a separating slash, so "/"
// makes the URL end in "//".
TEST(RabbitMQConfigTest, DNSInsertsFieldsUnescaped) {
  struct Case {
    std::string name;
    RabbitMQConfig cfg;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", {"rabbit", 5672, "admin", Secret("pw"), "svc", "", ""},
            "amqp://admin:pw@rabbit:5672/svc"},
           {"empty vhost", {"h", 1, "u", Secret("p"), "", "", ""}, "amqp://u:p@h:1/"},
           {"special characters", {"h", 5672, "u", Secret("p@ss:w/rd%"), "/", "", ""},
            "amqp://u:p@ss:w/rd%@h:5672//"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cfg.DNS(), c.want);
  }
}

TEST(RabbitMQConfigTest, FormatMasksPassword) {
  RabbitMQConfig cfg{"rabbit", 5672, "admin", Secret("topsecret"), "svc", "ex", "q"};
  EXPECT_EQ(Sprintf("%+v", cfg),
            "{Host:rabbit Port:5672 Username:admin Password:****** VHost:svc Exchange:ex Queue:q}");
  // Plain %v has to mask the password too, not just %+v.
  EXPECT_EQ(Sprintf("%v", cfg).find("topsecret"), std::string::npos);
}

}  // namespace
}  // namespace tcd::mq
