#include "mq/mqtt/mqtt.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "metrics/metrics.h"

namespace tcd::mq {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fixed connection settings: the declared configuration values do not change them (keep-alive
// and ping time-out are in detail::MQTTTimings).
constexpr auto kConnectTimeout = 20s;
constexpr auto kReconnectMin = 1s;
constexpr auto kReconnectMax = 600s;
constexpr auto kDisconnectGrace = 250ms;
// How long one pass of the network loop may sit in poll(); bounds how late keep-alive work runs.
constexpr int kLoopSliceMs = 100;
// Packets read in one pass before the loop lets publishers have the socket again.
constexpr int kReadBurst = 256;
// Write passes a publishing thread makes for packets queued by others while it wrote, before it
// leaves the rest to the network thread.
constexpr int kDrivePasses = 8;
// Batches one write pass takes from the gathering buffer before it lets go of the socket.
constexpr int kWriteRounds = 8;
// The largest remaining length an MQTT packet can declare.
constexpr size_t kMaxRemainingLength = 268435455;
// Message handlers run on a few threads of the client's own; a full queue holds the network loop
// back rather than dropping or piling up messages without limit.
constexpr size_t kHandlerThreads = 4;
constexpr size_t kHandlerQueueLimit = 10000;
// Messages a handler thread takes at once: few wake-ups, while one slow handler holds back few.
constexpr size_t kHandlerBatch = 32;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// The library's own log lines, through our logger. Debug lines (one per packet) are formatted
// only when debug records are written.
void onLog(mosquitto*, void*, int level, const char* text) {
  if (level & MOSQ_LOG_ERR) {
    logger::Errorf("mqtt: %s", text);
  } else if (level & MOSQ_LOG_WARNING) {
    logger::Warnf("mqtt: %s", text);
  } else if (level & (MOSQ_LOG_INFO | MOSQ_LOG_NOTICE)) {
    logger::Infof("mqtt: %s", text);
  } else if (logger::IsLevelEnabled(5)) {
    logger::Debugf("mqtt: %s", text);
  }
}

std::string errorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
  return mosquitto_strerror(rc);
}

// One caller waiting for the broker connection (a publish written out, a subscription
// acknowledged). Lives on the caller's stack; its condition variable wakes only that caller, and
// only when it actually went to sleep.
struct Waiter {
  bool done = false;      // Guarded by the client's wait_mu_, as are the other fields.
  bool sleeping = false;
  Error err;
  std::condition_variable cv;
};

// A publish whose packet is gathered for the socket: it is written once the bytes written on
// this connection reach `end`. `waiter` is null once its caller gave up.
struct PendingPublish {
  uint64_t end;
  Waiter* waiter;
};

// The fixed header and topic of a QoS 0 PUBLISH without retain (MQTT 3.1.1 section 3.3).
size_t publishHeader(uint8_t* out, size_t topic_len, size_t payload_len) {
  size_t remaining = 2 + topic_len + payload_len;
  size_t n = 0;
  out[n++] = 0x30;
  do {
    uint8_t byte = remaining % 128;
    remaining /= 128;
    if (remaining > 0) byte |= 0x80;
    out[n++] = byte;
  } while (remaining > 0);
  out[n++] = static_cast<uint8_t>(topic_len >> 8);
  out[n++] = static_cast<uint8_t>(topic_len & 0xff);
  return n;
}

enum class State { kConnecting, kConnected, kReconnecting, kClosed };

/// MQTT client on libmosquitto. Any thread may call the MQ operations. Threads of its own: the
/// network thread (connection, reads, keep-alive, reconnects), the event thread (connection
/// callbacks) and four handler threads (message handlers).
///
/// The library's socket is driven by one thread at a time, the holder of the I/O token: usually a
/// publishing thread, which writes its own packet (and any others queued meanwhile) straight
/// away, or else the network thread. A holder looks again after letting go of the token, so a
/// packet queued while the token was taken is never left behind; a write that finds the socket
/// full is left to the network thread, which waits for it to drain.
///
/// QoS 0 publishes do not go through the library's packet queue: publishers encode them into one
/// gathering buffer and the token holder writes everything gathered with one send() (the library
/// would allocate each packet and write it with a call of its own). The library's own packets
/// (CONNECT, pings, subscriptions, DISCONNECT) still go through its queue; the two never
/// interleave on the socket, since each side starts a write only when the other has none half
/// done.
class MQTTClient final : public MQ {
 public:
  MQTTClient(MQTTConfig cfg, detail::MQTTTimings timings)
      : cfg_(std::move(cfg)), timings_(timings) {
    arrived_.reserve(kReadBurst);
  }
  ~MQTTClient() override { close(); }

