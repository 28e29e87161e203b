#include "mq/kafka/kafka.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "log/logger.h"

namespace tcd::mq {

namespace {

using namespace std::chrono_literals;

constexpr auto kReconnectDelay = 1s;
constexpr auto kConnectTimeout = 10s;
constexpr int kPollMillis = 100;
constexpr int kCloseFlushMillis = 5000;
constexpr auto kReportMargin = 1s;
const char kDefaultVersion[] = "0.10.2.0";

// ---- settings -------------------------------------------------------------------------------

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

/// Accepts "X.Y.Z" (1.0.0 and later) and "0.X.Y.Z" (before 1.0).
Error parseVersion(const std::string& v) {
  std::vector<std::string> parts = SplitN(v, ".", -1);
  bool ok = v.size() >= 5;
  if (ok && v[0] == '0') {
    ok = parts.size() == 4 && parts[0] == "0";
  } else {
    ok = ok && parts.size() == 3;
  }
  for (const auto& p : parts) ok = ok && allDigits(p);
  if (!ok) return Errorf("invalid version `%s`", v);
  return {};
}

std::string errText(RdKafka::ErrorCode code) { return RdKafka::err2str(code); }

/// librdkafka's own log lines and error events, written through our logger (syslog severities:
/// 0-3 error, 4 warning, 5-6 info, 7 debug).
void logEvent(RdKafka::Event& event) {
  if (event.type() == RdKafka::Event::EVENT_LOG) {
    int sev = static_cast<int>(event.severity());
    if (sev <= 3) {
      logger::Errorf("kafka: %s: %s", event.fac(), event.str());
    } else if (sev == 4) {
      logger::Warnf("kafka: %s: %s", event.fac(), event.str());
    } else if (sev <= 6) {
      logger::Infof("kafka: %s: %s", event.fac(), event.str());
    } else if (logger::IsLevelEnabled(5)) {
      logger::Debugf("kafka: %s: %s", event.fac(), event.str());
    }
  } else if (event.type() == RdKafka::Event::EVENT_ERROR) {
    logger::Errorf("kafka error: %s: %s", errText(event.err()), event.str());
  }
}

// ---- partitioners ---------------------------------------------------------------------------

uint32_t fnv1a32(const void* data, size_t len) {
  uint32_t h = 2166136261u;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

uint32_t crc32Ieee(const void* data, size_t len) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

enum class Balancer { kHash, kCrc32, kReferenceHash, kRoundRobin };

Balancer balancerOf(const std::string& name) {
  if (name == "CRC32Balancer") return Balancer::kCrc32;
  if (name == "ReferenceHash") return Balancer::kReferenceHash;
  if (name == "Murmur2Balancer") return Balancer::kRoundRobin;
  return Balancer::kHash;
}

/// Partitioner state of one client; reached through the topic configuration's opaque pointer.
struct Partitioner {
  Balancer kind = Balancer::kHash;
  std::mutex mu;
  std::map<std::string, int32_t> next;  // round robin position per topic; guarded by mu

  int32_t pick(const rd_kafka_topic_t* rkt, const void* key, size_t len, int32_t n) {
    if (n <= 0) return 0;
    switch (kind) {
      case Balancer::kHash: {
        int32_t p = static_cast<int32_t>(fnv1a32(key, len)) % n;
        return p < 0 ? -p : p;
      }
      case Balancer::kCrc32:
        return static_cast<int32_t>(crc32Ieee(key, len) % static_cast<uint32_t>(n));
      case Balancer::kReferenceHash:
        return static_cast<int32_t>(fnv1a32(key, len) & 0x7fffffffu) % n;
      case Balancer::kRoundRobin: {
        std::lock_guard lock(mu);
        int32_t& pos = next[rd_kafka_topic_name(rkt)];
        if (pos >= n) pos = 0;
        return pos++;
      }
    }
    return 0;
  }

  static int32_t callback(const rd_kafka_topic_t* rkt, const void* key, size_t len, int32_t n,
                          void* rkt_opaque, void*) {
    return static_cast<Partitioner*>(rkt_opaque)->pick(rkt, key, len, n);
  }
};

// ---- topic patterns -------------------------------------------------------------------------

/// A subscription pattern compiled once: "+" → "[^/]+", "#" → ".*", anchored; nothing else is
/// escaped, so the pattern's own regular-expression characters keep their meaning.
class TopicPattern {
 public:
  explicit TopicPattern(const std::string& pattern) {
    std::string expr = "^";
    for (char c : pattern) {
      if (c == '+') {
        expr += "[^/]+";
      } else if (c == '#') {
        expr += ".*";
      } else {
        expr += c;
      }
    }
    expr += '$';
    RE2::Options opts;
    opts.set_log_errors(false);
    re_ = std::make_unique<RE2>(expr, opts);
  }
  bool matches(const std::string& topic) const {
    return re_->ok() && RE2::PartialMatch(topic, *re_);
  }

 private:
  std::unique_ptr<RE2> re_;
};

/// The group generation of a consumer, read from its serialised group metadata ("CGMDv2:" then
/// the generation as a native int32); -1 when unknown.
int32_t generationOf(RdKafka::KafkaConsumer* consumer) {
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(consumer->c_ptr());
  if (md == nullptr) return -1;
  int32_t gen = -1;
  void* buf = nullptr;
  size_t size = 0;
  if (rd_kafka_error_t* e = rd_kafka_consumer_group_metadata_write(md, &buf, &size)) {
    rd_kafka_error_destroy(e);
  } else {
    if (size >= 11 && std::memcmp(buf, "CGMDv2:", 7) == 0) {
      std::memcpy(&gen, static_cast<const char*>(buf) + 7, sizeof gen);
    }
    rd_kafka_mem_free(nullptr, buf);
  }
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

class KafkaClient;

// ---- subscription ---------------------------------------------------------------------------

/// One Consume: its group consumer and three tasks. The watcher waits for the end of the
/// subscription and runs the reconnect sequence; the error task turns group errors into that end;
/// the consumer task runs the group session and calls the handler.
class Subscription final : public RdKafka::RebalanceCb, public RdKafka::EventCb {
 public:
  Subscription(KafkaClient* client, std::vector<std::string> topic, int split_n, Handler handler,
               Context ctx, std::function<void()> cancel)
      : split_n_(split_n),
        handler_(std::move(handler)),
        client_(client),
        topic_(std::move(topic)),
        pattern_(Join(topic_, "/")),
        matcher_(pattern_),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}

  Error start(RdKafka::Conf* conf);
  void cancel() { cancel_(); }
  bool finished() const { return done_.load() == 3; }
  void join();

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;
  void event_cb(RdKafka::Event& event) override;

 private:
  void watch(std::stop_token client_stop);
  void watchErrors();
  void consume();
  void pushError(Error err);
  void handle(RdKafka::Message& msg);

  const int split_n_;
  const Handler handler_;
  KafkaClient* const client_;
  const std::vector<std::string> topic_;
  const std::string pattern_;
  const TopicPattern matcher_;
  const Context ctx_;  // cancelled by cancel_, the caller's context, or the client's clean-up
  const std::function<void()> cancel_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Error> ended_by_;       // the error queue: first error only; guarded by mu_
  std::optional<Error> group_error_;    // reported by the group consumer; guarded by mu_
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  std::atomic<int> done_{0};

  std::jthread watcher_, errors_, consumer_task_;
};

// ---- client ---------------------------------------------------------------------------------

/// The Kafka client: the producer handle doubles as the shared client (connections, metadata);
/// each subscription has its own group consumer. Publish and Consume from any thread; the
/// producer's poll thread serves delivery reports.
class KafkaClient final : public MQ,
                          public RdKafka::DeliveryReportCb,
                          public RdKafka::EventCb {
 public:
  KafkaClient(KafkaConfig cfg, std::chrono::milliseconds publish_timeout)
      : cfg_(std::move(cfg)),
        publish_timeout_(std::clamp<std::chrono::milliseconds>(publish_timeout, 1ms,
                                                               std::chrono::hours(24))) {
    partitioner_.kind = balancerOf(cfg_.Balancer);
  }
  ~KafkaClient() override { clean(); }

  Error connect();
  void clean();
  /// Releases a client that never connected, without the closing logs.
  void abandon() {
    std::call_once(clean_once_, [this] {
      std::unique_lock lock(mu_);
      closed_ = true;
      client_.reset();
    });
  }

  Error Publish(const Context& ctx, const std::vector<std::string>& topic,
                std::string_view payload) override;
  Error Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                Handler handler) override;
  Error UnSubscription(const Context& ctx, const std::vector<std::string>& topic) override;
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lock(mu_);
    callbacks_.push_back(std::move(cb));
  }

