/*
 * Keeps a driver connected to its manager and serves the requests that arrive over seven gRPC
 * streams. One loop thread builds a connection, starts a keeper thread per stream and runs the
 * health check; when that check gives up, the connection is torn down and rebuilt after a pause.
 * Keepers read requests and pass them to bounded tasks, which call the driver and write a JSON
 * answer back under the stream's write lock. Settings are read again at each use, so a change
 * applies from the next request, cycle or connection. Request state hangs off a shared object, not
 * the client, so tasks can outlive a connection.
 */
#include "framework/manager/client.h"

#include <grpcpp/grpcpp.h>

#include <climits>
#include <condition_variable>
#include <set>
#include <stop_token>

#include "apiclient/grpc_util.h"
#include "common/duration.h"
#include "common/format.h"
#include "common/json.h"
#include "framework/manager/metadata.h"
#include "log/logger.h"
#include "metrics/metrics.h"

namespace tcd::manager {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr char kModuleRun[] = "运行驱动";
constexpr char kModuleHealth[] = "健康检查";
// Returned when there is no connection to take at all; the closed text below covers a connection
// that was taken but got closed before the call could be registered on it.
constexpr char kNoConnection[] = "驱动管理连接未建立";
constexpr char kConnectionClosed[] = "驱动管理连接已关闭";

/// Sleeps `d` unless `ctx` is cancelled first; false when cancelled.
bool sleepCtx(const Context& ctx, std::chrono::milliseconds d) {
  // Mutex and condition variable are local and nobody notifies them. The predicate stays false, so
  // the wait ends only by timeout or by a stop request on the token, which is why the `_any`
  // variant with its stop_token overload is needed.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  std::stop_token st = ctx.StopToken();
  cv.wait_for(lk, st, d, [] { return false; });
  return !ctx.Done();
}

// The status code survives only as text in the message, so callers cannot branch on it afterwards.
Error statusError(const grpc::Status& st) {
  return Error::New(Sprintf("rpc error: code = %s desc = %s", apiclient::CodeName(st.error_code()),
                            st.error_message()));
}

std::vector<uint8_t> toBytes(const std::string& s) { return {s.begin(), s.end()}; }

// The result messages carry their payload in different fields: `data` for Debug and
// HttpProxyResult, `message` for the others. These overloads let the answer templates fill any of
// them, so a new stream type needs one here.
void setPayload(::driver::SchemaResult& m, std::string p) { m.set_message(std::move(p)); }
void setPayload(::driver::StartResult& m, std::string p) { m.set_message(std::move(p)); }
void setPayload(::driver::RunResult& m, std::string p) { m.set_message(std::move(p)); }
void setPayload(::driver::BatchRunResult& m, std::string p) { m.set_message(std::move(p)); }
void setPayload(::driver::Debug& m, std::string p) { m.set_data(std::move(p)); }
void setPayload(::driver::HttpProxyResult& m, std::string p) { m.set_data(std::move(p)); }

/// A context with the group (when set) and `module`, on top of `parent`.
Context logContext(const Context& parent, const std::string& module) {
  // The group is read at each call, so contexts built after a start request has set a group carry
  // it, while older ones keep what they had.
  Context c = parent;
  std::string group = GroupID();
  if (!group.empty()) c = logger::NewGroupContext(c, group);
  return logger::NewModuleContext(c, module);
}

/// The JSON text of a result. A value the encoder refuses (NaN, infinities, nesting too deep)
/// turns the answer into a failure with the encoder's error instead of a wrong success.
std::string resultText(entity::GrpcResult r) {
  Result<std::string> text = EncodeJson(r);
  // The failure path encodes a second time with a null result and only the error text. If even
  // that text cannot be encoded, the fixed literal is sent, so the requester still gets
  // well-formed JSON with code 400.
  if (text.ok()) return std::move(*text);
  r.Code = 400;
  r.Error = text.error().Text();
  r.Result = nullptr;
  Result<std::string> failure = EncodeJson(r);
  return failure.ok() ? std::move(*failure) : std::string(R"({"code":400,"error":"","result":null})");
}

std::string failureText(const std::string& error) {
  entity::GrpcResult r;
  r.Code = 400;
  r.Error = error;
  r.Result = nullptr;
  return resultText(std::move(r));
}

// Declared ahead of its definition because the receive loop in serveStream uses it further up.
template <class StreamPtr>
void refuse(const char* send_fail, const Context& ctx, const StreamPtr& s,
            const std::string& request, const Error& error);

}  // namespace

/// What request tasks use. Tasks hold it by a shared pointer, so a task that Stop gives up
/// never reaches into a destroyed client.
struct Client::Shared {
  Shared(framework::App& a, std::shared_ptr<framework::Driver> d)
      : app(a), driver(std::move(d)) {
    // A cancellable root with no deadline of its own. Cancelling it reaches the handler contexts
    // and also the connection loop, whose context is derived from it in Start.
    auto [r, cancel] = Context().WithCancel();
    root = r;
    cancel_root = cancel;
  }

  /// A fresh handler context: the request deadline, the group and `module`.
  Context handlerContext(const std::string& module) const {
    // The timeout counts from this call, which handlers make when their task begins, not from the
    // arrival of the request. The parent is the root and not the stream's context, so losing a
    // connection does not cancel a running driver call; Stop does.
    return logContext(root.WithTimeout(CurrentSettings().Timeout), module);
  }