  Error connect();
  void close();

  Error Publish(const Context& ctx, const std::vector<std::string>& topic,
                std::string_view payload) override;
  void PublishBatch(const Context& ctx, std::span<const Message> msgs, std::span<Error> errs) override;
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

  // The library calls these only from inside mosquitto_loop*(), i.e. on the token holder.
  static void onConnect(mosquitto*, void* self, int rc) { static_cast<MQTTClient*>(self)->connected(rc); }
  static void onDisconnect(mosquitto*, void* self, int rc) {
    static_cast<MQTTClient*>(self)->disconnected(rc, errno);
  }
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    Error err;
    if (count > 0 && granted[0] > 2) err = Error::New("subscription refused by the broker");
    static_cast<MQTTClient*>(self)->completeSub(mid, std::move(err));
  }
  static void onUnsubscribe(mosquitto*, void* self, int mid) {
    static_cast<MQTTClient*>(self)->completeSub(mid, Error());
  }
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    static_cast<MQTTClient*>(self)->received(msg);
  }

  void connected(int rc);
  void disconnected(int rc, int saved_errno);
  void completeSub(int mid, Error err);
  static void finish(Waiter* w, Error err);
  int writeOut(bool& blocked);
  int breakConnection(int fd, int saved_errno);
  void settleWritten(size_t n);
  void dropGatheredLocked();
  bool gatheredPending() const {
    return writing_off_ < writing_.size() || gathered_.load(std::memory_order_relaxed) > 0;
  }
  void failAllLocked(const Error& err);
  void failAllWaiters(const Error& err);
  void received(const mosquitto_message* msg);
  void networkLoop(std::stop_token stop);
  int serviceConnected(bool readable);
  void drive();
  void dispatch(std::vector<Delivery>& batch, std::stop_token stop);
  void eventLoop(std::stop_token stop);
  void handlerLoop();
  void postEvent(Event ev);
  void runCallbacks(const Event& ev);
  Error awaitWaiter(Waiter& w, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                    std::stop_token stop);
  Error subscribeLike(const Context& ctx, const std::string& filter, bool subscribe);
  /// Checks a publish and gathers its packet for the socket, waiting for room until `deadline`
  /// (`flush_first`: drive out what is gathered before waiting, for a caller whose own earlier
  /// packets fill the buffer). Sets `*gathered` when the packet was gathered with `w` to tell.
  Error gather(const std::vector<std::string>& topic, std::string_view payload, Waiter* w,
               Clock::time_point deadline, bool flush_first, bool* gathered);

  // Blocking takes (the network thread, clean-up) announce themselves so that busy publishers
  // cannot keep the token from them; a publisher that steps aside leaves its packet to that pass.
  void acquireIo() {
    io_wanted_ = true;
    while (io_busy_.exchange(1) != 0) io_busy_.wait(1);
    io_wanted_ = false;
  }
  bool tryAcquireIo() { return !io_wanted_.load() && io_busy_.exchange(1) == 0; }
  void releaseIo() {
    io_busy_.store(0);
    io_busy_.notify_all();
  }
  void wakeNetwork() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  const MQTTConfig cfg_;
  const detail::MQTTTimings timings_;
  mosquitto* mosq_ = nullptr;
  // When the last bytes came from the broker (network thread). The library pings after a
  // keep-alive without traffic at the latest; silence for keep-alive + ping time-out therefore
  // means a ping went unanswered, and the link is dropped (the library alone would wait another
  // keep-alive, while QoS 0 publishes keep "succeeding").
  Clock::time_point last_in_{};
  std::atomic<bool> ping_expired_{false};
  std::string write_error_;  // token: why our own write ended the connection ("" when it did not)
  int wake_fd_ = -1;  // eventfd: interrupts the network thread's poll()

  // The callbacks, taken exclusively both to register and to run them.
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // Guarded by mu_.

  std::shared_mutex routes_mu_;
  std::vector<Route> routes_;  // Guarded by routes_mu_.

  // The I/O token: whoever holds it may call mosquitto_loop*(), mosquitto_reconnect_async() and
  // mosquitto_disconnect(), and owns the two lists below.
  std::atomic<int> io_busy_{0};
  std::atomic<bool> io_wanted_{false};
  std::vector<Delivery> arrived_;  // Messages read in the current pass (token).
  // The batch being written (token): taken whole from gather_, written from writing_off_ on.
  std::string writing_;
  size_t writing_off_ = 0;
  // Packets handed to the library so far; a token holder that sees it move while it held the token
  // writes again.
  std::atomic<uint64_t> queued_{0};
  std::atomic<bool> connected_{false};  // state_ == kConnected, readable without wait_mu_

  // Connection state and the operations waiting for the broker.
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  State state_ = State::kConnecting;            // Guarded by wait_mu_.
  std::string first_error_;                     // Guarded by wait_mu_.
  bool first_done_ = false;                     // Guarded by wait_mu_.
  std::deque<PendingPublish> pub_pending_;      // Guarded by wait_mu_; in byte order.
  std::string gather_;                          // Guarded by wait_mu_: encoded, not yet taken.
  uint64_t appended_ = 0;                       // Guarded by wait_mu_: bytes ever gathered.
  uint64_t written_ = 0;                        // Guarded by wait_mu_: of those, written or dropped.
  std::atomic<size_t> gathered_{0};             // gather_.size(), for the network thread's poll
  std::condition_variable room_cv_;             // publishers waiting for room in gather_
  size_t room_waiters_ = 0;                     // Guarded by wait_mu_.
  std::map<int, Waiter*> sub_waiters_;          // Guarded by wait_mu_.
  bool socket_gone_ = false;                    // Guarded by wait_mu_: on_disconnect after close().

  std::mutex events_mu_;
  std::condition_variable_any events_cv_;
  std::deque<Event> events_;  // Guarded by events_mu_.

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::condition_variable_any space_cv_;
  std::deque<Delivery> work_;   // Guarded by work_mu_.
  size_t idle_handlers_ = 0;    // Guarded by work_mu_.
  size_t wakes_pending_ = 0;    // Guarded by work_mu_: notified handlers not yet running.
  bool space_wanted_ = false;   // Guarded by work_mu_: the network thread waits for room.
  bool handlers_stop_ = false;  // Guarded by work_mu_.

  std::once_flag close_once_;
  // Threads last: they stop before the state they use goes away.
  std::jthread event_thread_;
  std::vector<std::jthread> handler_threads_;
  std::jthread network_thread_;
};

