#include "mq/mqtt/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/format.h"
#include "log/logger.h"

namespace tcd::mq {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fixed connection settings: the declared configuration values do not change them.
constexpr int kKeepAliveSeconds = 60;
constexpr auto kConnectTimeout = 20s;
constexpr auto kPublishTimeout = 30s;
constexpr auto kReconnectMin = 1s;
constexpr auto kReconnectMax = 600s;
constexpr auto kDisconnectGrace = 250ms;
// How long one pass of the network loop may sit in select(); bounds how late a stop is noticed.
constexpr int kLoopSliceMs = 100;
// Message handlers run on a few threads of the client's own; a full queue holds the network loop
// back rather than dropping or piling up messages without limit.
constexpr size_t kHandlerThreads = 4;
constexpr size_t kHandlerQueueLimit = 10000;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string errorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
  return mosquitto_strerror(rc);
}

// One operation waiting for the broker (a publish written out, a subscription acknowledged).
// Each has its own condition variable so that a completion wakes only its caller.
struct Waiter {
  bool done = false;
  Error err;
  std::condition_variable_any cv;
};

enum class State { kConnecting, kConnected, kReconnecting, kClosed };

class MQTTClient final : public MQ {
 public:
  explicit MQTTClient(MQTTConfig cfg) : cfg_(std::move(cfg)) {}
  ~MQTTClient() override { close(); }

  Error connect();
  void close();

  Error Publish(const Context& ctx, const std::vector<std::string>& topic,
                std::string_view payload) override;
  Error Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                Handler handler) override;
  Error UnSubscription(const Context& ctx, const std::vector<std::string>& topic) override;
  void Callback(std::shared_ptr<mq::Callback> cb) override;

 private:
  struct Route {
    std::string filter;
    int splitN;
    std::shared_ptr<const Handler> handler;
  };
  struct Delivery {
    std::shared_ptr<const Handler> handler;
    int splitN;
    std::string topic;
    std::string payload;
  };
  struct ConnectedEvent {};
  struct LostEvent {
    std::string text;
  };
  using Event = std::variant<ConnectedEvent, LostEvent>;

  static void onConnect(mosquitto*, void* self, int rc) { static_cast<MQTTClient*>(self)->connected(rc); }
  static void onDisconnect(mosquitto*, void* self, int rc) {
    static_cast<MQTTClient*>(self)->disconnected(rc, errno);
  }
  static void onPublish(mosquitto*, void* self, int mid) {
    static_cast<MQTTClient*>(self)->complete(pub_waiters_of(self), mid, Error());
  }
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    Error err;
    if (count > 0 && granted[0] > 2) err = Error::New("subscription refused by the broker");
    static_cast<MQTTClient*>(self)->complete(sub_waiters_of(self), mid, err);
  }
  static void onUnsubscribe(mosquitto*, void* self, int mid) {
    static_cast<MQTTClient*>(self)->complete(sub_waiters_of(self), mid, Error());
  }
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    static_cast<MQTTClient*>(self)->received(msg);
  }
  static std::map<int, Waiter*>& pub_waiters_of(void* self) {
    return static_cast<MQTTClient*>(self)->pub_waiters_;
  }
  static std::map<int, Waiter*>& sub_waiters_of(void* self) {
    return static_cast<MQTTClient*>(self)->sub_waiters_;
  }

  void connected(int rc);
  void disconnected(int rc, int saved_errno);
  void complete(std::map<int, Waiter*>& waiters, int mid, Error err);
  void failAllWaiters(const Error& err);
  void received(const mosquitto_message* msg);
  void networkLoop(std::stop_token stop);
  void eventLoop(std::stop_token stop);
  void handlerLoop(std::stop_token stop);
  void postEvent(Event ev);
  void runCallbacks(const Event& ev);
  // Waits for `w` (registered under wait_mu_) until done, `deadline` or `stop`.
  bool await(Waiter& w, Clock::time_point deadline, std::stop_token stop);
  Error subscribeLike(const Context& ctx, const std::string& filter, bool subscribe);

  const MQTTConfig cfg_;
  mosquitto* mosq_ = nullptr;

  // The callbacks, taken exclusively both to register and to run them.
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // Guarded by mu_.

  std::shared_mutex routes_mu_;
  std::vector<Route> routes_;  // Guarded by routes_mu_.

  // Connection state and the operations waiting for the broker.
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  State state_ = State::kConnecting;         // Guarded by wait_mu_.
  std::string first_error_;                  // Guarded by wait_mu_.
  bool first_done_ = false;                  // Guarded by wait_mu_.
  std::map<int, Waiter*> pub_waiters_;       // Guarded by wait_mu_.
  std::map<int, Waiter*> sub_waiters_;       // Guarded by wait_mu_.
  bool socket_gone_ = false;                 // Guarded by wait_mu_: on_disconnect after close().

  std::mutex events_mu_;
  std::condition_variable_any events_cv_;
  std::deque<Event> events_;  // Guarded by events_mu_.

  std::mutex work_mu_;
  std::condition_variable_any work_cv_;
  std::condition_variable_any space_cv_;
  std::deque<Delivery> work_;  // Guarded by work_mu_.

  std::once_flag close_once_;
  // Threads last: they stop before the state they use goes away.
  std::jthread event_thread_;
  std::vector<std::jthread> handler_threads_;
  std::jthread network_thread_;
};

