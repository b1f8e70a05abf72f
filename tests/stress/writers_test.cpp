// Many threads sending packets on one connection at once.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "stress/stress_support.h"

namespace {

using norv_stress::PacketServer;
using norv_test::Budget;
using norv_test::PacketLog;
using norv_test::PatternBytes;

constexpr int kWriters = 16;
constexpr int kPacketsPerWriter = 100;

uint64_t PayloadSeed(int writer, int sequence) {
    return static_cast<uint64_t>(writer) * 1000003u + static_cast<uint64_t>(sequence);
}

// Sizes from empty to several times the receive loop's 4096-byte read, so that frames are cut
// across reads and a frame's send may be split by the kernel.
size_t RandomSize(std::mt19937& random) {
    switch (random() % 4) {
        case 0:
            return random() % 64;
        case 1:
            return random() % 4096;
        default:
            return random() % 40000;
    }
}

TEST(ConcurrentWritersTest, SixteenThreadsKeepEveryPacketWhole) {
    PacketLog log;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    norv::IPCPacketChannel client;
    IPCSocket1* connection = client.CreateClient(server.port, "127.0.0.1");
    ASSERT_NE(connection, nullptr);

    std::mt19937 random(20261222);
    std::vector<std::vector<size_t>> sizes(kWriters);
    for (std::vector<size_t>& writerSizes : sizes) {
        for (int s = 0; s < kPacketsPerWriter; ++s) {
            writerSizes.push_back(RandomSize(random));
        }
    }
    std::atomic<int> failedWrites{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int s = 0; s < kPacketsPerWriter; ++s) {
                std::string payload = PatternBytes(PayloadSeed(w, s), sizes[w][s]);
                IPCPacket1 packet{};
                packet.value1 = static_cast<uint64_t>(w);
                packet.value2 = static_cast<uint32_t>(s);
                packet.value3 = static_cast<uint16_t>(payload.size());
                packet.data = payload.empty() ? nullptr : &payload[0];
                packet.length = payload.size();
                packet.socket = connection;
                if (!client.WritePacket(&packet)) {
                    ++failedWrites;
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    ASSERT_EQ(failedWrites.load(), 0);
    const size_t total = static_cast<size_t>(kWriters) * kPacketsPerWriter;
    ASSERT_TRUE(log.WaitForCount(total, Budget(60000))) << log.Count() << " of " << total;

    // Each writer's packets arrive in its order, each one whole: its own values, its own
    // payload bytes and nothing else (an interleaved frame would break one of them).
    std::vector<int> next(kWriters, 0);
    for (const norv_test::Received& r : log.Packets()) {
        ASSERT_LT(r.value1, static_cast<uint64_t>(kWriters));
        int w = static_cast<int>(r.value1);
        ASSERT_EQ(r.value2, static_cast<uint32_t>(next[w])) << "writer " << w;
        ASSERT_EQ(r.length, sizes[w][next[w]]) << "writer " << w;
        ASSERT_EQ(r.payload, PatternBytes(PayloadSeed(w, next[w]), sizes[w][next[w]]));
        ASSERT_EQ(r.value3, static_cast<uint16_t>(r.length));
        ++next[w];
    }
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(next[w], kPacketsPerWriter) << "writer " << w;
    }
    RecordProperty("packets_checked", static_cast<int>(total));
}

}  // namespace