Error MQTTClient::connect() {
  initLibrary();
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Errorf("mqtt client: %s", std::strerror(errno));
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return Errorf("mqtt client: %s", std::strerror(errno));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Publishes are already gathered into one send(); Nagle would only hold a lone small message
  // back until the broker's delayed ACK (tens of ms at low rates).
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!cfg_.Username.empty() || !cfg_.Password.empty()) {
    mosquitto_username_pw_set(mosq_, cfg_.Username.c_str(), cfg_.Password.reveal().c_str());
  }
  mosquitto_connect_callback_set(mosq_, &MQTTClient::onConnect);
  mosquitto_disconnect_callback_set(mosq_, &MQTTClient::onDisconnect);
  mosquitto_subscribe_callback_set(mosq_, &MQTTClient::onSubscribe);
  mosquitto_unsubscribe_callback_set(mosq_, &MQTTClient::onUnsubscribe);
  mosquitto_message_callback_set(mosq_, &MQTTClient::onMessage);
  mosquitto_log_callback_set(mosq_, &onLog);
  // Subscribe and the library's other packets are only queued; the token holder writes them.
  mosquitto_threaded_set(mosq_, true);

  int rc = mosquitto_connect_async(mosq_, cfg_.Host.c_str(), cfg_.Port,
                                   timings_.keep_alive_seconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    Error err = Errorf("dial %s: %s", cfg_.DNS(), errorText(rc, errno));
    close();
    return err;
  }
  event_thread_ = std::jthread([this](std::stop_token st) { eventLoop(st); });
  for (size_t i = 0; i < kHandlerThreads; ++i) {
    handler_threads_.emplace_back([this] { handlerLoop(); });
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
    bool was_connected = false;
    {
      std::lock_guard lock(wait_mu_);
      was_connected = state_ == State::kConnected;
      state_ = State::kClosed;
      connected_ = false;
    }
    if (mosq_ != nullptr && was_connected) {
      acquireIo();
      // What is gathered goes first; a DISCONNECT after half a packet would be garbage to the
      // broker, so a socket that cannot take the rest now is simply shut.
      bool blocked = false;
      if (writeOut(blocked) == MOSQ_ERR_SUCCESS && !blocked) {
        mosquitto_disconnect(mosq_);
      } else if (int fd = mosquitto_socket(mosq_); fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
      }
      releaseIo();
    }
    if (network_thread_.joinable()) {
      // Let the network thread write what is queued and the DISCONNECT, and see the socket close.
      wakeNetwork();
      std::unique_lock lock(wait_mu_);
      wait_cv_.wait_for(lock, kDisconnectGrace, [this] { return socket_gone_; });
    }
    network_thread_.request_stop();
    wakeNetwork();
    if (network_thread_.joinable()) network_thread_.join();
    failAllWaiters(Error::New("The client is not currently connected."));
    {
      std::lock_guard lock(work_mu_);
      handlers_stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : handler_threads_) {
      if (t.joinable()) t.join();
    }
    event_thread_.request_stop();
    if (event_thread_.joinable()) event_thread_.join();
    if (mosq_ != nullptr) {
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
    }
    if (wake_fd_ >= 0) {
      ::close(wake_fd_);
      wake_fd_ = -1;
    }
  });
}

