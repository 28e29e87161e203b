#include "mq/rabbit/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace tcd::mq {

std::string RabbitMQConfig::DNS() const {
  return Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password.reveal(), Host, Port, VHost);
}

void RabbitMQConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Host", Host)("Port", Port)("Username", Username)("Password", Password)(
      "VHost", VHost)("Exchange", Exchange)("Queue", Queue);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr int kConnectTimeoutSeconds = 30;
// Login and the closing handshake are the only calls that wait inside rabbitmq-c.
constexpr int kHandshakeTimeoutSeconds = 5;
// How long the I/O thread sleeps in poll() when nothing happens; heartbeats are due every 10 s.
constexpr int kIdlePollMillis = 200;
// Frames handled per turn before the connection lock is let go, so publishers are not starved.
constexpr int kFramesPerTurn = 64;
// Publish channels kept open; a publish holds one from its publish to the broker's confirm, so
// this many publishes are in flight at once and the rest wait for a free channel.
constexpr size_t kPublishChannels = 8;
// Bound of a publish or a subscription step when the request context sets no deadline.
constexpr auto kDefaultWait = 30s;
// Deliveries queued for one subscription's handler. With prefetch 1 and acknowledgement after
// the handler the broker sends one at a time; the bound only guards against a broker that does not.
constexpr size_t kDeliveryQueueLimit = 64;
// Longest exchange name and routing key AMQP can carry (short strings).
constexpr size_t kMaxShortString = 255;

const char kNotOpen[] = "Exception (504) Reason: \"channel/connection is not open\"";

amqp_bytes_t bytesOf(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string textOf(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

Error libraryError(int status) { return Error::New(amqp_error_string2(status)); }

Error serverError(uint16_t code, amqp_bytes_t text) {
  return Error::New(Sprintf("Exception (%d) Reason: %q", code, textOf(text)));
}

/// Whether a failed library call leaves the connection unusable (the socket or the session is
/// gone) rather than failing only the call (a value that cannot be encoded, for instance).
bool endsConnection(int status) {
  switch (status) {
    case AMQP_STATUS_CONNECTION_CLOSED:
    case AMQP_STATUS_SOCKET_ERROR:
    case AMQP_STATUS_SOCKET_CLOSED:
    case AMQP_STATUS_SOCKET_INUSE:
    case AMQP_STATUS_HEARTBEAT_TIMEOUT:
    case AMQP_STATUS_TIMEOUT:
    case AMQP_STATUS_TIMER_FAILURE:
    case AMQP_STATUS_UNEXPECTED_STATE:
      return true;
    default:
      return status <= AMQP_STATUS_TCP_ERROR;  // TCP and TLS failures
  }
}

Clock::time_point deadlineOf(const Context& ctx) {
  auto d = Clock::now() + kDefaultWait;
  if (auto c = ctx.Deadline(); c && *c < d) d = *c;
  return d;
}

/// One caller waiting for the broker's answer (a confirm, an RPC reply). Lives on the caller's
/// stack; guarded by the client's mu_.
struct Waiter {
  std::condition_variable cv;
  bool done = false;
  Error err;
  void finish(Error e) {
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_one();
  }
};

/// A long-lived channel in confirm mode used by one publish at a time.
struct PubChannel {
  amqp_channel_t id = 0;
  bool open = true;                     // false once the broker or the connection closed it
  uint64_t next_tag = 1;                // delivery tag of the next publish (confirm mode)
  std::map<uint64_t, Waiter*> pending;  // publishes waiting for their confirm
};

/// Messages of one subscription, handed from the I/O thread to the subscription's delivery task.
struct Delivery {
  std::string routing_key;
  std::string body;
  uint64_t tag = 0;
};

/// One consumer: its channel, its tag and the task that calls the handler in delivery order and
/// then acknowledges the delivery.
struct Subscription {
  amqp_channel_t channel = 0;
  std::string tag;
  int split_n = 0;
  Handler handler;
  std::function<void(Subscription*, uint64_t)> ack;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;  // Guarded by mu.
  bool closed = false;         // Guarded by mu.
  std::atomic<bool> finished{false};  // the task has returned: joining it cannot block
  std::jthread task;

  /// False when the queue is full (the delivery is dropped).
  bool push(Delivery d) {
    {
      std::lock_guard lock(mu);
      if (closed) return true;
      if (queue.size() >= kDeliveryQueueLimit) return false;
      queue.push_back(std::move(d));
    }
    cv.notify_one();
    return true;
  }
  /// No more deliveries; the task hands over what is queued and ends.
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_one();
  }
  void run() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) {
          finished = true;
          return;
        }
        d = std::move(queue.front());
        queue.pop_front();
      }
      handler(d.routing_key, SplitN(d.routing_key, ".", split_n), d.body);
      ack(this, d.tag);
    }
  }
};

