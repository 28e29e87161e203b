// Runs against librdkafka's in-process mock cluster (one broker on 127.0.0.1).
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "mq/kafka/kafka.h"
#include "support/device_log_capture.h"

namespace tcd::mq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This is an upper bound, not a fixed wait: readBack returns once it has its records and waitFor
// once the call is recorded, so the full time is spent when something fails to arrive.
constexpr auto kDeadline = 30s;  // a consumer-group join on the mock cluster takes about 3 s

// Mock cluster tied to one producer handle: librdkafka runs the mock broker inside that client
// instance, so it disappears with the handle. Clients and readers reach it through the reported
// bootstrap address, so this object has to outlive them.
class MockCluster {
 public:
  MockCluster() {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string err;
    conf->set("test.mock.num.brokers", "1", err);
    conf->set("log_level", "3", err);
    holder_.reset(RdKafka::Producer::create(conf.get(), err));
    // ASSERT_* cannot be used in a constructor because it returns from the enclosing function, so
    // a missing handle ends the process before the next line dereferences it.
    if (!holder_) std::abort();
    mc_ = rd_kafka_handle_mock_cluster(holder_->c_ptr());
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(mc_);
  }
  /// Stops the (only) broker answering: connections to it are refused or dropped.
  void brokerDown() { rd_kafka_mock_broker_set_down(mc_, 1); }
  // The replication factor is 1 because there is one broker. A failed ASSERT_EQ leaves this helper
  // but not the test that called it.
  void createTopic(const std::string& name, int partitions) {
    ASSERT_EQ(rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  // Returns a fresh copy with the other fields at their defaults, so a test can change Version or
  // Partition without affecting later configurations.
  KafkaConfig config(const std::string& balancer = "", const std::string& group = "") const {
    KafkaConfig c;
    c.Brokers = {bootstraps_};
    c.Balancer = balancer;
    c.GroupID = group;
    return c;
  }
  const std::string& bootstraps() const { return bootstraps_; }

 private:
  // Owns the mock cluster. mc_ is a borrowed pointer into it and must not be destroyed on its own.
  std::unique_ptr<RdKafka::Producer> holder_;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
  std::string bootstraps_;
};

struct Record {
  std::string key, value;
  int32_t partition;
};

/// Reads `count` records of `topic` from the start of every partition (no group involved).
std::vector<Record> readBack(const MockCluster& cluster, const std::string& topic, int partitions,
                             size_t count) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", cluster.bootstraps(), err);
  // The group name does not influence where reading starts, because the explicit assignment below
  // gives each partition its offset.
  conf->set("group.id", "reader", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  std::vector<RdKafka::TopicPartition*> tps;
  for (int p = 0; p < partitions; ++p) {
    tps.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  c->assign(tps);
  // assign() has taken over the list contents by now, so the partition objects created above are
  // released here.
  RdKafka::TopicPartition::destroy(tps);
  std::vector<Record> out;
  const auto end = Clock::now() + kDeadline;
  // Stops at the requested count or at the deadline, so the result can be shorter than `count`.
  // Records of different partitions may interleave in any order.
  while (out.size() < count && Clock::now() < end) {
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    // consume() also returns a message object when its 100 ms pass or an error occurs. Those carry
    // no record, so the loop skips them and checks the deadline again.
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    // The payload is not null-terminated, so its length is passed explicitly. A record without a
    // key is stored with an empty key.
    out.push_back({m->key() ? *m->key() : "", std::string(static_cast<const char*>(m->payload()), m->len()),
                   m->partition()});
  }
  c->close();
  return out;
}

// Reference implementations, written from the algorithm definitions.
uint32_t refFnv1a(const std::string& s) {
  // The hash starts from the FNV offset basis, which is therefore the result for an empty string.
  // The XOR comes before the multiplication; swapping them would give FNV-1 instead of FNV-1a.
  uint32_t h = 0x811c9dc5u;
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 0x01000193u;
  }
  return h;
}
uint32_t refCrc32(const std::string& s) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char ch : s) {
    crc ^= ch;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied exactly when the bit shifted out was 1, without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
// Expected partition for a key. The two FNV variants differ in how they treat a hash with the top
// bit set. Key "a" hashes to 0xe40c292c, which is -468965076 as a signed number. With n = 7,
// "Hash" gets remainder -6 and flips it to 6, while "ReferenceHash" masks the top bit, gets
// 1678518572 and lands on 3.
int32_t refPartition(const std::string& balancer, const std::string& key, int32_t n) {
  if (balancer == "CRC32Balancer") return static_cast<int32_t>(refCrc32(key) % uint32_t(n));
  if (balancer == "ReferenceHash") return static_cast<int32_t>(refFnv1a(key) & 0x7fffffff) % n;
  int32_t h = static_cast<int32_t>(refFnv1a(key));  // "Hash" and anything unknown
  int32_t p = h % n;
  // The remainder is smaller in magnitude than n, so negating it cannot overflow, even for the
  // lowest int32_t hash.
  return p < 0 ? -p : p;
}

// Checks the reference functions against published check values first, so that a mismatch in the
// balancer test points at the client and not at the reference.
TEST(RefImplTest, MatchesKnownCheckValues) {
  EXPECT_EQ(refCrc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(refFnv1a(""), 0x811c9dc5u);
  EXPECT_EQ(refFnv1a("a"), 0xe40c292cu);
}

// The first element names the Kafka topic and the others, joined with "/", become the record key.
// With a single element there is nothing left to join, and the topic name serves as the key too.
TEST(KafkaClientTest, FoldsTopicElementsIntoTopicAndKey) {
  MockCluster cluster;
  cluster.createTopic("warningStorage", 1);
  cluster.createTopic("x", 1);
  auto c = NewKafkaClient(cluster.config());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_TRUE(c->mq->Publish(Context(), {"warningStorage", "p1", "t1", "r1"}, "w").ok());
  ASSERT_TRUE(c->mq->Publish(Context(), {"x"}, "single").ok());

  auto w = readBack(cluster, "warningStorage", 1, 1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].key, "p1/t1/r1");
  EXPECT_EQ(w[0].value, "w");
  auto x = readBack(cluster, "x", 1, 1);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].key, "x");
  EXPECT_EQ(x[0].value, "single");
  c->clean();
}