  void dr_cb(RdKafka::Message& msg) override;
  void event_cb(RdKafka::Event& event) override;

  /// The settings shared by the producer and the group consumers.
  Result<std::unique_ptr<RdKafka::Conf>> baseConf() const;
  /// The reconnect sequence of an ended subscription: Lost, then Connect, of every callback.
  void reconnect(std::stop_token client_stop);
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  struct Delivery {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  };

  Error producer();
  void reap();

  std::shared_mutex mu_;
  const KafkaConfig cfg_;
  // How long a publish may take: the broker's answer included (message.timeout.ms).
  const std::chrono::milliseconds publish_timeout_;
  std::string version_;
  Partitioner partitioner_;
  std::unique_ptr<RdKafka::Producer> client_;                 // the shared client
  bool producer_ready_ = false;                               // Guarded by mu_.
  bool closed_ = false;                                       // Guarded by mu_.
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;      // Guarded by mu_.
  std::vector<std::shared_ptr<Subscription>> subs_;           // Guarded by mu_.
  std::mutex reconnect_mu_;  // one reconnect sequence at a time

  std::mutex event_mu_;
  Error all_brokers_down_;  // Guarded by event_mu_; seen while connecting

  std::stop_source stop_;
  std::once_flag clean_once_;
  std::jthread poller_;
};

Result<std::unique_ptr<RdKafka::Conf>> KafkaClient::baseConf() const {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  auto set = [&](const std::string& k, const std::string& v) {
    return conf->set(k, v, errstr) == RdKafka::Conf::CONF_OK;
  };
  if (!set("bootstrap.servers", Join(cfg_.Brokers, ","))) return Error::New(errstr);
  if (!set("broker.version.fallback", version_)) return Error::New(errstr);
  if (!cfg_.ClientID.empty() && !set("client.id", cfg_.ClientID)) return Error::New(errstr);
  if (cfg_.MaxOpenRequests > 0 &&
      !set("max.in.flight.requests.per.connection", std::to_string(cfg_.MaxOpenRequests))) {
    return Error::New(errstr);
  }
  return conf;
}

Error KafkaClient::connect() {
  if (cfg_.Brokers.empty()) return Error::New("kafka地址为空");
  version_ = kDefaultVersion;
  if (!cfg_.Version.empty()) {
    if (Error err = parseVersion(cfg_.Version); err.failed()) {
      return Errorf("解析kafka的version错误:%w", err);
    }
    version_ = cfg_.Version;
  }
  auto conf = baseConf();
  if (!conf.ok()) return Errorf("创建kafka客户端错误:%w", conf.error());
  std::string errstr;
  std::unique_ptr<RdKafka::Conf> tconf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
  // A C++ partitioner in the default topic configuration is ignored for produce-by-name; the C
  // callback on the same configuration is honoured.
  rd_kafka_topic_conf_set_partitioner_cb(tconf->c_ptr_topic(), &Partitioner::callback);
  rd_kafka_topic_conf_set_opaque(tconf->c_ptr_topic(), &partitioner_);
  // A synchronous producer: send at once (no linger, so a publish does not sit out a batching
  // window), give up within the publish deadline, and count a message sent once the partition
  // leader has it (acks=1; see README.md).
  const std::string timeout_ms = std::to_string(publish_timeout_.count());
  const std::string request_ms = std::to_string(std::min<int64_t>(publish_timeout_.count(), 30000));
  for (auto [k, v] : {std::pair<const char*, std::string>{"acks", "1"},
                      {"message.timeout.ms", timeout_ms},
                      {"request.timeout.ms", request_ms}}) {
    if (tconf->set(k, v, errstr) != RdKafka::Conf::CONF_OK) {
      return Errorf("创建kafka客户端错误:%w", Error::New(errstr));
    }
  }
  if ((*conf)->set("linger.ms", "0", errstr) != RdKafka::Conf::CONF_OK ||
      (*conf)->set("default_topic_conf", tconf.get(), errstr) != RdKafka::Conf::CONF_OK ||
      (*conf)->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(this), errstr) !=
          RdKafka::Conf::CONF_OK ||
      (*conf)->set("event_cb", static_cast<RdKafka::EventCb*>(this), errstr) !=
          RdKafka::Conf::CONF_OK) {
    return Errorf("创建kafka客户端错误:%w", Error::New(errstr));
  }
  std::unique_lock lock(mu_);
  client_.reset(RdKafka::Producer::create(conf->get(), errstr));
  if (!client_) return Errorf("创建kafka客户端错误:%w", Error::New(errstr));
  // Reach the brokers once, as a client that fetches metadata at start does.
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  for (;;) {
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode rc = client_->metadata(false, nullptr, &md, 500);
    delete md;
    if (rc == RdKafka::ERR_NO_ERROR) return {};
    client_->poll(0);
    Error down;
    {
      std::lock_guard l(event_mu_);
      down = all_brokers_down_;
    }
    if (down.failed()) return Errorf("创建kafka客户端错误:%w", down);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("创建kafka客户端错误:%w", Error::New(errText(rc)));
    }
  }
}

