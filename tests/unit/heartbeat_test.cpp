// The heartbeat thread of client connections, with a shortened period: ticks and due events,
// what suppresses a send, the record's lock around the send, how the thread ends, and the
// tick's wrap rule.
#include "channel/heartbeat.h"

#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/channel_fixture.h"
#include "support/test_support.h"

namespace {

using norv::detail::NextTick;
using norv::detail::SetHeartbeatIntervalForTesting;
using norv_test::Budget;
using norv_test::Event;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::RecordingChannel;
using norv_test::WaitUntil;

constexpr long kPeriodMs = 50;
const std::string kHeartbeat(8, '\x16');

// True when every thread but the caller is blocked ('S' in /proc): a heartbeat thread that
// has started and is not running is in its sleep, its only wait before the first period.
bool OtherThreadsBlocked() {
    const std::vector<norv_test::ThreadInfo> threads = norv_test::OtherThreads();
    return !threads.empty() &&
           std::all_of(threads.begin(), threads.end(),
                       [](const norv_test::ThreadInfo& thread) { return thread.state == 'S'; });
}

// Answers the heartbeat events of a test; set before its channel exists, cleared after.
std::function<int(IPCServerListenData1*)> g_answer;

int AnsweringCallback(IPCServerListenData1* event) {
    norv_test::EventLog::Callback(event);
    return g_answer ? g_answer(event) : 0;
}

class HeartbeatTest : public norv_test::LoopbackTest {
  protected:
    void SetUp() override {
        LoopbackTest::SetUp();
        SetHeartbeatIntervalForTesting(kPeriodMs);
    }

    void TearDown() override {
        channel_.reset();
        peer_.reset();
        g_answer = nullptr;
        SetHeartbeatIntervalForTesting(0);
        LoopbackTest::TearDown();
    }

    // A client connection of channel_ to a plain listener, whose end is peer_.
    void Connect(bool with_callback) {
        channel_ = std::make_unique<RecordingChannel>();
        if (with_callback) {
            channel_->SetPAsycServerListenCallback(AnsweringCallback);
        }
        record_ = channel_->CreateClient(outside_.port(), "127.0.0.1");
        ASSERT_NE(record_, nullptr);
        peer_ = std::make_unique<PlainClient>(outside_.Accept(Budget(5000)), true);
        ASSERT_GE(peer_->fd(), 0);
    }

    // Kinds 2 and 3 as (kind, tick), in the order raised; all must name record_.
    std::vector<std::pair<int, int>> Heartbeats() {
        std::vector<std::pair<int, int>> out;
        for (const Event& e : log_.Events()) {
            if (e.type == kListenHeartbeatTick || e.type == kListenHeartbeatDue) {
                EXPECT_EQ(e.socket, record_);
                out.emplace_back(e.type, e.tick);
            }
        }
        return out;
    }

    bool WaitForEvent(int type, int tick) {
        return log_.WaitFor(
            [type, tick](const std::vector<Event>& events) {
                for (const Event& e : events) {
                    if (e.type == type && e.tick == tick) {
                        return true;
                    }
                }
                return false;
            },
            Budget(5000));
    }

    std::vector<std::pair<int, int>> First(size_t n) {
        std::vector<std::pair<int, int>> all = Heartbeats();
        all.resize(std::min(n, all.size()));
        return all;
    }