/// The AMQP client: one connection shared by all operations. rabbitmq-c connections are not
/// thread-safe, so every use of the connection holds mu_, and only for writing frames: no call
/// waits for the broker under it. The I/O thread reads every incoming frame (replies, confirms,
/// deliveries, broker-side closes), serves heartbeats and wakes the callers waiting for them.
/// Each subscription runs its own delivery task.
class RabbitClient final : public MQ {
 public:
  explicit RabbitClient(RabbitMQConfig cfg) : cfg_(std::move(cfg)) {}
  ~RabbitClient() override { clean(); }

  Error connect();
  void start() {
    io_ = std::jthread([this](std::stop_token stop) { ioLoop(stop); });
  }
  void clean();
  /// Marks a connection that never came up, so clean-up only releases it.
  void abandon(Error err) {
    Lock lock(mu_);
    conn_err_ = std::move(err);
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }

  Error Publish(const Context& ctx, const std::vector<std::string>& topic,
                std::string_view payload) override;
  Error Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                Handler handler) override;
  Error UnSubscription(const Context& ctx, const std::vector<std::string>& topic) override;
  void Callback(std::shared_ptr<mq::Callback>) override {}

 private:
  using Lock = std::unique_lock<std::mutex>;

  /// Wakes the I/O thread when a locked call left frames for it in the connection's buffers.
  void release(Lock& lock);
  void kick();

  /// The error of a failed send: ends the connection when the socket is at fault. mu_ held.
  Error sendError(int status);
  /// Sends `method` on `ch` and waits (mu_ released) until the I/O thread hands over the reply
  /// or the broker closes the channel, until `deadline` at most. mu_ held on entry and exit.
  Error call(Lock& lock, amqp_channel_t ch, amqp_method_number_t method, void* args,
             Clock::time_point deadline);
  /// Opens a channel (answered by the broker). mu_ held.
  Result<amqp_channel_t> openChannel(Lock& lock, Clock::time_point deadline);
  /// Asks the broker to close `ch`; its number is freed when the broker confirms. mu_ held.
  void closeChannel(amqp_channel_t ch);
  /// A publish channel of the caller's own, until it gives it back; waits for a free one.
  Result<std::shared_ptr<PubChannel>> takePubChannel(Lock& lock, Clock::time_point deadline);
  void givePubChannel(const std::shared_ptr<PubChannel>& pc);
  /// The broker or the connection closed a publish channel: its waiting publishes fail.
  void dropPubChannel(amqp_channel_t ch, const Error& err);
  void ackDelivery(Subscription* sub, uint64_t tag);
  void failConnection(Error err);
  amqp_channel_t allocChannel();
  void freeChannel(amqp_channel_t ch) { channels_.erase(ch); }

  void ioLoop(std::stop_token stop);
  /// Handles up to kFramesPerTurn incoming frames; mu_ held.
  void processFrames();
  void handleMethod(amqp_channel_t ch, const amqp_method_t& m);
  void endSubscription(amqp_channel_t ch);
  void reapSubscriptions();

  const RabbitMQConfig cfg_;

  std::mutex mu_;
  amqp_connection_state_t conn_ = nullptr;  // Guarded by mu_.
  Error conn_err_;                          // Guarded by mu_; set once the connection is gone.
  bool blocked_ = false;                    // Guarded by mu_: the broker stopped taking publishes.
  std::condition_variable pub_cv_;          // a publish channel came free, or the state changed
  int channel_max_ = 0;
  amqp_channel_t next_channel_ = 1;                                 // Guarded by mu_.
  std::set<amqp_channel_t> channels_;                               // Guarded by mu_.
  std::map<amqp_channel_t, Waiter*> rpc_waiters_;                   // Guarded by mu_.
  std::map<amqp_channel_t, std::shared_ptr<PubChannel>> pub_channels_;  // Guarded by mu_.
  std::vector<std::shared_ptr<PubChannel>> idle_pub_;               // Guarded by mu_.
  std::map<amqp_channel_t, std::shared_ptr<Subscription>> subs_;    // Guarded by mu_.
  std::vector<std::shared_ptr<Subscription>> ended_;                // Guarded by mu_.
  int sock_fd_ = -1;
  int wake_fd_ = -1;

  std::once_flag clean_once_;
  std::jthread io_;
};

