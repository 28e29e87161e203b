#pragma once
// RabbitMQ (AMQP 0-9-1) client of the MQ interface.
#include <string>

#include "common/error.h"
#include "mq/mq.h"

namespace tcd::mq {

/// RabbitMQ settings (configuration section mq.rabbit).
struct RabbitMQConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
};

/// Connects to the broker and returns the client with its clean function.
Result<Client> NewRabbitMQClient(const RabbitMQConfig& cfg);

}  // namespace tcd::mq
