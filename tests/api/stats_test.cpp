// Connection and channel statistics (GetConnectionStats, GetChannelStats): the counters both
// ends keep of a known exchange, plain, through send queues and of heartbeats alone; the
// channel's totals against the sum over its connections, ended ones included; a refused frame
// and a refused peer.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using norv::IPCChannel;
using norv::IPCChannelStats;
using norv::IPCConnectionStats;
using norv::IPCPacketChannel;
using norv_test::Budget;
using norv_test::WaitUntil;

constexpr uint64_t kHeader = 36;

IPCConnectionStats StatsOf(IPCSocket1* record) {
    IPCConnectionStats stats{};
    EXPECT_TRUE(IPCChannel::GetConnectionStats(record, &stats));
    return stats;
}

IPCChannelStats StatsOf(IPCChannel& channel) {
    IPCChannelStats stats{};
    EXPECT_TRUE(channel.GetChannelStats(&stats));
    return stats;
}

// A packet server that echoes every packet, and a client connected to it that counts the
// echoes. The heartbeat is off unless a case asks for it, so the byte counts are exact.
struct EchoPair {
    explicit EchoPair(uint64_t sendQueue, int heartbeatMs) {
        for (IPCPacketChannel* channel : {&server, &client}) {
            channel->SetSendQueue(sendQueue);
            channel->SetHeartbeatInterval(heartbeatMs);
        }
        server.SetListenHandler([this](IPCServerListenData1* event) {
            if (event->type == kListenAccepted) {
                accepted.store(event->socket);
            }
        });
        server.SetPacketHandler([this](IPCPacket1* packet) {
            norv::PacketPtr owned(packet);
            if (packet->length != 0) {
                server.WritePacket(packet->socket, packet->data, packet->length, packet->value1);
            }
        });
        client.SetPacketHandler([this](IPCPacket1* packet) {
            norv::PacketPtr owned(packet);
            if (packet->length != 0) {
                echoes.fetch_add(1);
            }
        });
        listener = server.CreateServer(0, "127.0.0.1");
        if (listener != nullptr) {
            record = client.CreateClient(IPCChannel::GetBoundPort(listener), "127.0.0.1");
        }
        WaitUntil([this] { return accepted.load() != nullptr; }, Budget(5000));
    }
    bool ok() const { return record != nullptr && accepted.load() != nullptr; }

    std::atomic<IPCSocket1*> accepted{nullptr};
    std::atomic<uint64_t> echoes{0};
    IPCPacketChannel server;
    IPCPacketChannel client;
    IPCSocket1* listener = nullptr;
    IPCSocket1* record = nullptr;
};

struct ExchangeCase {
    const char* name;
    uint64_t sendQueue;  // SetSendQueue on both sides; 0: synchronous sends.
    int heartbeatMs;     // The client's heartbeat period; 0: none.
    uint64_t packets;    // Sent by the client, each echoed by the server.
    uint64_t payload;
};

std::ostream& operator<<(std::ostream& out, const ExchangeCase& c) {
    return out << c.name;
}

class StatsExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(StatsExchange, BothEndsCountTheExchange) {
    const ExchangeCase& c = GetParam();
    EchoPair pair(c.sendQueue, c.heartbeatMs);
    ASSERT_TRUE(pair.ok());
    const std::string data(c.payload, 'x');
    for (uint64_t i = 0; i < c.packets; ++i) {
        ASSERT_TRUE(pair.client.WritePacket(pair.record, data.data(), data.size(), i + 1));
    }
    ASSERT_TRUE(WaitUntil([&] { return pair.echoes.load() == c.packets; }, Budget(10000)));
    IPCSocket1* accepted = pair.accepted.load();
    if (c.heartbeatMs != 0) {
        // Two heartbeats reached the server, and every one the client sent is counted there.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const IPCConnectionStats sent = StatsOf(pair.record);
                return StatsOf(accepted).heartbeatsReceived >= 2 &&
                       StatsOf(accepted).heartbeatsReceived == sent.heartbeatsSent;
            },
            Budget(10000)));
    }
    // The queues are written and the last echo's bytes counted: the figures are final.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return StatsOf(pair.record).sendQueueBytes == 0 &&
                   StatsOf(accepted).sendQueueBytes == 0 &&
                   StatsOf(accepted).bytesSent == StatsOf(pair.record).bytesReceived;
        },
        Budget(10000)));
    const IPCConnectionStats client = StatsOf(pair.record);
    const IPCConnectionStats server = StatsOf(accepted);
    const uint64_t frames = c.packets * (kHeader + c.payload);
    const uint64_t beats = client.heartbeatsSent;

    EXPECT_EQ(client.packetsSent, c.packets);
    EXPECT_EQ(server.packetsReceived, c.packets);
    EXPECT_EQ(server.packetsSent, c.packets);
    EXPECT_EQ(client.packetsReceived, c.packets);
    EXPECT_EQ(client.bytesSent, frames + 8 * beats);
    EXPECT_EQ(server.bytesReceived, client.bytesSent);
    EXPECT_EQ(server.bytesSent, frames);
    EXPECT_EQ(client.bytesReceived, frames);
    EXPECT_EQ(server.heartbeatsReceived, beats);
    EXPECT_EQ(server.heartbeatsSent, 0u);
    EXPECT_EQ(client.heartbeatsReceived, 0u);
    EXPECT_EQ(c.heartbeatMs != 0, beats >= 2);
    for (const IPCConnectionStats* side : {&client, &server}) {
        EXPECT_EQ(side->framesRefused, 0u);
        EXPECT_EQ(side->receiveQueueBytes, 0u);
        EXPECT_GT(side->connectedAtMs, 0);
        EXPECT_GE(side->lastSentMs, side->connectedAtMs);
        EXPECT_GE(side->lastReceivedMs, side->connectedAtMs);
#if defined(_WIN32)
        EXPECT_EQ(side->rttMicroseconds, 0u);  // Winsock gives no smoothed round trip here.
#else
        EXPECT_GT(side->rttMicroseconds, 0u);
#endif
        EXPECT_EQ(side->tlsVersion, "");
        EXPECT_EQ(side->tlsSuite, "");
        EXPECT_EQ(static_cast<int>(side->endReason), 0);  // Open.
    }
    // The client's frames waited in its queue, when it had one; the server's packets in its
    // packet queue.
    EXPECT_EQ(StatsOf(pair.client).sendQueueHighWaterBytes != 0, c.sendQueue != 0);
    EXPECT_GE(StatsOf(pair.server).receiveQueueHighWaterBytes, c.payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatsExchange,
                         ::testing::Values(ExchangeCase{"plain", 0, 0, 20, 1000},
                                           ExchangeCase{"queued", 1 << 20, 0, 200, 1000},
                                           ExchangeCase{"large", 0, 0, 3, 300000},
                                           ExchangeCase{"heartbeats", 0, 150, 1, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// The channel's totals are its connections' counters summed, and they keep what the
// connections that ended did.
TEST(StatsTotals, ChannelTotalsAreTheSumOverConnections) {
    IPCPacketChannel server;
    std::atomic<uint64_t> received{0};
    server.SetPacketHandler([&](IPCPacket1* packet) {
        norv::PacketPtr owned(packet);
        if (packet->length != 0) {
            received.fetch_add(1);
        }
    });
    std::atomic<int> accepted{0};
    std::vector<IPCSocket1*> records(3, nullptr);
    server.SetListenHandler([&](IPCServerListenData1* event) {
        if (event->type == kListenAccepted) {
            accepted.fetch_add(1);
        }
    });
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    std::vector<std::unique_ptr<IPCPacketChannel>> clients;
    uint64_t sent = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        clients.push_back(std::make_unique<IPCPacketChannel>());
        records[i] = clients[i]->CreateClient(IPCChannel::GetBoundPort(listener), "127.0.0.1");
        ASSERT_NE(records[i], nullptr);
        for (size_t n = 0; n <= i * 5; ++n, ++sent) {
            ASSERT_TRUE(clients[i]->WritePacket(records[i], "abc", 3));
        }
    }
    ASSERT_TRUE(
        WaitUntil([&] { return received.load() == sent && accepted.load() == 3; }, Budget(10000)));
    // The first client leaves; its connection's counters stay in the totals.
    clients[0]->CloseClient(records[0]);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return StatsOf(server).connectionsEnded == 1 &&
                   StatsOf(*clients[0]).connectionsEnded == 1;
        },
        Budget(10000)));

    const IPCChannelStats totals = StatsOf(server);
    EXPECT_EQ(totals.connectionsOpen, 2u);
    EXPECT_EQ(totals.connectionsAccepted, 3u);
    EXPECT_EQ(totals.connectionsRefused, 0u);
    EXPECT_EQ(totals.packetsReceived, sent);
    EXPECT_EQ(totals.bytesReceived, sent * (kHeader + 3));
    uint64_t clientBytes = 0;
    uint64_t clientPackets = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const IPCChannelStats own = StatsOf(*clients[i]);
        const IPCConnectionStats connection = StatsOf(records[i]);
        EXPECT_EQ(own.packetsSent, connection.packetsSent) << i;
        EXPECT_EQ(own.bytesSent, connection.bytesSent) << i;
        clientBytes += connection.bytesSent;
        clientPackets += connection.packetsSent;
    }
    EXPECT_EQ(clientPackets, sent);
    EXPECT_EQ(clientBytes, totals.bytesReceived);
    EXPECT_EQ(StatsOf(records[0]).endReason, norv::kEndClosedHere);
}