Error MQTTClient::connect() {
  initLibrary();
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return Errorf("mqtt client: %s", std::strerror(errno));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (!cfg_.Username.empty() || !cfg_.Password.empty()) {
    mosquitto_username_pw_set(mosq_, cfg_.Username.c_str(), cfg_.Password.reveal().c_str());
  }
  mosquitto_connect_callback_set(mosq_, &MQTTClient::onConnect);
  mosquitto_disconnect_callback_set(mosq_, &MQTTClient::onDisconnect);
  mosquitto_publish_callback_set(mosq_, &MQTTClient::onPublish);
  mosquitto_subscribe_callback_set(mosq_, &MQTTClient::onSubscribe);
  mosquitto_unsubscribe_callback_set(mosq_, &MQTTClient::onUnsubscribe);
  mosquitto_message_callback_set(mosq_, &MQTTClient::onMessage);
  // Our own network thread drives the connection; other threads only queue packets.
  mosquitto_threaded_set(mosq_, true);

  int rc = mosquitto_connect_async(mosq_, cfg_.Host.c_str(), cfg_.Port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    Error err = Errorf("dial %s: %s", cfg_.DNS(), errorText(rc, errno));
    close();
    return err;
  }
  event_thread_ = std::jthread([this](std::stop_token st) { eventLoop(st); });
  for (size_t i = 0; i < kHandlerThreads; ++i) {
    handler_threads_.emplace_back([this](std::stop_token st) { handlerLoop(st); });
  }
  network_thread_ = std::jthread([this](std::stop_token st) { networkLoop(st); });

  std::unique_lock lock(wait_mu_);
  bool answered = wait_cv_.wait_for(lock, kConnectTimeout, [this] { return first_done_; });
  std::string failure = !answered ? Sprintf("dial %s: i/o timeout", cfg_.DNS()) : first_error_;
  lock.unlock();
  if (!failure.empty()) {
    close();
    return Error::New(failure);
  }
  return {};
}

void MQTTClient::close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(wait_mu_);
      bool was_connected = state_ == State::kConnected;
      state_ = State::kClosed;
      if (mosq_ != nullptr && was_connected) mosquitto_disconnect(mosq_);
    }
    if (network_thread_.joinable()) {
      // Let the network thread write the DISCONNECT and see the socket close.
      std::unique_lock lock(wait_mu_);
      wait_cv_.wait_for(lock, kDisconnectGrace, [this] { return socket_gone_; });
    }
    network_thread_.request_stop();
    if (network_thread_.joinable()) network_thread_.join();
    failAllWaiters(Error::New("The client is not currently connected."));
    for (auto& t : handler_threads_) t.request_stop();
    work_cv_.notify_all();
    space_cv_.notify_all();
    for (auto& t : handler_threads_) {
      if (t.joinable()) t.join();
    }
    event_thread_.request_stop();
    if (event_thread_.joinable()) event_thread_.join();
    if (mosq_ != nullptr) {
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
    }
  });
}

