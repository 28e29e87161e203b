#pragma once
// The message-broker interface: publish to and consume from a topic given as a list of path
// elements. MQTT joins them with "/", RabbitMQ with "." (routing key), Kafka takes the first as
// the topic and the rest as the key.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tcd::mq {

class MQ;

/// Message handler: the full topic as the broker reports it, that topic split into at most
/// `splitN` pieces (the last holds the rest; < 0 all, 0 none), and the payload.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& topics,
                                   const std::string& payload)>;

/// Connection callbacks; an error returned from either ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  /// The client has connected or reconnected (a subscriber renews its subscriptions here).
  virtual Error Connect(MQ& mq) = 0;
  /// The connection was lost.
  virtual Error Lost(MQ& mq) = 0;
};

/// A broker client. Thread-safe: Publish is called from many threads at once.
class MQ {
 public:
  virtual ~MQ() = default;
  /// Sends one message; returns the broker client's error unchanged.
  virtual Error Publish(const Context& ctx, const std::vector<std::string>& topic,
                        std::string_view payload) = 0;
  /// One message of PublishBatch.
  struct Message {
    const std::vector<std::string>* topic;
    std::string_view payload;
  };
  /// Sends several messages in this order; errs[i] receives message i's result, as Publish would
  /// give it. A client may hand them to the broker together (fewer writes); this one sends them
  /// one by one.
  virtual void PublishBatch(const Context& ctx, std::span<const Message> msgs, std::span<Error> errs) {
    for (size_t i = 0; i < msgs.size() && i < errs.size(); ++i) {
      errs[i] = Publish(ctx, *msgs[i].topic, msgs[i].payload);
    }
  }
  /// Subscribes and calls `handler` for every message received on the topic.
  virtual Error Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                        Handler handler) = 0;
  /// Ends a subscription made by Consume.
  virtual Error UnSubscription(const Context& ctx, const std::vector<std::string>& topic) = 0;
  /// Registers a connection callback (kept for the life of the client).
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
};

/// Releases a client's connection; called once at shutdown.
using CleanFn = std::function<void()>;

struct Client {
  std::shared_ptr<MQ> mq;
  CleanFn clean;
};

/// Splits `topic` at `sep` into at most `n` pieces (n < 0: all; 0: none), like Go's SplitN.
std::vector<std::string> SplitN(std::string_view topic, std::string_view sep, int n);
/// Joins topic elements with `sep`.
std::string Join(const std::vector<std::string>& elems, std::string_view sep);

}  // namespace tcd::mq