  framework::App& app;
  const std::shared_ptr<framework::Driver> driver;
  Context root;                            // parent of every handler context; set once
  std::function<void()> cancel_root;       // cancels `root` (Stop)
  // Lives here and not in Client because start handlers capture the cache as a raw pointer;
  // holding `Shared` keeps that pointer valid after the client is gone.
  std::shared_ptr<ConfigCache> own_cache;  // only when no cache was given
  // Belongs to the client's shared state, not to a connection, so the order of start requests also
  // holds across a reconnect.
  TurnQueue start_turns;                   // start requests in arrival order
};

/// One channel to the manager and the calls running on it, so that closing the connection ends
/// every call (streams included) the way closing a client connection does.
class Connection {
 public:
  explicit Connection(std::shared_ptr<grpc::Channel> ch)
      : channel(std::move(ch)), stub(::driver::DriverService::NewStub(channel)) {}

  /// Registers a call; false when the connection is already closed.
  bool Track(grpc::ClientContext* c) {
    // The closed flag and the set share one mutex, so a call is either refused here or seen by
    // Close. Without that, a call registered during closing could be missed and keep its thread
    // blocked.
    std::lock_guard lk(mu_);
    if (closed_) return false;
    calls_.insert(c);
    return true;
  }
  // Must run before the context is destroyed, since the set holds plain pointers. Close cancels
  // under the same mutex, so a context cannot vanish while it is being cancelled.
  void Untrack(grpc::ClientContext* c) {
    std::lock_guard lk(mu_);
    calls_.erase(c);
  }
  // Cancels but removes nothing: the threads running the calls wake up with a failure and
  // unregister their own contexts. Calling it again only repeats the cancellation.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto* c : calls_) c->TryCancel();
  }

  const std::shared_ptr<grpc::Channel> channel;
  const std::unique_ptr<::driver::DriverService::Stub> stub;

 private:
  std::mutex mu_;
  std::set<grpc::ClientContext*> calls_;  // Guarded by mu_.
  bool closed_ = false;                   // Guarded by mu_.
};

/// Names and texts of one request stream.
struct Client::StreamDef {
  const char* prefix;
  const char* module;
  const char* send_fail;
};

/// One open stream. Results come from many tasks; `write_mu_` sends them one at a time and
/// stops them once the keeper has half-closed the stream.
template <class Out, class In>
struct Client::Stream {
  // Members are destroyed in reverse order, so the reader-writer goes first, then its context,
  // then the connection with its channel. Keep this one declared first.
  std::shared_ptr<Connection> conn;  // kept while results may still be sent
  grpc::ClientContext ctx;
  using OutMsg = Out;
  // One thread reads while others write, which gRPC allows; two writes at once it does not, hence
  // the lock in Send.
  std::unique_ptr<grpc::ClientReaderWriter<Out, In>> rw;
  std::mutex write_mu;
  // Stays false until the call is open and turns false again before the half-close, so a late
  // result gets an error from Send and never touches a finished stream.
  bool writable = false;  // Guarded by write_mu.

  Error Send(const Out& m) {
    std::lock_guard lk(write_mu);
    if (!writable) return Error::New("stream已关闭");
    if (!rw->Write(m)) return Error::New("stream发送失败");
    return {};
  }
};

namespace {
// Each value indexes both the definitions table in startKeepers and `tasks_`, so the order must
// match that table and the values must stay below kStreamTotal.
constexpr int kSchema = 0, kStart = 1, kRun = 2, kWriteTag = 3, kBatchRun = 4, kDebug = 5,
              kHttpProxy = 6;
}  // namespace

Client::Client(framework::App& app, std::shared_ptr<framework::Driver> driver, ConfigCache& cache,
               RequestLimits limits)
    : shared_(std::make_shared<Shared>(app, std::move(driver))),
      cache_(&cache),
      limits_(limits) {
  // One task set per stream kind, so a flood on one stream cannot use up the places of another.
  // With the default limit of 256, seven kinds allow up to 1792 running requests in total.
  for (int k = 0; k < kStreamTotal; ++k) {
    tasks_.push_back(std::make_unique<RequestTasks>(limits_.per_stream));
  }
}

// The cache has to exist before `cache_` is initialised from it. That works because `shared_` is
// declared before `cache_` in the class, and members are initialised in declaration order.
Client::Client(framework::App& app, std::shared_ptr<framework::Driver> driver,
               RequestLimits limits)
    : shared_([&] {
        auto sh = std::make_shared<Shared>(app, std::move(driver));
        sh->own_cache = std::make_shared<ConfigCache>();
        return sh;
      }()),
      cache_(shared_->own_cache.get()),
      limits_(limits) {
  for (int k = 0; k < kStreamTotal; ++k) {
    tasks_.push_back(std::make_unique<RequestTasks>(limits_.per_stream));
  }
}

// Joins the loop thread before any member is destroyed, as that thread and its keepers use the
// client through `this`.
Client::~Client() { Stop(); }

framework::ManagerClientFactory ClientFactory() {
  return [](framework::Application& app, std::shared_ptr<framework::Driver> driver) {
    return std::unique_ptr<framework::ManagerClient>(
        std::make_unique<Client>(app, std::move(driver), app.configCache()));
  };
}

