#include "mq/kafka/kafka.h"

namespace tcd::mq {

// Placeholder until the Kafka client lands: selecting Kafka fails clearly instead of faking a client.
Result<Client> NewKafkaClient(const KafkaConfig&) {
  return Error::New("Kafka client is not available in this build");
}

}  // namespace tcd::mq