void KafkaClient::event_cb(RdKafka::Event& event) {
  logEvent(event);
  if (event.type() == RdKafka::Event::EVENT_ERROR &&
      event.err() == RdKafka::ERR__ALL_BROKERS_DOWN) {
    std::lock_guard l(event_mu_);
    all_brokers_down_ = Error::New(event.str().empty() ? errText(event.err()) : event.str());
  }
}

void KafkaClient::dr_cb(RdKafka::Message& msg) {
  auto* holder = static_cast<std::shared_ptr<Delivery>*>(msg.msg_opaque());
  if (holder == nullptr) return;
  std::shared_ptr<Delivery> d = std::move(*holder);
  delete holder;
  {
    std::lock_guard lock(d->mu);
    d->done = true;
    d->err = msg.err();
  }
  d->cv.notify_all();
}

Error KafkaClient::producer() {
  std::unique_lock lock(mu_);
  if (closed_ || !client_) return Error::New("kafka: tried to use a client that was closed");
  if (!producer_ready_) {
    // Delivery reports (the successes a synchronous send waits for) are served here.
    poller_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) client_->poll(kPollMillis);
    });
    producer_ready_ = true;
  }
  return {};
}

Error KafkaClient::Publish(const Context& ctx, const std::vector<std::string>& topic,
                           std::string_view payload) {
  if (topic.empty()) return Error::New("topic为空");
  const std::string& kafka_topic = topic[0];
  const std::string key =
      topic.size() > 1 ? Join(std::vector<std::string>(topic.begin() + 1, topic.end()), "/")
                       : topic[0];
  if (Error err = producer(); err.failed()) return Errorf("创建生产者错误:%w", err);

  auto d = std::make_shared<Delivery>();
  auto* holder = new std::shared_ptr<Delivery>(d);
  RdKafka::ErrorCode rc;
  {
    std::shared_lock lock(mu_);
    if (closed_) {
      delete holder;
      return Errorf("创建生产者错误:%w", Error::New("kafka: tried to use a client that was closed"));
    }
    // The partitioner chooses the partition; a configured Partition does not steer delivery.
    rc = client_->produce(kafka_topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                          const_cast<char*>(payload.data()), payload.size(), key.data(),
                          key.size(), 0, holder);
  }
  if (rc != RdKafka::ERR_NO_ERROR) {
    delete holder;
    return Errorf("发送消息错误:%w", Error::New(errText(rc)));
  }
  // message.timeout.ms ends the wait with a delivery report; the margin covers a report that is
  // late because the poll thread is busy. A caller's earlier deadline ends it sooner.
  auto deadline = std::chrono::steady_clock::now() + publish_timeout_ + kReportMargin;
  if (auto c = ctx.Deadline(); c && *c < deadline) deadline = *c;
  std::unique_lock lock(d->mu);
  if (!d->cv.wait_until(lock, deadline, [&] { return d->done; })) {
    return Errorf("发送消息错误:%w", Error::New(errText(RdKafka::ERR__MSG_TIMED_OUT)));
  }
  if (d->err != RdKafka::ERR_NO_ERROR) return Errorf("发送消息错误:%w", Error::New(errText(d->err)));
  return {};
}