// The counts are taken one after another while tasks come and go, so the sum is an approximation
// and not a snapshot.
size_t Client::runningRequests() const {
  size_t n = 0;
  for (const auto& t : tasks_) n += t->Running();
  return n;
}

void Client::Start() {
  std::lock_guard lk(life_mu_);
  // A repeated Start does nothing, and neither does a Start after Stop: a stopped client cannot be
  // started again.
  if (started_ || stopped_) return;
  started_ = true;
  auto [loop_ctx, cancel] = logContext(shared_->root, kModuleRun).WithCancel();
  clean_ = cancel;
  // The thread gets its own copy of the context, as the local one ends with this function.
  loop_ = std::jthread([this, loop_ctx = loop_ctx] { connectionLoop(loop_ctx); });
}

// Shuts down in a fixed order: cancel handlers, cancel the loop, close the connection, join the
// loop, then drain the tasks. Draining comes last because the keepers, which spawn tasks, are
// joined by then, so no new ones can appear.
void Client::Stop() {
  {
    // The lock covers only the flag and is released before the long waits. A second caller
    // therefore returns at once, without waiting for the first to finish.
    std::lock_guard lk(life_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  auto log = logger::WithContext(logContext(Context(), kModuleRun));
  log->Infof("停止驱动管理连接");
  // Requests still running are told to finish at once, so they end while the streams close.
  shared_->cancel_root();
  // Empty when Start never ran, as for a client that is created and destroyed unused; the loop
  // thread is then not joinable either.
  if (clean_) clean_();
  // Ends the stream reads that block the keepers, since cancelling the loop's context alone does
  // not wake them.
  close();
  if (loop_.joinable()) loop_.join();
  // Covers a connection the loop may have made after the first close; with none left it does
  // nothing.
  close();
  // A handler that ignores its cancellation must not hold up the shutdown: wait the grace
  // period, then give the rest up (they own what they use).
  const auto deadline = SteadyClock::now() + limits_.stop_grace;
  size_t left = 0;
  for (const auto& t : tasks_) {
    // All stream kinds share one deadline. With a grace of 5000 ms, if the first drain takes 2000
    // ms the next gets at most 3000 ms. Once the time is used up the rest is clamped to zero, so
    // later drains do not wait on a negative duration.
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    left += t->Drain(std::max(rest, std::chrono::milliseconds(0)));
  }
  if (left > 0) {
    log->Warnf("停止驱动管理连接: %d 个请求未在 %s 内结束, 不再等待", left,
               FormatDuration(limits_.stop_grace));
  }
}

void Client::connectionLoop(const Context& loop_ctx) {
  auto log = logger::WithContext(loop_ctx);
  while (!loop_ctx.Done()) {
    auto wait = CurrentSettings().WaitTime;
    if (Error e = oneConnection(loop_ctx); e.failed()) log->Errorf("%s", e.Text());
    // The pause follows every attempt, including a connection that worked for a long time and then
    // ended, so a failing manager is not hit by a tight loop. Cancellation cuts it short.
    sleepCtx(loop_ctx, wait);
  }
}

// Blocks for the whole life of one connection: the health check runs on this thread, and its
// return is the signal to tear everything down.
Error Client::oneConnection(const Context& loop_ctx) {
  if (Error e = connect(loop_ctx); e.failed()) return e;
  auto [stream_ctx, cancel] = loop_ctx.WithCancel();
  std::vector<std::jthread> keepers;
  startKeepers(stream_ctx, keepers);
  healthCheck(stream_ctx);
  // The order matters. Cancelling first keeps the keepers from opening another stream, closing
  // then wakes those blocked in Read, and only after that can joining them finish.
  cancel();
  close();
  keepers.clear();  // joins: every stream ended with the connection
  return {};
}

Error Client::connect(const Context& loop_ctx) {
  std::unique_lock lk(lock_);
  ClientSettings s = CurrentSettings();
  Context ctx = loop_ctx.WithTimeout(s.Timeout);
  logger::WithContext(ctx)->Infof("连接driver: 配置=%s", DescribeDriverGrpc());
  grpc::ChannelArguments args;
  // Turns the limit into bytes in 64-bit arithmetic and caps it, because gRPC takes an int. A
  // limit of 4 gives 4194304; 2048 would give 2147483648, one more than INT_MAX, and is cut to
  // INT_MAX.
  const int64_t limit = std::min<int64_t>(static_cast<int64_t>(s.Limit) * 1048576, INT_MAX);
  args.SetMaxReceiveMessageSize(static_cast<int>(limit));
  args.SetMaxSendMessageSize(static_cast<int>(limit));
  // Each connection is a fresh transport: rebuilding must not reuse a shared subchannel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Reconnect attempts of the transport follow the client's own pace.
  const int wait_ms = static_cast<int>(std::clamp<int64_t>(s.WaitTime.count(), 100, INT_MAX));
  // The first retry comes after at most one second, later ones back off up to the wait time. A
  // wait of 5000 ms gives 1000 and 5000; a wait of 50 ms is raised to 100 and gives 100 for both.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(wait_ms, 1000));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, wait_ms);
  // Creating the channel does not connect it yet; connecting begins when waitReady asks for the
  // state or a call is made. An unreachable manager therefore shows up there and not here.
  std::shared_ptr<grpc::Channel> ch = grpc::CreateCustomChannel(
      Sprintf("%s:%d", s.Host, s.Port), grpc::InsecureChannelCredentials(), args);
  if (!ch) return Error::New("创建driver grpc连接错误");
  conn_ = std::make_shared<Connection>(std::move(ch));
  return {};
}

void Client::close() {
  std::unique_lock lk(lock_);
  // Makes a repeated close harmless, which both Stop and the connection loop rely on.
  if (!conn_) return;
  conn_->Close();
  // Drops only the client's reference. Streams and calls that hold the connection keep the object
  // alive, but can register nothing new on it.
  conn_.reset();
}

// Hands out a shared copy so the lock is held only for the lookup. Callers then run long calls
// without blocking a reconnect, and the connection cannot be destroyed under them.
std::shared_ptr<Connection> Client::connection() const {
  std::shared_lock lk(lock_);
  return conn_;
}

Error Client::waitReady(const std::shared_ptr<Connection>& conn, const Context& ctx) {
  // Passing true also asks an idle channel to start connecting; a plain query could see it stay
  // idle forever.
  grpc_connectivity_state state = conn->channel->GetState(true);
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return {};
      // Gives up at the first failed attempt and does not sit out the transport's backoff; the
      // keeper logs the error and tries again after its own pause.
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return Error::New("rpc error: code = Unavailable desc = 连接驱动管理失败");
      case GRPC_CHANNEL_SHUTDOWN:
        return Error::New(kConnectionClosed);
      default:
        break;
    }
    if (ctx.Done()) return Error::New("context canceled");
    // Waits in slices of 100 ms because the channel knows nothing of `ctx`: a cancellation is
    // noticed at the next slice at the latest.
    conn->channel->WaitForStateChange(state, std::chrono::system_clock::now() + 100ms);
    state = conn->channel->GetState(true);
  }
}

