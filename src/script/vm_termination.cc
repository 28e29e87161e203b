// Entries into a runtime and how calls end: time limits, interruptions, releasing the isolate.
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "common/format.h"
#include "log/logger.h"
#include "script/vm.h"
#include "script/vm_internal.h"

namespace tcd::script {
namespace {

// A duration the way operators read it elsewhere in the logs ("1.5s", "200ms").
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Sprintf("%ds", d.count() / 1000);
  if (d.count() > 1000) return Sprintf("%ss", goFloatV(static_cast<double>(d.count()) / 1000.0));
  return Sprintf("%dms", d.count());
}

}  // namespace

Error ScriptVM::enter(FnRef<Error(v8::Local<v8::Context>)> body, bool run_js,
                      std::optional<std::chrono::steady_clock::time_point> now) {
  // A discarded runtime runs nothing more (checked again once the lock is ours).
  if (run_js && retired_.load()) return InterruptedError();
  // Held already when this thread's CallBatch has it (the isolate's Locker below is then a
  // cheap nested one).
  std::unique_lock lk(mu_, std::defer_lock);
  const bool held = batch_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  if (!held) lk.lock();
  if (run_js && retired_.load()) return InterruptedError();
  v8::Locker locker(iso_);
  v8::Isolate::Scope is(iso_);
  // Declared before the handle scope, so it reports after the call's values are let go.
  struct LargeBuffers {
    IsolateHost* host;
    size_t before = LargeBackingBytesOnThisThread();
    ~LargeBuffers() { host->NoteLargeBuffers(LargeBackingBytesOnThisThread() - before); }
  } large{isolate_host_.get()};
  v8::HandleScope hs(iso_);
  // The call's time limit starts once the runtime is ours; the caller's reading stands for that
  // when there was no lock to wait for.
  const auto started = now && held ? *now : std::chrono::steady_clock::now();
  isolate_host_->DrainReleased(started);
  v8::Local<v8::Context> ctx = context_.Get(iso_);
  v8::Context::Scope cs(ctx);
  CallState call;
  call.host = isolate_host_.get();
  call.vm = this;
  call.thread = std::this_thread::get_id();
  call.started = started;
  const bool limited = run_js && settings_.timeout.count() > 0;
  if (limited) {
    call.deadline = call.started + settings_.timeout;
    call.has_deadline = true;
  }
  {
    std::lock_guard tl(isolate_host_->term_mu_);
    isolate_host_->running_ = &call;
    call_ = &call;
  }
  interrupt_ = {};
  interrupt_location_.clear();
  Watchdog& watchdog = Engine::Get().watchdog();
  if (run_js) watchdog.Register(&call);
  // Retired between the check above and the registration: end at once all the same.
  if (run_js && retired_.load()) {
    std::lock_guard tl(isolate_host_->term_mu_);
    isolate_host_->CancelLocked(&call);
  }
  Error err = body(ctx);
  if (run_js) watchdog.Unregister(&call);
  {
    std::lock_guard tl(isolate_host_->term_mu_);
    isolate_host_->running_ = nullptr;
    call_ = nullptr;
  }
  // Only now may a pending termination be cleared: nothing can terminate this call any more.
  if (iso_->IsExecutionTerminating()) iso_->CancelTerminateExecution();
  if (call.timed_out) {
    logger::WithContext(logger_ctx_)->Warnf("脚本执行超时: 设备表=%s,脚本=%s. 执行超过 %v, 已中断", table_id_, name_,
                                            DurationText(settings_.timeout));
  }
  return err;
}

CallBatch::CallBatch(ScriptVM* first, ScriptVM* second) {
  if (first == nullptr || (second != nullptr && second->iso_ != first->iso_)) return;
  vms_[count_++] = first;
  if (second != nullptr && second != first) {
    // Always the older runtime's lock first, so two holders can never wait for each other.
    vms_[count_++] = second;
    if (second->id_ < first->id_) std::swap(vms_[0], vms_[1]);
  }
}

void CallBatch::Acquire() {
  if (held_ || count_ == 0) return;
  for (size_t i = 0; i < count_; ++i) vms_[i]->mu_.lock();
  v8::Isolate* iso = vms_[0]->iso_;
  locker_.emplace(iso);
  scope_.emplace(iso);
  for (size_t i = 0; i < count_; ++i) vms_[i]->batch_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  held_ = true;
}

