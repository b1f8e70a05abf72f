// Connection and channel churn: whatever a connection or a channel took (descriptors, threads,
// memory) is given back once it is gone.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <memory>
#include <string>
#include <vector>

#include "stress/stress_support.h"

namespace {

using norv_stress::PacketServer;
using norv_stress::ResidentKb;
using norv_test::Budget;
using norv_test::Frame;
using norv_test::OpenDescriptorCount;
using norv_test::PacketLog;
using norv_test::PlainClient;
using norv_test::ThreadCount;
using norv_test::WaitUntil;

// Growth of resident memory allowed over a whole churn run: records are kept for the life of
// the process on purpose (about a hundred bytes each) and allocators keep some freed memory;
// a leak of a connection's buffers or a thread's stack per cycle would be far larger.
constexpr long kRssSlackKb = 48 * 1024;

struct Counts {
    int fds;
    int threads;
    long rssKb;
};

Counts Now() {
    return Counts{OpenDescriptorCount(), ThreadCount(), ResidentKb()};
}

// Waits for descriptors and threads to come back to the baseline (the receive loop closes a
// connection's descriptor and heartbeat threads end on their own wake-up), then checks.
void ExpectSettled(const Counts& before, const char* what) {
    WaitUntil(
        [&] { return OpenDescriptorCount() <= before.fds && ThreadCount() <= before.threads; },
        Budget(10000));
    Counts after = Now();
    EXPECT_LE(after.fds, before.fds) << what;
    EXPECT_LE(after.threads, before.threads) << what;
    EXPECT_LE(after.rssKb, before.rssKb + kRssSlackKb) << what;
    std::printf("%s: descriptors %d -> %d, threads %d -> %d, VmRSS %ld -> %ld KiB\n", what,
                before.fds, after.fds, before.threads, after.threads, before.rssKb, after.rssKb);
}

// One connection's life against the server: connect, one frame, close; returns once the
// server has delivered the frame and the end of the connection (its descriptor is then closed).
void Cycle(PacketLog& log, int port, int i) {
    size_t delivered = log.Count();
    PlainClient client(port);
    ASSERT_GE(client.fd(), 0);
    ASSERT_TRUE(client.Send(Frame(static_cast<uint64_t>(i), 7, 9, "cycle " + std::to_string(i))));
    client.Close();
    ASSERT_TRUE(log.WaitForCount(delivered + 2, Budget(5000))) << "cycle " << i;
}

TEST(ChurnTest, TwoThousandConnectionsToOneServer) {
    PacketLog log;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    for (int i = 0; i < 50; ++i) {  // Warm-up: first-use allocations are not growth.
        Cycle(log, server.port, i);
    }
    Counts before = Now();
    constexpr int kCycles = 2000;
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(Cycle(log, server.port, i));
    }
    ExpectSettled(before, "2000 connections");

    // Each cycle delivered its frame then its end, on a connection of its own.
    std::vector<norv_test::Received> packets = log.Packets();
    ASSERT_EQ(packets.size(), static_cast<size_t>(2 * (50 + kCycles)));
    for (size_t k = 100; k < packets.size(); k += 2) {
        int i = static_cast<int>((k - 100) / 2);
        EXPECT_EQ(packets[k].value1, static_cast<uint64_t>(i));
        EXPECT_EQ(packets[k].payload, "cycle " + std::to_string(i));
        EXPECT_TRUE(packets[k + 1].dataNull && packets[k + 1].length == 0);
        EXPECT_EQ(packets[k + 1].socket, packets[k].socket);
    }
}

// A server channel and a client channel with two connections (one packet each way) plus a
// plain peer, then both channels destroyed while the connections are live, in either order.
void ChannelPair(PacketLog& log, int i) {
    size_t delivered = log.Count();
    auto server = std::make_unique<PacketServer>();
    ASSERT_NE(server->listener, nullptr);
    // The plain peer stays open past the server's destruction, which lingers on it: briefly.
    server->channel->SetLinger(20);
    auto client = std::make_unique<norv::IPCPacketChannel>();
    client->SetPAsycPacketCallback(PacketLog::Callback);
    std::vector<IPCSocket1*> connections;
    for (int c = 0; c < 2; ++c) {
        IPCSocket1* connection = client->CreateClient(server->port, "127.0.0.1");
        ASSERT_NE(connection, nullptr);
        connections.push_back(connection);
    }
    PlainClient plain(server->port);
    ASSERT_TRUE(plain.Send(Frame(1, 1, 1, "plain")));
    std::string text = "pair " + std::to_string(i);
    for (IPCSocket1* connection : connections) {
        IPCPacket1 packet{};
        packet.value1 = static_cast<uint64_t>(i);
        packet.data = &text[0];
        packet.length = text.size();
        packet.socket = connection;
        ASSERT_TRUE(client->WritePacket(&packet));
    }
    ASSERT_TRUE(log.WaitForCount(delivered + 3, Budget(5000))) << "pair " << i;
    if (i % 2 == 0) {
        server.reset();
        client.reset();
    } else {
        client.reset();
        server.reset();
    }
}

TEST(ChurnTest, ClientConnectionsOfOneChannelGiveTheirThreadsBack) {
    // A client connection's heartbeat thread slept out its 30 s period after the connection
    // ended, so a channel that reconnects often held one idle thread per ended connection.
    PacketLog log;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    norv::IPCPacketChannel client;
    auto cycle = [&](int i) {
        IPCSocket1* connection = client.CreateClient(server.port, "127.0.0.1");
        ASSERT_NE(connection, nullptr);
        std::string text = "client " + std::to_string(i);
        IPCPacket1 packet{};
        packet.data = &text[0];
        packet.length = text.size();
        packet.socket = connection;
        ASSERT_TRUE(client.WritePacket(&packet));
        // Wait for this very packet: the end of the previous cycle's connection may still be
        // on its way, and counting it instead would let the peer close before it has accepted
        // this connection.
        auto arrived = [&] {
            for (const norv_test::Received& r : log.Packets()) {
                if (r.payload == text) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(WaitUntil(arrived, Budget(5000))) << "cycle " << i;
        if (i % 2 == 0) {
            client.CloseClient(connection);  // This side ends it.
        } else {
            server.channel->CloseClient();  // The peer ends it.
        }
    };
    Counts before = Now();
    for (int i = 0; i < 200; ++i) {
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    }
    // Well within one heartbeat period, with the client channel still alive.
    ExpectSettled(before, "200 client connections of one channel");
}

TEST(ChurnTest, TwoHundredChannelsDestroyedWithLiveConnections) {
    PacketLog log;
    for (int i = 0; i < 5; ++i) {  // Warm-up.
        ChannelPair(log, i);
    }
    Counts before = Now();
    for (int i = 0; i < 200; ++i) {
        ASSERT_NO_FATAL_FAILURE(ChannelPair(log, i));
    }
    ExpectSettled(before, "200 channel pairs");
}

}  // namespace
