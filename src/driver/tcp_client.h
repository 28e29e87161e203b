#pragma once
// The driver's TCP client towards one server address of one device table: its script runtimes,
// the connect/receive cycle with reconnection, the timers of each connection, the serialised
// writes of commands and scripts.
#include <atomic>
#include <cstdint>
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

/// One device connection; owns its runtimes. start()/close()/send()/sendCommand() from any
/// thread (close() also from a script running on one of the client's own threads). The client
/// runs one cycle thread (connect, then receive, then connect again) and one thread per enabled
/// timer and connection. Destroying the client closes it and joins its threads.
class TcpClient : public script::ClientBinding {
 public:
  /// Builds the runtimes (connection, parse, split, command, enabled timers); opens nothing.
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
  void close();
  /// Writes all bytes under the write lock; an error without a connection.
  Error send(std::span<const uint8_t> bytes);
  /// Runs the command handler and writes its bytes (see the error texts in command.cc).
  Error sendCommand(const Context& ctx, const std::string& serial_no, const std::string& table,
                    const std::string& device_id, const model::Command& command);

  int32_t state() const { return state_.load(); }
  const std::string& address() const { return address_; }
  const std::vector<std::string>& deviceIds() const { return device_ids_; }
  size_t maxBufferSize() const { return max_buffer_size_; }

  // ClientBinding (the scripts' client.send / client.close)
  Error Send(std::span<const uint8_t> bytes) override { return send(bytes); }
  void Close() override { close(); }

 private:
  TcpClient() = default;

  void run();                                   // the cycle thread
  void receive(const SocketPtr& sock);          // one connection's receive loop
  void endConnection(const SocketPtr& sock, std::stop_source& scope);
  void onConnectionStateChange(bool state, const SocketPtr& sock, std::stop_source* scope);
  void startTimer(size_t index, model::TimerConfig config, std::stop_token stop);
  void joinTimers();
  Result<script::builtins::SplitStep> splitFunc(std::span<const uint8_t> window, bool at_end);
  Result<std::optional<script::builtins::Result>> split(std::span<const uint8_t> window);
  /// Runs the parse handler on `frame`; the point records are left in `scratch`.
  Error parse(std::span<const uint8_t> frame, ParseScratch& scratch);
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

  script::ScriptVMPtr conn_vm_, parse_vm_, split_vm_, command_vm_;
  std::vector<script::ScriptVMPtr> timer_vms_;  // by timer index; null when disabled

  std::mutex start_mu_;      // serialises start() calls
  std::atomic<int32_t> state_{kStateStopped};
  std::mutex state_mu_;      // the common exclusion of close and the cycle's decisions
  SocketPtr conn_;           // Guarded by state_mu_.
  std::stop_source cycle_{std::nostopstate};  // Guarded by state_mu_.
  std::mutex write_mu_;      // every write and the closing of the connection

  std::vector<std::jthread> timers_;  // used by the cycle thread only (and after it ended)
  std::jthread cycle_thread_;         // last: joined before the state it uses goes
};

using TcpClientPtr = std::shared_ptr<TcpClient>;

}  // namespace tcd::driver
