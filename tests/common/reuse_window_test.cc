#include "common/reuse_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace tcd {
namespace {

using std::chrono::seconds;

TEST(ReuseWindowTest, KeepsWhatTheLastPeriodNeeded) {
  struct Use {
    int at_s;
    size_t n;
    size_t kept;
    size_t want;
  };
  // Floor 4, period 10 s.
  const std::vector<Use> uses = {
      {0, 64, 64, 64},   // first use opens the first period
      {3, 64, 64, 64},   // high rate: the slots stay
      {11, 1, 64, 64},   // a period with 64-slot uses ends: still needed
      {15, 1, 64, 64},   // within the period
      {21, 2, 64, 4},    // a period of small uses ends: down to the floor
      {22, 200, 200, 200},  // a burst grows the slots again
      {31, 1, 200, 200},    // the burst's period ends
      {41, 6, 200, 6},      // a quiet period: what it needed, above the floor
  };
  ReuseWindow w(4, seconds(10));
  const auto t0 = ReuseWindow::Clock::now();
  for (const Use& u : uses) {
    EXPECT_EQ(w.use(u.n, u.kept, t0 + seconds(u.at_s)), u.want) << "at " << u.at_s << " s";
  }
}

}  // namespace
}  // namespace tcd
