#pragma once
// The driver's TCP client towards one server address of one device table: its script runtimes,
// the connect/receive cycle with reconnection, the timers of each connection, the serialised
// writes of commands and scripts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "driver/client_context.h"
#include "driver/socket.h"
#include "framework/api/entity.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "model/model.h"
#include "script/vm.h"

namespace tcd::driver {

/// Connection states.
inline constexpr int32_t kStateStopped = 0;
inline constexpr int32_t kStateConnecting = 1;
inline constexpr int32_t kStateConnected = 2;

/// Default receive buffer size when the table sets none.
inline constexpr int64_t kDefaultBufferSize = 4096;

class ParseScratch;
class AnswerReader;

/// One element of a parse handler's answer.
struct ParseResult {
  std::string ID;
  int64_t Time = 0;
  std::map<std::string, Json> Values;

  void readJson(JsonReader& r) { r("id", ID)("time", Time)("values", Values); }
  void writeJson(JsonWriter& w) const { w("id", ID)("time", Time)("values", Values); }
  void goFormat(std::string& out, const FmtSpec& s) const {
    FieldWriter(out, s)("ID", ID)("Time", Time)("Values", Values);
  }
};

/// How long Stop waits for a client's threads before it gives up on them.
inline constexpr std::chrono::milliseconds kStopTimeout{2000};
/// The receive loop holds its runtimes over at most this many frames already received, or this
/// long, before it publishes what they gave (and before any read).
inline constexpr size_t kBatchFrames = 64;
inline constexpr std::chrono::microseconds kBatchTime{1000};
/// It also publishes once this many points wait, so a handler answering with many points per
/// frame does not make the batch (and the buffers kept for it) large.
inline constexpr size_t kBatchPoints = 256;

/// One device connection; owns its runtimes. start()/close()/send()/sendCommand() from any
/// thread (close() also from a script running on one of the client's own threads). The client
/// runs one cycle thread (connect, then receive, then connect again) and one thread per enabled
/// timer and connection; they keep the client alive while they run. Dropping the last handle
/// that newClient returned shuts the client down (see shutdown()).
class TcpClient : public script::ClientBinding {
 public:
  /// Builds the runtimes (connection, parse, split, enabled timers; the command runtime at the
  /// first command, its program tried once per table here); opens nothing.
  /// The receive runtimes share one isolate, the command runtime and each timer have their own
  /// (shared with the same role of other connections when the engine is set so).
  static Result<std::shared_ptr<TcpClient>> newClient(std::shared_ptr<ClientContext> client_ctx,
                                                      std::shared_ptr<const model::Model> table,
                                                      std::shared_ptr<const script::Scripts> scripts,
                                                      std::string address,
                                                      std::vector<std::string> device_ids);
  ~TcpClient() override;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  /// Binds the client object into the runtimes and starts connecting. Errors: "表 '%s' 已经启动"
  /// when not stopped, the binding errors.
  Error start();
  /// Stops for good: cancels the cycle, closes the connection, state 0; never reconnects.
  /// Handler calls running now on other threads are ended (a sleep or blocking host call
  /// included); later calls (the connection handler's false) run normally.
  void close();
  /// close(), then waits for the client's threads until `deadline`: handlers that are still
  /// running one second before it are ended for good (every call of the runtimes ends at once
  /// from then on); threads still running at the deadline are left behind with a log line.
  /// True when every thread has ended. Idempotent.
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  /// Writes all bytes under the write lock within the write time limit (WriteTimeout()); an
  /// error without a connection, when the lock is not free in time, or when the write misses
  /// its deadline (which also ends the connection cycle).
  Error send(std::span<const uint8_t> bytes);
  /// Runs the command handler and writes its bytes (see the error texts in command.cc).
  Error sendCommand(const Context& ctx, const std::string& serial_no, const std::string& table,
                    const std::string& device_id, const model::Command& command);

  /// One frame of replay(): the frame, the parse handler's answer as JSON ("" when it gave no
  /// valid value), the parse error and the point records (all valid during the callback only).
  struct ReplayFrame {
    std::span<const uint8_t> frame;
    std::string_view answer;
    Error parse_error;
    std::span<const entity::Point> points;
  };
  /// The receive path's framing and parsing over `read` instead of a socket, for the script
  /// workbench: binds the client object into the split and parse runtimes, then hands every frame
  /// to `on_frame` instead of the point pipeline. Returns the framing's stored condition (ErrEOF()
  /// after an orderly end). Not while the client is started.
  Error replay(std::function<Result<size_t>(std::span<uint8_t>)> read,
               const std::function<void(const ReplayFrame&)>& on_frame);

  int32_t state() const { return state_.load(); }
  const std::string& address() const { return address_; }
  const std::vector<std::string>& deviceIds() const { return device_ids_; }
  size_t maxBufferSize() const { return max_buffer_size_; }
  /// This connection's counters (registered while the client lives).
  metrics::ConnectionMetrics* metrics() const { return metrics_.get(); }

  // ClientBinding (the scripts' client.send / client.close)
  Error Send(std::span<const uint8_t> bytes) override { return send(bytes); }
  void Close() override { close(); }

 private:
  TcpClient() = default;