// ---------------------------------------------------------------- health check

void Client::healthCheck(const Context& stream_ctx) {
  ClientSettings s = CurrentSettings();
  logger::WithContext(logContext(stream_ctx, kModuleHealth))->Infof("健康检查: 启动");
  // Gives the streams time to open before they are first counted. With a wait of 5 s and a retry
  // of 3, the first count happens after 15 s.
  auto next_count = SteadyClock::now() + s.WaitTime * s.Retry;
  while (!stream_ctx.Done()) {
    ClientSettings cur = CurrentSettings();
    Context hctx = logContext(stream_ctx, kModuleHealth);
    auto log = logger::WithContext(hctx);
    log->Debugf("健康检查: 开始");
    // Returning from this function is what makes the caller drop the connection and build a new
    // one.
    if (!healthCycle(hctx, cur.WaitTime)) return;
    if (stream_ctx.Done()) break;
    if (SteadyClock::now() > next_count) {
      next_count = SteadyClock::now() + cur.WaitTime * cur.Retry;
      const int32_t n = stream_count_.load();
      log->Debugf("健康检查: 找到流数量=%d", n);
      // A keeper that is pausing between two streams counts as missing, so one stream down at the
      // moment of the count is enough to rebuild the whole connection.
      if (n < kStreamTotal) {
        log->Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", kStreamTotal, n);
        metrics::Process().HealthFailed(metrics::HealthFailure::kStreamCount);
        return;
      }
    }
    sleepCtx(stream_ctx, cur.WaitTime);
  }
  logger::WithContext(logContext(Context(), kModuleHealth))->Infof("健康检查: 停止");
}

bool Client::healthCycle(const Context& hctx, std::chrono::milliseconds wait) {
  ClientSettings s = CurrentSettings();
  auto log = logger::WithContext(hctx);
  ::driver::HealthCheckRequest req;
  req.set_service(s.ServiceID);
  req.set_projectid(s.Project);
  req.set_driverid(s.DriverID);
  // The first try plus the retries: a retry of 3 makes 4 attempts, and a negative value still
  // makes one. Only failed calls are repeated; an answer of any status ends the cycle.
  const int attempts = std::max(0, s.Retry) + 1;
  for (int i = 1; i <= attempts; ++i) {
    Result<::driver::HealthCheckResponse> r = unary<::driver::HealthCheckResponse>(
        hctx.WithTimeout(s.RequestTime), req, &::driver::DriverService::Stub::HealthCheck);
    if (!r.ok()) {
      // The timeout sits on the child context passed to the call, so `hctx` is done only through
      // cancellation, never because one attempt ran out of time.
      if (hctx.Done()) return true;  // cancelled: the caller stops
      logger::WithContext(logger::NewErrorContext(hctx, r.error()))
          ->Errorf("健康检查: 健康检查第 %d 次错误", i);
      metrics::Process().HealthFailed(metrics::HealthFailure::kCall);
      if (!sleepCtx(hctx, wait)) return true;
      continue;
    }
    switch (r->status()) {
      case ::driver::HealthCheckResponse::SERVING:
        log->Debugf("健康检查: 正常");
        // Errors reported along with a serving status are only logged; the connection is kept.
        for (const auto& e : r->errors()) {
          log->Errorf("健康检查: code=%s,错误=%s", ::driver::Error::ErrorCode_Name(e.code()),
                      e.message());
        }
        return true;
      // The manager answers but does not know this driver, so retrying on the same connection is
      // pointless and the caller is told to rebuild at once.
      case ::driver::HealthCheckResponse::SERVICE_UNKNOWN:
        log->Errorf("健康检查: 服务端未找到本驱动服务");
        metrics::Process().HealthFailed(metrics::HealthFailure::kServiceUnknown);
        return false;
      default:
        return true;
    }
  }
  // Reached only when every attempt failed.
  return false;
}

