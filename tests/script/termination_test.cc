// Interruptions (time limit, a built-in's abort) that strike inside host code: the result's JSON
// encoding, a context copy and Buffer.from of a cross-runtime read. Each must end the call with
// the interruption's own error, stay uncatchable by the script, and leave the runtime usable.
// Then the ending of a runtime from outside (close, Stop), which needs no time limit.
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/format.h"
#include "script_fixture.h"

namespace tcd::script {
namespace {

using testing::CallJson;
using testing::MakeVM;
using testing::TestConnection;
using testing::TestHost;

bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// handler(c, op): each op ends up in host code that the interruption strikes; a script that got
// to catch it answers 'caught'.
const char* kOps = R"JS(
  function endless() { while (true) {} }
  function badCrc() { crc.checksum16('str', 1); }
  var ops = {
    stringifyTimeout: function (c) { return {a: 1, get x() { endless(); }}; },
    stringifyAbort: function (c) { return {a: 1, get x() { badCrc(); }}; },
    putTimeout: function (c) {
      try { c.getContext('k').put('v', {a: 1, get x() { endless(); }}); } catch (e) {}
      return 'caught';
    },
    putAbort: function (c) {
      try { c.getContext('k').put('v', {a: 1, get x() { badCrc(); }}); } catch (e) {}
      return 'caught';
    },
    putBuf: function (c) { c.getContext('k').put('buf', {b: Buffer.from([1, 2])}); },
    readTimeout: function (c) {
      var from = Buffer.from;
      Buffer.from = function () { endless(); };
      try { c.getContext('k').get('buf'); } catch (e) {} finally { Buffer.from = from; }
      return 'caught';
    },
    readAbort: function (c) {
      var from = Buffer.from;
      Buffer.from = function () { badCrc(); };
      try { c.getContext('k').get('buf'); } catch (e) {} finally { Buffer.from = from; }
      return 'caught';
    },
    stored: function (c) { return c.getContext('k').containsKey('v'); },
    ok: function (c) { return 'ok'; }
  };
  function handler(c, op) { return ops[op](c); })JS";

TEST(ScriptTerminationTest, InterruptionInsideHostCodeEndsTheCallWithItsOwnError) {
  TestHost host;
  TestConnection conn;
  VMSettings settings;
  settings.timeout = std::chrono::milliseconds(200);
  // Two runtimes on separate isolates: a read by `b` of what `a` stored is a copy (Buffer.from).
  settings.isolate = Engine::Get().AcquireIsolate();
  auto a = MakeVM(host, kOps, {WithBuiltinCrcOption()}, settings);
  settings.isolate = Engine::Get().AcquireIsolate();
  auto b = MakeVM(host, kOps, {WithBuiltinCrcOption()}, settings);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SetClient(&conn).ok());
  ASSERT_TRUE(b->SetClient(&conn).ok());
  ASSERT_EQ(CallJson(*a, {std::string("putBuf")}), "");

  const std::string timeout = "error: 脚本执行超时, 超过 200ms 被中断";
  const std::string abort = "error: data 参数不是有效的 Buffer 对象, str at parseHandler:";
  struct Case {
    std::string op;
    std::string want_prefix;
  };
  for (const Case& c : std::vector<Case>{{"stringifyTimeout", timeout},
                                         {"stringifyAbort", abort},
                                         {"putTimeout", timeout},
                                         {"putAbort", abort},
                                         {"readTimeout", timeout},
                                         {"readAbort", abort}}) {
    SCOPED_TRACE(c.op);
    std::string got = CallJson(*b, {c.op});
    EXPECT_TRUE(StartsWith(got, c.want_prefix)) << got;
    EXPECT_EQ(CallJson(*b, {std::string("ok")}), "\"ok\"");  // the runtime goes on
  }
  // An interrupted put stores nothing (the value was never read whole).
  EXPECT_EQ(CallJson(*a, {std::string("stored")}), "false");
}

