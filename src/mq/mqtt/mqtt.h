#pragma once
// MQTT 3.1.1 client of the MQ interface, on libmosquitto.
#include <chrono>
#include <cstddef>

#include "common/error.h"
#include "mq/config.h"
#include "mq/mq.h"

namespace tcd::mq {

/// Connects to cfg.DNS() and waits for the broker's answer (at most 20 s). The first connection is
/// not retried: a failure returns the error and no client. Once connected, the client reconnects
/// by itself after every loss (waits growing from 1 s to 10 min) until the clean function runs.
Result<Client> NewMQTTClient(const MQTTConfig& cfg);

namespace detail {
/// The connection's fixed timings; only tests change them (a keep-alive of 5 s is the least the
/// library accepts).
struct MQTTTimings {
  int keep_alive_seconds = 60;
  /// The connection counts as lost when a ping goes this long unanswered.
  std::chrono::milliseconds ping_timeout{10000};
  /// How long a publish may wait to be written before it fails with "publish was broken by
  /// timeout".
  std::chrono::milliseconds publish_timeout{30000};
  /// Bytes of encoded messages that may wait for the socket; publishers beyond it wait for room.
  size_t gather_limit = size_t{8} << 20;
};
Result<Client> NewMQTTClientWithTimings(const MQTTConfig& cfg, const MQTTTimings& timings);
}  // namespace detail

}  // namespace tcd::mq