TEST(KafkaClientTest, BalancersPlaceKeysOnTheDefinedPartitions) {
  MockCluster cluster;
  const std::vector<std::string> keys = {"p1/t1/r1", "x", "dev-0", "dev-1", "dev-2", "dev-7",
                                         "proj/table/device-42", "设备/1", "a", "zz"};
  bool hash_differs_from_reference = false;
  for (const std::string balancer : {"Hash", "CRC32Balancer", "ReferenceHash", "", "Unknown"}) {
    for (int n : {3, 7}) {
      SCOPED_TRACE(balancer + "/" + std::to_string(n));
      // Each balancer and partition count gets its own topic, because readBack starts at the
      // beginning and would otherwise pick up records from earlier iterations.
      const std::string topic = "bal-" + (balancer.empty() ? std::string("default") : balancer) +
                                "-" + std::to_string(n);
      cluster.createTopic(topic, n);
      KafkaConfig cfg = cluster.config(balancer);
      cfg.Partition = 0;  // carried, but the balancer decides
      auto c = NewKafkaClient(cfg);
      ASSERT_TRUE(c.ok()) << c.error().Text();
      for (const auto& k : keys) {
        std::vector<std::string> elems = {topic};
        for (auto& part : SplitN(k, "/", -1)) elems.push_back(part);
        if (k == "x") elems = {topic, "x"};
        // The payload is the unsplit key, so comparing key with value after reading back shows
        // that splitting and joining lost nothing.
        Error err = c->mq->Publish(Context(), elems, k);
        ASSERT_TRUE(err.ok()) << err.Text();
      }
      for (const auto& r : readBack(cluster, topic, n, keys.size())) {
        EXPECT_EQ(r.key, r.value);
        EXPECT_EQ(r.partition, refPartition(balancer, r.key, n)) << r.key;
        // Notes whether some key separates the two FNV variants. Without such a key, a client that
        // mixed them up would still pass the partition checks.
        if (refPartition("Hash", r.key, n) != refPartition("ReferenceHash", r.key, n)) {
          hash_differs_from_reference = true;
        }
      }
      c->clean();
    }
  }
  // The key set exercises a negative signed hash, where the two FNV balancers disagree.
  EXPECT_TRUE(hash_differs_from_reference);
}

