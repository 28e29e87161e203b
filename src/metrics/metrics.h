#pragma once
// Operational counters of the process and of each device connection, written on the hot paths
// and read by the metrics listener. Writing is a relaxed atomic add into a block that was
// registered once (no lock, no allocation); a scrape copies every block under the registry's
// lock and formats the copy afterwards.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tcd::metrics {

/// A monotonic count. Any thread.
class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

/// A value that goes up and down. Any thread.
class Gauge {
 public:
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  int64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

/// Upper bounds (seconds) of the duration histograms: 50 µs to 10 s.
inline constexpr std::array<double, 16> kDurationBounds = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,   0.05,   0.1,     0.25,   0.5,   1,     2.5,   10};

/// A duration histogram over kDurationBounds; Observe is a few relaxed adds. Any thread.
class Histogram {
 public:
  static constexpr size_t kBuckets = kDurationBounds.size() + 1;  // the last one is +Inf
  void Observe(std::chrono::nanoseconds d);
  struct Snapshot {
    std::array<uint64_t, kBuckets> buckets{};  // per bucket, not cumulative
    uint64_t count = 0;
    uint64_t sum_ns = 0;
  };
  Snapshot Read() const;
  /// Observations so far (the buckets' sum: no counter of its own to add to per call).
  uint64_t Count() const;

 private:
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
  std::atomic<uint64_t> sum_ns_{0};
};

/// The handler runtimes of a connection, as labels.
enum class Runtime : uint8_t { kConnection, kSplit, kParse, kCommand, kTimer };
inline constexpr size_t kRuntimes = 5;
inline constexpr std::array<std::string_view, kRuntimes> kRuntimeNames = {
    "connection", "split", "parse", "command", "timer"};

/// Why a connection cycle ended, as labels.
enum class Disconnect : uint8_t { kEof, kClosed, kNetwork, kFraming, kBufferFull };
inline constexpr size_t kDisconnectReasons = 5;
inline constexpr std::array<std::string_view, kDisconnectReasons> kDisconnectNames = {
    "eof", "closed", "network", "framing", "buffer_full"};

/// Calls of one handler runtime of one connection.
struct HandlerStats {
  Counter errors;
  Histogram seconds;
  uint64_t calls() const { return seconds.Count(); }
};

/// The counters of one device connection (one table, one server address). Written by the
/// connection's own threads and by command tasks; registered for as long as its handle lives.
class ConnectionMetrics {
 public:
  ConnectionMetrics(std::string table, std::string address, const std::atomic<int32_t>* state,
                    std::chrono::seconds reconnect_interval);

  const std::string& table() const { return table_; }
  const std::string& address() const { return address_; }

  void Attempt() { attempts.Add(); }
  void Connected() { connections.Add(); }
  void Disconnected(Disconnect why);
  void PointWritten(bool ok) {
    if (ok) points_written.Add();
  }
  void Command(bool ok) { commands[ok ? 0 : 1].Add(); }
  HandlerStats& Handler(Runtime r) { return handlers[static_cast<size_t>(r)]; }

  Counter attempts, connections, bytes_read, bytes_written, frames, split_errors, parse_errors,
      points_written, timer_runs;
  std::array<Counter, kDisconnectReasons> disconnections;
  std::array<Counter, 2> commands;  // success, failure
  std::array<HandlerStats, kRuntimes> handlers;

  /// 0 stopped, 1 connecting, 2 connected (the client's own state).
  int32_t state() const { return state_ != nullptr ? state_->load(std::memory_order_relaxed) : 0; }
  /// When the connection was last lost (or the block made), steady clock nanoseconds.
  int64_t downSinceNs() const { return down_since_ns_.load(std::memory_order_relaxed); }
  std::chrono::seconds reconnectInterval() const { return reconnect_; }

 private:
  std::string table_;
  std::string address_;
  const std::atomic<int32_t>* state_;
  std::chrono::seconds reconnect_;
  std::atomic<int64_t> down_since_ns_;
};

/// Unregisters its block when dropped. Declare it after whatever the block reads (the state).
struct Unregister {
  void operator()(ConnectionMetrics* m) const;
};
using ConnectionHandle = std::unique_ptr<ConnectionMetrics, Unregister>;

/// Registers a connection's counters until the handle is dropped. `state` must outlive the
/// handle. Any thread.
ConnectionHandle AddConnection(std::string table, std::string address,
                               const std::atomic<int32_t>* state,
                               std::chrono::seconds reconnect_interval);

/// The runtime a handler runtime's name stands for ("数据处理脚本" is parse, ...); unknown names
/// give nullptr. `m` may be null.
HandlerStats* HandlerFor(ConnectionMetrics* m, std::string_view runtime_name);