// ---------------------------------------------------------------- unary calls

template <class Resp, class Req, class Method>
Result<Resp> Client::unary(const Context& ctx, const Req& req, Method method) {
  // Takes its own reference, so the connection outlives the call even if the client replaces it
  // meanwhile.
  std::shared_ptr<Connection> conn = connection();
  if (!conn) return Error::New(kNoConnection);
  grpc::ClientContext c;
  if (auto d = ctx.Deadline()) {
    // Contexts keep deadlines on the steady clock while gRPC is given system time here, so the
    // time left is added to the current system time. With 3 s left the call ends 3 s from now; a
    // deadline already past makes it fail right away.
    c.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       *d - SteadyClock::now()));
  }
  if (!conn->Track(&c)) return Error::New(kConnectionClosed);
  Resp resp;
  grpc::Status st;
  {
    // Links the caller's cancellation to the blocking call. The inner scope matters: destroying
    // the callback waits for one that is running, so none can touch `c` after the block.
    std::stop_callback on_cancel(ctx.StopToken(), [&c] { c.TryCancel(); });
    st = ((*conn->stub).*method)(&c, req, &resp);
  }
  // Must happen on success and failure alike, before `c` leaves scope.
  conn->Untrack(&c);
  if (!st.ok()) return statusError(st);
  return resp;
}

// The four report calls differ only in the stub method and request type; connection lookup,
// deadline and cancellation are all handled in `unary`.
Result<::driver::Response> Client::Event(const Context& ctx, const ::driver::Request& req) {
  return unary<::driver::Response>(ctx, req, &::driver::DriverService::Stub::Event);
}
Result<::driver::Response> Client::CommandLog(const Context& ctx, const ::driver::Request& req) {
  return unary<::driver::Response>(ctx, req, &::driver::DriverService::Stub::CommandLog);
}
Result<::driver::Response> Client::UpdateTableData(const Context& ctx,
                                                   const ::driver::Request& req) {
  return unary<::driver::Response>(ctx, req, &::driver::DriverService::Stub::UpdateTableData);
}
Result<::driver::Response> Client::FindTableData(const Context& ctx,
                                                 const ::driver::TableDataRequest& req) {
  return unary<::driver::Response>(ctx, req, &::driver::DriverService::Stub::FindTableData);
}

// ---------------------------------------------------------------- streams

template <class Out, class In, class Open, class OnRequest>
void Client::keepStream(const Context& stream_ctx, const StreamDef& def, Open open,
                        OnRequest on_request) {
  // The stream's own context is not cancelled with the stream context: an open stream ends
  // when the connection is closed.
  auto log = logger::WithContext(logContext(Context(), def.module));
  while (!stream_ctx.Done()) {
    auto wait = CurrentSettings().WaitTime;
    log->Infof("%s: 启动stream", def.prefix);
    // An error comes back from every run, since even an orderly end is reported as end of file. So
    // each end of a stream is logged and followed by the pause before the next try.
    if (Error e = serveStream<Out, In>(stream_ctx, def, open, on_request); e.failed()) {
      logger::WithContext(logger::NewErrorContext(logContext(Context(), def.module), e))
          ->Errorf("%s: stream创建错误", def.prefix);
    }
    sleepCtx(stream_ctx, wait);
  }
  log->Infof("%s: 通过上下文关闭stream检查", def.prefix);
}

// Runs one stream from opening to its final status on the keeper's thread and returns only once
// the stream has ended. Results may be sent by other tasks all that time.
template <class Out, class In, class Open, class OnRequest>
Error Client::serveStream(const Context& stream_ctx, const StreamDef& def, Open& open,
                          OnRequest& on_request) {
  std::shared_ptr<Connection> conn = connection();
  if (!conn) return Error::New(kNoConnection);
  if (Error e = waitReady(conn, stream_ctx); e.failed()) return e;
  ClientSettings s = CurrentSettings();
  // Shared because request tasks keep it for their answer and may finish after this function has
  // returned.
  auto stream = std::make_shared<Stream<Out, In>>();
  stream->conn = conn;
  for (const auto& [k, v] : StreamMetadata(s.ServiceID, s.Project, s.DriverID, s.DriverName)) {
    // Metadata belongs to the call's opening, so it has to be added before `open` below.
    stream->ctx.AddMetadata(k, v);
  }
  // Registered before the stream opens, so a Close at any later moment can cancel it and end the
  // blocking Read.
  if (!conn->Track(&stream->ctx)) return Error::New(kConnectionClosed);
  stream->rw = open(&stream->ctx, conn->stub.get());
  {
    std::lock_guard lk(stream->write_mu);
    stream->writable = true;
  }
  auto log = logger::WithContext(logContext(Context(), def.module));
  log->Infof("%s: stream连接成功", def.prefix);
  // The health check compares this count with the expected seven, so it must be lowered on the way
  // out exactly once.
  stream_count_.fetch_add(1);
  metrics::Process().manager_streams.Add(1);

  // Reused for every message: the next Read overwrites it, so handlers must copy whatever they
  // need out of the request.
  In in;
  while (stream->rw->Read(&in)) {
    // The request boundary: whatever goes wrong while taking a request in, it is answered.
    try {
      // Runs between two reads, so it has to return quickly; the driver work belongs in a task, or
      // the stream would stop taking requests.
      on_request(in, stream);
    } catch (const std::exception& e) {
      refuse(def.send_fail, logContext(Context(), def.module), stream, in.request(),
             Error::New(e.what()));
    } catch (...) {
      refuse(def.send_fail, logContext(Context(), def.module), stream, in.request(),
             Error::New("unknown exception"));
    }
  }

  stream_count_.fetch_sub(1);
  metrics::Process().manager_streams.Add(-1);
  bool half_closed;
  {
    std::lock_guard lk(stream->write_mu);
    // Flag and half-close change under one lock. A result task therefore either writes before the
    // half-close or is refused, as gRPC permits no write after WritesDone.
    stream->writable = false;
    half_closed = stream->rw->WritesDone();
  }
  // Called after Read has returned false, when no more messages are expected; it yields the call's
  // final status.
  grpc::Status st = stream->rw->Finish();
  conn->Untrack(&stream->ctx);
  // Half-closing a call that has already ended cannot succeed; only a live call's refusal is an
  // error worth reporting.
  if (!half_closed && st.ok()) log->Errorf("%s: stream关闭错误", def.prefix);
  if (st.ok()) return ErrEOF();
  return statusError(st);
}