// Here the key does not decide the partition: eight records with the same key must fill four
// partitions evenly, two in each.
TEST(KafkaClientTest, Murmur2BalancerSpreadsOneKeyOverAllPartitions) {
  MockCluster cluster;
  cluster.createTopic("rr", 4);
  auto c = NewKafkaClient(cluster.config("Murmur2Balancer"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(c->mq->Publish(Context(), {"rr", "dev"}, "m").ok());
  std::map<int32_t, int> per_partition;
  for (const auto& r : readBack(cluster, "rr", 4, 8)) per_partition[r.partition]++;
  EXPECT_EQ(per_partition, (std::map<int32_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
  c->clean();
}

// One handler call. `topic` is the full joined name, while `topics` holds the Kafka topic and the
// record key as two elements, so "data/p1/t1" comes with {"data", "p1/t1"}.
struct Message {
  std::string topic;
  std::vector<std::string> topics;
  std::string payload;
};

// Thread-safe collector for delivered messages. handler() captures a plain pointer to this object,
// so the Inbox must outlive each call of the handler.
class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& t, const std::vector<std::string>& ts, const std::string& p) {
      {
        std::lock_guard lock(mu_);
        msgs_.push_back({t, ts, p});
      }
      // Notifying after the lock is released lets a woken waiter take the mutex at once.
      cv_.notify_all();
    };
  }
  // The predicate runs with mu_ held, so it must not call messages(), which would lock the same
  // mutex again. It is checked before waiting, and on time-out its last result is returned.
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds d, Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return pred(msgs_); });
  }
  // Returns a copy, so the caller can iterate while the handler keeps appending.
  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> msgs_;
};

bool has(const std::vector<Message>& msgs, const std::string& topic) {
  for (const auto& m : msgs) {
    if (m.topic == topic) return true;
  }
  return false;
}

TEST(KafkaClientTest, ConsumeDeliversTopicsMatchingThePattern) {
  MockCluster cluster;
  cluster.createTopic("data", 1);  // one partition: what is published in order arrives in order
  auto c = NewKafkaClient(cluster.config("", "g-pattern"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Inbox inbox;
  auto [ctx, cancel] = Context().WithCancel();
  ASSERT_TRUE(c->mq->Consume(ctx, {"data", "+", "#"}, 2, inbox.handler()).ok());

  // New subscriptions start at the end of the partition: publish rounds until both matching
  // topics of one complete round have arrived after the non-matching one.
  int rounds_seen = 0;
  // Two rounds are needed because the subscription may start in the middle of the first one seen,
  // past its non-matching record. A later round is published after that arrival and so lies wholly
  // within the subscription. Sixty waits of 500 ms bound the loop at about 30 s.
  for (int round = 0; round < 60 && rounds_seen < 2; ++round) {
    const std::string tag = std::to_string(round);
    ASSERT_TRUE(c->mq->Publish(Context(), {"data", "p1"}, "no-" + tag).ok());
    ASSERT_TRUE(c->mq->Publish(Context(), {"data", "p1", "t1"}, "t1-" + tag).ok());
    ASSERT_TRUE(c->mq->Publish(Context(), {"data", "p1", ""}, "empty-" + tag).ok());
    bool got = inbox.waitUntil(500ms, [&](const std::vector<Message>& ms) {
      for (const auto& m : ms) {
        // The "empty-" record is published last in its round, so on a single partition its arrival
        // means the two before it have been passed. The tag keeps a record from an earlier round
        // from counting.
        if (m.payload == "empty-" + tag) return true;
      }
      return false;
    });
    if (got) ++rounds_seen;
  }
  ASSERT_EQ(rounds_seen, 2);
  auto msgs = inbox.messages();
  EXPECT_TRUE(has(msgs, "data/p1/t1"));
  EXPECT_TRUE(has(msgs, "data/p1/"));
  EXPECT_FALSE(has(msgs, "data/p1"));
  for (const auto& m : msgs) {
    if (m.topic == "data/p1/t1") {
      EXPECT_EQ(m.topics, (std::vector<std::string>{"data", "p1/t1"}));
    }
  }
  cancel();
  c->clean();
}

// Stores the name and time of each callback under a lock, so the test can wait for one from its
// own thread and then check their order and spacing.
class RecordingCallback : public Callback {
 public:
  Error Lost(MQ&) override { return record("lost"); }
  Error Connect(MQ&) override { return record("connect"); }
  bool waitFor(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      for (auto& [name, at] : calls_) {
        if (name == what) return true;
      }
      return false;
    });
  }
  std::vector<std::pair<std::string, Clock::time_point>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Error record(const std::string& what) {
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(what, Clock::now());
    }
    cv_.notify_all();
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> calls_;
};

