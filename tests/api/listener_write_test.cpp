// Writes on a listening record: every writer refuses them (false, ENOTCONN), with or without a
// send queue, and the listener goes on accepting. A listener carries no bytes; a write that
// reached its socket would fail and end it.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::PacketLog;

enum class Writer { kWritePacket, kWriteData, kWritePacketBody, kWritePackets, kTryWritePacket };

struct Case {
    const char* name;
    Writer writer;
    uint64_t sendQueue;  // 0: no send queue.
};

bool Write(norv::IPCPacketChannel& channel, IPCSocket1* listener, Writer writer) {
    char data[] = "abcd";
    IPCPacket1 packet{1, 2, 3, data, 4, listener};
    IPCPacket1* batch[] = {&packet, &packet};
    switch (writer) {
        case Writer::kWritePacket:
            return channel.WritePacket(&packet);
        case Writer::kWriteData:
            return channel.WriteData(listener, data, 4);
        case Writer::kWritePacketBody:
            return channel.WritePacketBody(&packet);
        case Writer::kWritePackets:
            return channel.WritePackets(batch, 2);
        case Writer::kTryWritePacket:
            return channel.TryWritePacket(listener, data, 4);
    }
    return false;
}

TEST(ListenerWriteTest, EveryWriterRefusesAListenerThatKeepsServing) {
    const Case cases[] = {
        {"WritePacket", Writer::kWritePacket, 0},
        {"WritePacket queued", Writer::kWritePacket, 1 << 20},
        {"WriteData", Writer::kWriteData, 0},
        {"WriteData queued", Writer::kWriteData, 1 << 20},
        {"WritePacketBody", Writer::kWritePacketBody, 0},
        {"WritePackets queued", Writer::kWritePackets, 1 << 20},
        {"TryWritePacket queued", Writer::kTryWritePacket, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketLog log;  // Before the channel: the channel goes first.
        norv::IPCPacketChannel server;
        server.SetPAsycPacketCallback(PacketLog::Callback);
        server.SetSendQueue(c.sendQueue);
        IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener, nullptr);
        const int port = norv::IPCChannel::GetBoundPort(listener);
        ASSERT_GT(port, 0);
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            EXPECT_FALSE(Write(server, listener, c.writer));
            EXPECT_EQ(errno, ENOTCONN);
        }
        // Still listening: a client is accepted and its packet arrives.
        norv::IPCPacketChannel client;
        IPCSocket1* record = client.CreateClient(port, "127.0.0.1");
        ASSERT_NE(record, nullptr);
        char data[] = "ping";
        ASSERT_TRUE(client.WritePacket(record, data, 4, 7));
        ASSERT_TRUE(log.WaitForCount(1, Budget(5000))) << "the listener stopped serving";
        EXPECT_EQ(log.Packets()[0].value1, 7u);
    }
}

}  // namespace
