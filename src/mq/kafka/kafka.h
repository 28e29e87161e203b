#pragma once
// Kafka client of the MQ interface. The first topic element names the Kafka topic; the rest,
// joined with "/", is the message key.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "mq/mq.h"

namespace tcd::mq {

/// Kafka settings (configuration section mq.kafka).
struct KafkaConfig {
  /// Bootstrap brokers "host:port"; must not be empty.
  std::vector<std::string> Brokers;
  /// Protocol version ("2.8.0", "0.10.2.0"); empty selects 0.10.2.0.
  std::string Version;
  /// Consumer group of subscriptions.
  std::string GroupID;
  /// Client id sent to the brokers; empty keeps the library's default.
  std::string ClientID;
  /// Requests in flight per broker connection; 0 keeps the library's default.
  int MaxOpenRequests = 0;
  /// "Hash" (default), "CRC32Balancer", "ReferenceHash" or "Murmur2Balancer" (round robin).
  std::string Balancer;
  /// Accepted and carried; the partitioner picks the partition of every message.
  std::optional<int32_t> Partition;
  /// Automatic commit of consumed offsets; unset keeps it on.
  std::optional<bool> AutoCommit;

  void goFormat(std::string& out, const FmtSpec& s) const {
    FieldWriter(out, s)("Brokers", Brokers)("Version", Version)("GroupID", GroupID)(
        "ClientID", ClientID)("MaxOpenRequests", MaxOpenRequests)("Balancer", Balancer)(
        "Partition", Partition)("AutoCommit", AutoCommit);
  }
};

/// How long a publish may take when the messaging settings give no time-out.
inline constexpr std::chrono::milliseconds kDefaultKafkaPublishTimeout{60000};

/// Connects to the brokers and returns the client with its clean function. A publish gives up
/// after `publish_timeout` (the messaging time-out). Errors: "kafka地址为空",
/// "解析kafka的version错误:%w", "创建kafka客户端错误:%w".
Result<Client> NewKafkaClient(const KafkaConfig& cfg,
                              std::chrono::milliseconds publish_timeout = kDefaultKafkaPublishTimeout);

/// Whether a topic text ("data/p1/t1") matches a subscription pattern with MQTT wildcards
/// ("+" one level, "#" anything); an invalid pattern matches nothing.
bool KafkaTopicMatches(const std::string& pattern, const std::string& topic);

}  // namespace tcd::mq
