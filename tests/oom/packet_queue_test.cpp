// The received packets' queue when it cannot grow: a packet that cannot be staged or queued stays
// its caller's, who frees it (a connection's end included), and nothing ends the process.
#include "packet/packet_queue.h"

#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "oom/alloc_failure.h"
#include "packet/block_pool.h"
#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Allocator;
using norv_test::Budget;
using norv_test::PacketLog;
using norv_test::Received;

// One node of the queue's list of packets (a deque of pointers): 512 bytes.
constexpr size_t kQueueNode = 512;
// More pushes than it takes the list to need a new node.
constexpr int kMostPushes = 4 * static_cast<int>(kQueueNode / sizeof(IPCPacket1*));

IPCPacket1* NewPacket(IPCSocket1* socket, uint64_t value1) {
    auto* packet = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
    packet->socket = socket;
    packet->value1 = value1;
    return packet;
}

class PacketQueueOutOfMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override { NORV_TEST_SKIP_WITHOUT_NEW_FAILURES(); }
    void TearDown() override { norv_test::ClearAllocationFailure(); }
};

// The staged list has room for kMaxStagedPackets; once a flush at that bound failed for want of
// memory it grows, and when it cannot, Stage says so and leaves the packet and the list alone.
TEST_F(PacketQueueOutOfMemoryTest, StageFailsSoftPastItsRoom) {
    norv::detail::PacketQueue queue;
    norv::detail::BlockPool blocks(&queue);
    queue.SetBlocks(&blocks);
    queue.SetReceiveThread(pthread_self());
    IPCSocket1 record{};
    const size_t room = norv::detail::PacketQueue::kMaxStagedPackets;

    for (size_t i = 0; i + 1 < room; ++i) {
        ASSERT_TRUE(queue.Stage(NewPacket(&record, i)));
    }
    // The flush at the bound needs new nodes for the queue's list; the first fails.
    const size_t failuresBefore = norv_test::InjectedFailures();
    norv_test::FailAllocation(Allocator::kNew, 1, kQueueNode);
    ASSERT_TRUE(queue.Stage(NewPacket(&record, room - 1)));
    ASSERT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);
    {
        norv::detail::MutexGuard hold(queue.mutex);
        EXPECT_TRUE(queue.queue.empty()) << "a failed flush queues nothing";
    }

    // The list must grow for the next packet, and cannot.
    norv_test::FailAllocation(Allocator::kNew, 1);
    IPCPacket1* refused = NewPacket(&record, 1000);
    EXPECT_FALSE(queue.Stage(refused));
    ASSERT_EQ(norv_test::InjectedFailures(), failuresBefore + 2);
    norv_test::FailAllocation(Allocator::kNew, 1);
    EXPECT_THROW(queue.Push(refused), std::bad_alloc) << "Push throws where Stage fails";
    ASSERT_EQ(norv_test::InjectedFailures(), failuresBefore + 3);

    // With memory, the same packet is staged and every packet is queued in order.
    ASSERT_TRUE(queue.Stage(refused));
    queue.FlushStaged(norv::detail::Backlog::kCaughtUp);
    std::vector<uint64_t> order;
    {
        norv::detail::MutexGuard hold(queue.mutex);
        for (IPCPacket1* packet : queue.queue) {
            order.push_back(packet->value1);
        }
    }
    ASSERT_EQ(order.size(), room + 1);
    for (size_t i = 0; i < room; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_EQ(order.back(), 1000u);
    queue.DiscardAll();
}

// An end of a connection told from a thread other than the receive thread goes straight into the
// queue; when the queue cannot grow for it, the end is dropped with its packet and its mark (the
// leak checker of the asan build sees a packet left behind), and the ends after it arrive.
TEST_F(PacketQueueOutOfMemoryTest, EndThatCannotBeQueuedIsFreed) {
    PacketLog packets;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    // The dispatch thread waits in the first packet's callback, so that the queue only grows.
    packets.SetHook([&](IPCPacket1*) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    });
    auto letGo = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    };

    norv::IPCPacketChannel channel;
    channel.SetPAsycPacketCallback(PacketLog::Callback);
    IPCSocket1 record{};
    channel.ProcessReceiveData(&record, nullptr, 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }

    // Every further end of the record is queued behind the waiting callback until the list of
    // the queue needs a node and cannot have it.
    const size_t failuresBefore = norv_test::InjectedFailures();
    norv_test::FailAllocation(Allocator::kNew, 1, kQueueNode);
    int told = 1;
    while (told < kMostPushes && norv_test::InjectedFailures() == failuresBefore) {
        channel.ProcessReceiveData(&record, nullptr, 0);
        ++told;
    }
    norv_test::ClearAllocationFailure();
    letGo();
    ASSERT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);

    // The ends queued before and after the one that failed are delivered, that one is not.
    IPCSocket1 fence{};
    channel.ProcessReceiveData(&record, nullptr, 0);
    channel.ProcessReceiveData(&fence, nullptr, 0);
    ASSERT_TRUE(packets.WaitFor(
        [&](const std::vector<Received>& all) {
            return !all.empty() && all.back().socket == &fence;
        },
        Budget(10000)));
    size_t ends = 0;
    for (const Received& r : packets.Packets()) {
        if (r.socket == &record) {
            EXPECT_TRUE(r.dataNull);
            EXPECT_EQ(r.length, 0u);
            ++ends;
        }
    }
    EXPECT_EQ(ends, static_cast<size_t>(told));  // told - 1 before the fence's, plus one after.
}

}  // namespace
