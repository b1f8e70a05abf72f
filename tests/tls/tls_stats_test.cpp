// Statistics of secured connections: the stream's bytes are counted before encryption, as on a
// plaintext connection, through a synchronous send and through the send queue, and both ends
// name the protocol version and the suite their handshake settled on.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "support/test_support.h"
#include "tls/tls_support.h"

namespace {

using norv::IPCChannel;
using norv::IPCConnectionStats;
using norv::IPCPacketChannel;
using norv_test::Budget;
using norv_test::TestPki;
using norv_test::WaitUntil;

// Runs one echo exchange over loopback twice, once with synchronous sends and once with a send
// queue, and then compares the counters read at both ends. The client sends fixed-size packets,
// the server's handler writes each one back, and the client's handler counts the echoes. The
// counters are read only once the echoes are in and the server's queue is empty.
IPCConnectionStats StatsOf(IPCSocket1* record) {
    IPCConnectionStats stats{};
    EXPECT_TRUE(IPCChannel::GetConnectionStats(record, &stats));
    return stats;
}

struct SecuredCase {
    const char* name;
    uint64_t sendQueue;  // SetSendQueue on both sides; 0: synchronous sends.
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name rather
// than raw bytes.
std::ostream& operator<<(std::ostream& out, const SecuredCase& c) {
    return out << c.name;
}

class TlsStats : public ::testing::TestWithParam<SecuredCase> {};

TEST_P(TlsStats, SecuredExchangeCountsPlaintextAndNamesTheSession) {
    std::string reason;
    const TestPki* pki = TestPki::Get(&reason);
    if (pki == nullptr) {
        GTEST_SKIP() << reason;
    }
    constexpr uint64_t kPackets = 50;
    constexpr uint64_t kPayload = 3000;
    // Both handlers capture locals by reference, so these atomics are declared before the channels
    // and are destroyed after them.
    std::atomic<IPCSocket1*> accepted{nullptr};
    std::atomic<uint64_t> echoes{0};
    IPCPacketChannel server;
    IPCPacketChannel client;
    for (IPCPacketChannel* channel : {&server, &client}) {
        channel->SetSendQueue(GetParam().sendQueue);
        // The exact totals checked below leave no room for heartbeat frames.
        channel->SetHeartbeatInterval(0);
    }
    server.SetListenHandler([&](IPCServerListenData1* event) {
        if (event->type == kListenAccepted) {
            accepted.store(event->socket);
        }
    });
    server.SetPacketHandler([&](IPCPacket1* packet) {
        // Holds the packet until the handler returns, so its data is still there for the write
        // below.
        norv::PacketPtr owned(packet);
        server.WritePacket(packet->socket, packet->data, packet->length);
    });
    client.SetPacketHandler([&](IPCPacket1* packet) {
        norv::PacketPtr owned(packet);
        echoes.fetch_add(1);
    });
    // The client presents no certificate, since Options("") names none, so the server must not ask
    // for one to be verified.
    norv::IPCTlsOptions serverOptions = pki->Options("server", norv::kTlsVerifyNone);
    norv::IPCTlsOptions clientOptions = pki->Options("");
    ASSERT_TRUE(server.SetTls(&serverOptions));
    ASSERT_TRUE(client.SetTls(&clientOptions));
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    client.SetConnectTimeout(static_cast<int>(Budget(5000).count()));
    IPCSocket1* record = client.CreateClient(IPCChannel::GetBoundPort(listener), "127.0.0.1");
    ASSERT_NE(record, nullptr);
    const std::string data(kPayload, 's');
    for (uint64_t i = 0; i < kPackets; ++i) {
        ASSERT_TRUE(client.WritePacket(record, data.data(), data.size()));
    }
    // The echo count is tested first, so the accepted connection's stats are not read until the
    // exchange is through.
    ASSERT_TRUE(WaitUntil(
        [&] { return echoes.load() == kPackets && StatsOf(accepted.load()).sendQueueBytes == 0; },
        Budget(10000)));

    // Each packet counts as 36 bytes plus its payload: 50 * (36 + 3000) = 151800 bytes in each
    // direction.
    const uint64_t frames = kPackets * (36 + kPayload);
    const IPCConnectionStats ours = StatsOf(record);
    const IPCConnectionStats theirs = StatsOf(accepted.load());
    EXPECT_EQ(ours.packetsSent, kPackets);
    EXPECT_EQ(ours.packetsReceived, kPackets);
    EXPECT_EQ(theirs.packetsReceived, kPackets);
    EXPECT_EQ(theirs.packetsSent, kPackets);
    for (const IPCConnectionStats* side : {&ours, &theirs}) {
        EXPECT_EQ(side->bytesSent, frames);
        EXPECT_EQ(side->bytesReceived, frames);
        EXPECT_EQ(side->tlsVersion, "TLSv1.3");
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(side->tlsSuite.rfind("TLS_", 0), 0u) << side->tlsSuite;
    }
    EXPECT_EQ(ours.tlsSuite, theirs.tlsSuite);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsStats,
                         ::testing::Values(SecuredCase{"direct", 0},
                                           SecuredCase{"queued", 1 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