void CallBatch::Release() {
  if (!held_) return;
  for (size_t i = 0; i < count_; ++i) vms_[i]->batch_owner_.store(std::thread::id(), std::memory_order_relaxed);
  scope_.reset();
  locker_.reset();
  for (size_t i = count_; i-- > 0;) vms_[i]->mu_.unlock();
  held_ = false;
}

Error ScriptVM::scriptError(const v8::TryCatch& tc) {
  v8::Local<v8::Context> ctx = context();
  bool timed_out = false, cancelled = false;
  {
    std::lock_guard tl(isolate_host_->term_mu_);
    timed_out = call_ != nullptr && call_->timed_out;
    cancelled = call_ != nullptr && call_->cancelled;
  }
  // The call's own record counts too: host code that rethrew a termination has turned it into
  // an ordinary `throw null`, which V8 no longer reports as one.
  if (tc.HasTerminated() || iso_->IsExecutionTerminating() || interrupt_.failed() || timed_out || cancelled) {
    if (interrupt_.failed()) {
      std::string text = interrupt_.Text();
      if (!interrupt_location_.empty()) text += " at " + interrupt_location_;
      return Error::WithPayload(std::move(text), interrupt_, ScriptInterrupt{false});
    }
    if (timed_out) {
      return Error::WithPayload(Sprintf("脚本执行超时, 超过 %s 被中断", DurationText(settings_.timeout)), Error(),
                                ScriptInterrupt{true});
    }
    return InterruptedError();
  }
  if (!tc.HasCaught()) return Error::New("脚本执行失败");
  return Error::New(ExceptionWithLocation(iso_, ctx, tc));
}

void ScriptVM::Interrupt(const Error& err) {
  interrupt_ = err;
  v8::Local<v8::StackTrace> st = v8::StackTrace::CurrentStackTrace(iso_, 1);
  if (st->GetFrameCount() > 0) {
    v8::Local<v8::StackFrame> f = st->GetFrame(iso_, 0);
    interrupt_location_ = Sprintf("%s:%d:%d", ToUtf8(iso_, f->GetScriptName()), f->GetLineNumber(),
                                  f->GetColumn());
  }
  iso_->TerminateExecution();
  // V8 acts on a termination only at its next check; entering JS once makes it act now.
  v8::Local<v8::Context> ctx = context();
  (void)kick_.Get(iso_)->Call(ctx, v8::Undefined(iso_), 0, nullptr);
}

void ScriptVM::Sleep(std::chrono::milliseconds ms) {
  CallState* call = call_;
  if (call == nullptr) return;
  WithoutIsolate([&](const Context&) {
    std::unique_lock tl(isolate_host_->term_mu_);
    call->wake.wait_for(tl, ms, [&] { return call->timed_out || call->cancelled; });
  });
}

void ScriptVM::CancelRunningCall() {
  IsolateHost& h = *isolate_host_;
  std::lock_guard tl(h.term_mu_);
  CallState* call = call_;
  if (call != nullptr && call->thread != std::this_thread::get_id()) h.CancelLocked(call);
}

void ScriptVM::Retire() {
  retired_.store(true);
  CancelRunningCall();
}

bool ScriptVM::WithoutIsolate(const std::function<void(const Context&)>& fn) {
  CallState* call = call_;
  IsolateHost& h = *isolate_host_;
  Context base;
  if (call != nullptr && call->has_deadline) base = base.WithDeadline(call->deadline);
  auto [ctx, cancel] = base.WithCancel();
  bool expired = false;
  {
    std::lock_guard tl(h.term_mu_);
    expired = call != nullptr && (call->timed_out || call->cancelled);
    h.running_ = nullptr;  // the watchdog must not terminate whatever runs here meanwhile
    if (call != nullptr) call->cancel_blocking = cancel;
  }
  if (!expired && !iso_->IsExecutionTerminating()) {
    v8::Unlocker unlocker(iso_);
    fn(ctx);
  }
  {
    std::lock_guard tl(h.term_mu_);
    h.running_ = call;
    if (call != nullptr) call->cancel_blocking = nullptr;
    // A limit that passed meanwhile counts as reached even before the watchdog gets to it.
    if (call != nullptr && call->has_deadline && std::chrono::steady_clock::now() >= call->deadline) {
      call->timed_out = true;
    }
    expired = call != nullptr && (call->timed_out || call->cancelled);
  }
  if (expired) {
    iso_->TerminateExecution();
    // V8 acts on a termination only at its next check; entering JS once makes it act now.
    (void)kick_.Get(iso_)->Call(context(), v8::Undefined(iso_), 0, nullptr);
  }
  return !iso_->IsExecutionTerminating();
}
}  // namespace tcd::script
