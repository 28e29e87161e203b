#pragma once
// Messaging settings (configuration section "mq") and the constructor that picks the broker
// client from them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"
#include "common/format.h"
#include "common/secret.h"
#include "mq/kafka/kafka.h"
#include "mq/mq.h"
#include "mq/rabbit/rabbit.h"

namespace tcd::mq {

/// A duration as the configuration writes it ("10s", "1m30s", "250ms"); the common parser.
using Duration = tcd::Duration;
using tcd::FormatDuration;
using tcd::ParseDuration;

/// MQTT settings (section mq.mqtt). KeepAlive, ConnectTimeout and ProtocolVersion are declared
/// for completeness; the client always uses 60 s, 20 s and 3.1.1.
struct MQTTConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  Secret Password;
  unsigned KeepAlive = 0;
  unsigned ConnectTimeout = 0;
  unsigned ProtocolVersion = 0;

  /// The broker address, "tcp://host:port".
  std::string DNS() const { return Sprintf("tcp://%s:%d", Host, Port); }

  /// Prints the record; the password prints masked.
  void goFormat(std::string& out, const FmtSpec& s) const;
};

/// Messaging settings (section mq).
struct Config {
  std::string Type;
  Duration Timeout{0};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;

  /// Prints the record with secrets masked.
  void goFormat(std::string& out, const FmtSpec& s) const;
};

/// Creates the broker client named by cfg.Type ("mqtt", "rabbit", "kafka", any case); any other
/// type fails with "未知mq类型". The returned clean function releases the connection.
Result<Client> NewMQ(const Config& cfg);

}  // namespace tcd::mq