// Reconnection never stops for good: after every failure the loop waits (1 s doubling to 10 min)
// and starts a fresh asynchronous attempt, which the library alone would not do. The waits are
// stop-aware, so clean-up never sits out a reconnect delay.
void MQTTClient::networkLoop(std::stop_token stop) {
  int failures = 0;
  auto attempt_deadline = Clock::time_point::max();
  std::vector<Delivery> batch;
  batch.reserve(kReadBurst);
  acquireIo();
  int fd = mosquitto_socket(mosq_);
  bool want_write = mosquitto_want_write(mosq_);
  releaseIo();
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                     {fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}};
    if (::poll(fds, fd >= 0 ? 2 : 1, kLoopSliceMs) > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (stop.stop_requested()) break;
    bool readable = fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;

    acquireIo();
    if (readable) last_in_ = Clock::now();
    uint64_t seen = queued_.load();
    int rc = MOSQ_ERR_SUCCESS;
    if (connected_.load()) {
      rc = serviceConnected(readable);
    } else {
      // Connecting, closing or broken: the library's own loop (zero timeout: we polled already)
      // handles every step of those states.
      rc = mosquitto_loop(mosq_, 0, 1);
    }
    int saved_errno = errno;
    want_write = mosquitto_want_write(mosq_) || gatheredPending();
    fd = mosquitto_socket(mosq_);
    batch.swap(arrived_);
    releaseIo();
    if (queued_.load() != seen) drive();
    dispatch(batch, stop);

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
      connected_ = false;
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
    acquireIo();
    mosquitto_reconnect_async(mosq_);
    fd = mosquitto_socket(mosq_);
    want_write = mosquitto_want_write(mosq_);
    releaseIo();
    attempt_deadline = Clock::now() + kConnectTimeout;
  }
}