Error KafkaClient::Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                           Handler handler) {
  if (topic.empty()) return Error::New("topic为空");
  auto [sub_ctx, cancel] = ctx.WithCancel();
  auto sub = std::make_shared<Subscription>(this, topic, splitN, std::move(handler), sub_ctx,
                                            cancel);
  auto conf = baseConf();
  if (!conf.ok()) return Errorf("创建消费者错误:%w", conf.error());
  std::string errstr;
  auto set = [&](const std::string& k, const std::string& v) {
    return (*conf)->set(k, v, errstr) == RdKafka::Conf::CONF_OK;
  };
  // Offsets are stored ("marked") after the handler has seen the message.
  bool ok = set("group.id", cfg_.GroupID) && set("enable.auto.offset.store", "false");
  if (ok && cfg_.AutoCommit) ok = set("enable.auto.commit", *cfg_.AutoCommit ? "true" : "false");
  ok = ok && (*conf)->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(sub.get()), errstr) ==
                 RdKafka::Conf::CONF_OK;
  ok = ok && (*conf)->set("event_cb", static_cast<RdKafka::EventCb*>(sub.get()), errstr) ==
                 RdKafka::Conf::CONF_OK;
  if (!ok) return Errorf("创建消费者错误:%w", Error::New(errstr));
  std::unique_lock lock(mu_);
  if (closed_) {
    return Errorf("创建消费者错误:%w", Error::New("kafka: tried to use a client that was closed"));
  }
  if (Error err = sub->start(conf->get()); err.failed()) return err;
  reap();
  subs_.push_back(std::move(sub));
  return {};
}

