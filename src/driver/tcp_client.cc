#include "driver/tcp_client.h"

#include <condition_variable>

#include "common/duration.h"
#include "driver/answer_reader.h"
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

  // Roles of one connection never share an isolate (and so never wait for each other's lock):
  // the receive runtimes (connection, split, parse: all on the cycle thread) share one, the
  // command runtime and each timer have their own.
  script::Engine& engine = script::Engine::Get();
  const int per = static_cast<int>(framework::Cfg.Script.ConnectionsPerIsolate);  // 0: the default
  script::VMSettings vs;
  vs.isolate = engine.AcquireIsolate(script::IsolateRole::kReceive, 0, per);
  vs.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(framework::Cfg.Script.Timeout);
  ClientContext* host = c->client_ctx_.get();
  c->metrics_ = metrics::AddConnection(
      t.Id, c->address_, &c->state_, std::chrono::seconds(settings.ReconnectInterval > 0 ? settings.ReconnectInterval : 30));
  vs.metrics = c->metrics_.get();
  auto crc = script::WithBuiltinCrcOption();

  // A connection handler that does nothing gets no runtime: its calls are only counted.
  const script::Program& conn_program = c->scripts_->connectionProgram;
  if (conn_program && conn_program->empty_handler) {
    c->conn_stats_ = metrics::HandlerFor(c->metrics_.get(), "连接处理脚本");
  } else {
    auto conn = makeVM(host, t.Id, "连接处理脚本", conn_program, {crc}, vs);
    if (!conn.ok()) return Errorf("解析连接处理脚本失败, %+v", conn.error());
    c->conn_vm_ = std::move(conn).value();
  }
  auto parse = makeVM(host, t.Id, "数据处理脚本", c->scripts_->parserProgram,
                      {crc, AnswerReader::Option(&c->answer_reader_)}, vs);
  if (!parse.ok()) return Errorf("解析数据处理脚本失败, %+v", parse.error());
  c->parse_vm_ = std::move(parse).value();
  c->lazy_vs_ = vs;
  c->lazy_vs_.isolate = nullptr;
  c->isolates_per_ = per;
  // A split program of the form that only hands its windows to a built-in splitter is answered
  // by that splitter; its runtime is built only when the script path is wanted (debug logging).
  // Whether it has that form is settled by one try per table, which also stands for every
  // connection's build error.
  const script::Program& split_program = c->scripts_->splitProgram;
  if (split_program && !split_program->split_binding.empty()) {
    auto checked = host->SplitProgramCheck([&]() -> ClientContext::SplitCheck {
      script::VMSettings probe = vs;
      probe.metrics = nullptr;
      auto tried = makeVM(host, t.Id, "数据拆分脚本", split_program, {crc, script::WithBuiltinSplitsOption()}, probe);
      if (!tried.ok()) return {tried.error(), nullptr};
      return {Error(), (*tried)->splitDelegate()};
    });
    if (checked.err.failed()) return Errorf("解析数据包拆分脚本失败, %+v", checked.err);
    c->split_delegate_ = checked.delegate;
    c->split_stats_ = metrics::HandlerFor(c->metrics_.get(), "数据拆分脚本");
  }
  if (!c->split_delegate_) {
    auto split = makeVM(host, t.Id, "数据拆分脚本", split_program, {crc, script::WithBuiltinSplitsOption()}, vs);
    if (!split.ok()) return Errorf("解析数据包拆分脚本失败, %+v", split.error());
    c->split_vm_ = std::move(split).value();
  }
  // The command runtime (and its share of an isolate) is built at the connection's first
  // command: many tables never get one, and it is a fifth of a connection's memory. The program
  // is tried once per table in a runtime that is let go, so a broken one still fails the build
  // of every connection, with the same text.
  if (Error err = host->CommandProgramCheck([&]() -> Error {
        script::VMSettings probe = vs;
        probe.isolate = engine.AcquireIsolate(script::IsolateRole::kCommand, 0, per);
        probe.metrics = nullptr;
        auto tried = makeVM(host, t.Id, "指令处理脚本", c->scripts_->commandProgram, {crc}, probe);
        return tried.ok() ? Error() : tried.error();
      });
      err.failed()) {
    return Errorf("解析指令处理脚本失败, %+v", err);
  }
  c->timer_vms_.resize(settings.Timers.size());
  c->timer_slots_.resize(settings.Timers.size());
  for (auto& slot : c->timer_slots_) slot = std::make_unique<TimerSlot>();
  for (size_t i = 0; i < settings.Timers.size(); ++i) {
    if (!settings.Timers[i].Enabled) continue;
    script::Program prog =
        i < c->scripts_->timerPrograms.size() ? c->scripts_->timerPrograms[i] : nullptr;
    script::VMSettings timer_vs = vs;
    timer_vs.isolate = engine.AcquireIsolate(script::IsolateRole::kTimer, i, per);
    auto vm = makeVM(host, t.Id, "定时器脚本", prog, {crc, script::WithBuiltinEncodingOption()}, timer_vs);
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
  c->self_ = c;
  // The handle: dropping the last one shuts the client down within kStopTimeout; the threads
  // hold `c` itself, so a thread left behind never sees a destroyed client.
  return std::shared_ptr<TcpClient>(c.get(), [c](TcpClient* p) mutable {
    p->shutdown(std::chrono::steady_clock::now() + kStopTimeout);
    c.reset();
  });
}