// One pass over an established connection, token held: every packet that has arrived (the
// library reads one per call), then pending writes, then keep-alive.
int MQTTClient::serviceConnected(bool readable) {
  int rc = MOSQ_ERR_SUCCESS;
  if (readable) {
    for (int i = 0; i < kReadBurst; ++i) {
      errno = 0;
      rc = mosquitto_loop_read(mosq_, 1);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
      if (errno == EAGAIN || errno == EWOULDBLOCK || mosquitto_socket(mosq_) < 0) break;
    }
  }
  bool blocked = false;
  rc = writeOut(blocked);
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  rc = mosquitto_loop_misc(mosq_);
  int fd = mosquitto_socket(mosq_);
  if (rc == MOSQ_ERR_SUCCESS && fd >= 0 &&
      Clock::now() - last_in_ > std::chrono::seconds(timings_.keep_alive_seconds) +
                                    timings_.ping_timeout) {
    // Closing our side makes the next read fail, and the library reports the loss as usual.
    ping_expired_ = true;
    ::shutdown(fd, SHUT_RDWR);
    rc = mosquitto_loop_read(mosq_, 1);
  }
  return rc;
}

// Writes what is queued, on the calling thread, if no one else holds the token; called right
// after queueing a packet. The holder it finds busy writes ours on its second look.
void MQTTClient::drive() {
  for (int pass = 0; pass < kDrivePasses; ++pass) {
    if (!tryAcquireIo()) return;
    uint64_t seen = queued_.load();
    bool blocked = false;
    bool more = false;
    if (connected_.load()) {
      (void)writeOut(blocked);
      more = mosquitto_socket(mosq_) >= 0 && (mosquitto_want_write(mosq_) || gatheredPending());
    }
    releaseIo();
    if (blocked) break;  // the socket is full: the network thread waits until it drains
    if (!more && queued_.load() == seen) return;
  }
  wakeNetwork();
}

// Token held. Writes the gathered publishes and the library's queued packets until both are
// written, the socket is full (`blocked`) or kWriteRounds batches went out. Neither side starts
// a packet while the other has one half written. Returns the library's error when the connection
// ended (its disconnect handling has run then).
int MQTTClient::writeOut(bool& blocked) {
  blocked = false;
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return MOSQ_ERR_SUCCESS;
  for (int round = 0; round < kWriteRounds;) {
    if (writing_off_ < writing_.size()) {
      const ssize_t n = ::send(fd, writing_.data() + writing_off_, writing_.size() - writing_off_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          blocked = true;
          return MOSQ_ERR_SUCCESS;
        }
        return breakConnection(fd, errno);
      }
      writing_off_ += static_cast<size_t>(n);
      settleWritten(static_cast<size_t>(n));
      continue;
    }
    if (mosquitto_want_write(mosq_)) {
      const int rc = mosquitto_loop_write(mosq_, 1);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
      if (mosquitto_socket(mosq_) < 0) return MOSQ_ERR_SUCCESS;
      if (mosquitto_want_write(mosq_)) {
        blocked = true;  // one of its packets is half written
        return MOSQ_ERR_SUCCESS;
      }
    }
    std::lock_guard lock(wait_mu_);
    if (gather_.empty()) return MOSQ_ERR_SUCCESS;
    // The buffers trade places, so both keep their capacity from batch to batch.
    writing_.clear();
    writing_off_ = 0;
    writing_.swap(gather_);
    gathered_.store(0, std::memory_order_relaxed);
    if (room_waiters_ > 0) room_cv_.notify_all();
    ++round;
  }
  return MOSQ_ERR_SUCCESS;
}

// Token held. A failed write of ours ends the connection the way a failed read does: the socket
// is shut, the library's read sees it and runs its disconnect handling (disconnected()).
int MQTTClient::breakConnection(int fd, int saved_errno) {
  write_error_ = std::strerror(saved_errno);
  ::shutdown(fd, SHUT_RDWR);
  int rc = mosquitto_loop_read(mosq_, 1);
  return rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_CONN_LOST;
}

