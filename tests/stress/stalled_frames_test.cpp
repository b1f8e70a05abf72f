// Frames in progress count against the queue limit: peers that announce large frames and stall
// part-way hold no more than the limit (plus the frame closest to complete and what one read of
// each takes), whatever their number, and a good peer is served meanwhile.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "stress/stress_support.h"
#include "support/hostile_support.h"
#include "support/packet_fixture.h"
#include "support/sockets.h"
namespace {

namespace sock = norv_test::sock;
using Clock = std::chrono::steady_clock;
using norv_stress::PacketServer;
using norv_stress::ResidentKb;
using norv_test::Budget;
using norv_test::PlainClient;

constexpr int kStalledPeers = 40;
constexpr uint64_t kAnnounced = uint64_t{1} << 30;  // Each announces a 1 GiB frame ...
constexpr uint64_t kSent = uint64_t{8} << 20;       // ... and sends at most 8 MiB of it.

TEST(StalledFramesTest, FortyStalledPeersStayWithinTheQueueLimitWhileAGoodPeerIsServed) {
    norv_test::PacketLog log;
    PacketServer server;  // The default queue limit: 64 MiB.
    ASSERT_NE(server.listener, nullptr);
    long before = ResidentKb();
    std::vector<std::unique_ptr<PlainClient>> peers;
    std::vector<uint64_t> sent(kStalledPeers, 0);
    for (int i = 0; i < kStalledPeers; ++i) {
        peers.push_back(std::make_unique<PlainClient>(server.port));
        ASSERT_GE(peers.back()->fd(), 0);
        ASSERT_TRUE(peers.back()->Send(norv_test::Header(1, 2, 3, kAnnounced)));
    }
    // Every peer sends what the server takes, without waiting; they stop when all have sent
    // their share or none got a byte through for 300 ms (the server holds them back).
    const std::string chunk(64 * 1024, 'p');
    Clock::time_point progress = Clock::now();
    Clock::time_point until = Clock::now() + Budget(20000);
    bool left = true;
    while (left && Clock::now() - progress < std::chrono::milliseconds(300) &&
           Clock::now() < until) {
        left = false;
        for (int i = 0; i < kStalledPeers; ++i) {
            if (sent[i] >= kSent) {
                continue;
            }
            left = true;
            ssize_t n = sock::SendBytes(peers[i]->fd(), chunk.data(), chunk.size(), true);
            if (n > 0) {
                sent[i] += static_cast<uint64_t>(n);
                progress = Clock::now();
            }
        }
    }
    uint64_t total = 0;
    for (uint64_t s : sent) {
        total += s;
    }
    long after = ResidentKb();
    std::printf("[ stalled ] %d peers sent %llu MiB of their frames; VmRSS %ld -> %ld KiB\n",
                kStalledPeers, static_cast<unsigned long long>(total >> 20), before, after);

    // A good peer is served meanwhile: its frame comes back as a packet.
    PlainClient good(server.port);
    ASSERT_TRUE(good.Send(norv_test::Frame(9, 9, 9, "good")));
    EXPECT_TRUE(log.WaitFor(
        [](const std::vector<norv_test::Received>& all) {
            for (const norv_test::Received& r : all) {
                if (r.value1 == 9 && r.payload == "good") {
                    return true;
                }
            }
            return false;
        },
        Budget(5000)));

    if (norv_test::kSanitizedBuild) {
        std::printf("[ stalled ] memory figures not checked in a sanitizer build\n");
        return;
    }
    // 64 MiB, the frame closest to complete, and a read's worth of each peer; without the limit
    // the frames would hold everything sent (320 MiB).
    EXPECT_LT(after - before, 128L * 1024) << "KiB held for frames in progress";
}

}  // namespace