Error KafkaClient::UnSubscription(const Context&, const std::vector<std::string>& topic) {
  if (topic.empty()) return Error::New("topic为空");
  return {};
}

void KafkaClient::reap() {
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->finished()) {
      (*it)->join();
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
}

void KafkaClient::reconnect(std::stop_token client_stop) {
  {
    std::mutex m;
    std::unique_lock l(m);
    std::condition_variable_any cv;
    cv.wait_for(l, client_stop, kReconnectDelay, [] { return false; });
    if (client_stop.stop_requested()) return;  // clean-up: nobody to reconnect
  }
  std::lock_guard serial(reconnect_mu_);
  std::vector<std::shared_ptr<mq::Callback>> cbs;
  {
    std::shared_lock lock(mu_);
    if (closed_) return;
    cbs = callbacks_;
  }
  logger::Infof("lost callback");
  for (auto& cb : cbs) {
    if (Error err = cb->Lost(*this); err.failed()) logger::Fatalf("lost callback err, %s", err);
  }
  logger::Infof("connect callback");
  for (auto& cb : cbs) {
    if (Error err = cb->Connect(*this); err.failed()) logger::Fatalf("connect callback err, %s", err);
  }
}

void KafkaClient::clean() {
  std::call_once(clean_once_, [this] {
    logger::Infof("关闭kafka客户端");
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      subs.swap(subs_);
    }
    stop_.request_stop();
    for (auto& s : subs) s->cancel();
    for (auto& s : subs) s->join();
    Error err;
    if (client_) {
      RdKafka::ErrorCode rc = client_->flush(kCloseFlushMillis);
      if (rc != RdKafka::ERR_NO_ERROR) {
        err = Error::New(errText(rc));
        // Fail what is still queued so no publisher waits forever.
        client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      }
      if (poller_.joinable()) {
        poller_.request_stop();
        poller_.join();
      }
      client_->poll(0);
      client_.reset();
    }
    if (err.failed()) logger::Errorf("关闭kafka客户端错误:%v", err);
  });
}

// ---- subscription tasks ---------------------------------------------------------------------

Error Subscription::start(RdKafka::Conf* conf) {
  std::string errstr;
  consumer_.reset(RdKafka::KafkaConsumer::create(conf, errstr));
  if (!consumer_) return Errorf("创建消费者错误:%w", Error::New(errstr));
  // The watcher starts once there is a consumer to watch, so a failed Consume leaves nothing
  // running.
  watcher_ = std::jthread([this, stop = client_->stopToken()] { watch(stop); });
  errors_ = std::jthread([this] { watchErrors(); });
  consumer_task_ = std::jthread([this] { consume(); });
  return {};
}

void Subscription::join() {
  for (auto* t : {&watcher_, &errors_, &consumer_task_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // a callback of this subscription's own reconnect sequence
    } else {
      t->join();
    }
  }
}