/// Times one handler call into `stats` (null: nothing): construct before, Done() with the outcome.
class HandlerCall {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit HandlerCall(HandlerStats* stats)
      : stats_(stats), start_(stats ? std::chrono::steady_clock::now() : TimePoint{}) {}
  /// A call that began at `start`, read by the caller.
  HandlerCall(HandlerStats* stats, TimePoint start) : stats_(stats), start_(start) {}
  template <class E>
  E Done(E err) {
    return stats_ != nullptr ? DoneAt(std::move(err), std::chrono::steady_clock::now()) : err;
  }
  /// The call ended at `end`, read by the caller.
  template <class E>
  E DoneAt(E err, TimePoint end) {
    if (stats_ != nullptr) {
      if (err.failed()) stats_->errors.Add();
      stats_->seconds.Observe(end - start_);
    }
    return err;
  }

 private:
  HandlerStats* stats_;
  std::chrono::steady_clock::time_point start_;
};

/// Counts the bytes of a successful read (a Result<size_t>) and passes it on.
template <class R>
R CountRead(ConnectionMetrics* m, R r) {
  if (m != nullptr && r.ok()) m->bytes_read.Add(*r);
  return r;
}
/// Counts a command's outcome and passes the error on.
template <class E>
E CountCommand(ConnectionMetrics* m, E err) {
  if (m != nullptr) m->Command(err.ok());
  return err;
}

/// Health-check failures of the manager link, as labels.
enum class HealthFailure : uint8_t { kCall, kServiceUnknown, kStreamCount };
inline constexpr std::array<std::string_view, 3> kHealthFailureNames = {"call", "service_unknown",
                                                                          "stream_count"};

/// The process-wide counters.
struct ProcessMetrics {
  Counter points_published;
  Counter publish_failures;
  Histogram publish_seconds;
  Gauge manager_streams;
  std::array<Counter, 3> health_failures;
  Gauge runtimes;
  /// -1 unknown (no broker client yet), 0 down, 1 up.
  std::atomic<int> broker_up{-1};

  void HealthFailed(HealthFailure f) { health_failures[static_cast<size_t>(f)].Add(); }
  /// The broker client reports its link (clients that can tell: MQTT).
  void BrokerConnected(bool up) { broker_up.store(up ? 1 : 0, std::memory_order_relaxed); }
  /// A broker client was created (connected); counts as up unless the client said otherwise.
  void BrokerCreated() {
    int unknown = -1;
    broker_up.compare_exchange_strong(unknown, 1, std::memory_order_relaxed);
  }
  /// Names the broker in the labels ("mqtt", "rabbit", "kafka"); set once at start.
  void SetBroker(std::string_view type);
  std::string broker() const;
  /// A gauge read at scrape time (replaces one of the same name). Any thread.
  void SetGaugeFn(std::string name, std::string help, std::function<int64_t()> fn);

  /// Times one publish: the outcome counted, its duration observed.
  template <class Fn>
  auto TimedPublish(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    auto err = fn();
    CountPublish(err.ok(), std::chrono::steady_clock::now() - start);
    return err;
  }
  /// One message's publish result and how long its publish took.
  void CountPublish(bool ok, std::chrono::steady_clock::duration took) {
    (ok ? points_published : publish_failures).Add();
    publish_seconds.Observe(took);
  }

 private:
  friend std::string Exposition();
  mutable std::mutex mu_;
  std::string broker_;  // Guarded by mu_.
  struct GaugeFn {
    std::string name, help;
    std::function<int64_t()> fn;
  };
  std::vector<GaugeFn> gauge_fns_;  // Guarded by mu_.
};

/// The one set of process counters.
ProcessMetrics& Process();

/// Every registered counter in the Prometheus text format 0.0.4.
std::string Exposition();

/// One connection as the readiness check sees it.
struct ConnectionStatus {
  std::string table, address;
  int32_t state = 0;
  std::chrono::nanoseconds down_for{0};
  std::chrono::seconds reconnect_interval{0};
  bool healthy = false;
};
/// The state of every registered connection (newest block per table and address). A connection
/// is healthy when connected, or when it has been without a connection for less than its
/// reconnect interval plus kReconnectGrace (the immediate retry and one more attempt).
std::vector<ConnectionStatus> Connections();
inline constexpr std::chrono::seconds kReconnectGrace{5};

/// Prometheus label value escaping (backslash, double quote, line feed).
std::string EscapeLabel(std::string_view v);

}  // namespace tcd::metrics