// Readers elsewhere rethrow a termination they caught, which turns it into `throw null`; the call
// still ends with the time-out error, never "null".
TEST(ScriptTerminationTest, ReaderThatRethrowsStillGetsTheTimeout) {
  TestHost host;
  VMSettings settings;
  settings.timeout = std::chrono::milliseconds(200);
  auto vm = MakeVM(host, "function handler() { return {get x() { while (true) {} }}; }", {}, settings);
  ASSERT_TRUE(vm);
  Error err = vm->CallWithClient({}, [&](v8::Local<v8::Value> v) -> Error {
    v8::TryCatch tc(vm->isolate());
    if (v8::JSON::Stringify(vm->context(), v).IsEmpty() && tc.HasTerminated()) tc.ReThrow();
    return {};
  });
  EXPECT_TRUE(StartsWith(err.Text(), "脚本执行超时, 超过 200ms 被中断")) << err.Text();
}


// ---- ending a runtime from outside (close, Stop): no time limit is set in these tests ----

const char* kEndable = R"JS(
  function handler(c, op) {
    if (op == 'ok') return 'ok';
    c.send(Buffer.from([1]));  // tells the test the call is under way
    if (op == 'spin') { try { while (true) {} } catch (e) {} return 'caught'; }
    if (op == 'sleep') { apilib.SleepMill(600000); return 'woke'; }
    if (op == 'close') { c.close(); return 'after close'; }
    if (op == 'compute') { var t = Date.now(); while (Date.now() - t < 800) {} return 'done'; }
  })JS";

