#include "mq/rabbit/rabbit.h"

namespace tcd::mq {

// Placeholder until the AMQP client lands: selecting RabbitMQ fails clearly instead of faking a client.
Result<Client> NewRabbitMQClient(const RabbitMQConfig&) {
  return Error::New("RabbitMQ client is not available in this build");
}

}  // namespace tcd::mq
