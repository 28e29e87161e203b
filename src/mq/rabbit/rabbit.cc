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

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr int kConnectTimeoutSeconds = 30;
// How long the I/O thread sleeps in poll() when nothing happens; heartbeats are due every 10 s.
constexpr int kIdlePollMillis = 200;
// Frames handled per turn before the connection lock is let go, so publishers are not starved.
constexpr int kFramesPerTurn = 64;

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

/// Messages of one subscription, handed from the I/O thread to the subscription's delivery task.
struct Delivery {
  std::string routing_key;
  std::string body;
};

/// One consumer: its channel, its tag and the task that calls the handler in delivery order.
struct Subscription {
  amqp_channel_t channel = 0;
  std::string tag;
  int split_n = 0;
  Handler handler;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;  // Guarded by mu.
  bool closed = false;         // Guarded by mu.
  std::atomic<bool> finished{false};  // the task has returned: joining it cannot block
  std::jthread task;

  void push(Delivery d) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      queue.push_back(std::move(d));
    }
    cv.notify_one();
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
    }
  }
};

/// The AMQP client: one connection shared by all operations. rabbitmq-c connections are not
/// thread-safe, so every use of the connection holds mu_. The I/O thread reads incoming frames
/// (deliveries, broker-side closes) and serves heartbeats; publishes and RPCs interleave with it.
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

  Result<amqp_channel_t> openChannel();
  /// Closes a channel opened for one call; returns the broker's reason if it had closed it.
  Error closeChannel(amqp_channel_t ch);
  /// The error of a failed RPC on `ch`; answers a broker-side close and frees the channel. mu_ held.
  Error replyError(const amqp_rpc_reply_t& reply, amqp_channel_t ch, bool* channel_gone);
  void failConnection(Error err);
  amqp_channel_t allocChannel();
  void freeChannel(amqp_channel_t ch) { channels_.erase(ch); }

  void ioLoop(std::stop_token stop);
  /// Handles up to kFramesPerTurn incoming frames; mu_ held.
  void processFrames();
  void handleMethod(amqp_channel_t ch, const amqp_method_t& m);
  void reapSubscriptions();

  const RabbitMQConfig cfg_;

  std::mutex mu_;
  amqp_connection_state_t conn_ = nullptr;  // Guarded by mu_.
  Error conn_err_;                          // Guarded by mu_; set once the connection is gone.
  int channel_max_ = 0;
  amqp_channel_t next_channel_ = 1;                                 // Guarded by mu_.
  std::set<amqp_channel_t> channels_;                               // Guarded by mu_.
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
      conn_err_ = Error::New(kNotOpen);
      for (auto& [ch, sub] : subs_) subs.push_back(sub);
      subs_.clear();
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
  channels_.clear();
}

Error RabbitClient::replyError(const amqp_rpc_reply_t& r, amqp_channel_t ch, bool* channel_gone) {
  if (channel_gone != nullptr) *channel_gone = false;
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        Error err = serverError(m->reply_code, m->reply_text);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        amqp_maybe_release_buffers_on_channel(conn_, ch);
        freeChannel(ch);
        if (channel_gone != nullptr) *channel_gone = true;
        return err;
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        Error err = serverError(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        failConnection(err);
        if (channel_gone != nullptr) *channel_gone = true;
        return err;
      }
      return Error::New("unexpected server reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      // A library failure inside an RPC leaves the connection in an unknown state.
      Error err = libraryError(r.library_error);
      failConnection(err);
      if (channel_gone != nullptr) *channel_gone = true;
      return err;
    }
    default:
      return Error::New("missing RPC reply");
  }
}

Result<amqp_channel_t> RabbitClient::openChannel() {
  Lock lock(mu_);
  if (conn_err_.failed()) return conn_err_;
  amqp_channel_t ch = allocChannel();
  if (ch == 0) return Error::New("channel id space exhausted");
  amqp_channel_open(conn_, ch);
  bool gone = false;
  Error err = replyError(amqp_get_rpc_reply(conn_), ch, &gone);
  if (err.failed()) {
    if (!gone) freeChannel(ch);
    release(lock);
    return err;
  }
  amqp_maybe_release_buffers_on_channel(conn_, ch);
  release(lock);
  return ch;
}