// Token held: `n` more bytes of ours are written; the publishes they complete are told so.
void MQTTClient::settleWritten(size_t n) {
  std::lock_guard lock(wait_mu_);
  written_ += n;
  while (!pub_pending_.empty() && pub_pending_.front().end <= written_) {
    finish(pub_pending_.front().waiter, Error());
    pub_pending_.pop_front();
  }
}

// Token held, wait_mu_ held: the connection is gone, and with it whatever of ours it had not
// taken; their publishes fail with the others.
void MQTTClient::dropGatheredLocked() {
  gather_.clear();
  gathered_.store(0, std::memory_order_relaxed);
  writing_.clear();
  writing_off_ = 0;
  written_ = appended_;
  if (room_waiters_ > 0) room_cv_.notify_all();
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
  connected_ = true;
  // A new socket: clean-up waits for this one to close, and its ping clock starts now.
  socket_gone_ = false;
  write_error_.clear();
  last_in_ = Clock::now();
  ping_expired_ = false;
  first_done_ = true;
  wait_cv_.notify_all();
  postEvent(ConnectedEvent{});
}

void MQTTClient::disconnected(int rc, int saved_errno) {
  bool lost = false;
  {
    std::lock_guard lock(wait_mu_);
    socket_gone_ = true;
    connected_ = false;
    if (state_ == State::kConnected) {
      state_ = State::kReconnecting;
      lost = true;
    }
    // Publishes written before the loss succeeded (each was told as it went out); the rest
    // never reached the socket.
    dropGatheredLocked();
    failAllLocked(Error::New("connection lost before the operation completed"));
    wait_cv_.notify_all();
  }
  wakeNetwork();
  if (lost && rc != 0) {
    postEvent(LostEvent{ping_expired_           ? std::string("ping timeout: the broker did not answer")
                        : !write_error_.empty() ? write_error_
                                                : errorText(rc, saved_errno)});
  }
}

void MQTTClient::finish(Waiter* w, Error err) {
  if (w == nullptr) return;
  w->done = true;
  w->err = std::move(err);
  if (w->sleeping) w->cv.notify_one();
}

void MQTTClient::completeSub(int mid, Error err) {
  std::lock_guard lock(wait_mu_);
  auto it = sub_waiters_.find(mid);
  if (it == sub_waiters_.end()) return;  // the caller gave up waiting
  finish(it->second, std::move(err));
  sub_waiters_.erase(it);
}

void MQTTClient::failAllLocked(const Error& err) {
  for (auto& p : pub_pending_) finish(p.waiter, err);
  pub_pending_.clear();
  for (auto& [mid, w] : sub_waiters_) finish(w, err);
  sub_waiters_.clear();
}

void MQTTClient::failAllWaiters(const Error& err) {
  std::lock_guard lock(wait_mu_);
  failAllLocked(err);
}

Error MQTTClient::awaitWaiter(Waiter& w, std::unique_lock<std::mutex>& lock,
                              Clock::time_point deadline, std::stop_token stop) {
  if (!w.done) {
    w.sleeping = true;
    w.cv.wait_until(lock, deadline, [&] { return w.done || stop.stop_requested(); });
    w.sleeping = false;
  }
  return w.err;
}

