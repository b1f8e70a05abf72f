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

// A channel that queues a packet of its own behind the packets of every chunk it parses, on
// the receive thread.
class EchoingChannel : public norv::IPCPacketChannel {
  public:
    ~EchoingChannel() override { StopThreads(); }
    void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) override {
        norv::IPCPacketChannel::ProcessReceiveData(socket, data, len);
        if (data != nullptr) {
            auto* own = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
            own->value1 = ++chunks;
            own->value2 = 9;
            own->socket = socket;
            PushPacket(own);
        }
    }
    uint64_t chunks = 0;  // Receive thread only.
};

TEST(PushPacketTest, APacketPushedOnTheReceiveThreadStaysBehindThoseParsedBeforeIt) {
    // The receive thread keeps parsed packets back until its reading pauses; a packet it pushes
    // itself must join them, not overtake them, and the end of the connection comes last.
    PacketLog log;
    EchoingChannel channel;
    channel.SetPAsycPacketCallback(PacketLog::Callback);
    IPCSocket1* listener = channel.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv_test::PlainClient peer(norv_test::BoundPort(listener));
    ASSERT_GE(peer.fd(), 0);
    constexpr int kFrames = 2000;
    std::string stream;
    for (int i = 0; i < kFrames; ++i) {
        stream += norv_test::Frame(static_cast<uint64_t>(i), 1, 0, std::string(50, 'f'));
    }
    ASSERT_TRUE(peer.Send(stream));
    peer.Close();
    ASSERT_TRUE(log.WaitForCount(1, Budget(10000)));
    ASSERT_TRUE(log.WaitFor(
        [](const std::vector<norv_test::Received>& got) {
            return !got.empty() && got.back().dataNull && got.back().value2 == 0;
        },
        Budget(10000)));
    // The peer's one send fills the first read, which completes frames: a pushed packet that
    // overtook the staged ones would come first. Frames and own packets each keep their order.
    std::vector<norv_test::Received> got = log.Packets();
    ASSERT_EQ(got.front().value2, 1u);
    uint64_t frames = 0;
    uint64_t own = 0;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        if (got[i].value2 == 1) {
            ASSERT_EQ(got[i].value1, frames);
            ++frames;
        } else {
            ASSERT_EQ(got[i].value2, 9u);
            ASSERT_EQ(got[i].value1, ++own);
        }
    }
    EXPECT_EQ(frames, static_cast<uint64_t>(kFrames));
    EXPECT_GE(own, 1u);
    EXPECT_EQ(got.back().socket, got.front().socket);
    channel.Close();
}

}  // namespace