// Sends are counted so a test can wait until a call is under way.
class SignallingConnection : public TestConnection {
 public:
  std::function<void()> on_close;
  void Close() override {
    if (on_close) on_close();
  }
  bool WaitSent(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (sent.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST(ScriptEndTest, CancelEndsASpinningOrSleepingCallAtOnceAndTheNextCallRuns) {
  TestHost host;
  for (const char* op : {"spin", "sleep"}) {
    SCOPED_TRACE(op);
    SignallingConnection conn;
    auto vm = MakeVM(host, kEndable);
    ASSERT_TRUE(vm);
    ASSERT_TRUE(vm->SetClient(&conn).ok());
    auto call = std::async(std::launch::async, [&] { return CallJson(*vm, {std::string(op)}); });
    ASSERT_TRUE(conn.WaitSent(1));
    const auto t0 = std::chrono::steady_clock::now();
    vm->CancelRunningCall();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(call.get(), "error: 脚本执行被中断");  // the script's catch never saw it
    EXPECT_EQ(CallJson(*vm, {std::string("ok")}), "\"ok\"");
  }
}

// On a shared isolate only the runtime being ended loses its call.
TEST(ScriptEndTest, CancelOnASharedIsolateStrikesOnlyItsOwnRuntime) {
  TestHost host;
  SignallingConnection ca, cb;
  VMSettings shared{Engine::Get().AcquireIsolate()};
  auto a = MakeVM(host, kEndable, {WithBuiltinCrcOption()}, shared);
  auto b = MakeVM(host, kEndable, {WithBuiltinCrcOption()}, shared);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SetClient(&ca).ok());
  ASSERT_TRUE(b->SetClient(&cb).ok());
  auto sleeping = std::async(std::launch::async, [&] { return CallJson(*a, {std::string("sleep")}); });
  ASSERT_TRUE(ca.WaitSent(1));
  // `a` sleeps without the isolate, so `b` gets to compute in it; `a` is ended meanwhile.
  auto computing = std::async(std::launch::async, [&] { return CallJson(*b, {std::string("compute")}); });
  ASSERT_TRUE(cb.WaitSent(1));
  a->CancelRunningCall();
  ASSERT_EQ(sleeping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(computing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(sleeping.get(), "error: 脚本执行被中断");
  EXPECT_EQ(computing.get(), "\"done\"");
}

// Runtimes held by a CallBatch (the receive loop's split and parse) keep both guarantees: a
// blocking call lets other runtimes of the isolate run, and a call can still be ended from outside.
TEST(ScriptEndTest, HeldRuntimesLetTheIsolateGoWhileBlockedAndCanStillBeEnded) {
  TestHost host;
  SignallingConnection ca, cb, cc;
  VMSettings shared{Engine::Get().AcquireIsolate()};
  auto a = MakeVM(host, kEndable, {}, shared);
  auto b = MakeVM(host, kEndable, {}, shared);
  auto c = MakeVM(host, kEndable, {}, shared);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->SetClient(&ca).ok());
  ASSERT_TRUE(b->SetClient(&cb).ok());
  ASSERT_TRUE(c->SetClient(&cc).ok());
  auto held = std::async(std::launch::async, [&] {
    CallBatch batch(b.get(), a.get());
    batch.Acquire();
    std::vector<std::string> got;
    got.push_back(CallJson(*a, {std::string("ok")}));
    got.push_back(CallJson(*b, {std::string("sleep")}));
    got.push_back(CallJson(*a, {std::string("ok")}));
    batch.Release();
    got.push_back(CallJson(*b, {std::string("ok")}));
    return got;
  });
  ASSERT_TRUE(cb.WaitSent(1));
  // `b` sleeps without the isolate: `c` computes meanwhile, then `b` is ended.
  auto computing = std::async(std::launch::async, [&] { return CallJson(*c, {std::string("compute")}); });
  ASSERT_TRUE(cc.WaitSent(1));
  ASSERT_EQ(computing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(computing.get(), "\"done\"");
  b->CancelRunningCall();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(held.get(), (std::vector<std::string>{"\"ok\"", "error: 脚本执行被中断", "\"ok\"", "\"ok\""}));
  // Released: any thread may call them again.
  EXPECT_EQ(CallJson(*a, {std::string("ok")}), "\"ok\"");
}

// Batches on two threads take turns on one isolate, with calls made outside a run in between: all
// answer right, and once both have ended any thread may use the runtimes.
TEST(ScriptEndTest, BatchesOnOneIsolateTakeTurnsAcrossThreads) {
  TestHost host;
  VMSettings shared{Engine::Get().AcquireIsolate()};
  const char* counting = R"JS(
    var n = 0;
    function handler(c, x) { n += x; return [n, String(x).repeat(3), {k: x}]; })JS";
  std::vector<ScriptVMPtr> vms;
  for (int i = 0; i < 4; ++i) {
    vms.push_back(MakeVM(host, counting, {}, shared));
    ASSERT_TRUE(vms.back());
  }
  auto run = [&](ScriptVM* a, ScriptVM* b) {
    CallBatch batch(a, b);
    std::string wrong;
    for (int64_t round = 1; round <= 40 && wrong.empty(); ++round) {
      batch.Acquire();
      const std::string got = CallJson(*a, {round}) + CallJson(*b, {round});
      batch.Release();
      const std::string outside = CallJson(*b, {int64_t{0}});  // unheld, between runs
      const int64_t sum = round * (round + 1) / 2;
      const std::string want = Sprintf("[%d,\"%d%d%d\",{\"k\":%d}]", sum, round, round, round, round);
      if (got != want + want || outside != Sprintf("[%d,\"000\",{\"k\":0}]", sum)) wrong = got + " " + outside;
    }
    return wrong;
  };
  auto first = std::async(std::launch::async, run, vms[0].get(), vms[1].get());
  auto second = std::async(std::launch::async, run, vms[2].get(), vms[3].get());
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(CallJson(*vms[0], {int64_t{1}}), R"([821,"111",{"k":1}])");
}

TEST(ScriptEndTest, RetiredRuntimeEndsEveryCallAtOnce) {
  TestHost host;
  SignallingConnection conn;
  auto vm = MakeVM(host, kEndable);
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  auto call = std::async(std::launch::async, [&] { return CallJson(*vm, {std::string("spin")}); });
  ASSERT_TRUE(conn.WaitSent(1));
  vm->Retire();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(call.get(), "error: 脚本执行被中断");
  // Later calls do not run at all.
  EXPECT_EQ(CallJson(*vm, {std::string("spin")}), "error: 脚本执行被中断");
  std::lock_guard lk(conn.mu);
  EXPECT_EQ(conn.sent.size(), 1u);
}

// A script that closes its own connection ends the other calls, never its own.
TEST(ScriptEndTest, CancelFromTheCallsOwnThreadLeavesItRunning) {
  TestHost host;
  SignallingConnection conn;
  auto vm = MakeVM(host, kEndable);
  ASSERT_TRUE(vm);
  conn.on_close = [&] { vm->CancelRunningCall(); };
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  EXPECT_EQ(CallJson(*vm, {std::string("close")}), "\"after close\"");
}

}  // namespace
}  // namespace tcd::script
