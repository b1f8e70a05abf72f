// The busy poll of the library's threads (SetBusyPoll), driven by a clock the test sets: off by
// default, and with a setting, a look for work again only within that long after the last work.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "channel/watch.h"

namespace {

using norv::detail::BusyPoll;

int64_t now = 0;  // The test's clock, in nanoseconds.
int clockReads = 0;
int64_t TestClock() {
    ++clockReads;
    return now;
}

constexpr int64_t kUs = 1000;

TEST(BusyPollTest, PollsOnlyWithinTheSettingAfterTheLastWork) {
    struct Case {
        const char* name;
        int setting;    // Microseconds, as SetBusyPoll stores them.
        int64_t after;  // Nanoseconds from the last work to the question.
        bool polling;
    };
    const Case cases[] = {
        {"off by default", 0, 0, false},       {"off, later", 0, 10 * kUs, false},
        {"right after the work", 50, 0, true}, {"just inside", 50, 50 * kUs - 1, true},
        {"at the end", 50, 50 * kUs, false},   {"well past", 50, 1000 * kUs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> setting{c.setting};
        BusyPoll poll(&setting, TestClock);
        now = 1000 * kUs;
        poll.Finished();
        now += c.after;
        EXPECT_EQ(poll.Polling(), c.polling);
    }
}

// The default costs a thread no clock read per piece of work; a change of the setting (any
// thread, any time) counts from the next piece of work.
TEST(BusyPollTest, OffReadsNoClockAndChangesApplyAfterTheNextWork) {
    std::atomic<int> setting{0};
    BusyPoll poll(&setting, TestClock);
    clockReads = 0;
    for (int i = 0; i < 100; ++i) {
        poll.Finished();
        EXPECT_FALSE(poll.Polling());
    }
    EXPECT_EQ(clockReads, 0);

    setting.store(20);
    EXPECT_FALSE(poll.Polling()) << "the poll started before the change";
    poll.Finished();
    now += 10 * kUs;
    EXPECT_TRUE(poll.Polling());

    setting.store(0);
    EXPECT_TRUE(poll.Polling()) << "the poll in progress ends at its own length";
    now += 10 * kUs;
    EXPECT_FALSE(poll.Polling());
    poll.Finished();
    EXPECT_FALSE(poll.Polling());
}

TEST(BusyPollTest, NoSettingNeverPolls) {
    BusyPoll poll(nullptr, TestClock);
    poll.Finished();
    EXPECT_FALSE(poll.Polling());
}

}  // namespace
