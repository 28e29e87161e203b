// A script that allocates without bound loses its call, not the process: the isolate's heap is
// bounded, the call ends like one closed from outside, and the runtime (and the others sharing
// its isolate) go on.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tcd::script
