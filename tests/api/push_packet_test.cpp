// PushPacket from a thread of the application while the receive thread queues the packets it
// parses: both streams arrive whole and each in its own order.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::PacketLog;

// A packet channel whose queue the application feeds as well.
class InjectingChannel : public norv::IPCPacketChannel {
  public:
    ~InjectingChannel() override { StopThreads(); }
    using norv::IPCPacketChannel::PushPacket;
};

TEST(PushPacketTest, PacketsPushedByAnotherThreadMixWithReceivedOnesWithoutLoss) {
    // Broke: while the receive thread staged a chunk's packets, a PushPacket from another thread
    // went into the staging list without a lock (lost packets, heap corruption).
    constexpr int kEach = 3000;
    PacketLog log;
    InjectingChannel channel;
    channel.SetPAsycPacketCallback(PacketLog::Callback);
    IPCSocket1* listener = channel.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv_test::PlainClient peer(norv_test::BoundPort(listener));
    ASSERT_GE(peer.fd(), 0);

    std::string stream;
    for (int i = 0; i < kEach; ++i) {
        stream += norv_test::Frame(static_cast<uint64_t>(i), 1, 0, "from the wire");
    }
    std::thread sender([&] { peer.Send(stream); });
    std::thread injector([&] {
        for (int i = 0; i < kEach; ++i) {
            auto* packet = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
            packet->value1 = static_cast<uint64_t>(i);
            packet->value2 = 2;
            channel.PushPacket(packet);
        }
    });
    sender.join();
    injector.join();
    ASSERT_TRUE(log.WaitForCount(2 * kEach, Budget(10000))) << log.Count();

    uint64_t next[3] = {0, 0, 0};
    for (const norv_test::Received& r : log.Packets()) {
        ASSERT_TRUE(r.value2 == 1 || r.value2 == 2) << r.value2;
        ASSERT_EQ(r.value1, next[r.value2]) << "source " << r.value2;
        ++next[r.value2];
    }
    EXPECT_EQ(next[1], static_cast<uint64_t>(kEach));
    EXPECT_EQ(next[2], static_cast<uint64_t>(kEach));
    channel.Close();
}

}  // namespace