// Only after every thread has ended (they hold the client).
TcpClient::~TcpClient() = default;

std::vector<script::ScriptVM*> TcpClient::runtimes() const {
  std::vector<script::ScriptVM*> out{parse_vm_.get()};
  if (conn_vm_) out.push_back(conn_vm_.get());
  {
    std::lock_guard lk(lazy_mu_);
    if (split_vm_) out.push_back(split_vm_.get());
    if (command_vm_) out.push_back(command_vm_.get());
  }
  for (const auto& vm : timer_vms_) {
    if (vm) out.push_back(vm.get());
  }
  return out;
}

void TcpClient::spawn(std::function<void()> fn) {
  std::shared_ptr<TcpClient> self = self_.lock();
  {
    std::lock_guard lk(threads_mu_);
    ++threads_;
  }
  std::thread([self, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(self->threads_mu_);
    --self->threads_;
    self->threads_cv_.notify_all();
  }).detach();
}

bool TcpClient::waitThreads(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(threads_mu_);
  return threads_cv_.wait_until(lk, deadline, [&] { return threads_ == 0; });
}

bool TcpClient::shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lk(threads_mu_);
    if (gave_up_) return false;  // waited for once already
  }
  close();
  // First the handlers get the chance to end by themselves (the connection handler hears of the
  // loss); what still runs a second before the deadline is ended for good.
  if (waitThreads(deadline - std::chrono::seconds(1))) return true;
  {
    std::lock_guard lk(lazy_mu_);
    lazy_retired_ = true;  // no runtime is built from now on
  }
  for (script::ScriptVM* vm : runtimes()) vm->Retire();
  if (waitThreads(deadline)) return true;
  int left = 0;
  {
    std::lock_guard lk(threads_mu_);
    if (gave_up_) return false;  // reported once
    gave_up_ = true;
    left = threads_;
  }
  conn_log_->Errorf("停止连接: 设备表=%s,服务器地址=%s. %d 个任务未能按时结束, 不再等待", model_conf_->Id,
                    address_, static_cast<int64_t>(left));
  return false;
}

Error TcpClient::start() {
  std::lock_guard start_lock(start_mu_);
  if (state_.load() != kStateStopped) return Errorf("表 '%s' 已经启动", model_conf_->Id);
  {
    // A client closed and started again: its previous cycle sees the stopped state and ends;
    // the new one must not overlap it (the connection runtime is the cycle's).
    std::unique_lock lk(state_mu_);
    if (!cycle_cv_.wait_for(lk, kStopTimeout, [&] { return !cycle_running_; })) {
      return Errorf("表 '%s' 已经启动", model_conf_->Id);
    }
  }
  int32_t expected = kStateStopped;
  if (!state_.compare_exchange_strong(expected, kStateConnecting)) {
    return Errorf("表 '%s' 已经启动", model_conf_->Id);
  }
  auto fail = [&](Error e) {
    state_.store(kStateStopped);
    return e;
  };
  for (script::ScriptVM* vm : {conn_vm_.get(), parse_vm_.get(), lazyRuntime(split_vm_), lazyRuntime(command_vm_)}) {
    if (vm == nullptr) continue;  // not built yet: bound when it is
    if (Error e = vm->SetClient(this); e.failed()) return fail(e);
  }
  for (size_t i = 0; i < timer_vms_.size(); ++i) {
    if (!timer_vms_[i]) continue;
    if (Error e = timer_vms_[i]->SetClient(this); e.failed()) {
      return fail(Errorf("创建定时器[%d]失失败", static_cast<int64_t>(i)));
    }
  }
  {
    std::lock_guard lk(state_mu_);
    cycle_running_ = true;
  }
  spawn([this] {
    run();
    std::lock_guard lk(state_mu_);
    cycle_running_ = false;
    cycle_cv_.notify_all();
  });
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
  // Shut down first: that wakes a write blocked on a device that stopped reading, so nothing
  // here waits for the write lock.
  if (sock) {
    if (Error err = sock->Shutdown(); err.failed()) logger::Errorf("关闭连接出错, %+v", err);
  }
  for (script::ScriptVM* vm : runtimes()) vm->CancelRunningCall();
}

script::ScriptVM* TcpClient::lazyRuntime(const script::ScriptVMPtr& slot) const {
  std::lock_guard lk(lazy_mu_);
  return slot.get();
}