namespace {

/// Runs a driver call under the request's guard and sends its result on `s`: every failure,
/// thrown ones included, becomes a 400 answer.
template <class StreamPtr>
void answer(const char* send_fail, const Context& ctx, const StreamPtr& s,
            const std::string& request, const std::function<Result<Json>()>& call) {
  entity::GrpcResult r;
  // Overwrites all three fields, so nothing of a half-built success can end up in a failure
  // answer.
  auto fail = [&](const std::string& text) {
    r.Code = 400;
    r.Error = text;
    r.Result = nullptr;
  };
  try {
    Result<Json> v = call();
    // A driver that returns an error is answered without a log entry here; only thrown failures
    // are logged in the handlers below.
    if (v.ok()) {
      r.Code = 200;
      r.Error = "";
      r.Result = std::move(*v);
    } else {
      fail(v.error().Text());
    }
  } catch (const Error& e) {
    logger::WithContext(ctx)->Errorf("%+v", Error::WithStack(e));
    fail(e.Text());
  } catch (const std::exception& e) {
    Error err = Error::WithStack(Error::New(e.what()));
    logger::WithContext(ctx)->Errorf("%+v", err);
    fail(err.Text());
  } catch (...) {
    logger::WithContext(ctx)->Errorf("%v", "unknown exception");
    fail("unknown exception");
  }
  typename StreamPtr::element_type::OutMsg msg;
  // The request's identifier is echoed because tasks finish in any order and answers may leave the
  // stream in a different order than the requests came.
  msg.set_request(request);
  setPayload(msg, resultText(std::move(r)));
  // A failed send is only logged. The result is lost if the stream closed while the driver was
  // working; it is not resent on a newer stream.
  if (Error e = s->Send(msg); e.failed()) {
    logger::WithContext(logger::NewErrorContext(ctx, e))->Errorf("%s", send_fail);
  }
}

/// Answers `request` with 400 and `error` straight from the receive loop.
template <class StreamPtr>
void refuse(const char* send_fail, const Context& ctx, const StreamPtr& s,
            const std::string& request, const Error& error) {
  logger::WithContext(logger::NewErrorContext(ctx, error))->Errorf("%s", error.Text());
  typename StreamPtr::element_type::OutMsg msg;
  msg.set_request(request);
  setPayload(msg, failureText(error.Text()));
  if (Error e = s->Send(msg); e.failed()) {
    logger::WithContext(logger::NewErrorContext(ctx, e))->Errorf("%s", send_fail);
  }
}

}  // namespace

template <class Out, class In>
void Client::spawnRequest(int kind, const StreamDef& def, const std::shared_ptr<Stream<Out, In>>& s,
                          const std::string& request, std::function<void()> handler) {
  // With 256 tasks of this kind running at the default limit, the next request is answered 400
  // here. That answer is sent from the keeper's thread, so it comes before the next read.
  if (Error e = tasks_[static_cast<size_t>(kind)]->Spawn(std::move(handler)); e.failed()) {
    refuse(def.send_fail, logContext(Context(), def.module), s, request, e);
  }
}