    PlainListener outside_;
    std::unique_ptr<RecordingChannel> channel_;
    std::unique_ptr<PlainClient> peer_;
    IPCSocket1* record_ = nullptr;
};

using Pairs = std::vector<std::pair<int, int>>;
constexpr int kTick = kListenHeartbeatTick;
constexpr int kDue = kListenHeartbeatDue;

TEST_F(HeartbeatTest, IdleConnectionSendsOneHeartbeatEveryPeriod) {
    ASSERT_NO_FATAL_FAILURE(Connect(true));
    ASSERT_TRUE(WaitForEvent(kDue, 3));
    // The heartbeat does not count as activity: every idle period is due again.
    EXPECT_EQ(First(6),
              (Pairs{{kTick, 1}, {kDue, 1}, {kTick, 2}, {kDue, 2}, {kTick, 3}, {kDue, 3}}));
    EXPECT_EQ(peer_->ReadExactly(24, Budget(5000)), kHeartbeat + kHeartbeat + kHeartbeat);
}

TEST_F(HeartbeatTest, ActivityInAPeriodSuppressesTheDueEvent) {
    std::atomic<bool> second_tick{false};
    std::atomic<bool> go_on{false};
    g_answer = [&](IPCServerListenData1* event) {
        if (event->type == kListenHeartbeatTick && event->tick == 1) {
            char byte = 'a';  // a send in period 1
            channel_->WriteData(event->socket, &byte, 1);
        } else if (event->type == kListenHeartbeatTick && event->tick == 2) {
            second_tick = true;  // the test makes the peer send during period 2
            WaitUntil([&] { return go_on.load(); }, Budget(5000));
        }
        return 0;
    };
    ASSERT_NO_FATAL_FAILURE(Connect(true));
    ASSERT_TRUE(WaitUntil([&] { return second_tick.load(); }, Budget(5000)));
    ASSERT_TRUE(peer_->Send("b", 1));
    ASSERT_TRUE(channel_->log().WaitForBytes(record_, 1, Budget(5000)));
    go_on = true;

    ASSERT_TRUE(WaitForEvent(kDue, 3));
    EXPECT_EQ(First(4), (Pairs{{kTick, 1}, {kTick, 2}, {kTick, 3}, {kDue, 3}}));
    EXPECT_EQ(peer_->ReadExactly(9, Budget(5000)), "a" + kHeartbeat);
}

TEST_F(HeartbeatTest, NonZeroDueAnswerSkipsTheSendOfThatPeriodOnly) {
    g_answer = [](IPCServerListenData1* event) {
        return event->type == kListenHeartbeatDue && event->tick != 2 ? 1 : 0;
    };
    ASSERT_NO_FATAL_FAILURE(Connect(true));
    ASSERT_TRUE(WaitForEvent(kDue, 3));
    EXPECT_EQ(First(6),
              (Pairs{{kTick, 1}, {kDue, 1}, {kTick, 2}, {kDue, 2}, {kTick, 3}, {kDue, 3}}));
    channel_.reset();
    // Only period 2 sent; the channel's end closed the connection after it.
    EXPECT_EQ(peer_->ReadExactly(9, Budget(5000)), kHeartbeat);
}

TEST_F(HeartbeatTest, WithoutCallbackEveryIdlePeriodSends) {
    ASSERT_NO_FATAL_FAILURE(Connect(false));
    EXPECT_EQ(peer_->ReadExactly(16, Budget(5000)), kHeartbeat + kHeartbeat);
}

TEST_F(HeartbeatTest, SendWaitsForTheRecordsLock) {
    ASSERT_NO_FATAL_FAILURE(Connect(true));
    {
        norv::IPCLock hold(record_);
        ASSERT_TRUE(WaitForEvent(kDue, 1));
        EXPECT_EQ(norv_test::Pending(peer_->fd()), 0u);
    }
    EXPECT_EQ(peer_->ReadExactly(8, Budget(5000)), kHeartbeat);
}

// Close() while the heartbeat slept: the thread slept on for its whole period, then raised
// events and sent on a closed connection.
TEST_F(HeartbeatTest, CloseDuringTheSleepEndsTheThreadAtOnce) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows shows the test neither the threads of the process nor their "
                    "states (Linux reads /proc); the Linux build checks this";
#endif
    SetHeartbeatIntervalForTesting(60000);
    int threads = norv_test::ThreadCount();
    ASSERT_NO_FATAL_FAILURE(Connect(true));
    EXPECT_EQ(norv_test::ThreadCount(), threads + 2) << "receive loop and heartbeat";
    ASSERT_TRUE(WaitUntil(OtherThreadsBlocked, Budget(5000)));
    channel_->Close();
    EXPECT_TRUE(WaitUntil([&] { return norv_test::ThreadCount() == threads + 1; }, Budget(1000)))
        << "the heartbeat ends at once; the receive loop lingers on the connection";
    EXPECT_TRUE(Heartbeats().empty());
    EXPECT_EQ(peer_->ReadExactly(1, Budget(5000)), "") << "closed without a heartbeat";
    // The peer's end lets the receive loop end at once.
    peer_->Close();
    EXPECT_TRUE(WaitUntil([&] { return norv_test::ThreadCount() == threads; }, Budget(1000)));
}

enum class Ending { kPeerCloses, kCloseClientRecord, kCloseClientAll };

class HeartbeatEndTest : public HeartbeatTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(HeartbeatEndTest, ThreadEndsWithItsConnection) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows shows the test neither the threads of the process nor their "
                    "states (Linux reads /proc); the Linux build checks this";
#endif
    ASSERT_NO_FATAL_FAILURE(Connect(true));
    ASSERT_TRUE(WaitForEvent(kTick, 1));
    int threads = norv_test::ThreadCount();
    switch (GetParam()) {
        case Ending::kPeerCloses:
            peer_->Close();
            break;
        case Ending::kCloseClientRecord:
            channel_->CloseClient(record_);
            break;
        case Ending::kCloseClientAll:
            channel_->CloseClient();
            break;
    }
    EXPECT_TRUE(WaitUntil([&] { return norv_test::ThreadCount() == threads - 1; }, Budget(5000)));
    EXPECT_FALSE(channel_->IsClose());
}

std::string EndingName(const ::testing::TestParamInfo<Ending>& info) {
    const char* const names[] = {"PeerCloses", "CloseClientRecord", "CloseClientAll"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, HeartbeatEndTest,
                         ::testing::Values(Ending::kPeerCloses, Ending::kCloseClientRecord,
                                           Ending::kCloseClientAll),
                         EndingName);

TEST(HeartbeatTickTest, TickRunsFromOneToTheLimitAndWraps) {
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 1}, {1, 2}, {2, 3}, {1073741823, 1073741824}, {1073741824, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NextTick(c.first), c.second) << "after " << c.first;
    }
    EXPECT_EQ(norv::detail::kTickLimit, 0x40000000);
}

}  // namespace