// A frame over the size limit is counted as refused and names the connection's end; a peer the
// filter turns away is counted by the channel.
TEST(StatsRefusals, RefusedFrameAndRefusedPeer) {
    IPCPacketChannel server;
    server.SetMaxPacketSize(10);
    std::atomic<IPCSocket1*> accepted{nullptr};
    server.SetListenHandler([&](IPCServerListenData1* event) {
        if (event->type == kListenAccepted) {
            accepted.store(event->socket);
        }
    });
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    const int port = IPCChannel::GetBoundPort(listener);
    IPCPacketChannel client;
    IPCSocket1* record = client.CreateClient(port, "127.0.0.1");
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(client.WritePacket(record, "too long for the limit", 22));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return accepted.load() != nullptr &&
                   __atomic_load_n(&accepted.load()->closed, __ATOMIC_ACQUIRE) != 0;
        },
        Budget(10000)));
    const IPCConnectionStats refused = StatsOf(accepted.load());
    EXPECT_EQ(refused.framesRefused, 1u);
    EXPECT_EQ(refused.packetsReceived, 0u);
    EXPECT_EQ(refused.endReason, norv::kEndFrameRefused);

    server.SetPeerFilter("10.0.0.1");
    IPCPacketChannel turnedAway;
    turnedAway.CreateClient(port, "127.0.0.1");  // Connected, then closed by the server.
    EXPECT_TRUE(WaitUntil([&] { return StatsOf(server).connectionsRefused == 1; }, Budget(10000)));
    EXPECT_EQ(StatsOf(server).connectionsAccepted, 1u);
}

TEST(StatsArguments, NullArgumentsAreRefused) {
    IPCConnectionStats stats{};
    errno = 0;
    EXPECT_FALSE(IPCChannel::GetConnectionStats(nullptr, &stats));
    EXPECT_EQ(errno, EINVAL);
    IPCPacketChannel channel;
    errno = 0;
    EXPECT_FALSE(channel.GetChannelStats(nullptr));
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
