// The linger of ended connections, driven by a clock the test sets: when each lingering record
// runs out (its own limit, a Close()'s deadline, or silence for the idle timeout without a
// limit), how long the loop may wait for the next, and what is left of a linger when a close's
// deadline comes first. Records without descriptors: nothing here touches a socket.
#include "channel/linger.h"

#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cstdint>
#include <vector>

#include "channel/channel_core.h"
#include "channel/record.h"

namespace {

using norv::detail::BlockOf;
using norv::detail::ChannelCore;
using norv::detail::EndState;
using norv::detail::kEndClosed;
using norv::detail::kNoLingerLimitMs;
using norv::detail::Linger;

int64_t now = 0;  // The test's clock, in milliseconds.
int64_t TestClock() {
    return now;
}

class LingerListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        now = 1000000;
        core_ = new ChannelCore;
    }
    void TearDown() override {
        for (IPCSocket1* record : records_) {
            norv::detail::DeleteUnpublishedRecord(record);
        }
        norv::detail::Unref(core_);
    }

    // A record whose end this side asked and the loop met, ready to linger.
    IPCSocket1* Ended() {
        IPCSocket1* record = norv::detail::NewRecord(-1, 0, nullptr, 1);
        EXPECT_NE(record, nullptr);
        records_.push_back(record);
        BlockOf(record)->end.Ask(kEndClosed);
        BlockOf(record)->end.Meet(kEndClosed, 0);
        return record;
    }

    // The records Check finds run out now.
    std::vector<IPCSocket1*> RanOut(Linger* linger) {
        std::vector<IPCSocket1*> out;
        linger->Check([&out](IPCSocket1* record) { out.push_back(record); });
        return out;
    }

    ChannelCore* core_ = nullptr;
    std::vector<IPCSocket1*> records_;
};

TEST_F(LingerListTest, EachRecordRunsOutAtItsOwnTimeAndTheWaitEndsForTheNext) {
    Linger linger(core_, TestClock);
    EXPECT_EQ(linger.WaitLimit(1000), 1000);  // Nothing lingers: the wait is left alone.
    IPCSocket1* late = Ended();
    IPCSocket1* early = Ended();
    IPCSocket1* peerEnds = Ended();
    ASSERT_TRUE(linger.Start(late, 300));
    ASSERT_TRUE(linger.Start(early, 100));
    ASSERT_TRUE(linger.Start(peerEnds, 50));
    EXPECT_EQ(BlockOf(late)->end.State(), EndState::kLingering);
    EXPECT_EQ(linger.NextDue(), now + 50);
    EXPECT_EQ(linger.WaitLimit(1000), 50);
    EXPECT_EQ(linger.WaitLimit(20), 20);

    linger.Stop(peerEnds);  // Its peer's end arrived.
    now += 99;
    EXPECT_TRUE(RanOut(&linger).empty());
    EXPECT_EQ(linger.WaitLimit(1000), 1);
    now += 1;
    EXPECT_EQ(RanOut(&linger), std::vector<IPCSocket1*>{early});
    EXPECT_EQ(linger.WaitLimit(1000), 200);
    now += 200;
    EXPECT_EQ(RanOut(&linger), std::vector<IPCSocket1*>{late});
    EXPECT_TRUE(linger.Empty());
}

TEST_F(LingerListTest, WithoutALimitARecordRunsOutAfterTheIdleTimeoutOfSilence) {
    core_->lingerMs.store(-1);
    core_->idleTimeoutMs.store(600);
    Linger linger(core_, TestClock);
    IPCSocket1* record = Ended();
    ASSERT_TRUE(linger.Start(record, linger.Left(record, 0)));
    EXPECT_EQ(linger.NextDue(), now + 600);
    now += 500;
    linger.Drained(record);  // Bytes arrived: silence starts again.
    now += 500;
    // Due by its first stamp, but not since the bytes: nothing runs out.
    linger.Check([](IPCSocket1*) {});
    EXPECT_FALSE(linger.Empty());
    now += 100;
    EXPECT_EQ(RanOut(&linger), std::vector<IPCSocket1*>{record});

    // Without an idle timeout either, it lingers until its peer's end.
    core_->idleTimeoutMs.store(0);
    IPCSocket1* forever = Ended();
    ASSERT_TRUE(linger.Start(forever, linger.Left(forever, 0)));
    now += 1000000;
    EXPECT_TRUE(RanOut(&linger).empty());
    // A close's deadline ends it as well.
    linger.DoneBy(now + 10);
    EXPECT_EQ(linger.WaitLimit(1000), 10);
    now += 10;
    EXPECT_EQ(RanOut(&linger), std::vector<IPCSocket1*>{forever});
}

struct LeftCase {
    const char* name;
    int lingerMs;       // SetLinger.
    int64_t endByIn;    // The record's close deadline from now; 0: none.
    int64_t closeByIn;  // The loop's close deadline from now; 0: none.
    int64_t left;
};

TEST_F(LingerListTest, ACloseAndItsLingersShareOneDeadline) {
    const LeftCase cases[] = {
        {"no close: the whole linger", 1000, 0, 0, 1000},
        {"its close's deadline is sooner", 1000, 400, 0, 400},
        {"the loop's close deadline", 1000, 0, 300, 300},
        {"its own deadline before the loop's", 1000, 200, 300, 200},
        {"a deadline past the linger", 1000, 5000, 0, 1000},
        {"the deadline has passed", 1000, -5, 0, -5},
        {"no linger", 0, 400, 0, 0},
    };
    Linger linger(core_, TestClock);
    for (const LeftCase& c : cases) {
        SCOPED_TRACE(c.name);
        core_->lingerMs.store(c.lingerMs);
        IPCSocket1* record = Ended();
        BlockOf(record)->endByMs.store(c.endByIn == 0 ? 0 : now + c.endByIn);
        EXPECT_EQ(linger.Left(record, c.closeByIn == 0 ? 0 : now + c.closeByIn), c.left);
    }
    // The deadline a Close() sets is the one its lingers keep: no limit with -1.
    core_->lingerMs.store(250);
    EXPECT_EQ(norv::detail::CloseDeadline(core_, now), now + 250);
    core_->lingerMs.store(-1);
    EXPECT_EQ(norv::detail::CloseDeadline(core_, now), kNoLingerLimitMs);
    IPCSocket1* record = Ended();
    EXPECT_GE(linger.Left(record, norv::detail::CloseDeadline(core_, now)), kNoLingerLimitMs - now);
}

}  // namespace
