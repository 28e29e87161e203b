#pragma once
// RabbitMQ (AMQP 0-9-1) client of the MQ interface.
#include <string>

#include "common/error.h"
#include "common/format.h"
#include "common/secret.h"
#include "mq/mq.h"

namespace tcd::mq {

/// RabbitMQ settings (configuration section mq.rabbit).
struct RabbitMQConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  /// Formats as "******"; reveal() hands the value to the broker.
  Secret Password;
  /// Empty selects the broker's default virtual host "/".
  std::string VHost;
  /// Exchange used when the request context names none.
  std::string Exchange;
  /// Queue used by Consume when the request context names none.
  std::string Queue;

  /// The address text "amqp://user:password@host:port/vhost", nothing escaped. It holds the
  /// password: never log it. The connection itself uses the separate fields.
  std::string DNS() const;

  /// %v / %+v print the record with the password masked.
  void goFormat(std::string& out, const FmtSpec& s) const;
};

/// Connects to the broker (heartbeat 10 s) and returns the client with its clean function.
/// Errors: "创建AMQP客户端错误: %+v".
Result<Client> NewRabbitMQClient(const RabbitMQConfig& cfg);

}  // namespace tcd::mq
