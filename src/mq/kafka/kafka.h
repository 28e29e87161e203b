#pragma once
// Kafka client of the MQ interface.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "mq/mq.h"

namespace tcd::mq {

/// Kafka settings (configuration section mq.kafka).
struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
};

/// Creates the producer side and returns the client with its clean function.
Result<Client> NewKafkaClient(const KafkaConfig& cfg);

}  // namespace tcd::mq
