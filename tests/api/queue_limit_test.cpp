// The queue limit: a packet channel whose callback falls behind stops reading, so a fast sender
// is held back by flow control instead of filling the receiver's memory; nothing is lost.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Gate;
using norv_test::PacketLog;
using norv_test::ProbeChannel;
using norv_test::WaitUntil;

struct Case {
    const char* name;
    uint64_t limit;
    size_t payload;
    int packets;
    size_t mostQueued;  // Packets that may wait at most while the callback is held.
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class QueueLimitTest : public ::testing::TestWithParam<Case> {};

TEST_P(QueueLimitTest, AHeldCallbackStopsTheReadsAndEveryPacketArrivesInOrderAfterwards) {
    const Case c = GetParam();
    PacketLog log;
    Gate gate;
    log.SetHook([&](IPCPacket1*) { gate.Enter(); });
    ProbeChannel server;
    server.SetPAsycPacketCallback(PacketLog::Callback);
    server.SetQueueLimit(c.limit);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);

    ProbeChannel client;
    IPCSocket1* connection = client.CreateClient(norv_test::BoundPort(listener), "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    // The sender hands the packets over in groups (one WritePackets call each): filling the
    // socket buffers with small frames one call at a time takes longer than the wait below where
    // a send costs much more than on Linux (under Wine, with many tests at once).
    constexpr int kGroup = 64;
    std::atomic<int> sent{0};
    std::thread sender([&] {
        std::string payload(c.payload, 'q');
        std::vector<IPCPacket1> group(kGroup);
        std::vector<IPCPacket1*> pointers(kGroup);
        for (int first = 0; first < c.packets; first += kGroup) {
            int count = std::min(kGroup, c.packets - first);
            for (int k = 0; k < count; ++k) {
                group[k] = IPCPacket1{};
                group[k].value1 = static_cast<uint64_t>(first + k);
                group[k].data = payload.data();
                group[k].length = payload.size();
                group[k].socket = connection;
                pointers[k] = &group[k];
            }
            if (!client.WritePackets(pointers.data(), static_cast<size_t>(count))) {
                return;
            }
            sent.fetch_add(count);
        }
    });
    // The receiver stops reading: the sender blocks well before it is done, once the socket
    // buffers on both sides are full, and the queue stays within its bound. Blocked means: no
    // packet went out for 200 ms.
    int lastSent = -1;
    auto lastChange = std::chrono::steady_clock::now();
    bool blocked = WaitUntil(
        [&] {
            int now = sent.load();
            if (now != lastSent) {
                lastSent = now;
                lastChange = std::chrono::steady_clock::now();
                return false;
            }
            return std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(200);
        },
        Budget(10000));
    EXPECT_TRUE(blocked) << "sent " << sent.load();
    EXPECT_LE(server.QueuedCount(), c.mostQueued);
    EXPECT_LT(sent.load(), c.packets);

    gate.Open();
    sender.join();
    ASSERT_EQ(sent.load(), c.packets);
    // 400,000 packets took 36 s on two CPUs shared with eight busy programs each: the wait
    // lasts while they keep coming.
    ASSERT_TRUE(log.WaitForCountWhileArriving(static_cast<size_t>(c.packets), Budget(10000)))
        << log.Count();
    std::vector<norv_test::Received> got = log.Packets();
    for (int i = 0; i < c.packets; ++i) {
        ASSERT_EQ(got[static_cast<size_t>(i)].value1, static_cast<uint64_t>(i));
        ASSERT_EQ(got[static_cast<size_t>(i)].length, c.payload);
    }
    client.Close();
    server.Close();
}

// Each packet counts its payload and 64 bytes; a limit of 64 KiB thus holds about 60 packets of
// 1 KiB, or about a thousand empty ones. Reading stops once the limit is passed, so at most one
// read's worth of packets (64 KiB of frames: 62 of 1 KiB, 1820 empty ones) and one staged group
// (256 packets) come on top. A packet larger than the limit is still delivered.
INSTANTIATE_TEST_SUITE_P(
    Limits, QueueLimitTest,
    ::testing::Values(Case{"OneKiBPackets", 64 * 1024, 1024, 20000, 64 + 62 + 256},
                      Case{"EmptyPackets", 64 * 1024, 0, 400000, 1100 + 1820 + 256},
                      Case{"PacketsAboveTheLimit", 16 * 1024, 100 * 1024, 200, 3}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(QueueLimitOffTest, WithoutALimitAHeldCallbackLetsTheQueueGrow) {
    PacketLog log;
    Gate gate;
    log.SetHook([&](IPCPacket1*) { gate.Enter(); });
    ProbeChannel server;
    server.SetPAsycPacketCallback(PacketLog::Callback);
    server.SetQueueLimit(0);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv_test::PlainClient peer(norv_test::BoundPort(listener));
    ASSERT_GE(peer.fd(), 0);
    // More than the socket buffers of both sides hold: the send can only finish while the
    // callback is held if the receive thread keeps reading.
    constexpr int kPackets = 40000;
    std::string stream;
    for (int i = 0; i < kPackets; ++i) {
        stream += norv_test::Frame(static_cast<uint64_t>(i), 0, 0, std::string(1024, 'z'));
    }
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        peer.Send(stream);
        sent = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return sent.load(); }, Budget(10000)))
        << server.QueuedCount() << " queued";
    gate.Open();
    sender.join();
    EXPECT_TRUE(log.WaitForCount(kPackets, Budget(10000)));
    server.Close();
}

}  // namespace
