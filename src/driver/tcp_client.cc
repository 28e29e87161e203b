#include "driver/tcp_client.h"

#include <condition_variable>

#include "framework/api/net_error.h"
#include "framework/config.h"
#include "script/builtin_options.h"
#include "script/engine.h"

namespace tcd::driver {

namespace {

// A runtime of this connection, or the error with the runtime's own text.
Result<script::ScriptVMPtr> makeVM(ClientContext* host, const std::string& table_id,
                                   const char* name, const script::Program& program,
                                   std::vector<script::OptionPtr> options,
                                   const script::VMSettings& settings) {
  return script::NewScriptVM(host, table_id, name, program, options, settings);
}

}  // namespace

Result<std::shared_ptr<TcpClient>> TcpClient::newClient(
    std::shared_ptr<ClientContext> client_ctx, std::shared_ptr<const model::Model> table,
    std::shared_ptr<const script::Scripts> scripts, std::string address,
    std::vector<std::string> device_ids) {
  std::shared_ptr<TcpClient> c(new TcpClient());
  c->client_ctx_ = std::move(client_ctx);
  c->model_conf_ = std::move(table);
  c->scripts_ = std::move(scripts);
  c->address_ = std::move(address);
  c->device_ids_ = std::move(device_ids);
  const model::Model& t = *c->model_conf_;
  const model::Settings& settings = t.Config.Settings;

  // The runtimes of one connection share an isolate: one connection never waits for another.
  script::VMSettings vs;
  vs.isolate = script::Engine::Get().AcquireIsolate();
  vs.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(framework::Cfg.Script.Timeout);
  ClientContext* host = c->client_ctx_.get();
  auto crc = script::WithBuiltinCrcOption();

  auto conn = makeVM(host, t.Id, "连接处理脚本", c->scripts_->connectionProgram, {crc}, vs);
  if (!conn.ok()) return Errorf("解析连接处理脚本失败, %+v", conn.error());
  c->conn_vm_ = std::move(conn).value();
  auto parse = makeVM(host, t.Id, "数据处理脚本", c->scripts_->parserProgram, {crc}, vs);
  if (!parse.ok()) return Errorf("解析数据处理脚本失败, %+v", parse.error());
  c->parse_vm_ = std::move(parse).value();
  auto split = makeVM(host, t.Id, "数据拆分脚本", c->scripts_->splitProgram,
                      {crc, script::WithBuiltinSplitsOption()}, vs);
  if (!split.ok()) return Errorf("解析数据包拆分脚本失败, %+v", split.error());
  c->split_vm_ = std::move(split).value();
  auto command = makeVM(host, t.Id, "指令处理脚本", c->scripts_->commandProgram, {crc}, vs);
  if (!command.ok()) return Errorf("解析指令处理脚本失败, %+v", command.error());
  c->command_vm_ = std::move(command).value();
  c->timer_vms_.resize(settings.Timers.size());
  for (size_t i = 0; i < settings.Timers.size(); ++i) {
    if (!settings.Timers[i].Enabled) continue;
    script::Program prog =
        i < c->scripts_->timerPrograms.size() ? c->scripts_->timerPrograms[i] : nullptr;
    auto vm = makeVM(host, t.Id, "定时器脚本", prog, {crc, script::WithBuiltinEncodingOption()}, vs);
    if (!vm.ok()) return Errorf("解析定时器[%d]脚本失败, %+v", static_cast<int64_t>(i), vm.error());
    c->timer_vms_[i] = std::move(vm).value();
  }

  c->max_buffer_size_ = static_cast<size_t>(settings.BufferSize > 0 ? settings.BufferSize
                                                                    : kDefaultBufferSize);
  c->reconnect_interval_ = settings.ReconnectInterval > 0 ? settings.ReconnectInterval : 30;
  c->logger_ctx_ = logger::NewGroupContext(logger::NewTableContext(Context(), t.Id),
                                           host->GroupId());
  c->conn_log_ = logger::WithContext(logger::NewModuleContext(c->logger_ctx_, "TCP客户端"));
  c->recv_log_ = logger::WithContext(logger::NewModuleContext(c->logger_ctx_, "数据解析"));
  c->split_log_ = logger::WithContext(logger::NewModuleContext(c->logger_ctx_, "数据拆包"));
  c->parse_log_ = c->recv_log_;
  c->timer_log_ = logger::WithContext(logger::NewModuleContext(c->logger_ctx_, "定时器"));
  return c;
}

TcpClient::~TcpClient() {
  close();
  if (cycle_thread_.joinable()) cycle_thread_.join();
  joinTimers();
}

Error TcpClient::start() {
  std::lock_guard start_lock(start_mu_);
  if (state_.load() != kStateStopped) return Errorf("表 '%s' 已经启动", model_conf_->Id);
  // A client closed and started again: its previous cycle sees the stopped state and ends.
  if (cycle_thread_.joinable()) cycle_thread_.join();
  joinTimers();
  int32_t expected = kStateStopped;
  if (!state_.compare_exchange_strong(expected, kStateConnecting)) {
    return Errorf("表 '%s' 已经启动", model_conf_->Id);
  }
  auto fail = [&](Error e) {
    state_.store(kStateStopped);
    return e;
  };
  for (script::ScriptVM* vm : {conn_vm_.get(), split_vm_.get(), parse_vm_.get(), command_vm_.get()}) {
    if (Error e = vm->SetClient(this); e.failed()) return fail(e);
  }
  for (size_t i = 0; i < timer_vms_.size(); ++i) {
    if (!timer_vms_[i]) continue;
    if (Error e = timer_vms_[i]->SetClient(this); e.failed()) {
      return fail(Errorf("创建定时器[%d]失失败", static_cast<int64_t>(i)));
    }
  }
  cycle_thread_ = std::jthread([this] { run(); });
  return {};
}

void TcpClient::close() {
  SocketPtr sock;
  {
    std::lock_guard lk(state_mu_);
    state_.store(kStateStopped);
    cycle_.request_stop();
    sock = std::move(conn_);
    conn_.reset();
  }
  if (!sock) return;
  Error err;
  std::unique_lock wl(write_mu_, std::try_to_lock);
  if (!wl.owns_lock()) {
    // A write is in progress (maybe blocked on a full send buffer): wake it, then wait for it.
    err = sock->Shutdown();
    wl.lock();
  } else {
    err = sock->Shutdown();
  }
  if (err.failed()) logger::Errorf("关闭连接出错, %+v", err);
}

Error TcpClient::send(std::span<const uint8_t> bytes) {
  std::lock_guard wl(write_mu_);
  SocketPtr sock;
  {
    std::lock_guard lk(state_mu_);
    sock = conn_;
  }
  if (!sock) return Error::New("连接未建立或已断开");
  return sock->WriteAll(bytes);
}

bool TcpClient::waitReconnect(const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, std::chrono::seconds(reconnect_interval_), [] { return false; });
  return !stop.stop_requested();
}