Error RabbitClient::closeChannel(amqp_channel_t ch) {
  if (conn_err_.failed()) return conn_err_;
  amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
  bool gone = false;
  Error err = replyError(r, ch, &gone);
  if (!gone) {
    amqp_maybe_release_buffers_on_channel(conn_, ch);
    freeChannel(ch);
  }
  return err;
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
  auto ch = openChannel();
  if (!ch.ok()) return ch.error();
  bool found = false;
  // The framework's own publishes carry no exchange: the configured one serves them.
  std::string_view exchange = contextString(ctx, "exchange", cfg_.Exchange, &found);
  Lock lock(mu_);
  Error err;
  if (!found) {
    err = Error::New("context exchange not found");
  } else if (conn_err_.failed()) {
    return conn_err_;
  } else {
    const std::string key = Join(topic, ".");
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    int rc = amqp_basic_publish(conn_, *ch, bytesOf(exchange), bytesOf(key), 0, 0, &props,
                                bytesOf(payload));
    if (rc < 0) {
      err = libraryError(rc);
      failConnection(err);
    }
  }
  // Closing also tells whether the broker refused the message (an unknown exchange closes the
  // channel); that counts as a failed publish rather than silent loss.
  Error close_err = closeChannel(*ch);
  release(lock);
  return err.failed() ? err : close_err;
}

Error RabbitClient::Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                            Handler handler) {
  auto ch = openChannel();
  if (!ch.ok()) return ch.error();
  bool has_queue = false, has_exchange = false;
  std::string_view queue = contextString(ctx, "queue", cfg_.Queue, &has_queue);
  std::string_view exchange = contextString(ctx, "exchange", cfg_.Exchange, &has_exchange);
  Lock lock(mu_);
  if (!has_queue || !has_exchange) {
    (void)closeChannel(*ch);
    release(lock);
    return Error::New(!has_queue ? "context queue not found" : "context exchange not found");
  }
  if (conn_err_.failed()) return conn_err_;
  const std::string key = Join(topic, ".");
  bool gone = false;
  auto step = [&](auto call) {
    call();
    return replyError(amqp_get_rpc_reply(conn_), *ch, &gone);
  };
  Error err = step([&] {
    amqp_queue_declare(conn_, *ch, bytesOf(queue), 0, 1, 0, 1, amqp_empty_table);
  });
  if (err.ok()) {
    err = step([&] {
      amqp_exchange_declare(conn_, *ch, bytesOf(exchange), amqp_cstring_bytes("topic"), 0, 1, 0,
                            0, amqp_empty_table);
    });
  }
  if (err.ok()) {
    err = step([&] {
      amqp_queue_bind(conn_, *ch, bytesOf(queue), bytesOf(exchange), bytesOf(key),
                      amqp_empty_table);
    });
  }
  if (err.ok()) err = step([&] { amqp_basic_qos(conn_, *ch, 0, 1, 0); });
  if (err.ok()) {
    err = step([&] {
      amqp_basic_consume(conn_, *ch, bytesOf(queue), bytesOf(key), 0, 1, 0, amqp_empty_table);
    });
  }
  if (err.failed()) {
    if (!gone) (void)closeChannel(*ch);
    release(lock);
    return err;
  }
  amqp_maybe_release_buffers_on_channel(conn_, *ch);
  auto sub = std::make_shared<Subscription>();
  sub->channel = *ch;
  sub->tag = key;
  sub->split_n = splitN;
  sub->handler = std::move(handler);
  sub->task = std::jthread([s = sub.get()] { s->run(); });
  subs_[*ch] = sub;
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
    if (rc >= 0) {
      amqp_channel_close_t close{};
      close.reply_code = AMQP_REPLY_SUCCESS;
      close.reply_text = amqp_cstring_bytes("");
      rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &close);
    }
    it->second->close();
    ended_.push_back(it->second);
    it = subs_.erase(it);
    if (rc < 0) {
      err = libraryError(rc);
      failConnection(err);
      break;
    }
  }
  release(lock);
  return err;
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
    timeval tv{0, 1000};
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
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
      std::string routing_key = textOf(d->routing_key);
      amqp_message_t msg;
      amqp_rpc_reply_t r = amqp_read_message(conn_, ch, &msg, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        (void)replyError(r, ch, nullptr);
        return;
      }
      std::string body = textOf(msg.body);
      amqp_destroy_message(&msg);
      auto it = subs_.find(ch);
      // Deliveries after an unsubscription are dropped with the channel.
      if (it != subs_.end()) it->second->push(Delivery{std::move(routing_key), std::move(body)});
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (auto it = subs_.find(ch); it != subs_.end()) {
        it->second->close();
        ended_.push_back(it->second);
        subs_.erase(it);
      }
      freeChannel(ch);
      return;
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      freeChannel(ch);
      return;
    case AMQP_BASIC_CANCEL_METHOD:
      // The broker ended the consumer (its queue was deleted): the subscription is over.
      if (auto it = subs_.find(ch); it != subs_.end()) {
        it->second->close();
        ended_.push_back(it->second);
        subs_.erase(it);
        amqp_channel_close_t close{};
        close.reply_code = AMQP_REPLY_SUCCESS;
        close.reply_text = amqp_cstring_bytes("");
        amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &close);
      }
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
      return;  // basic.cancel-ok and other late replies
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