Result<script::ScriptVM*> TcpClient::buildLazy(script::ScriptVMPtr& slot, const char* name,
                                               script::Program program,
                                               std::vector<script::OptionPtr> options,
                                               std::shared_ptr<script::IsolateHost> isolate,
                                               std::string_view failure) {
  if (script::ScriptVM* vm = lazyRuntime(slot); vm != nullptr) return vm;
  if (lazy_retired_.load()) return script::InterruptedError();
  // Built outside the lock: it runs the program's top level.
  script::VMSettings vs = lazy_vs_;
  vs.isolate = std::move(isolate);
  auto made = makeVM(client_ctx_.get(), model_conf_->Id, name, std::move(program), options, vs);
  if (!made.ok()) return Errorf(failure, made.error());
  script::ScriptVMPtr vm = std::move(made).value();
  if (Error e = vm->SetClient(this); e.failed()) return e;
  std::lock_guard lk(lazy_mu_);
  // A shutdown that came meanwhile retired the other runtimes: this one goes with them.
  if (lazy_retired_.load()) vm->Retire();
  slot = std::move(vm);
  return slot.get();
}

Result<script::ScriptVM*> TcpClient::splitRuntime() {
  return buildLazy(split_vm_, "数据拆分脚本", scripts_->splitProgram,
                   {script::WithBuiltinCrcOption(), script::WithBuiltinSplitsOption()},
                   parse_vm_->isolateHostPtr(), "解析数据包拆分脚本失败, %+v");
}

Result<script::ScriptVM*> TcpClient::commandRuntime() {
  // Asked first: acquiring takes one of the isolate's places, which a built runtime has already.
  if (script::ScriptVM* vm = lazyRuntime(command_vm_); vm != nullptr) return vm;
  return buildLazy(command_vm_, "指令处理脚本", scripts_->commandProgram, {script::WithBuiltinCrcOption()},
                   script::Engine::Get().AcquireIsolate(script::IsolateRole::kCommand, 0, isolates_per_),
                   "解析指令处理脚本失败, %+v");
}

Result<TcpClient::WriteLock> TcpClient::lockWrites() {
  const auto limit = WriteTimeout();
  WriteLock wl(write_mu_, std::defer_lock);
  if (!wl.try_lock_for(limit)) {
    return Errorf("等待发送超时: 连接的上一次发送超过 %s 仍未完成", FormatDuration(limit));
  }
  return wl;
}

Error TcpClient::writeLocked(const SocketPtr& sock, std::span<const uint8_t> bytes) {
  const auto limit = WriteTimeout();
  Error err = sock->WriteAll(bytes, std::chrono::steady_clock::now() + limit);
  if (err.ok()) metrics_->bytes_written.Add(bytes.size());
  if (err.failed() && !sock->isShutdown()) {
    // A device that takes nothing for that long is treated as gone: the receive task sees the
    // connection end and the next cycle reconnects.
    conn_log_->Errorf("发送数据: 设备表=%s,服务器地址=%s. 发送超过 %s 未完成, 断开连接, %+v", model_conf_->Id,
                      address_, FormatDuration(limit), err);
    (void)sock->Shutdown();
  }
  return err;
}

Error TcpClient::send(std::span<const uint8_t> bytes) {
  auto wl = lockWrites();
  if (!wl.ok()) return wl.error();
  SocketPtr sock;
  {
    std::lock_guard lk(state_mu_);
    sock = conn_;
  }
  if (!sock) return Error::New("连接未建立或已断开");
  return writeLocked(sock, bytes);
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
      metrics_->Attempt();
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
      metrics_->Connected();
    }
    sock->StartCapture(table, address_);
    conn_log_->Infof("连接服务器: 设备表=%s,服务器地址=%s,本地地址=%s. 连接已创建", table,
                     address_, sock->LocalAddr());
    onConnectionStateChange(true, sock, &scope);
    // The previous cycle's timer tasks may still be in a run; each new task waits for its own
    // predecessor only (startTimer), never the cycle.
    const auto& timers = model_conf_->Config.Settings.Timers;
    for (size_t i = 0; i < timers.size(); ++i) {
      if (timers[i].Enabled && timer_vms_[i]) {
        spawn([this, i, cfg = timers[i], tok = scope.get_token()] { startTimer(i, cfg, tok); });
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
    std::lock_guard lk(state_mu_);
    if (conn_ == sock) conn_.reset();
    // Leave "connected" before the handler hears of it, so a command from then on gets the
    // not-connected answer instead of racing the closed socket.
    int32_t connected = kStateConnected;
    state_.compare_exchange_strong(connected, kStateConnecting);
  }
  // No write lock here: a write in progress is cut by the shutdown (it fails at once) instead of
  // holding the end of the connection.
  if (Error err = sock->Shutdown(); err.failed()) logger::Errorf("关闭连接出错, %+v", err);
  onConnectionStateChange(false, sock, &scope);
}

void TcpClient::onConnectionStateChange(bool state, const SocketPtr& sock,
                                        std::stop_source* scope) {
  Error err;
  if (conn_vm_) {
    err = conn_vm_->CallWithClient({state, device_ids_});
  } else {
    metrics::HandlerCall timing(conn_stats_);
    err = timing.Done(lazy_retired_.load() ? script::InterruptedError() : Error());
  }
  if (err.failed()) {
    logger::Errorf("连接状态: 设备表=%s,服务端=%s,新状态=%v. 执行状态脚本失败, %+v",
                   model_conf_->Id, sock ? sock->RemoteAddr() : std::string(), state, err);
  }
  if (!state && scope != nullptr) scope->request_stop();
}

}  // namespace tcd::driver