Error RabbitClient::connect() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Error::New("eventfd failed");
  conn_ = amqp_new_connection();
  if (conn_ == nullptr) return Error::New(amqp_error_string2(AMQP_STATUS_NO_MEMORY));
  amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
  if (sock == nullptr) return libraryError(AMQP_STATUS_SOCKET_ERROR);
  timeval handshake{kHandshakeTimeoutSeconds, 0};
  amqp_set_handshake_timeout(conn_, &handshake);
  amqp_set_rpc_timeout(conn_, &handshake);
  timeval tv{kConnectTimeoutSeconds, 0};
  int status = amqp_socket_open_noblock(sock, cfg_.Host.c_str(), cfg_.Port, &tv);
  if (status != AMQP_STATUS_OK) {
    return Error::New(Sprintf("dial tcp %s:%d: %s", cfg_.Host, cfg_.Port,
                              amqp_error_string2(status)));
  }
  const std::string vhost = cfg_.VHost.empty() ? "/" : cfg_.VHost;
  amqp_rpc_reply_t r = amqp_login(conn_, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds,
                                  AMQP_SASL_METHOD_PLAIN, cfg_.Username.c_str(),
                                  cfg_.Password.reveal().c_str());
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      break;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return serverError(m->reply_code, m->reply_text);
      }
      return Error::New("unexpected server reply to login");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return libraryError(r.library_error);
    default:
      return Error::New("missing login reply");
  }
  channel_max_ = amqp_get_channel_max(conn_);
  if (channel_max_ <= 0 || channel_max_ > 65535) channel_max_ = 65535;
  sock_fd_ = amqp_get_sockfd(conn_);
  return {};
}

void RabbitClient::clean() {
  std::call_once(clean_once_, [this] {
    if (io_.joinable()) {
      io_.request_stop();
      kick();
      io_.join();
    }
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      Lock lock(mu_);
      if (conn_ != nullptr) {
        Error err = conn_err_;
        if (err.ok()) {
          // Bounded by the RPC time-out set at connect.
          amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
          if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
            err = libraryError(r.library_error);
          } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
                     r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
            err = serverError(m->reply_code, m->reply_text);
          }
        }
        if (err.failed()) logger::Errorf("rabbitmq close error: %s", err);
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
      }
      failConnection(Error::New(kNotOpen));
      for (auto& sub : ended_) subs.push_back(sub);
      ended_.clear();
    }
    for (auto& sub : subs) {
      sub->close();
      // A handler that cleans up the client cannot wait for its own task.
      if (sub->task.get_id() == std::this_thread::get_id()) {
        sub->task.detach();
      } else if (sub->task.joinable()) {
        sub->task.join();
      }
    }
    if (wake_fd_ >= 0) {
      close(wake_fd_);
      wake_fd_ = -1;
    }
  });
}

void RabbitClient::kick() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
}

void RabbitClient::release(Lock& lock) {
  bool pending = conn_ != nullptr && conn_err_.ok() &&
                 (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_));
  lock.unlock();
  if (pending) kick();
}

amqp_channel_t RabbitClient::allocChannel() {
  // Round robin, so a number is not reused while late frames of its last use may be in flight.
  for (int i = 0; i < channel_max_; ++i) {
    amqp_channel_t ch = next_channel_;
    next_channel_ = ch >= channel_max_ ? 1 : static_cast<amqp_channel_t>(ch + 1);
    if (channels_.insert(ch).second) return ch;
  }
  return 0;
}

void RabbitClient::failConnection(Error err) {
  if (conn_err_.failed()) return;
  conn_err_ = std::move(err);
  for (auto& [ch, sub] : subs_) {
    sub->close();
    ended_.push_back(sub);
  }
  subs_.clear();
  for (auto& [ch, w] : rpc_waiters_) w->finish(conn_err_);
  rpc_waiters_.clear();
  for (auto& [ch, pc] : pub_channels_) {
    pc->open = false;
    for (auto& [tag, w] : pc->pending) w->finish(conn_err_);
    pc->pending.clear();
  }
  pub_channels_.clear();
  idle_pub_.clear();
  channels_.clear();
  pub_cv_.notify_all();
}

