/*
 * Checks what scripts get back from context stores shared by runtimes of one host. Most tests call
 * a script handler by operation name and compare its result as JSON, so state left by one call is
 * what the next one reads, and the order of calls matters. A value read in the runtime that put it
 * is the original object, while a runtime on another isolate gets a converted copy. The last two
 * tests cover the console line for a new store and two threads using one context at once.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "script_fixture.h"

namespace tcd::script {
namespace {

using testing::CallJson;
using testing::MakeVM;
using testing::TestConnection;
using testing::TestHost;

// Two runtimes of one table on different isolates, with their client objects.
struct Pair {
  // Members are destroyed in reverse order, so both runtimes go before the connection whose
  // address they were given.
  TestHost host;
  TestConnection conn;
  ScriptVMPtr a, b;
  explicit Pair(const std::string& src) {
    // Each runtime acquires its own isolate but gets the same host, which is what makes them share
    // stores.
    a = MakeVM(host, src, {}, {Engine::Get().AcquireIsolate()});
    b = MakeVM(host, src, {}, {Engine::Get().AcquireIsolate()});
    EXPECT_TRUE(a && b);
    if (a && b) {
      EXPECT_TRUE(a->SetClient(&conn).ok());
      EXPECT_TRUE(b->SetClient(&conn).ok());
    }
  }
};

// handler(c, op, arg): runs the named operation on context "ctx1".
const char* kOps = R"JS(
  var ops = {
    putObj: function (c) { var o = {n: 1}; c.getContext('ctx1').put('o', o); o.n = 2; return c.getContext('ctx1').get('o') === o && c.getContext('ctx1').get('o').n; },
    putBuf: function (c) { c.getContext('ctx1').put('b', Buffer.from([1, 2, 3])); },
    getBuf: function (c) { var v = c.getContext('ctx1').get('b'); return [Buffer.isBuffer(v), Array.prototype.slice.call(v)]; },
    putNested: function (c) { c.getContext('ctx1').put('n', {a: [1, 2], e: [], o: {}, s: 'x', z: null, d: {k: [true]}}); },
    getNested: function (c) { return c.getContext('ctx1').get('n'); },
    getOwn: function (c) { return c.getContext('ctx1').get('o'); },
    putEdge: function (c) { var x = c.getContext('ctx1'); x.put(undefined, 1); x.put('nov'); x.put('nul', null); x.put(1, 'one');
                            return [x.containsKey('nov'), x.containsKey('nul'), x.get('1'), x.containsKey(undefined), x.put('k', 2)]; },
    distinct: function (c) { return c.getContext('ctx1') !== c.getContext('ctx1'); },
    kinds: function (c) { c.getDeviceContext('ctx1').put('dk', 'dev'); return [c.getContext('ctx1').get('dk'), c.getDeviceContext('ctx1').get('dk')]; },
    remove: function (c) { this.__ctx1__ = 1; c.removeContext('ctx1'); return [typeof __ctx1__, c.getContextIds().indexOf('ctx1')]; },
    take: function (c) { var x = c.getContext('ctx1'); x.put('t', 5); return [x.getAndRemove('t'), x.containsKey('t')]; }
  };
  function handler(c, op) { return ops[op](c); })JS";

TEST(ScriptContextTest, SameRuntimeGetsTheSameObject) {
  Pair p(kOps);
  // The script changes n from 1 to 2 after the put, so 2 here proves identity; a copy would give
  // false.
  EXPECT_EQ(CallJson(*p.a, {std::string("putObj")}), "2");
  EXPECT_EQ(CallJson(*p.b, {std::string("getOwn")}), R"({"n":1})");  // copy made at put time
}

TEST(ScriptContextTest, CopiesAcrossRuntimes) {
  Pair p(kOps);
  EXPECT_EQ(CallJson(*p.a, {std::string("putBuf")}), "");
  EXPECT_EQ(CallJson(*p.b, {std::string("getBuf")}), "[true,[1,2,3]]");
  EXPECT_EQ(CallJson(*p.a, {std::string("putNested")}), "");
  // On the other isolate a non-empty array arrives as an object keyed by index, an empty one stays
  // an array, and the null member z is dropped.
  EXPECT_EQ(CallJson(*p.b, {std::string("getNested")}),
            R"({"a":{"0":1,"1":2},"e":[],"o":{},"s":"x","d":{"k":{"0":true}}})");
  EXPECT_EQ(CallJson(*p.a, {std::string("getNested")}),
            R"({"a":[1,2],"e":[],"o":{},"s":"x","z":null,"d":{"k":[true]}})");
}

TEST(ScriptContextTest, KeysValuesAndStores) {
  Pair p(kOps);
  // A put without a value or with an undefined key stores nothing, null counts as a value, and key
  // 1 is found as '1'. The final null is how JSON shows the undefined returned by put.
  EXPECT_EQ(CallJson(*p.a, {std::string("putEdge")}), R"([false,true,"one",false,null])");
  EXPECT_EQ(CallJson(*p.a, {std::string("distinct")}), "true");
  EXPECT_EQ(CallJson(*p.a, {std::string("kinds")}), R"([null,"dev"])");
  EXPECT_EQ(CallJson(*p.a, {std::string("take")}), "[5,false]");
  EXPECT_EQ(CallJson(*p.a, {std::string("remove")}), R"(["undefined",-1])");

  // Another table reaches a store of its own.
  TestHost other;
  TestConnection conn;
  auto c = MakeVM(other, kOps);
  ASSERT_TRUE(c && c->SetClient(&conn).ok());
  EXPECT_EQ(CallJson(*c, {std::string("getNested")}), "");
}

TEST(ScriptContextTest, NewStoreAnnouncedOnce) {
  TestHost host;
  ::testing::internal::CaptureStdout();
  host.contexts.GetContext("a");
  host.contexts.GetContext("a");
  // The device line also reports 1 object although context a exists, because the two kinds are
  // counted apart.
  host.contexts.GetDeviceContext("d1");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "创建上下文, contextId = a, 共有 1 个上下文对象\r\n"
            "创建设备上下文, deviceId = d1, 共有 1 个上下文对象\r\n");
}

TEST(ScriptContextTest, ConcurrentCrossReadsFinish) {
  // Each side writes its own key and reads the other's, so conversions run in both directions
  // while both isolates are busy. The result is true however many reads found a value; finishing
  // is what counts.
  Pair p(R"JS(
    function handler(c, me, other, rounds) {
      var x = c.getContext('shared'), seen = 0;
      for (var i = 0; i < rounds; i++) {
        x.put(me, {i: i, b: Buffer.from([i & 255])});
        var v = x.get(other);
        if (v && typeof v.i === 'number') seen++;
      }
      return seen >= 0;
    })JS");
  auto run = [](ScriptVM* vm, std::string me, std::string other) {
    std::string out;
    for (int round = 0; round < 20; ++round) {
      out = CallJson(*vm, {me, other, int64_t{200}});
      // Stopping at the first other result keeps its text for the final comparison.
      if (out != "true") break;
    }
    return out;
  };
  // The async policy forces real threads; deferred calls would run one after the other inside get,
  // and wait_for would not report ready.
  auto fa = std::async(std::launch::async, run, p.a.get(), "a", "b");
  auto fb = std::async(std::launch::async, run, p.b.get(), "b", "a");
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(fa.get(), "true");
  EXPECT_EQ(fb.get(), "true");
}

}  // namespace
}  // namespace tcd::script
