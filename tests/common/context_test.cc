/*
 * Checks what contexts derived through WithCancel, WithTimeout and WithDeadline inherit:
 * cancelling an ancestor reaches its descendants, and the earliest deadline on the path applies.
 * Done() reports either cause, while the stop token reports cancellation only.
 */
#include "common/context.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tcd {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, DeadlineChildFollowsItsParentsCancellationAndEarliestDeadline) {
  auto [parent, cancel] = Context().WithCancel();
  const Context later = parent.WithTimeout(1h);
  const Context sooner = later.WithTimeout(1min);
  const Context looser = sooner.WithTimeout(2h);  // cannot widen an ancestor's deadline
  // This deadline has already passed, so the context is done while its parent and its sibling
  // later are not.
  const Context past = parent.WithDeadline(Clock::now() - 1ms);

  EXPECT_FALSE(later.Done());
  EXPECT_TRUE(past.Done());
  EXPECT_LT(*sooner.Deadline(), *later.Deadline());
  EXPECT_EQ(*looser.Deadline(), *sooner.Deadline());
  EXPECT_FALSE(looser.StopToken().stop_requested());

  cancel();
  for (const Context* c : {&later, &sooner, &looser}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(c->StopToken().stop_requested());
  }
}

TEST(ContextTest, DeadlineOnTheBackgroundContextIsNeverCancelledOnlyDue) {
  const Context c = Context().WithTimeout(1h);
  EXPECT_FALSE(c.Done());
  // No ancestor can be cancelled here, so the token can never be stopped and only the deadline can
  // end the context.
  EXPECT_FALSE(c.StopToken().stop_possible());
  ASSERT_TRUE(c.Deadline().has_value());
  EXPECT_TRUE(Context().WithDeadline(Clock::now() - 1ms).Done());
}

TEST(ContextTest, CancelChildOfADeadlineChildSeesTheGrandparentsCancellation) {
  auto [root, cancel_root] = Context().WithCancel();
  // The deadline context between root and child has no cancel function of its own, yet must pass
  // the cancellation on.
  auto [child, cancel_child] = root.WithTimeout(1h).WithCancel();
  EXPECT_FALSE(child.Done());
  cancel_root();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.StopToken().stop_requested());
  (void)cancel_child;
}

}  // namespace
}  // namespace tcd