Error RabbitClient::sendError(int status) {
  Error err = libraryError(status);
  if (endsConnection(status)) failConnection(err);
  return err;
}

Error RabbitClient::call(Lock& lock, amqp_channel_t ch, amqp_method_number_t method, void* args,
                         Clock::time_point deadline) {
  Waiter w;
  rpc_waiters_[ch] = &w;
  int rc = amqp_send_method(conn_, ch, method, args);
  if (rc < 0) {
    rpc_waiters_.erase(ch);
    return sendError(rc);
  }
  release(lock);
  lock.lock();
  w.cv.wait_until(lock, deadline, [&] { return w.done; });
  if (!w.done) {
    if (auto it = rpc_waiters_.find(ch); it != rpc_waiters_.end() && it->second == &w) {
      rpc_waiters_.erase(it);
    }
    return Error::New("context deadline exceeded");
  }
  return w.err;
}

Result<amqp_channel_t> RabbitClient::openChannel(Lock& lock, Clock::time_point deadline) {
  if (conn_err_.failed()) return conn_err_;
  amqp_channel_t ch = allocChannel();
  if (ch == 0) return Error::New("channel id space exhausted");
  amqp_channel_open_t open{amqp_empty_bytes};
  Error err = call(lock, ch, AMQP_CHANNEL_OPEN_METHOD, &open, deadline);
  if (err.failed()) {
    // A channel the broker may still open later is closed again; one it refused is gone.
    if (conn_err_.ok() && channels_.count(ch) != 0) closeChannel(ch);
    return err;
  }
  return ch;
}

void RabbitClient::closeChannel(amqp_channel_t ch) {
  if (conn_err_.failed()) return;
  amqp_channel_close_t close{};
  close.reply_code = AMQP_REPLY_SUCCESS;
  close.reply_text = amqp_cstring_bytes("");
  int rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &close);
  if (rc < 0) (void)sendError(rc);
}

Result<std::shared_ptr<PubChannel>> RabbitClient::takePubChannel(Lock& lock,
                                                                   Clock::time_point deadline) {
  for (;;) {
    if (conn_err_.failed()) return conn_err_;
    if (!blocked_) {
      if (!idle_pub_.empty()) {
        auto pc = std::move(idle_pub_.back());
        idle_pub_.pop_back();
        return pc;
      }
      if (pub_channels_.size() < kPublishChannels) break;
    }
    if (pub_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return Error::New(blocked_ ? "connection blocked by the broker" : "context deadline exceeded");
    }
  }
  // Open and put in confirm mode without waiting: the broker handles the frames in order, so the
  // publish that follows is confirmed with tag 1 (a refusal closes the channel or connection).
  amqp_channel_t ch = allocChannel();
  if (ch == 0) return Error::New("channel id space exhausted");
  amqp_channel_open_t open{amqp_empty_bytes};
  int rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_OPEN_METHOD, &open);
  if (rc >= 0) {
    amqp_confirm_select_t select{0};
    rc = amqp_send_method(conn_, ch, AMQP_CONFIRM_SELECT_METHOD, &select);
  }
  if (rc < 0) {
    freeChannel(ch);
    return sendError(rc);
  }
  auto pc = std::make_shared<PubChannel>();
  pc->id = ch;
  pub_channels_[ch] = pc;
  return pc;
}

void RabbitClient::givePubChannel(const std::shared_ptr<PubChannel>& pc) {
  if (pc->open && conn_err_.ok()) idle_pub_.push_back(pc);
  pub_cv_.notify_one();
}

void RabbitClient::dropPubChannel(amqp_channel_t ch, const Error& err) {
  auto it = pub_channels_.find(ch);
  if (it == pub_channels_.end()) return;
  std::shared_ptr<PubChannel> pc = it->second;
  pub_channels_.erase(it);
  pc->open = false;
  for (auto& [tag, w] : pc->pending) w->finish(err);
  pc->pending.clear();
  std::erase(idle_pub_, pc);
  pub_cv_.notify_all();  // room for a new channel
}