TEST(KafkaClientTest, EndOfGroupSessionRunsLostThenConnect) {
  MockCluster cluster;
  cluster.createTopic("events", 2);
  auto c = NewKafkaClient(cluster.config("", "g-session"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto cb = std::make_shared<RecordingCallback>();
  c->mq->Callback(cb);
  Inbox inbox;
  ASSERT_TRUE(c->mq->Consume(Context(), {"events", "#"}, -1, inbox.handler()).ok());
  // Wait until the subscription holds its partitions: a message gets through.
  bool joined = false;
  // Repeats the ping because records published before the subscription has its start position are
  // not delivered.
  for (int i = 0; i < 60 && !joined; ++i) {
    ASSERT_TRUE(c->mq->Publish(Context(), {"events", "d1"}, "ping").ok());
    joined = inbox.waitUntil(500ms, [](const auto& ms) { return !ms.empty(); });
  }
  ASSERT_TRUE(joined);
  // The first join must not be reported as a reconnect.
  EXPECT_TRUE(cb->calls().empty());

  // A second member joining the group ends the session (rebalance).
  const auto trigger = Clock::now();
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", cluster.bootstraps(), err);
  conf->set("group.id", "g-session", err);
  std::unique_ptr<RdKafka::KafkaConsumer> other(RdKafka::KafkaConsumer::create(conf.get(), err));
  ASSERT_TRUE(other);
  other->subscribe({"events"});
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    // The poller has its own deadline, so it ends even if `stop` is not set. Polling keeps the
    // second member taking part in the group, and each returned message belongs to the caller,
    // hence the delete.
    const auto end = Clock::now() + kDeadline;
    while (!stop && Clock::now() < end) delete other->consume(100);
  });

  // EXPECT rather than ASSERT: returning here would destroy a joinable std::thread and terminate
  // the process.
  EXPECT_TRUE(cb->waitFor("connect"));
  stop = true;
  // The poller uses `other`, so it has to finish before that consumer is closed.
  poller.join();
  other->close();
  auto calls = cb->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "lost");
  EXPECT_EQ(calls[1].first, "connect");
  // `trigger` is taken before the second member exists, so it cannot be later than the end of the
  // session, and the measured gap includes the whole pause.
  EXPECT_GE(calls[0].second - trigger, 1s);  // the sequence waits 1 s after the session ends
  c->clean();
}

