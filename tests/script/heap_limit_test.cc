// A script that allocates without bound loses its call, not the process: the isolate's heap is
// bounded, the call ends like one closed from outside, and the runtime (and the others sharing
// its isolate) go on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "script/engine.h"
#include "script_fixture.h"

namespace tcd::script {
namespace {

using testing::CallJson;
using testing::MakeVM;
using testing::TestHost;

TEST(ScriptHeapLimitTest, RunawayAllocationEndsTheCallNotTheProcess) {
  TestHost host;
  auto iso = Engine::Get().AcquireIsolate();
  auto greedy = MakeVM(host, R"JS(
    var calls = 0;
    function handler(c, grow) {
      calls++;
      if (!grow) return calls;
      var keep = [];
      for (var i = 0; i < 1e9; i++) keep.push({i: i, s: 'x' + i, a: [i, i, i]});
      return keep.length;
    })JS", {WithBuiltinCrcOption()}, {iso, {}});
  auto neighbour = MakeVM(host, "function handler(c) { return _.sum([1, 2]); }", {WithBuiltinCrcOption()}, {iso, {}});
  ASSERT_TRUE(greedy && neighbour);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(CallJson(*greedy, {true}), "error: 脚本执行被中断");
    EXPECT_EQ(CallJson(*greedy, {false}), std::to_string(2 * round + 2));
    EXPECT_EQ(CallJson(*neighbour), "3");
  }
}

// A command handler returning a megabyte buffer leaves it as garbage in an isolate that may then
// sit idle: the isolate collects once its calls have allocated enough large buffers, instead of
// holding up to V8's own 64 MiB of them until something else makes it collect.
TEST(ScriptHeapLimitTest, LargeBuffersAreCollectedSoonAfterTheirCalls) {
  TestHost host;
  auto vm = MakeVM(host, "function handler(c, n) { return Buffer.alloc(n, 65); }", {WithBuiltinCrcOption()},
                   {Engine::Get().AcquireIsolate(), {}}, "commandHandler");
  ASSERT_TRUE(vm);
  const auto live = [] { return static_cast<int64_t>(LargeBackingBytesLive()); };
  const int64_t before = live();
  constexpr int64_t kMiB = 1 << 20;
  const int64_t bound = static_cast<int64_t>(Engine::Get().options().large_buffer_collect_bytes) + 2 * kMiB;
  for (int i = 0; i < 48; ++i) {
    auto bytes = vm->CallForBytes(std::vector<Arg>{int64_t{kMiB}});
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    ASSERT_EQ(bytes->size(), static_cast<size_t>(kMiB));
  }
  // Backing stores of a collection are freed by V8's sweeper, possibly on its own thread.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (live() - before > bound && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(live() - before, bound) << "48 MiB returned in 1 MiB buffers";
}

}  // namespace
}  // namespace tcd::script
