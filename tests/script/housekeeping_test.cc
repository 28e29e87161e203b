// An isolate in use gives back the garbage its handlers leave in the old generation, without the
// allocation pressure that would make V8 collect on its own: a connection whose handler once held
// megabytes does not keep them for as long as it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "script/engine.h"
#include "script_fixture.h"

namespace tcd::script {
namespace {

using testing::CallJson;
using testing::MakeVM;
using testing::TestHost;

size_t UsedHeap(ScriptVM& vm) {
  v8::Isolate* iso = vm.isolate();
  v8::Locker locker(iso);
  v8::Isolate::Scope scope(iso);
  v8::HeapStatistics hs;
  iso->GetHeapStatistics(&hs);
  return hs.used_heap_size();
}

TEST(ScriptHousekeepingTest, OldGarbageIsGivenBackWhileTheIsolateIsInUse) {
  TestHost host;
  auto vm = MakeVM(host, R"JS(
    var kept = null;
    function handler(c, op) {
      if (op === 'fill') {
        kept = [];
        for (var i = 0; i < 20000; i++) kept.push({i: i, s: 'value ' + i});
        return kept.length;
      }
      if (op === 'drop') kept = null;
      return 0;
    })JS", {WithBuiltinCrcOption()}, {Engine::Get().AcquireIsolate(), {}});
  ASSERT_TRUE(vm);
  using Clock = std::chrono::steady_clock;
  const auto interval = Engine::Get().options().housekeeping_interval;
  // Calls as a connection makes them, long enough for the isolate's first housekeeping to see it
  // settled.
  const auto settled = Clock::now() + interval + std::chrono::milliseconds(500);
  for (int i = 0; i < 1000 && Clock::now() < settled; ++i) {
    ASSERT_EQ(CallJson(*vm, {std::string("ping")}), "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const size_t before = UsedHeap(*vm);
  ASSERT_EQ(CallJson(*vm, {std::string("fill")}), "20000");
  ASSERT_EQ(CallJson(*vm, {std::string("drop")}), "0");
  const size_t filled = UsedHeap(*vm);
  ASSERT_GT(filled, before + (1u << 20)) << "the garbage did not reach the old generation";
  // Then only small calls: what brings the heap back is the housekeeping on entry.
  const auto end = Clock::now() + 6 * interval;
  size_t now = filled;
  for (int i = 0; i < 2000 && Clock::now() < end; ++i) {
    ASSERT_EQ(CallJson(*vm, {std::string("ping")}), "0");
    now = UsedHeap(*vm);
    if (now < before + (512u << 10)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(now, before + (512u << 10)) << "before " << before << ", after filling " << filled;
}

}  // namespace
}  // namespace tcd::script