void Subscription::pushError(Error err) {
  {
    std::lock_guard lock(mu_);
    if (ended_by_) return;  // only the first error ends the subscription
    ended_by_ = std::move(err);
  }
  cv_.notify_all();
}

void Subscription::watch(std::stop_token client_stop) {
  std::optional<Error> err;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx_.StopToken(), [&] { return ended_by_.has_value(); });
    err = ended_by_;
  }
  if (err) {
    logger::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", topic_, *err);
  } else {
    logger::Infof("订阅数据,发起停止,topic:%+v", topic_);
  }
  cancel_();  // whatever ended it, the other tasks end too
  client_->reconnect(client_stop);
  done_++;
}

void Subscription::watchErrors() {
  std::optional<Error> err;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx_.StopToken(), [&] { return group_error_.has_value(); });
    err = group_error_;
  }
  if (!err) {
    logger::Infof("订阅数据,上下文消费错误停止,topic:%s", topic_[0]);
  } else {
    logger::Errorf("订阅数据,收到错误,topic:%s,错误:%v", topic_[0], *err);
    cancel_();
    pushError(*err);
  }
  done_++;
}

void Subscription::event_cb(RdKafka::Event& event) {
  logEvent(event);
  if (event.type() != RdKafka::Event::EVENT_ERROR) return;
  {
    std::lock_guard lock(mu_);
    if (group_error_) return;
    group_error_ = Error::New(event.str().empty() ? errText(event.err()) : event.str());
  }
  cv_.notify_all();
}

void Subscription::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                                std::vector<RdKafka::TopicPartition*>& partitions) {
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    logger::Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", topic_,
                  consumer->memberid(), generationOf(consumer));
    consumer->assign(partitions);
    return;
  }
  logger::Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", topic_,
                consumer->memberid(), generationOf(consumer));
  consumer->unassign();
  // The session is over: the subscription ends and its owner subscribes again from Connect.
  cancel_();
}

void Subscription::handle(RdKafka::Message& msg) {
  const std::string* key = msg.key();
  std::string text = msg.topic_name() + "/" + (key != nullptr ? *key : std::string());
  if (matcher_.matches(text)) {
    std::string payload(static_cast<const char*>(msg.payload()), msg.len());
    handler_(text, SplitN(text, "/", split_n_), payload);
  }
  std::unique_ptr<RdKafka::TopicPartition> tp(
      RdKafka::TopicPartition::create(msg.topic_name(), msg.partition(), msg.offset() + 1));
  std::vector<RdKafka::TopicPartition*> offsets{tp.get()};
  consumer_->offsets_store(offsets);
}

void Subscription::consume() {
  const std::string& kafka_topic = topic_[0];
  logger::Infof("订阅数据,topic:%s", kafka_topic);
  std::stop_token stop = ctx_.StopToken();
  RdKafka::ErrorCode rc = consumer_->subscribe({kafka_topic});
  if (rc != RdKafka::ERR_NO_ERROR) {
    Error err = Error::New(errText(rc));
    logger::Errorf("订阅数据,消费错误,topic:%s,错误:%v", kafka_topic, err);
    pushError(err);
  } else {
    while (!stop.stop_requested()) {
      std::unique_ptr<RdKafka::Message> msg(consumer_->consume(kPollMillis));
      if (!msg) continue;
      switch (msg->err()) {
        case RdKafka::ERR_NO_ERROR:
          handle(*msg);
          break;
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF:
          break;
        default: {
          {
            std::lock_guard lock(mu_);
            if (!group_error_) group_error_ = Error::New(msg->errstr());
          }
          cv_.notify_all();
        }
      }
    }
  }
  // Leaving the group ends the session (the cleanup log) and releases the consumer.
  consumer_->close();
  consumer_.reset();
  done_++;
}

}  // namespace

bool KafkaTopicMatches(const std::string& pattern, const std::string& topic) {
  return TopicPattern(pattern).matches(topic);
}

Result<Client> NewKafkaClient(const KafkaConfig& cfg, std::chrono::milliseconds publish_timeout) {
  auto client = std::make_shared<KafkaClient>(cfg, publish_timeout);
  if (Error err = client->connect(); err.failed()) {
    client->abandon();
    return err;
  }
  return Client{client, [client] { client->clean(); }};
}

}  // namespace tcd::mq
