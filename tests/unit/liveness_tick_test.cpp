// The receive loop's liveness tick, driven by a clock the test sets: when a tick is due and how
// long the loop may wait for it, which quiet connections get the heartbeat, and which silent
// ones are found idle. Real loopback connections, so that the heartbeat goes out on a socket
// and pending input is seen; no time passes but the test's.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "channel/channel_core.h"
#include "channel/heartbeat.h"
#include "channel/liveness.h"
#include "channel/record.h"
#include "platform/net.h"
#include "support/test_support.h"

namespace {

using norv::detail::BlockOf;
using norv::detail::ChannelCore;
using norv::detail::kEndIdle;
using norv::detail::kHeartbeatMessage;
using norv::detail::Liveness;
using norv_test::Budget;
using norv_test::PlainClient;
using norv_test::PlainListener;

int64_t now = 0;  // The test's clock, in milliseconds.
int64_t TestClock() {
    return now;
}

constexpr int kTimeoutMs = 600;  // A tick every 100 ms; heartbeats after 200 ms of quiet.

// One loopback connection: the accepted side in a record as the receive loop would track it,
// the connecting side as the peer the test reads and writes.
struct Connection {
    PlainClient peer;
    IPCSocket1* record = nullptr;

    Connection(PlainListener& listener, int64_t sentMs, int64_t receivedMs)
        : peer(listener.port()) {
        int fd = listener.Accept(Budget(2000));
        if (fd < 0) {
            return;
        }
        record = norv::detail::NewRecord(fd, listener.port(), nullptr, 1);
        if (record == nullptr) {
            norv_test::CloseSocket(fd);
            return;
        }
        BlockOf(record)->lastSentMs.store(sentMs);
        BlockOf(record)->lastReceivedMs = receivedMs;
    }
    ~Connection() {
        if (record != nullptr) {
            norv_test::CloseSocket(record->fd);
            // Frees the block with its send mutex's registry entry.
            BlockOf(record)->freeWhenDone.store(true);
            norv::detail::ReleaseHold(record);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Whether the heartbeat is waiting to be read, and nothing else.
    bool GotHeartbeat() {
        const std::string expected(kHeartbeatMessage, sizeof kHeartbeatMessage);
        return peer.ReadExactly(sizeof kHeartbeatMessage, Budget(200)) == expected;
    }
};

class LivenessTickTest : public ::testing::Test {
  protected:
    void SetUp() override {
        now = 1000000;
        core_ = new ChannelCore;
        core_->idleTimeoutMs.store(kTimeoutMs);
    }
    void TearDown() override { norv::detail::Unref(core_); }

    std::unique_ptr<Connection> Connect(int64_t sentMs, int64_t receivedMs) {
        auto connection = std::make_unique<Connection>(listener_, sentMs, receivedMs);
        EXPECT_NE(connection->record, nullptr);
        return connection;
    }

    ChannelCore* core_ = nullptr;
    PlainListener listener_;
};

TEST_F(LivenessTickTest, TicksEverySixthOfTheTimeoutAndAtOnceAfterAChange) {
    Liveness liveness(core_, TestClock);
    std::unordered_set<IPCSocket1*> none;
    std::vector<IPCSocket1*> idle;

    // A timeout that was never ticked for is due at once, and the loop may not wait.
    EXPECT_TRUE(liveness.Due());
    EXPECT_EQ(liveness.WaitLimit(1000), 0);
    EXPECT_EQ(liveness.Tick(none, false, &idle), kTimeoutMs);

    EXPECT_FALSE(liveness.Due());
    EXPECT_EQ(liveness.WaitLimit(1000), kTimeoutMs / 6);
    EXPECT_EQ(liveness.WaitLimit(30), 30);
    now += kTimeoutMs / 6 - 1;
    EXPECT_FALSE(liveness.Due());
    EXPECT_EQ(liveness.WaitLimit(1000), 1);
    now += 1;
    EXPECT_TRUE(liveness.Due());
    EXPECT_EQ(liveness.WaitLimit(1000), 0);
    liveness.Tick(none, false, &idle);
    EXPECT_FALSE(liveness.Due());

    // Another setting is due at once; none at all is never due and leaves the wait alone.
    core_->idleTimeoutMs.store(1200);
    EXPECT_TRUE(liveness.Due());
    EXPECT_EQ(liveness.WaitLimit(1000), 0);
    EXPECT_EQ(liveness.Tick(none, false, &idle), 1200);
    EXPECT_EQ(liveness.WaitLimit(1000), 200);
    core_->idleTimeoutMs.store(0);
    EXPECT_FALSE(liveness.Due());
    EXPECT_EQ(liveness.WaitLimit(1000), 1000);
    now += 1000000;
    EXPECT_FALSE(liveness.Due());
    EXPECT_TRUE(idle.empty());

    // A timeout under six milliseconds still ticks at most once per millisecond.
    core_->idleTimeoutMs.store(5);
    liveness.Tick(none, false, &idle);
    EXPECT_EQ(liveness.WaitLimit(1000), 1);
}

TEST_F(LivenessTickTest, HeartbeatGoesOnConnectionsQuietForAThirdOfTheTimeout) {
    Liveness liveness(core_, TestClock);
    auto quiet = Connect(now - kTimeoutMs / 3, now);
    auto busy = Connect(now - kTimeoutMs / 3 + 1, now);
    auto ending = Connect(now - kTimeoutMs, now);
    auto closed = Connect(now - kTimeoutMs, now);
    BlockOf(ending->record)->end.Ask(kEndIdle);
    norv::detail::StoreClosed(closed->record, 1);
    std::unordered_set<IPCSocket1*> tracked{quiet->record, busy->record, ending->record,
                                            closed->record};
    std::vector<IPCSocket1*> idle;

    liveness.Tick(tracked, false, &idle);
    EXPECT_TRUE(quiet->GotHeartbeat());
    EXPECT_NE(BlockOf(quiet->record)->lastSentMs.load(), now - kTimeoutMs / 3);
    // A connection that is ending or closed is left alone, heartbeat and idle test alike.
    for (Connection* untouched : {busy.get(), ending.get(), closed.get()}) {
        EXPECT_TRUE(untouched->peer.ReadExactly(1, Budget(50)).empty());
    }
    EXPECT_TRUE(idle.empty());

    // SetHeartbeatInterval(0): the channel sends no byte of its own.
    core_->heartbeatIntervalMs.store(0);
    now += kTimeoutMs / 6;
    liveness.Tick(tracked, false, &idle);
    EXPECT_TRUE(busy->peer.ReadExactly(1, Budget(50)).empty());
}

TEST_F(LivenessTickTest, IdleAreTheConnectionsSilentForTheWholeTimeoutWithNothingToRead) {
    core_->heartbeatIntervalMs.store(0);
    Liveness liveness(core_, TestClock);
    auto silent = Connect(now, now - kTimeoutMs - 1);
    auto justInTime = Connect(now, now - kTimeoutMs);
    auto unread = Connect(now, now - kTimeoutMs - 1);
    ASSERT_TRUE(unread->peer.Send("x"));
    // The byte must have arrived before the tick looks.
    ASSERT_TRUE(norv_test::WaitUntil(
        [&] {
            short revents = 0;
            return norv::detail::net::PollOne(unread->record->fd, norv::detail::net::kPollIn, 0,
                                              &revents) == 1;
        },
        Budget(2000)));
    std::unordered_set<IPCSocket1*> tracked{silent->record, justInTime->record, unread->record};
    std::vector<IPCSocket1*> idle;

    liveness.Tick(tracked, false, &idle);
    EXPECT_EQ(idle, std::vector<IPCSocket1*>{silent->record});

    // While the reads are held nothing counts as idle, and the held time does not count after.
    idle.clear();
    now += kTimeoutMs;
    liveness.Tick(tracked, true, &idle);
    EXPECT_TRUE(idle.empty());
    liveness.Resumed();
    now += kTimeoutMs;
    liveness.Tick(tracked, false, &idle);
    EXPECT_TRUE(idle.empty());
    now += 1;
    liveness.Tick(tracked, false, &idle);
    EXPECT_EQ(idle.size(), 2u);
}

}  // namespace