std::string_view contextString(const Context& ctx, const char* key, const std::string& fallback,
                               bool* found) {
  if (const std::string* v = ctx.ValueAs<std::string>(ContextKey::Named(key))) {
    *found = true;
    return *v;
  }
  *found = !fallback.empty();
  return fallback;
}

Error RabbitClient::Publish(const Context& ctx, const std::vector<std::string>& topic,
                            std::string_view payload) {
  bool found = false;
  // The framework's own publishes carry no exchange: the configured one serves them.
  std::string_view exchange = contextString(ctx, "exchange", cfg_.Exchange, &found);
  if (!found) return Error::New("context exchange not found");
  const std::string key = Join(topic, ".");
  // Checked here so that a value AMQP cannot carry fails this publish only.
  if (exchange.size() > kMaxShortString) {
    return Error::New(Sprintf("exchange name longer than %d bytes", kMaxShortString));
  }
  if (key.size() > kMaxShortString) {
    return Error::New(Sprintf("routing key longer than %d bytes", kMaxShortString));
  }
  const auto deadline = deadlineOf(ctx);
  Lock lock(mu_);
  auto pc = takePubChannel(lock, deadline);
  if (!pc.ok()) return pc.error();
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  int rc = amqp_basic_publish(conn_, (*pc)->id, bytesOf(exchange), bytesOf(key), 0, 0, &props,
                              bytesOf(payload));
  if (rc < 0) {
    Error err = sendError(rc);
    // Frames of this publish may be half written: the channel is not used again.
    if (conn_err_.ok()) {
      dropPubChannel((*pc)->id, err);
      closeChannel((*pc)->id);
    }
    release(lock);
    return err;
  }
  // The broker confirms the message, or refuses it by closing the channel (an unknown exchange);
  // either way the caller learns whether the broker took it.
  Waiter w;
  uint64_t tag = (*pc)->next_tag++;
  (*pc)->pending[tag] = &w;
  release(lock);
  lock.lock();
  w.cv.wait_until(lock, deadline, [&] { return w.done; });
  Error err = w.done ? w.err : Error::New("context deadline exceeded");
  (*pc)->pending.erase(tag);
  givePubChannel(*pc);
  return err;
}

void RabbitClient::ackDelivery(Subscription* sub, uint64_t tag) {
  Lock lock(mu_);
  if (conn_err_.failed()) return;
  auto it = subs_.find(sub->channel);
  // A channel number reused by another subscription must not see this tag.
  if (it == subs_.end() || it->second.get() != sub) return;
  int rc = amqp_basic_ack(conn_, sub->channel, tag, 0);
  if (rc < 0) (void)sendError(rc);
  release(lock);
}