Error MQTTClient::gather(const std::vector<std::string>& topic, std::string_view payload, Waiter* w,
                         Clock::time_point deadline, bool flush_first, bool* gathered) {
  *gathered = false;
  // The topic text is rebuilt in a buffer each publishing thread keeps.
  thread_local std::string name;
  name.clear();
  for (size_t i = 0; i < topic.size(); ++i) {
    if (i > 0) name += '/';
    name += topic[i];
  }
  // The library's checks of a publish, with its error texts.
  if (name.empty()) return Error::New(mosquitto_strerror(MOSQ_ERR_INVAL));
  if (payload.size() > kMaxRemainingLength || 2 + name.size() + payload.size() > kMaxRemainingLength) {
    return Error::New(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
  }
  if (mosquitto_pub_topic_check2(name.data(), name.size()) != MOSQ_ERR_SUCCESS) {
    return Error::New(mosquitto_strerror(MOSQ_ERR_INVAL));
  }
  if (mosquitto_validate_utf8(name.data(), static_cast<int>(name.size())) != MOSQ_ERR_SUCCESS) {
    return Error::New(mosquitto_strerror(MOSQ_ERR_MALFORMED_UTF8));
  }
  uint8_t header[7];
  const size_t header_len = publishHeader(header, name.size(), payload.size());
  const size_t packet_len = header_len + name.size() + payload.size();
  std::unique_lock lock(wait_mu_);
  // Room for the packet (timings_.gather_limit bytes may wait for the socket, so a stalled
  // broker cannot make memory grow without bound); one larger than the limit goes alone.
  const auto full = [&] {
    return state_ == State::kConnected && !gather_.empty() &&
           gather_.size() + packet_len > timings_.gather_limit;
  };
  if (flush_first && full()) {
    lock.unlock();
    queued_.fetch_add(1);
    drive();
    lock.lock();
  }
  while (full()) {
    ++room_waiters_;
    const bool timed_out = room_cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    --room_waiters_;
    if (timed_out && full()) return Error::New("publish was broken by timeout");
  }
  if (state_ == State::kClosed) return Error::New("The client is not currently connected.");
  if (state_ != State::kConnected) return {};  // reconnecting: a QoS 0 message is dropped
  gather_.append(reinterpret_cast<const char*>(header), header_len);
  gather_.append(name);
  gather_.append(payload);
  gathered_.store(gather_.size(), std::memory_order_relaxed);
  appended_ += packet_len;
  pub_pending_.push_back(PendingPublish{appended_, w});
  *gathered = true;
  return {};
}

Error MQTTClient::Publish(const Context&, const std::vector<std::string>& topic,
                          std::string_view payload) {
  const auto deadline = Clock::now() + timings_.publish_timeout;
  Waiter w;
  bool gathered = false;
  if (Error err = gather(topic, payload, &w, deadline, false, &gathered); err.failed() || !gathered) {
    return err;
  }
  queued_.fetch_add(1);
  drive();
  std::unique_lock lock(wait_mu_);
  Error err = awaitWaiter(w, lock, deadline, {});
  if (w.done) return err;
  // Gave up: the packet keeps its place in the buffer, without a waiter.
  for (auto& p : pub_pending_) {
    if (p.waiter == &w) p.waiter = nullptr;
  }
  return Error::New("publish was broken by timeout");
}

// The packets are gathered first and written together: one send() for the lot where the
// socket takes them, instead of one per message.
void MQTTClient::PublishBatch(const Context& ctx, std::span<const Message> msgs, std::span<Error> errs) {
  const size_t n = std::min(msgs.size(), errs.size());
  if (n <= 1) {
    if (n == 1) errs[0] = Publish(ctx, *msgs[0].topic, msgs[0].payload);
    return;
  }
  const auto deadline = Clock::now() + timings_.publish_timeout;
  std::unique_ptr<Waiter[]> waiters(new Waiter[n]);
  std::vector<bool> gathered(n, false);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    bool g = false;
    errs[i] = gather(*msgs[i].topic, msgs[i].payload, &waiters[i], deadline, true, &g);
    gathered[i] = g;
    any = any || g;
  }
  if (!any) return;
  queued_.fetch_add(1);
  drive();
  std::unique_lock lock(wait_mu_);
  bool gave_up = false;
  for (size_t i = 0; i < n; ++i) {
    if (!gathered[i]) continue;
    if (!gave_up) {
      errs[i] = awaitWaiter(waiters[i], lock, deadline, {});
      if (waiters[i].done) continue;
      gave_up = true;
    }
    if (waiters[i].done) {
      errs[i] = waiters[i].err;
      continue;
    }
    // Gave up: the packet keeps its place in the buffer, without a waiter.
    for (auto& p : pub_pending_) {
      if (p.waiter == &waiters[i]) p.waiter = nullptr;
    }
    errs[i] = Error::New("publish was broken by timeout");
  }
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
  queued_.fetch_add(1);
  drive();
  auto deadline = ctx.Deadline().value_or(Clock::time_point::max());
  std::stop_token stop = ctx.StopToken();
  // Registered before taking wait_mu_: it may run at once, and it takes wait_mu_ itself.
  std::stop_callback on_stop(stop, [&] {
    std::lock_guard lock(wait_mu_);
    w.cv.notify_all();
  });
  std::unique_lock lock(wait_mu_);
  Error err = awaitWaiter(w, lock, deadline, stop);
  if (w.done) return err;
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

// Network thread, token held: collects the deliveries; dispatch() hands them over after the pass.
void MQTTClient::received(const mosquitto_message* msg) {
  std::shared_lock lock(routes_mu_);
  for (const auto& r : routes_) {
    bool match = false;
    if (mosquitto_topic_matches_sub(r.filter.c_str(), msg->topic, &match) == MOSQ_ERR_SUCCESS && match) {
      arrived_.push_back(Delivery{r.handler, r.splitN, msg->topic,
                                  std::string(static_cast<const char*>(msg->payload),
                                              static_cast<size_t>(msg->payloadlen))});
    }
  }
}

// Network thread, token released (a handler may publish): queues a pass's deliveries and wakes as
// many handler threads as the batch needs.
void MQTTClient::dispatch(std::vector<Delivery>& batch, std::stop_token stop) {
  if (batch.empty()) return;
  {
    std::unique_lock lock(work_mu_);
    for (auto& d : batch) {
      if (work_.size() >= kHandlerQueueLimit) {
        work_cv_.notify_all();
        space_wanted_ = true;
        space_cv_.wait(lock, stop, [this] { return work_.size() < kHandlerQueueLimit; });
        space_wanted_ = false;
        if (stop.stop_requested()) break;
      }
      work_.push_back(std::move(d));
    }
    // Handlers already woken but not yet running will take their share: wake only for the rest.
    size_t wanted = (work_.size() + kHandlerBatch - 1) / kHandlerBatch;
    size_t idle = idle_handlers_ - std::min(idle_handlers_, wakes_pending_);
    for (size_t i = wakes_pending_; i < wanted && idle > 0; ++i, --idle) {
      ++wakes_pending_;
      work_cv_.notify_one();
    }
  }
  batch.clear();
}

void MQTTClient::handlerLoop() {
  std::vector<Delivery> mine;
  mine.reserve(kHandlerBatch);
  while (true) {
    {
      std::unique_lock lock(work_mu_);
      ++idle_handlers_;
      work_cv_.wait(lock, [this] { return handlers_stop_ || !work_.empty(); });
      --idle_handlers_;
      if (wakes_pending_ > 0) --wakes_pending_;
      if (handlers_stop_) return;
      size_t n = std::min(work_.size(), kHandlerBatch);
      for (size_t i = 0; i < n; ++i) {
        mine.push_back(std::move(work_.front()));
        work_.pop_front();
      }
      if (space_wanted_) space_cv_.notify_one();
    }
    for (auto& d : mine) {
      try {
        (*d.handler)(d.topic, SplitN(d.topic, "/", d.splitN), d.payload);
      } catch (const std::exception& e) {
        logger::Errorf("mqtt message handler failed: topic=%s. %s", d.topic, e.what());
      } catch (...) {
        logger::Errorf("mqtt message handler failed: topic=%s", d.topic);
      }
    }
    mine.clear();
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
    metrics::Process().BrokerConnected(true);
  } else {
    logger::Errorf("MQTT Lost错误: %s", std::get<LostEvent>(ev).text);
    metrics::Process().BrokerConnected(false);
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
  return detail::NewMQTTClientWithTimings(cfg, detail::MQTTTimings{});
}

Result<Client> detail::NewMQTTClientWithTimings(const MQTTConfig& cfg, const MQTTTimings& timings) {
  auto client = std::make_shared<MQTTClient>(cfg, timings);
  Error err = client->connect();
  if (err.failed()) return err;
  return Client{client, [client] { client->close(); }};
}

}  // namespace tcd::mq
