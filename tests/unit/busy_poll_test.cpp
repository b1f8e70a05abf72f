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
        norv::detail::BusyPollState setting;
        setting.microseconds.store(c.setting);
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
    norv::detail::BusyPollState setting;
    BusyPoll poll(&setting, TestClock);
    clockReads = 0;
    for (int i = 0; i < 100; ++i) {
        poll.Finished();
        EXPECT_FALSE(poll.Polling());
    }
    EXPECT_EQ(clockReads, 0);

    setting.microseconds.store(20);
    EXPECT_FALSE(poll.Polling()) << "the poll started before the change";
    poll.Finished();
    now += 10 * kUs;
    EXPECT_TRUE(poll.Polling());

    setting.microseconds.store(0);
    EXPECT_TRUE(poll.Polling()) << "the poll in progress ends at its own length";
    now += 10 * kUs;
    EXPECT_FALSE(poll.Polling());
    poll.Finished();
    EXPECT_FALSE(poll.Polling());
}

// A poll runs from the channel's last work, whoever did it: in an exchange of requests and
// replies the next request comes a round trip after the receive thread's own last work, but
// soon after the reply the dispatch thread sent. A thread's own work counts as well when it is
// the later one.
TEST(BusyPollTest, RunsFromTheChannelsLastWork) {
    struct Case {
        const char* name;
        int64_t other;  // When the other work was done, from the thread's own last work (ns).
        bool send;      // The other work is a send of the application (else another thread's).
        int64_t after;  // Nanoseconds from the thread's own last work to the question.
        bool polling;
    };
    const Case cases[] = {
        {"another thread's later work", 40 * kUs, false, 80 * kUs, true},
        {"a later send", 40 * kUs, true, 80 * kUs, true},
        {"past the later work's poll", 40 * kUs, true, 90 * kUs, false},
        {"earlier work counts for nothing", -40 * kUs, false, 30 * kUs, true},
        {"earlier work, past the own poll", -40 * kUs, true, 50 * kUs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        norv::detail::BusyPollState state;
        state.microseconds.store(50);
        BusyPoll self(&state, TestClock);
        BusyPoll other(&state, TestClock);
        const int64_t start = 1000 * kUs;
        now = start;
        if (c.other < 0) {
            now = start + c.other;
            c.send ? state.NoteWork(TestClock) : other.Finished();
            now = start;
            self.Finished();
        } else {
            self.Finished();
            now = start + c.other;
            c.send ? state.NoteWork(TestClock) : other.Finished();
        }
        now = start + c.after;
        EXPECT_EQ(self.Polling(), c.polling);
    }
}

// A send with the poll off reads no clock.
TEST(BusyPollTest, SendsWithThePollOffReadNoClock) {
    norv::detail::BusyPollState state;
    clockReads = 0;
    for (int i = 0; i < 100; ++i) {
        state.NoteWork(TestClock);
    }
    EXPECT_EQ(clockReads, 0);
}

TEST(BusyPollTest, NoSettingNeverPolls) {
    BusyPoll poll(nullptr, TestClock);
    poll.Finished();
    EXPECT_FALSE(poll.Polling());
}

}  // namespace
