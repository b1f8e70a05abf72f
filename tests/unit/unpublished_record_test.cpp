// The record of a new connection from its descriptor to its connection set: entered, it is the
// set's with a hold for the caller; refused (each reason a set refuses a record for), its
// descriptor is closed and errno survives the clean-up.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>

#include "channel/channel_core.h"
#include "channel/record.h"
#include "channel/unique_fd.h"
#include "lock/mutex_guard.h"
#include "platform/net.h"
#include "support/test_support.h"

namespace {

using norv::detail::BlockOf;
using norv::detail::ChannelCore;
using norv::detail::kServerSide;
using norv::detail::MutexGuard;
using norv::detail::UniqueFd;
using norv::detail::UnpublishedRecord;
using norv_test::Budget;
using norv_test::PlainClient;
using norv_test::PlainListener;

// Each row of the table sets exactly one flag, so a refusal can only come from the reason that the
// row names.
struct Refusal {
    const char* name;
    bool loopEnded;
    bool ownerClosed;
    bool ownerStops;
    bool abandoned;
};

TEST(UnpublishedRecordTest, ARefusedRecordClosesItsDescriptorAndKeepsErrno) {
    const Refusal refusals[] = {
        {"the receive loop ended", true, false, false, false},
        {"the owner closed", false, true, false, false},
        {"the owner stops", false, false, true, false},
        {"the old record was abandoned", false, false, false, true},
    };
    PlainListener listener;
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        ChannelCore* core = new ChannelCore;
        if (r.loopEnded) {
            MutexGuard hold(core->mutex);
            // A new core already accepts records with no loop started, as the next test relies on,
            // so this case has to clear the flag itself.
            core->loopRunning = false;
        }
        const bool closed = r.ownerClosed;
        std::atomic<bool> stop{r.ownerStops};
        std::atomic<bool> abandoned{r.abandoned};
        PlainClient peer(listener.port());
        int fd = listener.Accept(Budget(2000));
        ASSERT_GE(fd, 0);
        {
            // The descriptor belongs to the record from here on; fd is kept only as a number to
            // compare with.
            UnpublishedRecord made(UniqueFd(fd), listener.port(), "127.0.0.1", kServerSide);
            ASSERT_TRUE(made);
            EXPECT_EQ(made.Get()->fd, fd);
            EXPECT_STREQ(made.Get()->host, "127.0.0.1");
            EXPECT_EQ(made.Enter(core, &closed, &stop, &abandoned), nullptr);
            {
                MutexGuard hold(core->mutex);
                EXPECT_TRUE(core->sockets.empty());
                EXPECT_TRUE(core->arrivals.empty());
            }
            // Set as the last statement of the scope, so that the destructor of the refused record
            // is all that runs between this and the check of errno below.
            errno = ECANCELED;
        }
        EXPECT_EQ(errno, ECANCELED);
        // The listener and the peer both stay open, so the end of stream can only come from
        // closing the accepted descriptor.
        EXPECT_TRUE(peer.WaitForEof(Budget(2000)));
        norv::detail::Unref(core);
    }
}

TEST(UnpublishedRecordTest, AnEnteredRecordIsTheSetsWithAHoldForTheCaller) {
    PlainListener listener;
    PlainClient peer(listener.port());
    int fd = listener.Accept(Budget(2000));
    ASSERT_GE(fd, 0);
    ChannelCore* core = new ChannelCore;
    const bool closed = false;
    std::atomic<bool> stop{false};
    IPCSocket1* record = nullptr;
    {
        UnpublishedRecord made(UniqueFd(fd), listener.port(), nullptr, kServerSide);
        ASSERT_TRUE(made);
        record = made.Enter(core, &closed, &stop);
        ASSERT_NE(record, nullptr);
        // Entering empties the holder, so its destructor at the end of this scope must leave the
        // record and its descriptor alone.
        EXPECT_FALSE(made);
    }
    {
        MutexGuard hold(core->mutex);
        EXPECT_EQ(core->sockets.count(record), 1u);
        ASSERT_EQ(core->arrivals.size(), 1u);
        EXPECT_EQ(core->arrivals[0], record);
        // No loop runs here to take the record out. Clearing the containers releases no hold,
        // which is why the count below is still 2.
        core->sockets.clear();
        core->arrivals.clear();
    }
    // The loop's hold and the caller's; the descriptor stays open for the loop.
    EXPECT_EQ(BlockOf(record)->holds.load(), 2);
    EXPECT_TRUE(peer.Send("x"));
    namespace net = norv::detail::net;
    ASSERT_EQ(
        net::PollOne(record->fd, net::kPollIn, static_cast<int>(Budget(2000).count()), nullptr), 1);
    char byte = 0;
    EXPECT_EQ(net::ReceiveBytes(record->fd, &byte, 1), 1);

    // The order matters: the descriptor is read from the record, and freeWhenDone is set, while
    // both holds still keep the record alive. The two releases then take the count from 2 to 1 to
    // 0, after which the record must not be touched.
    norv_test::CloseSocket(record->fd);
    BlockOf(record)->freeWhenDone.store(true);
    norv::detail::ReleaseHold(record);
    norv::detail::ReleaseHold(record);
    norv::detail::Unref(core);
}

}  // namespace