TEST(KafkaClientTest, PublishWithTheBrokerDownEndsWithinItsDeadline) {
  // The publish deadline comes from the messaging time-out or, when earlier, the caller's context;
  // the library's log and error events meanwhile reach our logger.
  struct Case {
    std::string name;
    std::chrono::milliseconds publish_timeout;
    std::chrono::milliseconds ctx_timeout;  // 0: none
  };
  // In the second case the messaging time-out of 60 s lies far above the 15 s limit checked below,
  // so passing shows that the context's 1 s deadline took effect.
  for (const auto& k : std::vector<Case>{{"messaging time-out", 1500ms, 0ms},
                                         {"caller's deadline", 60000ms, 1000ms}}) {
    SCOPED_TRACE(k.name);
    // Declared before the cluster and client, so it is destroyed after them and can still capture
    // what they log while shutting down.
    testing::LogCapture logs;
    MockCluster cluster;
    cluster.createTopic("down", 1);
    auto c = NewKafkaClient(cluster.config(), k.publish_timeout);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // A successful publish first shows that the later failure comes from the broker going down and
    // not from the setup.
    ASSERT_TRUE(c->mq->Publish(Context(), {"down", "k"}, "before").ok());
    cluster.brokerDown();
    Context ctx = k.ctx_timeout.count() > 0 ? Context().WithTimeout(k.ctx_timeout) : Context();
    const auto start = Clock::now();
    Error err = c->mq->Publish(ctx, {"down", "k"}, "after");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(err.failed());
    // rfind with position 0 can match at index 0 and nowhere else, which makes this a starts-with
    // check.
    EXPECT_EQ(err.Text().rfind("发送消息错误:", 0), 0u) << err.Text();
    EXPECT_LT(took, 15s);  // far below the library's own five minutes
    EXPECT_TRUE(logs.WaitFor("kafka"));
    c->clean();
  }
}

TEST(KafkaClientTest, SettingsAndArgumentErrors) {
  MockCluster cluster;
  struct Case {
    std::string name;
    KafkaConfig cfg;
    std::string want_prefix;
  };
  KafkaConfig no_brokers;
  KafkaConfig bad_version = cluster.config();
  bad_version.Version = "2.8";
  KafkaConfig old_style_short = cluster.config();
  old_style_short.Version = "0.10.2";
  // The settings are well formed but no broker is expected at this address, so the error shows
  // that creating a client already involves contacting the cluster.
  KafkaConfig unreachable;
  unreachable.Brokers = {"127.0.0.1:1"};
  for (const auto& k : std::vector<Case>{
           {"no brokers", no_brokers, "kafka地址为空"},
           {"bad version", bad_version, "解析kafka的version错误:invalid version `2.8`"},
           {"pre-1.0 version needs four parts", old_style_short, "解析kafka的version错误:"},
           {"unreachable broker", unreachable, "创建kafka客户端错误:"},
       }) {
    SCOPED_TRACE(k.name);
    auto c = NewKafkaClient(k.cfg);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text().rfind(k.want_prefix, 0), 0u) << c.error().Text();
  }
  for (const std::string v : {"2.8.0", "0.10.2.0", "1.0.0"}) {
    KafkaConfig cfg = cluster.config();
    cfg.Version = v;
    auto c = NewKafkaClient(cfg);
    EXPECT_TRUE(c.ok()) << v << ": " << c.error().Text();
    if (c.ok()) c->clean();
  }

  auto c = NewKafkaClient(cluster.config());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->mq->Publish(Context(), {}, "x").Text(), "topic为空");
  EXPECT_EQ(c->mq->Consume(Context(), {}, -1, [](auto&, auto&, auto&) {}).Text(), "topic为空");
  EXPECT_EQ(c->mq->UnSubscription(Context(), {}).Text(), "topic为空");
  // Unsubscribing from a topic that was not consumed counts as success.
  EXPECT_TRUE(c->mq->UnSubscription(Context(), {"data"}).ok());
  c->clean();
  // After clean() the client cannot publish any more and reports that it could not create a
  // producer, so this check has to come last.
  EXPECT_EQ(c->mq->Publish(Context(), {"x"}, "x").Text().rfind("创建生产者错误:", 0), 0u);
}

}  // namespace
}  // namespace tcd::mq
