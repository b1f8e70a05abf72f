// The receive pass: work deferred to it runs once, in order, and no later than the next listen
// event the loop raises; the packets parsed meanwhile reach the dispatch thread only then (or
// in bounded groups), all of them and in stream order, end-of-connection packets included.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "channel/event.h"
#include "channel/receive_pass.h"
#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv::detail::ReceivePass;
using norv::detail::ReceivePassScope;
using norv_test::Budget;
using norv_test::PacketLog;
using norv_test::ProbeChannel;
using norv_test::Received;

std::vector<int>* g_ran = nullptr;

void RecordOne(void*) { g_ran->push_back(1); }
void RecordTwo(void*) { g_ran->push_back(2); }
// Defers more work while the deferred work runs.
void DeferOneMore(void*) {
    g_ran->push_back(3);
    ReceivePass::Current()->Defer(&RecordOne, nullptr);
}

TEST(ReceivePassTest, DeferredWorkRunsOnceInOrderAndNestedPassesRestoreTheOuterOne) {
    std::vector<int> ran;
    g_ran = &ran;
    EXPECT_EQ(ReceivePass::Current(), nullptr);
    ReceivePass outer;
    ReceivePass inner;
    {
        ReceivePassScope open(outer);
        EXPECT_EQ(ReceivePass::Current(), &outer);
        outer.Defer(&RecordTwo, nullptr);
        {
            ReceivePassScope nested(inner);
            EXPECT_EQ(ReceivePass::Current(), &inner);
            inner.Defer(&RecordOne, nullptr);
        }
        EXPECT_EQ(ran, (std::vector<int>{1}));
        EXPECT_EQ(ReceivePass::Current(), &outer);
        outer.Defer(&DeferOneMore, nullptr);
        outer.RunDeferred();
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 1}));
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 1}));  // Nothing runs twice.
    EXPECT_EQ(ReceivePass::Current(), nullptr);
    g_ran = nullptr;
}

class PassPacketsTest : public ::testing::Test {
  protected:
    void SetUp() override { channel.SetPAsycPacketCallback(PacketLog::Callback); }

    std::string FrameOf(uint64_t value1) {
        return norv_test::Frame(value1, 0, 0, std::string(100, static_cast<char>('a' + value1)));
    }

    PacketLog log;
    ProbeChannel channel;  // No connections: this thread alone calls ProcessReceiveData.
    IPCSocket1 a{};
    IPCSocket1 b{};
};

TEST_F(PassPacketsTest, PacketsOfAPassAreQueuedTogetherWhenItEnds) {
    ReceivePass pass;
    {
        ReceivePassScope open(pass);
        // A frame cut across two chunks, a frame of another connection, then the end of the
        // first connection: its end-of-connection packet must stay behind its data.
        std::string first = FrameOf(1);
        channel.Feed(&a, {first.substr(0, 50), first.substr(50) + FrameOf(2)});
        channel.Feed(&b, FrameOf(3));
        channel.ProcessReceiveData(&a, nullptr, 0);
        EXPECT_EQ(channel.QueuedCount(), 0u);
        EXPECT_EQ(log.Count(), 0u);
    }
    ASSERT_TRUE(log.WaitForCount(4, Budget(5000)));
    std::vector<Received> got = log.Packets();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].value1, 1u);
    EXPECT_EQ(got[1].value1, 2u);
    EXPECT_EQ(got[2].value1, 3u);
    EXPECT_EQ(got[2].socket, &b);
    EXPECT_EQ(got[3].socket, &a);
    EXPECT_TRUE(got[3].dataNull);
    EXPECT_EQ(got[3].length, 0u);
}

// A derived channel may queue packets of its own from the receive thread.
class PushingChannel : public ProbeChannel {
  public:
    using norv::IPCPacketChannel::PushPacket;
};

TEST(PassOrderTest, APacketPushedOnTheReceiveThreadDoesNotOvertakeThoseOfThePass) {
    PacketLog log;
    PushingChannel channel;
    channel.SetPAsycPacketCallback(PacketLog::Callback);
    IPCSocket1 a{};
    ReceivePass pass;
    {
        ReceivePassScope open(pass);
        channel.Feed(&a, norv_test::Frame(1, 0, 0, "first"));
        auto* own = static_cast<IPCPacket1*>(calloc(1, sizeof(IPCPacket1)));
        ASSERT_NE(own, nullptr);
        own->value1 = 2;
        own->socket = &a;
        channel.PushPacket(own);
    }
    ASSERT_TRUE(log.WaitForCount(2, Budget(5000)));
    std::vector<Received> got = log.Packets();
    EXPECT_EQ(got[0].value1, 1u);
    EXPECT_EQ(got[1].value1, 2u);
}

TEST_F(PassPacketsTest, AnEventRaisedDuringThePassQueuesWhatWasParsedBeforeIt) {
    ReceivePass pass;
    ReceivePassScope open(pass);
    channel.Feed(&a, FrameOf(1));
    EXPECT_EQ(channel.QueuedCount() + log.Count(), 0u);
    char text[norv::detail::kEventTextSize] = "event";
    norv::detail::RaiseText(&channel, &a, text);
    // Queued (or already delivered) while the pass is still open.
    EXPECT_TRUE(log.WaitForCount(1, Budget(5000)));
}

// The loop may read for a long time without a pause; packets must still flow on, in groups
// bounded by count and by payload bytes, without waiting for the pass to close.
TEST_F(PassPacketsTest, ALongPassHandsPacketsOnInBoundedGroups) {
    struct Case {
        size_t payload;
        size_t frames;
    };
    for (const Case& c : {Case{10, 1000}, Case{40000, 4}}) {
        SCOPED_TRACE(c.payload);
        const size_t before = log.Count();
        ReceivePass pass;
        ReceivePassScope open(pass);
        const std::string frame = norv_test::Frame(7, 0, 0, std::string(c.payload, 'p'));
        std::string stream;
        for (size_t i = 0; i < c.frames; ++i) {
            stream += frame;
        }
        for (size_t at = 0; at < stream.size(); at += 4096) {
            channel.Feed(&a, stream.substr(at, 4096));
        }
        // Most of them are delivered while the pass is still open.
        EXPECT_TRUE(log.WaitForCount(before + c.frames / 2, Budget(5000)));
    }
}

TEST_F(PassPacketsTest, WithoutAPassEveryCallQueuesItsPacketsAtOnce) {
    channel.Feed(&a, FrameOf(1) + FrameOf(2));
    EXPECT_TRUE(log.WaitForCount(2, Budget(5000)));
}

}  // namespace