void MQTTClient::networkLoop(std::stop_token stop) {
  int failures = 0;
  auto attempt_deadline = Clock::time_point::max();
  while (!stop.stop_requested()) {
    int rc = mosquitto_loop(mosq_, kLoopSliceMs, 1);
    int saved_errno = errno;
    std::unique_lock lock(wait_mu_);
    if (state_ == State::kConnected) failures = 0;
    if (rc == MOSQ_ERR_SUCCESS &&
        (state_ != State::kReconnecting || Clock::now() < attempt_deadline)) {
      continue;
    }
    if (state_ == State::kClosed) {
      // Closing: wait for close() to stop us rather than spinning on a dead socket.
      wait_cv_.wait(lock, stop, [] { return false; });
      return;
    }
    if (state_ == State::kConnecting) {
      // The first connection is never retried: connect() reports the failure.
      if (first_error_.empty()) {
        first_error_ = Sprintf("dial %s: %s", cfg_.DNS(), errorText(rc, saved_errno));
      }
      first_done_ = true;
      wait_cv_.notify_all();
      wait_cv_.wait(lock, stop, [] { return false; });
      return;
    }
    if (state_ == State::kConnected) {
      // The loop failed without the library reporting a disconnection.
      state_ = State::kReconnecting;
      postEvent(LostEvent{errorText(rc, saved_errno)});
    }
    // Waits of 1 s, 2 s, 4 s, ... up to 10 min between attempts.
    auto delay = std::min<Clock::duration>(kReconnectMin * (1LL << std::min(failures, 10)),
                                           kReconnectMax);
    ++failures;
    wait_cv_.wait_for(lock, stop, delay, [this] { return state_ == State::kClosed; });
    if (stop.stop_requested() || state_ == State::kClosed) continue;
    lock.unlock();
    // Closes whatever is left of the old socket and starts a fresh attempt; an attempt that
    // neither connects nor fails within the connect timeout is dropped and retried.
    mosquitto_reconnect_async(mosq_);
    attempt_deadline = Clock::now() + kConnectTimeout;
  }
}

void MQTTClient::connected(int rc) {
  std::lock_guard lock(wait_mu_);
  if (rc != 0) {
    if (!first_done_) {
      first_error_ = Sprintf("connect %s: %s", cfg_.DNS(), mosquitto_connack_string(rc));
      first_done_ = true;
      wait_cv_.notify_all();
    }
    return;
  }
  if (state_ == State::kClosed) return;
  state_ = State::kConnected;
  first_done_ = true;
  wait_cv_.notify_all();
  postEvent(ConnectedEvent{});
}

void MQTTClient::disconnected(int rc, int saved_errno) {
  bool lost = false;
  {
    std::lock_guard lock(wait_mu_);
    socket_gone_ = true;
    if (state_ == State::kConnected) {
      state_ = State::kReconnecting;
      lost = true;
    }
    wait_cv_.notify_all();
  }
  failAllWaiters(Error::New("connection lost before the operation completed"));
  if (lost && rc != 0) postEvent(LostEvent{errorText(rc, saved_errno)});
}

void MQTTClient::complete(std::map<int, Waiter*>& waiters, int mid, Error err) {
  std::lock_guard lock(wait_mu_);
  auto it = waiters.find(mid);
  if (it == waiters.end()) return;  // the caller gave up waiting
  it->second->done = true;
  it->second->err = std::move(err);
  it->second->cv.notify_one();
  waiters.erase(it);
}

void MQTTClient::failAllWaiters(const Error& err) {
  std::lock_guard lock(wait_mu_);
  for (auto* m : {&pub_waiters_, &sub_waiters_}) {
    for (auto& [mid, w] : *m) {
      w->done = true;
      w->err = err;
      w->cv.notify_one();
    }
    m->clear();
  }
}

bool MQTTClient::await(Waiter& w, Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(wait_mu_);
  return w.cv.wait_until(lock, stop, deadline, [&] { return w.done; });
}

Error MQTTClient::Publish(const Context&, const std::vector<std::string>& topic,
                          std::string_view payload) {
  std::string name = Join(topic, "/");
  Waiter w;
  int mid = 0;
  {
    std::lock_guard lock(wait_mu_);
    if (state_ == State::kClosed) return Error::New("The client is not currently connected.");
    if (state_ != State::kConnected) return {};  // reconnecting: a QoS 0 message is dropped
    int rc = mosquitto_publish(mosq_, &mid, name.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 0, false);
    if (rc == MOSQ_ERR_NO_CONN) return {};  // lost a moment ago, not yet noticed
    if (rc != MOSQ_ERR_SUCCESS) return Error::New(errorText(rc, errno));
    pub_waiters_[mid] = &w;
  }
  if (await(w, Clock::now() + kPublishTimeout, {})) return w.err;
  std::lock_guard lock(wait_mu_);
  if (w.done) return w.err;
  pub_waiters_.erase(mid);
  return Error::New("publish was broken by timeout");
}

