// Two packet channels on 127.0.0.1 exchange a packet.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "support/test_support.h"

namespace {

// The server's packet callback raises this counter only for the expected payload, and the test
// polls it after one send.
std::atomic<int> g_received{0};

int CountPacket(IPCPacket1* packet) {
    // The length test comes first, so memcmp never reads a shorter or null payload.
    if (packet->length == 5 && std::memcmp(packet->data, "hello", 5) == 0) {
        ++g_received;
    }
    // The callback frees both blocks, payload first because its pointer lives in the packet.
    std::free(packet->data);
    std::free(packet);
    return 0;
}

TEST(SmokeTest, TwoChannelsExchangeAPacket) {
    norv::IPCPacketChannel server;
    server.SetPAsycPacketCallback(CountPacket);
    // Port 0 lets the system choose; BoundPort reads the choice back for the client.
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv::IPCPacketChannel client;
    IPCSocket1* connection = client.CreateClient(norv_test::BoundPort(listener), "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    IPCPacket1 packet{};
    packet.data = const_cast<char*>("hello");
    packet.length = 5;
    packet.socket = connection;
    ASSERT_TRUE(client.WritePacket(&packet));
    EXPECT_TRUE(
        norv_test::WaitUntil([] { return g_received.load() == 1; }, norv_test::Budget(2000)));
}

}  // namespace
