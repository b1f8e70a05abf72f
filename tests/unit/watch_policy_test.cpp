// The watch policy of the receive and dispatch threads, driven by a clock the test sets: when a
// thread looks for work again rather than sleeping, and how the watch shrinks while work pauses.
#include <gtest/gtest.h>

#include "channel/watch.h"

namespace {

using norv::detail::kExchangeGapNanoseconds;
using norv::detail::kMaxWatchNanoseconds;
using norv::detail::WatchPolicy;
using norv::detail::WatchWindow;

long now = 0;  // The test's clock, in nanoseconds.
long TestClock() {
    return now;
}

constexpr long kUs = 1000;

// Work done at `now`, then the next work found `gap` later (slept for or not).
void Exchange(WatchPolicy& policy, long gap, bool slept, bool small, bool behind) {
    policy.Finished();
    now += gap;
    policy.Found(slept, small, behind);
}

TEST(WatchPolicyTest, WatchesAfterExchangesAndWhenBehindOnly) {
    struct Case {
        const char* name;
        long gap;
        bool small;
        bool behind;
        bool watches;
    };
    const Case cases[] = {
        {"a reply after a gap", kExchangeGapNanoseconds, true, false, true},
        {"a streamed packet, back to back", kExchangeGapNanoseconds - 1, true, false, false},
        {"a large batch after a gap", 50 * kUs, false, false, false},
        {"behind its peers, back to back", 0, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now = 1000000;
        WatchPolicy policy(true, TestClock);
        Exchange(policy, c.gap, false, c.small, c.behind);
        policy.Finished();
        EXPECT_EQ(policy.Watching(), c.watches);
    }
}

TEST(WatchPolicyTest, AWatchEndsAfterItsWindow) {
    now = 1000000;
    WatchPolicy policy(true, TestClock);
    Exchange(policy, 20 * kUs, false, true, false);
    policy.Finished();
    now += kMaxWatchNanoseconds - 1;
    EXPECT_TRUE(policy.Watching());
    now += 1;
    EXPECT_FALSE(policy.Watching());
}

TEST(WatchPolicyTest, LongPausesShrinkTheWatchToNothingAndAShortGapRestoresIt) {
    now = 1000000;
    WatchPolicy policy(true, TestClock);
    // Replies that each come after the thread slept through a gap longer than a watch: each
    // halves the window, so a paused peer costs a few watches at most.
    int watches = 0;
    for (int i = 0; i < 20; ++i) {
        Exchange(policy, 10 * kMaxWatchNanoseconds, true, true, false);
        policy.Finished();
        if (policy.Watching()) {
            ++watches;
        }
    }
    EXPECT_GT(watches, 0);
    EXPECT_LT(watches, 10);
    EXPECT_FALSE(policy.Watching());
    // A reply that a full watch would have caught brings the full window back.
    Exchange(policy, 50 * kUs, true, true, false);
    policy.Finished();
    now += kMaxWatchNanoseconds - 1;
    EXPECT_TRUE(policy.Watching());
}

// Round trips slowed past a watch once (both sides then sleep, so every gap stays long) get a
// full watch again after a bounded number of sleeps, and keep it once a watch catches a reply.
TEST(WatchPolicyTest, AWatchIsTriedAgainAfterSleepsWithoutOne) {
    now = 1000000;
    WatchPolicy policy(true, TestClock);
    const long slow = 2 * kMaxWatchNanoseconds;
    int sleeps = 0;
    while (sleeps < 100) {
        Exchange(policy, slow, true, true, false);
        ++sleeps;
        policy.Finished();
        if (!policy.Watching()) {
            break;
        }
    }
    ASSERT_LT(sleeps, 100) << "the watch never shrank to none";
    int off = 0;
    for (; off < 2 * WatchWindow::kProbeSleeps; ++off) {
        Exchange(policy, slow, true, true, false);
        policy.Finished();
        if (policy.Watching()) {
            break;
        }
    }
    EXPECT_EQ(off + 1, WatchWindow::kProbeSleeps);
    // The tried watch catches the next reply, without a sleep: the watch stays.
    Exchange(policy, 30 * kUs, false, true, false);
    policy.Finished();
    now += kMaxWatchNanoseconds - 1;
    EXPECT_TRUE(policy.Watching());
}

TEST(WatchPolicyTest, NeverWatchesWhenDisabled) {
    now = 1000000;
    WatchPolicy policy(false, TestClock);
    Exchange(policy, 20 * kUs, true, true, true);
    policy.Finished();
    EXPECT_FALSE(policy.Enabled());
    EXPECT_FALSE(policy.Watching());
}

}  // namespace