Error MQTTClient::subscribeLike(const Context& ctx, const std::string& filter, bool subscribe) {
  Waiter w;
  int mid = 0;
  {
    std::lock_guard lock(wait_mu_);
    if (state_ != State::kConnected) return Error::New("The client is not currently connected.");
    int rc = subscribe ? mosquitto_subscribe(mosq_, &mid, filter.c_str(), 0)
                       : mosquitto_unsubscribe(mosq_, &mid, filter.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Error::New(errorText(rc, errno));
    sub_waiters_[mid] = &w;
  }
  auto deadline = ctx.Deadline().value_or(Clock::time_point::max());
  if (await(w, deadline, ctx.StopToken())) return w.err;
  std::lock_guard lock(wait_mu_);
  if (w.done) return w.err;
  sub_waiters_.erase(mid);
  return Error::New(subscribe ? "subscribe was broken by the context" : "unsubscribe was broken by the context");
}

Error MQTTClient::Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                          Handler handler) {
  std::string filter = Join(topic, "/");
  auto h = std::make_shared<const Handler>(std::move(handler));
  {
    // Routed before subscribing so that nothing delivered right after the acknowledgement is missed.
    std::unique_lock lock(routes_mu_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.filter == filter; });
    if (it != routes_.end()) {
      *it = Route{filter, splitN, h};
    } else {
      routes_.push_back(Route{filter, splitN, h});
    }
  }
  Error err = subscribeLike(ctx, filter, true);
  if (err.failed()) {
    std::unique_lock lock(routes_mu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter && r.handler == h; });
  }
  return err;
}

Error MQTTClient::UnSubscription(const Context& ctx, const std::vector<std::string>& topic) {
  std::string filter = Join(topic, "/");
  {
    std::unique_lock lock(routes_mu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  }
  return subscribeLike(ctx, filter, false);
}

void MQTTClient::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock lock(mu_);
  callbacks_.push_back(std::move(cb));
}

void MQTTClient::received(const mosquitto_message* msg) {
  std::vector<Delivery> deliveries;
  {
    std::shared_lock lock(routes_mu_);
    for (const auto& r : routes_) {
      bool match = false;
      if (mosquitto_topic_matches_sub(r.filter.c_str(), msg->topic, &match) == MOSQ_ERR_SUCCESS && match) {
        deliveries.push_back(Delivery{r.handler, r.splitN, msg->topic,
                                      std::string(static_cast<const char*>(msg->payload),
                                                  static_cast<size_t>(msg->payloadlen))});
      }
    }
  }
  if (deliveries.empty()) return;
  std::unique_lock lock(work_mu_);
  for (auto& d : deliveries) {
    space_cv_.wait(lock, network_thread_.get_stop_token(),
                   [this] { return work_.size() < kHandlerQueueLimit; });
    if (network_thread_.get_stop_token().stop_requested()) return;
    work_.push_back(std::move(d));
    work_cv_.notify_one();
  }
}

void MQTTClient::handlerLoop(std::stop_token stop) {
  while (true) {
    Delivery d;
    {
      std::unique_lock lock(work_mu_);
      if (!work_cv_.wait(lock, stop, [this] { return !work_.empty(); })) return;
      d = std::move(work_.front());
      work_.pop_front();
      space_cv_.notify_one();
    }
    try {
      (*d.handler)(d.topic, SplitN(d.topic, "/", d.splitN), d.payload);
    } catch (const std::exception& e) {
      logger::Errorf("mqtt message handler failed: topic=%s. %s", d.topic, e.what());
    } catch (...) {
      logger::Errorf("mqtt message handler failed: topic=%s", d.topic);
    }
  }
}

void MQTTClient::postEvent(Event ev) {
  std::lock_guard lock(events_mu_);
  events_.push_back(std::move(ev));
  events_cv_.notify_one();
}

void MQTTClient::eventLoop(std::stop_token stop) {
  while (true) {
    Event ev;
    {
      std::unique_lock lock(events_mu_);
      if (!events_cv_.wait(lock, stop, [this] { return !events_.empty(); })) return;
      ev = std::move(events_.front());
      events_.pop_front();
    }
    runCallbacks(ev);
  }
}

// Runs on the event thread, never on the network thread, so a Connect callback may subscribe
// (which waits for the broker's answer).
void MQTTClient::runCallbacks(const Event& ev) {
  if (std::holds_alternative<ConnectedEvent>(ev)) {
    logger::Infof("MQTT 已连接");
  } else {
    logger::Errorf("MQTT Lost错误: %s", std::get<LostEvent>(ev).text);
  }
  std::unique_lock lock(mu_);
  for (const auto& cb : callbacks_) {
    if (std::holds_alternative<ConnectedEvent>(ev)) {
      Error err = cb->Connect(*this);
      if (err.failed()) logger::Fatalf("connect callback err, %s", err);
    } else {
      Error err = cb->Lost(*this);
      if (err.failed()) logger::Fatalf("lost callback err, %s", err);
    }
  }
}

}  // namespace

Result<Client> NewMQTTClient(const MQTTConfig& cfg) {
  auto client = std::make_shared<MQTTClient>(cfg);
  Error err = client->connect();
  if (err.failed()) return err;
  return Client{client, [client] { client->close(); }};
}

}  // namespace tcd::mq