Error RabbitClient::Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                            Handler handler) {
  bool has_queue = false, has_exchange = false;
  std::string_view queue = contextString(ctx, "queue", cfg_.Queue, &has_queue);
  std::string_view exchange = contextString(ctx, "exchange", cfg_.Exchange, &has_exchange);
  if (!has_queue) return Error::New("context queue not found");
  if (!has_exchange) return Error::New("context exchange not found");
  const std::string key = Join(topic, ".");
  for (std::string_view v : {queue, exchange, std::string_view(key)}) {
    if (v.size() > kMaxShortString) {
      return Error::New(Sprintf("queue, exchange or routing key longer than %d bytes",
                                kMaxShortString));
    }
  }
  const auto deadline = deadlineOf(ctx);
  Lock lock(mu_);
  auto ch = openChannel(lock, deadline);
  if (!ch.ok()) return ch.error();
  auto step = [&](amqp_method_number_t method, void* args) {
    if (conn_err_.failed()) return conn_err_;
    return call(lock, *ch, method, args, deadline);
  };
  amqp_queue_declare_t qd{0, bytesOf(queue), 0, 1, 0, 1, 0, amqp_empty_table};
  Error err = step(AMQP_QUEUE_DECLARE_METHOD, &qd);
  if (err.ok()) {
    amqp_exchange_declare_t ed{0, bytesOf(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, 0,
                               amqp_empty_table};
    err = step(AMQP_EXCHANGE_DECLARE_METHOD, &ed);
  }
  if (err.ok()) {
    amqp_queue_bind_t qb{0, bytesOf(queue), bytesOf(exchange), bytesOf(key), 0, amqp_empty_table};
    err = step(AMQP_QUEUE_BIND_METHOD, &qb);
  }
  if (err.ok()) {
    amqp_basic_qos_t qos{0, 1, 0};
    err = step(AMQP_BASIC_QOS_METHOD, &qos);
  }
  std::shared_ptr<Subscription> sub;
  if (err.ok()) {
    // Listed before the consumer starts: deliveries follow the broker's reply at once.
    sub = std::make_shared<Subscription>();
    sub->channel = *ch;
    sub->tag = key;
    sub->split_n = splitN;
    sub->handler = std::move(handler);
    sub->ack = [this](Subscription* s, uint64_t tag) { ackDelivery(s, tag); };
    sub->task = std::jthread([s = sub.get()] { s->run(); });
    subs_[*ch] = sub;
    // Acknowledged after the handler, so prefetch 1 holds the next delivery until then.
    amqp_basic_consume_t bc{0, bytesOf(queue), bytesOf(key), 0, 0, 0, 0, amqp_empty_table};
    err = step(AMQP_BASIC_CONSUME_METHOD, &bc);
  }
  if (err.failed()) {
    // A broker close or a lost connection has moved the subscription to ended_ already.
    if (sub && subs_.count(*ch) != 0 && subs_[*ch] == sub) endSubscription(*ch);
    if (conn_err_.ok() && channels_.count(*ch) != 0) closeChannel(*ch);
    reapSubscriptions();
    release(lock);
    return err;
  }
  reapSubscriptions();
  release(lock);
  return {};
}

Error RabbitClient::UnSubscription(const Context&, const std::vector<std::string>& topic) {
  const std::string key = Join(topic, ".");
  Lock lock(mu_);
  if (conn_err_.failed()) return conn_err_;
  Error err;
  // Consumer tags belong to the channel that made them: cancel on each subscription's own channel,
  // then close that channel (its number is freed when the broker confirms the close).
  for (auto it = subs_.begin(); it != subs_.end();) {
    if (it->second->tag != key) {
      ++it;
      continue;
    }
    amqp_channel_t ch = it->first;
    amqp_basic_cancel_t cancel{bytesOf(key), 1};
    int rc = amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_METHOD, &cancel);
    it->second->close();
    ended_.push_back(it->second);
    it = subs_.erase(it);
    if (rc < 0) {
      err = sendError(rc);
      if (conn_err_.failed()) break;
    }
    closeChannel(ch);
    if (conn_err_.failed()) {
      err = conn_err_;
      break;
    }
  }
  release(lock);
  return err;
}

void RabbitClient::endSubscription(amqp_channel_t ch) {
  if (auto it = subs_.find(ch); it != subs_.end()) {
    it->second->close();
    ended_.push_back(it->second);
    subs_.erase(it);
  }
}

void RabbitClient::reapSubscriptions() {
  // Join delivery tasks that have returned; one still in its handler stays listed (the handler
  // may be waiting for mu_, which the caller holds).
  for (auto it = ended_.begin(); it != ended_.end();) {
    Subscription& s = **it;
    if (s.finished) {
      s.task.join();
      it = ended_.erase(it);
    } else {
      ++it;
    }
  }
}

void RabbitClient::ioLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool pending;
    {
      Lock lock(mu_);
      if (conn_err_.failed()) return;
      pending = amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_);
    }
    if (!pending) {
      pollfd fds[2] = {{sock_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      poll(fds, 2, kIdlePollMillis);
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake_fd_, &n, sizeof n);
      }
      if (stop.stop_requested()) return;
    }
    // Also runs when idle, so heartbeats go out and a silent broker is noticed.
    Lock lock(mu_);
    if (conn_err_.failed()) return;
    processFrames();
    reapSubscriptions();
  }
}

void RabbitClient::processFrames() {
  for (int i = 0; i < kFramesPerTurn && conn_err_.ok(); ++i) {
    amqp_frame_t frame;
    // No wait: the lock is held here, and poll() already said whether data is coming.
    timeval tv{0, 0};
    int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &tv);
    if (rc == AMQP_STATUS_TIMEOUT) return;
    if (rc != AMQP_STATUS_OK) {
      failConnection(libraryError(rc));
      return;
    }
    if (frame.frame_type == AMQP_FRAME_METHOD) handleMethod(frame.channel, frame.payload.method);
    if (conn_ != nullptr && conn_err_.ok()) {
      amqp_maybe_release_buffers_on_channel(conn_, frame.channel);
    }
  }
}