// Starts the keepers and returns without waiting for their streams to open. They use `this`, which
// holds because oneConnection joins them before the loop goes on.
void Client::startKeepers(const Context& stream_ctx, std::vector<std::jthread>& keepers) {
  // Static on purpose: keepers and handlers hold references to these entries, and a handler given
  // up at shutdown may still read one after the client is gone.
  static const StreamDef defs[kStreamTotal] = {
      {"schema", "Schema", "schema: 配置返回到驱动管理错误"},
      {"start", "启动驱动", "start: 启动驱动结果返回到驱动管理错误"},
      {"执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误"},
      {"写数据点", "写数据点", "写数据点: 写数据点执行结果返回到驱动管理错误"},
      {"批量执行指令", "批量执行指令", "批量执行指令: 批量执行指令结果返回到驱动管理错误"},
      {"调试", "调试", "调试: 调试结果返回到驱动管理错误"},
      {"httpProxy", "Http代理", "httpProxy: 请求结果返回到驱动管理错误"},
  };
  using Stub = ::driver::DriverService::Stub;
  using namespace ::driver;
  // Handlers capture `sh` (never `this`) and the stream: a handler given up by Stop may outlive
  // the client.
  const std::shared_ptr<Shared> sh = shared_;

  // Schema
  keepers.emplace_back([this, sh, stream_ctx, &def = defs[kSchema]] {
    keepStream<SchemaResult, SchemaRequest>(
        stream_ctx, def, [](grpc::ClientContext* c, Stub* st) { return st->SchemaStream(c); },
        [this, sh, &def](const SchemaRequest& req, auto s) {
          spawnRequest(kSchema, def, s, req.request(), [sh, &def, id = req.request(), s] {
            // Built inside the task so that time spent before the task begins does not count
            // against the request's timeout.
            Context ctx = sh->handlerContext(def.module);
            logger::WithContext(ctx)->Debugf("schema: 接收到查询请求");
            answer(def.send_fail, ctx, s, id, [&]() -> Result<Json> {
              Result<std::string> r = sh->driver->Schema(ctx, sh->app);
              if (!r.ok()) return r.error();
              return Json(*r);
            });
          });
        });
  });

  // Start: the configuration is decoded before the next receive, so a bad one is answered at
  // once. Start requests then take effect one after another in arrival order: each applies its
  // log level, device -> table cache and group right before its driver Start, so the last
  // request wins in the driver and in the caches alike.
  keepers.emplace_back([this, sh, stream_ctx, &def = defs[kStart]] {
    keepStream<StartResult, StartRequest>(
        stream_ctx, def, [](grpc::ClientContext* c, Stub* st) { return st->StartStream(c); },
        [this, sh, &def](const StartRequest& req, auto s) {
          // For logging only, without a deadline; the handler makes its own context with the
          // timeout later.
          Context dctx = logContext(Context(), def.module);
          auto log = logger::WithContext(dctx);
          log->Debugf("start: 接收到开始请求");
          Result<entity::Instance> inst = Error::New("unknown exception");
          try {
            inst = DecodeJson<entity::Instance>(req.config());
          } catch (const std::exception& e) {
            inst = Error::New(e.what());
          }
          // A configuration that cannot be decoded takes no ticket, so it never delays the start
          // requests behind it, and the level, cache and group stay as they were.
          if (!inst.ok()) {
            StartResult msg;
            msg.set_request(req.request());
            msg.set_message(failureText(inst.error().Text()));
            if (Error e = s->Send(msg); e.failed()) {
              logger::WithContext(logger::NewErrorContext(dctx, e))
                  ->Errorf("start: 解析配置的错误返回到驱动管理错误");
            }
            return;
          }
          // Taken on the thread that reads the stream, so ticket order is arrival order, whichever
          // task happens to run first. Every ticket must be given back through Done, or later
          // starts would wait for it.
          const uint64_t ticket = sh->start_turns.Take();
          // Keeps the raw configuration next to the decoded one: the driver is given the original
          // bytes, while the decoded form serves only the log level, cache and group.
          auto handler = [sh, &def, cache = cache_, ticket, id = req.request(),
                          config = req.config(), inst = std::move(*inst), s] {
            Context ctx = sh->handlerContext(def.module);
            answer(def.send_fail, ctx, s, id, [&]() -> Result<Json> {
              // The context already has its deadline, so waiting for the turn uses up the
              // request's time: with a timeout of 60 s and 45 s of waiting, 15 s remain for the
              // driver. The 24 h value applies only to a context without a deadline.
              const auto deadline = ctx.Deadline().value_or(SteadyClock::now() + 24h);
              if (!sh->start_turns.WaitTurn(ticket, ctx.StopToken(), deadline)) {
                // Returns before anything is applied, so a start that never got its turn leaves no
                // trace in the log level, cache or group.
                return Error::New("启动请求未执行: 等待前一个启动请求完成时被取消或超时");
              }
              // An absent value leaves the current level alone; true sets 5 and false sets 4.
              if (inst.Debug.has_value()) logger::SetLevel(*inst.Debug ? 5 : 4);
              cache->Refill(inst);
              // An empty group keeps the previous one. Like the cache, it is set before the driver
              // runs and is not rolled back if the driver's Start fails.
              if (!inst.GroupId.empty()) SetGroupID(inst.GroupId);
              if (Error e = sh->driver->Start(ctx, sh->app, toBytes(config)); e.failed()) {
                return e;
              }
              // A successful start has no data to return: the answer carries code 200 and a null
              // result.
              return Json(nullptr);
            });
            // Runs after the answer was sent and also after a failure, a timeout or a thrown
            // error, which `answer` turns into a reply. The next start request can then proceed.
            sh->start_turns.Done(ticket);
          };
          // Spawned directly and not through spawnRequest, because a rejected task also has to
          // give its ticket back; otherwise every later start would wait on a request that never
          // runs.
          if (Error e = tasks_[kStart]->Spawn(std::move(handler)); e.failed()) {
            sh->start_turns.Done(ticket);
            refuse(def.send_fail, dctx, s, req.request(), e);
          }
        });
  });

  // Run and WriteTag share their request and result messages.
  auto run_like = [this, sh, stream_ctx, &keepers](int kind, const StreamDef& def, bool write_tag) {
    // `keepers` is used only during this call and is not captured by the thread. `def` refers to
    // an entry of the static table, so the reference stays valid inside the thread.
    keepers.emplace_back([this, sh, stream_ctx, kind, &def, write_tag] {
      auto open = [write_tag](grpc::ClientContext* c, Stub* st) {
        // Both streams have the same type, so one keeper body serves both and the flag picks the
        // stream here and the driver method below.
        return write_tag ? st->WriteTagStream(c) : st->RunStream(c);
      };
      keepStream<RunResult, RunRequest>(
          stream_ctx, def, open, [this, sh, kind, &def, write_tag](const RunRequest& req, auto s) {
            // The whole request is copied into the task, as several of its fields are needed after
            // the receive loop has moved on.
            spawnRequest(kind, def, s, req.request(), [sh, &def, write_tag, req, s] {
              Context ctx =
                  logger::NewTDMContext(sh->handlerContext(def.module), req.tableid(), req.id(),
                                        def.module);
              logger::WithContext(ctx)->Debugf("%s: 设备表=%s,设备=%s,指令=%s", def.prefix,
                                               req.tableid(), req.id(), req.command());
              entity::Command cmd;
              cmd.Table = req.tableid();
              cmd.Id = req.id();
              cmd.SerialNo = req.serialno();
              cmd.Cmd = toBytes(req.command());
              answer(def.send_fail, ctx, s, req.request(), [&]() -> Result<Json> {
                return write_tag ? sh->driver->WriteTag(ctx, sh->app, cmd)
                                 : sh->driver->Run(ctx, sh->app, cmd);
              });
            });
          });
    });
  };
  run_like(kRun, defs[kRun], false);
  run_like(kWriteTag, defs[kWriteTag], true);

  keepers.emplace_back([this, sh, stream_ctx, &def = defs[kBatchRun]] {
    keepStream<BatchRunResult, BatchRunRequest>(
        stream_ctx, def, [](grpc::ClientContext* c, Stub* st) { return st->BatchRunStream(c); },
        [this, sh, &def](const BatchRunRequest& req, auto s) {
          spawnRequest(kBatchRun, def, s, req.request(), [sh, &def, req, s] {
            Context ctx = logger::NewTableContext(sh->handlerContext(def.module), req.tableid());
            entity::BatchCommand cmd;
            cmd.Table = req.tableid();
            // One request addresses many devices of a single table; the driver gets the full list
            // in one call and gives one result for all of them.
            cmd.Ids.assign(req.id().begin(), req.id().end());
            cmd.SerialNo = req.serialno();
            cmd.Command = toBytes(req.command());
            logger::WithContext(ctx)->Debugf("批量执行指令: 设备表=%s,设备=%+v,指令=%s",
                                             req.tableid(), cmd.Ids, req.command());
            answer(def.send_fail, ctx, s, req.request(),
                   [&]() -> Result<Json> { return sh->driver->BatchRun(ctx, sh->app, cmd); });
          });
        });
  });

  keepers.emplace_back([this, sh, stream_ctx, &def = defs[kDebug]] {
    // This stream uses the same message type in both directions: the request's `data` goes to the
    // driver, and the JSON answer travels back in the same field.
    keepStream<::driver::Debug, ::driver::Debug>(
        stream_ctx, def, [](grpc::ClientContext* c, Stub* st) { return st->DebugStream(c); },
        [this, sh, &def](const ::driver::Debug& req, auto s) {
          spawnRequest(kDebug, def, s, req.request(), [sh, &def, id = req.request(), data = req.data(), s] {
            Context ctx = sh->handlerContext(def.module);
            logger::WithContext(ctx)->Debugf("调试: 请求数据=%s", data);
            answer(def.send_fail, ctx, s, id, [&]() -> Result<Json> {
              return sh->driver->Debug(ctx, sh->app, toBytes(data));
            });
          });
        });
  });

  keepers.emplace_back([this, sh, stream_ctx, &def = defs[kHttpProxy]] {
    keepStream<HttpProxyResult, HttpProxyRequest>(
        stream_ctx, def, [](grpc::ClientContext* c, Stub* st) { return st->HttpProxyStream(c); },
        [this, sh, &def](const HttpProxyRequest& req, auto s) {
          spawnRequest(kHttpProxy, def, s, req.request(), [sh, &def, req, s] {
            Context ctx = sh->handlerContext(def.module);
            logger::WithContext(ctx)->Debugf("httpProxy: type=%s,header=%s,请求数据=%s",
                                             req.type(), req.headers(), req.data());
            answer(def.send_fail, ctx, s, req.request(), [&]() -> Result<Json> {
              std::map<std::string, std::vector<std::string>> header;
              // Headers arrive as JSON text mapping a name to a list of values, such as
              // {"Accept":["a","b"]}. Empty text means no headers and skips the decoder; text that
              // does not decode gives a 400 answer, and the driver is not called.
              if (!req.headers().empty()) {
                Result<std::map<std::string, std::vector<std::string>>> h =
                    DecodeJson<std::map<std::string, std::vector<std::string>>>(req.headers());
                if (!h.ok()) return Errorf("httpProxy流错误:%v", h.error());
                header = std::move(*h);
              }
              return sh->driver->HttpProxy(ctx, sh->app, req.type(), header, toBytes(req.data()));
            });
          });
        });
  });
}

}  // namespace tcd::manager