void TcpClient::run() {
  const std::string& table = model_conf_->Id;
  for (;;) {
    // connect task
    std::stop_source scope;
    {
      std::lock_guard lk(state_mu_);
      if (state_.load() == kStateStopped) return;
      cycle_ = scope;
    }
    conn_log_->Infof("连接服务器: 设备表=%s,服务器地址=%s,重试间隔=%ds", table, address_,
                     reconnect_interval_);
    SocketPtr sock;
    for (int64_t attempt = 1;; ++attempt) {
      conn_log_->Infof("连接服务器: 设备表=%s,服务器地址=%s. 第 %d 次连接服务器", table, address_,
                       attempt);
      auto dialed = Socket::Dial(address_, scope.get_token());
      if (dialed.ok()) {
        sock = std::move(dialed).value();
        break;
      }
      if (scope.stop_requested()) return;
      auto [kind, err] = entity::TcpClientErrSuggest(dialed.error());
      auto log = kind == entity::kErrorTypeOther
                     ? conn_log_
                     : logger::WithContext(logger::NewErrorContext(
                           logger::NewModuleContext(logger_ctx_, "TCP客户端"), err));
      log->Errorf("连接服务器: 设备表=%s,服务器地址=%s. 第 %d 次连接服务器失败, %+v", table,
                  address_, attempt, err);
      if (!waitReconnect(scope.get_token())) return;
    }
    {
      std::lock_guard lk(state_mu_);
      if (state_.load() != kStateConnecting) {
        (void)sock->Shutdown();
        return;
      }
      conn_ = sock;
      state_.store(kStateConnected);
    }
    conn_log_->Infof("连接服务器: 设备表=%s,服务器地址=%s,本地地址=%s. 连接已创建", table,
                     address_, sock->LocalAddr());
    onConnectionStateChange(true, sock, &scope);
    // The previous cycle's timers were cancelled; let their last run finish before the runtimes
    // are entered again.
    joinTimers();
    const auto& timers = model_conf_->Config.Settings.Timers;
    for (size_t i = 0; i < timers.size(); ++i) {
      if (timers[i].Enabled && timer_vms_[i]) {
        timers_.emplace_back([this, i, cfg = timers[i], tok = scope.get_token()] {
          startTimer(i, cfg, tok);
        });
      } else {
        conn_log_->Infof("定时器: 表 '%s' 的定时器[%d]未启用", table, static_cast<int64_t>(i));
      }
    }
    receive(sock);
    endConnection(sock, scope);
    {
      std::lock_guard lk(state_mu_);
      if (state_.load() == kStateStopped) return;
      state_.store(kStateConnecting);
    }
  }
}

void TcpClient::endConnection(const SocketPtr& sock, std::stop_source& scope) {
  {
    std::lock_guard wl(write_mu_);
    {
      std::lock_guard lk(state_mu_);
      if (conn_ == sock) conn_.reset();
      // Leave "connected" before the handler hears of it, so a command from then on gets the
      // not-connected answer instead of racing the closed socket.
      int32_t connected = kStateConnected;
      state_.compare_exchange_strong(connected, kStateConnecting);
    }
    if (Error err = sock->Shutdown(); err.failed()) logger::Errorf("关闭连接出错, %+v", err);
  }
  onConnectionStateChange(false, sock, &scope);
}

void TcpClient::onConnectionStateChange(bool state, const SocketPtr& sock,
                                        std::stop_source* scope) {
  Error err = conn_vm_->CallWithClient({state, device_ids_});
  if (err.failed()) {
    logger::Errorf("连接状态: 设备表=%s,服务端=%s,新状态=%v. 执行状态脚本失败, %+v",
                   model_conf_->Id, sock ? sock->RemoteAddr() : std::string(), state, err);
  }
  if (!state && scope != nullptr) scope->request_stop();
}

void TcpClient::joinTimers() {
  for (auto& t : timers_) {
    if (t.joinable()) t.join();
  }
  timers_.clear();
}

}  // namespace tcd::driver
