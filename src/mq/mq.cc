/*
 * Turns the configured broker type into a connected client and supplies the topic helpers that
 * clients share. NewMQ only dispatches: the chosen constructor's result, client or error, goes
 * straight back to the caller. Join builds the broker's topic text from path elements, and SplitN
 * cuts a received topic into pieces for handlers. The goFormat methods render the settings as
 * text.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "mq/config.h"
#include "mq/kafka/kafka.h"
#include "mq/mq.h"
#include "mq/mqtt/mqtt.h"
#include "mq/rabbit/rabbit.h"

namespace tcd::mq {

std::vector<std::string> SplitN(std::string_view topic, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // Like Go: split after each character, the last piece holding the rest.
    while (!topic.empty() && (n < 0 || static_cast<int>(out.size()) < n - 1)) {
      out.emplace_back(topic.substr(0, 1));
      topic.remove_prefix(1);
    }
    if (!topic.empty()) out.emplace_back(topic);
    return out;
  }
  // Stops at n - 1 cuts so the remainder stays whole: "a/b/c" with "/" and n = 2 gives "a" and
  // "b/c".
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = topic.find(sep);
    if (pos == std::string_view::npos) break;
    out.emplace_back(topic.substr(0, pos));
    topic.remove_prefix(pos + sep.size());
  }
  // Runs even when nothing is left, so "a/" yields "a" and "", and an empty topic yields one empty
  // piece.
  out.emplace_back(topic);
  return out;
}

std::string Join(const std::vector<std::string>& elems, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += sep;
    out += elems[i];
  }
  return out;
}

Result<Client> NewMQ(const Config& cfg) {
  std::string type = cfg.Type;
  // Makes the type case-insensitive; the unsigned char parameter matters because toupper is
  // undefined for negative char values.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT);
  if (type == "RABBIT") return NewRabbitMQClient(cfg.Rabbit);
  if (type == "KAFKA") {
    // The publish deadline the framework gives every request bounds the producer's own.
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Timeout);
    // Tested after the cast, so a Timeout that truncates to 0 ms also gets the default.
    return NewKafkaClient(cfg.Kafka, timeout.count() > 0 ? timeout : kDefaultKafkaPublishTimeout);
  }
  return Error::New("未知mq类型");
}

void MQTTConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Host", Host)("Port", Port)("Username", Username)("Password", Password)(
      "KeepAlive", KeepAlive)("ConnectTimeout", ConnectTimeout)("ProtocolVersion", ProtocolVersion);
}

void Config::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter w(out, s);
  w("Type", Type)("Timeout", FormatDuration(Timeout))("MQTT", MQTT)("Rabbit", Rabbit);
  // The Kafka record prints itself once it knows how; until then field by field.
  [&](const auto& k) {
    using K = std::remove_cvref_t<decltype(k)>;
    // The generic lambda makes this depend on K, so the branch not taken is never instantiated.
    if constexpr (fmt_detail::HasMemberGoFormat<K> || fmt_detail::HasFreeGoFormat<K>) {
      w("Kafka", k);
    } else {
      std::string kafka;
      FieldWriter(kafka, s)("Brokers", k.Brokers)("Version", k.Version)("GroupID", k.GroupID)(
          "ClientID", k.ClientID)("MaxOpenRequests", k.MaxOpenRequests)("Balancer", k.Balancer)(
          "Partition", k.Partition)("AutoCommit", k.AutoCommit);
      w("Kafka", kafka);
    }
  }(Kafka);
}

}  // namespace tcd::mq
