// Reads larger than a chunk: a stream of packets of every size class, small ones between payloads
// far larger than one read, arrives whole and in order at the packet channel (which takes reads
// whole, and large payloads straight into their blocks) and at a class derived from it, which
// must still be handed the stream in chunks of at most 4096 bytes.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <memory>
#include <string>
#include <vector>

#include "support/hostile_support.h"
#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::ChunkCountingChannel;
using norv_test::Expected;
using norv_test::PacketLog;

class LargeReadTest : public ::testing::TestWithParam<bool> {};

TEST_P(LargeReadTest, PacketsOfEverySizeArriveWholeAndInOrder) {
    const bool derived = GetParam();
    PacketLog log;
    std::unique_ptr<norv::IPCPacketChannel> server;
    ChunkCountingChannel* counting = nullptr;
    if (derived) {
        auto owned = std::make_unique<ChunkCountingChannel>();
        counting = owned.get();
        server = std::move(owned);
    } else {
        server = std::make_unique<norv::IPCPacketChannel>();
    }
    server->SetPAsycPacketCallback(PacketLog::Callback);
    IPCSocket1* listener = server->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv::IPCPacketChannel client;
    IPCSocket1* connection = client.CreateClient(norv_test::BoundPort(listener), "127.0.0.1");
    ASSERT_NE(connection, nullptr);

    // Around the size from which payloads are assembled in their own block, around one read,
    // and several reads long; twice, so that a large payload also follows a large one.
    const std::vector<size_t> sizes = {0,     5,     16383, 16384,   65499,         65500, 65535,
                                       65536, 65537, 100,   1 << 20, (3 << 20) + 7, 1};
    std::vector<Expected> expected;
    uint64_t wire = 0;
    for (int round = 0; round < 2; ++round) {
        for (size_t size : sizes) {
            uint64_t seed = expected.size();
            std::string payload = norv_test::PatternBytes(seed, size);
            IPCPacket1 packet{};
            packet.value1 = seed;
            packet.value2 = static_cast<uint32_t>(size);
            packet.value3 = static_cast<uint16_t>(round);
            packet.data = size != 0 ? &payload[0] : nullptr;
            packet.length = size;
            packet.socket = connection;
            ASSERT_TRUE(client.WritePacket(&packet)) << size;
            expected.push_back(
                Expected{seed, static_cast<uint32_t>(size), static_cast<uint16_t>(round), payload});
            wire += 36 + size;
        }
    }
    ASSERT_TRUE(log.WaitForCount(expected.size(), Budget(20000)));
    EXPECT_EQ(norv_test::Compare(expected, log.Packets()), "");
    if (counting != nullptr) {
        EXPECT_EQ(counting->Bytes(), wire);
        EXPECT_GE(counting->MaxChunk(), 1);
        EXPECT_LE(counting->MaxChunk(), 4096);
    }
    client.Close();
    server->Close();
}

INSTANTIATE_TEST_SUITE_P(Receivers, LargeReadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("DerivedClass")
                                               : std::string("PacketChannel");
                         });

}  // namespace