  using WriteLock = std::unique_lock<std::timed_mutex>;
  /// The write lock within the write time limit, or the error saying it was busy.
  Result<WriteLock> lockWrites();
  /// Writes under the write lock; a missed deadline shuts the connection down.
  Error writeLocked(const SocketPtr& sock, std::span<const uint8_t> bytes);
  /// Starts a thread of this client; it holds the client alive and is counted until it ends.
  void spawn(std::function<void()> fn);
  /// Waits until no thread of the client runs, or `deadline`; true when none runs.
  bool waitThreads(std::chrono::steady_clock::time_point deadline);
  std::vector<script::ScriptVM*> runtimes() const;
  /// A lazily built runtime when built, else null.
  script::ScriptVM* lazyRuntime(const script::ScriptVMPtr& slot) const;
  /// The runtime in `slot`, built (and bound to this client) at the first call in `isolate`;
  /// one builder per slot at a time (the caller sees to it). Errors: the build's (with
  /// `failure`, "%+v"), or the interruption after shutdown.
  Result<script::ScriptVM*> buildLazy(script::ScriptVMPtr& slot, const char* name, script::Program program,
                                      std::vector<script::OptionPtr> options,
                                      std::shared_ptr<script::IsolateHost> isolate, std::string_view failure);
  Result<script::ScriptVM*> commandRuntime();  // caller holds command_mu_
  Result<script::ScriptVM*> splitRuntime();    // receive thread (or replay) only

  void run();                                   // the cycle thread
  void receive(const SocketPtr& sock);          // one connection's receive loop
  void endConnection(const SocketPtr& sock, std::stop_source& scope);
  void onConnectionStateChange(bool state, const SocketPtr& sock, std::stop_source* scope);
  void startTimer(size_t index, model::TimerConfig config, std::stop_token stop);
  Result<script::builtins::SplitStep> splitFunc(std::span<const uint8_t> window, bool at_end);
  Result<std::optional<script::builtins::Result>> split(std::span<const uint8_t> window);
  /// Runs the parse handler on `frame`; its point records are added to `scratch`.
  Error parse(std::span<const uint8_t> frame, ParseScratch& scratch);
  /// Lets go of the receive loop's hold on the runtimes before a log line (receive thread only).
  void unhold();
  bool waitReconnect(const std::stop_token& stop);

  std::shared_ptr<ClientContext> client_ctx_;
  std::shared_ptr<const model::Model> model_conf_;
  std::shared_ptr<const script::Scripts> scripts_;
  std::string address_;
  std::vector<std::string> device_ids_;
  size_t max_buffer_size_ = kDefaultBufferSize;
  int64_t reconnect_interval_ = 30;
  Context logger_ctx_;
  logger::LoggerPtr conn_log_, recv_log_, split_log_, parse_log_, timer_log_;

  script::ScriptVMPtr conn_vm_;  // null for a handler that does nothing
  script::ScriptVMPtr parse_vm_;
  AnswerReader* answer_reader_ = nullptr;  // owned by parse_vm_
  // Runtimes built at their first use and kept from then on (null until then): the command
  // runtime at the first command (under command_mu_), and the split runtime of a program that a
  // built-in splitter answers for (split_delegate_) only when the script path is wanted (debug
  // logging; receive thread only). Set once each under lazy_mu_.
  mutable std::mutex lazy_mu_;
  script::ScriptVMPtr command_vm_;  // Guarded by lazy_mu_.
  script::ScriptVMPtr split_vm_;    // Guarded by lazy_mu_; built here unless split_delegate_.
  std::atomic<bool> lazy_retired_{false};  // set under lazy_mu_: shutdown ended the runtimes
  script::VMSettings lazy_vs_;      // their settings, without an isolate
  int isolates_per_ = 0;            // connections per isolate (0: the engine's default)
  std::shared_ptr<const script::builtins::Splitter> split_delegate_;
  metrics::HandlerStats* split_stats_ = nullptr;  // the split calls the splitter answers
  metrics::HandlerStats* conn_stats_ = nullptr;   // the calls of a connection handler left out
  // The receive loop's hold on the split and parse runtimes while it runs (its thread only).
  script::CallBatch* receive_batch_ = nullptr;
  std::vector<script::ScriptVMPtr> timer_vms_;  // by timer index; null when disabled

  std::weak_ptr<TcpClient> self_;  // what the client's threads hold

  std::mutex start_mu_;      // serialises start() calls
  std::atomic<int32_t> state_{kStateStopped};
  std::mutex state_mu_;      // the common exclusion of close and the cycle's decisions
  SocketPtr conn_;           // Guarded by state_mu_.
  std::stop_source cycle_{std::nostopstate};  // Guarded by state_mu_.
  bool cycle_running_ = false;                // Guarded by state_mu_.
  std::condition_variable cycle_cv_;          // cycle_running_ became false
  std::timed_mutex write_mu_;   // every write; never waited for without a time limit
  std::timed_mutex command_mu_; // one command at a time in the command runtime (bounded wait)

  /// One per timer index: a timer task runs only after its predecessor of the same timer has
  /// left the runtime (it waits for nothing else).
  struct TimerSlot {
    std::mutex mu;
    std::condition_variable_any cv;
    bool busy = false;  // Guarded by mu.
  };
  std::vector<std::unique_ptr<TimerSlot>> timer_slots_;

  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int threads_ = 0;            // Guarded by threads_mu_.
  bool gave_up_ = false;       // Guarded by threads_mu_: shutdown left threads behind.

  // Last: leaves the registry before the state it reads is destroyed.
  metrics::ConnectionHandle metrics_;
};

using TcpClientPtr = std::shared_ptr<TcpClient>;

}  // namespace tcd::driver