void RabbitClient::handleMethod(amqp_channel_t ch, const amqp_method_t& m) {
  switch (m.id) {
    case AMQP_BASIC_ACK_METHOD:
    case AMQP_BASIC_NACK_METHOD: {
      bool ack = m.id == AMQP_BASIC_ACK_METHOD;
      uint64_t tag = ack ? static_cast<amqp_basic_ack_t*>(m.decoded)->delivery_tag
                         : static_cast<amqp_basic_nack_t*>(m.decoded)->delivery_tag;
      bool multiple = ack ? static_cast<amqp_basic_ack_t*>(m.decoded)->multiple != 0
                          : static_cast<amqp_basic_nack_t*>(m.decoded)->multiple != 0;
      auto it = pub_channels_.find(ch);
      if (it == pub_channels_.end()) return;
      auto& pending = it->second->pending;
      Error err = ack ? Error() : Error::New("message refused by the broker (basic.nack)");
      if (multiple) {
        for (auto p = pending.begin(); p != pending.end() && p->first <= tag;) {
          p->second->finish(err);
          p = pending.erase(p);
        }
      } else if (auto p = pending.find(tag); p != pending.end()) {
        p->second->finish(err);
        pending.erase(p);
      }
      return;
    }
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
      std::string routing_key = textOf(d->routing_key);
      uint64_t tag = d->delivery_tag;
      amqp_message_t msg;
      amqp_rpc_reply_t r = amqp_read_message(conn_, ch, &msg, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        failConnection(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                           ? libraryError(r.library_error)
                           : Error::New("unexpected frame in a delivery"));
        return;
      }
      std::string body = textOf(msg.body);
      amqp_destroy_message(&msg);
      auto it = subs_.find(ch);
      // Deliveries after an unsubscription are dropped with the channel (the broker requeues them).
      if (it != subs_.end() && !it->second->push(Delivery{std::move(routing_key), std::move(body), tag})) {
        logger::Errorf("rabbitmq: delivery queue of %s full, message dropped", it->second->tag);
      }
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
      Error err = serverError(c->reply_code, c->reply_text);
      amqp_channel_close_ok_t ok{};
      int rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (auto w = rpc_waiters_.find(ch); w != rpc_waiters_.end()) {
        w->second->finish(err);
        rpc_waiters_.erase(w);
      }
      dropPubChannel(ch, err);
      endSubscription(ch);
      freeChannel(ch);
      if (rc < 0) (void)sendError(rc);
      return;
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      if (auto w = rpc_waiters_.find(ch); w != rpc_waiters_.end()) {
        w->second->finish(Error::New(kNotOpen));
        rpc_waiters_.erase(w);
      }
      freeChannel(ch);
      return;
    case AMQP_CHANNEL_OPEN_OK_METHOD:
    case AMQP_QUEUE_DECLARE_OK_METHOD:
    case AMQP_EXCHANGE_DECLARE_OK_METHOD:
    case AMQP_QUEUE_BIND_OK_METHOD:
    case AMQP_BASIC_QOS_OK_METHOD:
    case AMQP_BASIC_CONSUME_OK_METHOD:
      // The reply to the call waiting on this channel (publish channels open without waiting).
      if (auto w = rpc_waiters_.find(ch); w != rpc_waiters_.end()) {
        w->second->finish(Error());
        rpc_waiters_.erase(w);
      }
      return;
    case AMQP_BASIC_CANCEL_METHOD:
      // The broker ended the consumer (its queue was deleted): the subscription is over.
      if (subs_.count(ch) != 0) {
        endSubscription(ch);
        closeChannel(ch);
      }
      return;
    case AMQP_CONNECTION_BLOCKED_METHOD:
      blocked_ = true;
      return;
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      blocked_ = false;
      pub_cv_.notify_all();
      return;
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
      Error err = serverError(c->reply_code, c->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      failConnection(err);
      return;
    }
    default:
      return;  // confirm.select-ok, basic.cancel-ok and other late replies
  }
}

}  // namespace

Result<Client> NewRabbitMQClient(const RabbitMQConfig& cfg) {
  auto client = std::make_shared<RabbitClient>(cfg);
  if (Error err = client->connect(); err.failed()) {
    client->abandon(err);
    return Errorf("创建AMQP客户端错误: %+v", err);
  }
  client->start();
  return Client{client, [client] { client->clean(); }};
}

}  // namespace tcd::mq
