// Peers that misbehave, and more peers than one pass of the receive loop can wait on: the
// channel keeps serving everyone else, and nothing crashes or hangs.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "stress/stress_support.h"

namespace {

using norv_stress::PacketServer;
using norv_test::Budget;
using norv_test::EventLog;
using norv_test::Frame;
using norv_test::PacketLog;
using norv_test::PlainClient;
using norv_test::Received;
using norv_test::WaitUntil;

// Waits until the server accepted n connections: one at a time keeps the listen backlog from
// overflowing (a dropped connection attempt would be retried only a second later).
bool WaitAccepted(EventLog& events, size_t n) {
    return WaitUntil([&] { return events.Count(kListenAccepted) >= n; }, Budget(5000));
}

// True when a fresh connection gets a frame through to the callback.
bool StillServes(PacketLog& log, int port, uint64_t tag) {
    PlainClient probe(port);
    if (probe.fd() < 0 || !probe.Send(Frame(tag, 0, 0, "probe"))) {
        return false;
    }
    // The probe's own frame, not any packet: ends of earlier peers may still be arriving.
    return log.WaitFor(
        [&](const std::vector<norv_test::Received>& all) {
            for (const norv_test::Received& r : all) {
                if (r.value1 == tag && r.payload == "probe") {
                    return true;
                }
            }
            return false;
        },
        Budget(5000));
}

TEST(PeerFaultTest, ResetAndVanishedPeersLeaveOthersServed) {
    EventLog events;
    PacketLog log;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    PlainClient steady(server.port);
    ASSERT_GE(steady.fd(), 0);
    size_t accepted = 1;
    ASSERT_TRUE(WaitAccepted(events, accepted));

    const std::string frame = Frame(5, 6, 7, std::string(10000, 'r'));
    // Peers that reset the connection at every kind of place inside a frame: in the marker, in
    // the header, in the payload.
    for (size_t cut : {size_t{3}, size_t{20}, size_t{36}, size_t{5000}}) {
        for (int k = 0; k < 10; ++k) {
            PlainClient peer(server.port);
            ASSERT_TRUE(peer.Send(frame.substr(0, cut)));
            ASSERT_TRUE(WaitAccepted(events, ++accepted));
            peer.Reset();
        }
    }
    // Peers that stop in the middle of a frame and are never heard of again (no close while
    // the test runs): one announcing a payload it never sends, one cut inside its header.
    PlainClient silentPayload(server.port);
    ASSERT_TRUE(silentPayload.Send(Frame(1, 1, 1, std::string(1 << 20, 's')).substr(0, 4000)));
    PlainClient silentHeader(server.port);
    ASSERT_TRUE(silentHeader.Send(frame.substr(0, 30)));
    accepted += 2;
    ASSERT_TRUE(WaitAccepted(events, accepted));

    // The steady connection and new ones are served meanwhile.
    ASSERT_TRUE(steady.Send(Frame(2, 0, 0, "steady")));
    ASSERT_TRUE(log.WaitFor(
        [](const std::vector<Received>& all) {
            for (const Received& r : all) {
                if (r.value1 == 2 && r.payload == "steady") {
                    return true;
                }
            }
            return false;
        },
        Budget(5000)));
    EXPECT_TRUE(StillServes(log, server.port, 3));
    // Every reset peer reached its end; no partial frame was delivered as a packet.
    ASSERT_TRUE(events.WaitFor(
        [](const std::vector<norv_test::Event>& all) {
            size_t ends = 0;
            for (const norv_test::Event& e : all) {
                ends += e.message.rfind("SelectRecv recv: readed:", 0) == 0 ? 1 : 0;
            }
            return ends >= 40;
        },
        Budget(10000)));
    for (const Received& r : log.Packets()) {
        EXPECT_NE(r.value1, 5u);
        EXPECT_NE(r.value1, 1u);
    }
    // Destroying the channel with silent peers still connected does not wait for them.
    server.channel.reset();
}

TEST(PeerFaultTest, FloodFasterThanTheCallbackConsumes) {
    PacketLog log;
    // The callback is held on the flood's first packet until the flood has been sent and a
    // quiet peer's packet has arrived behind it, so that the flood outruns the callback.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    log.SetHook([&](IPCPacket1* packet) {
        if (packet->value1 == 100 && packet->value2 == 0) {
            std::unique_lock<std::mutex> hold(gateMutex);
            gateChanged.wait_for(hold, Budget(30000), [&] { return gateOpen; });
        }
    });
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);

    constexpr uint32_t kFloodPackets = 20000;
    std::string flood;
    for (uint32_t i = 0; i < kFloodPackets; ++i) {
        flood += Frame(100, i, 0, std::string(200, static_cast<char>('a' + i % 26)));
    }
    PlainClient flooder(server.port);
    PlainClient quiet(server.port);
    ASSERT_TRUE(flooder.Send(flood));
    ASSERT_TRUE(quiet.Send(Frame(200, 0, 0, "quiet")));
    {
        std::lock_guard<std::mutex> hold(gateMutex);
        gateOpen = true;
    }
    gateChanged.notify_all();

    ASSERT_TRUE(log.WaitForCount(kFloodPackets + 1, Budget(60000))) << log.Count();
    uint32_t next = 0;
    bool quietSeen = false;
    for (const Received& r : log.Packets()) {
        if (r.value1 == 200) {
            quietSeen = r.payload == "quiet";
            continue;
        }
        ASSERT_EQ(r.value1, 100u);
        ASSERT_EQ(r.value2, next);
        ASSERT_EQ(r.payload, std::string(200, static_cast<char>('a' + next % 26)));
        ++next;
    }
    EXPECT_EQ(next, kFloodPackets);
    EXPECT_TRUE(quietSeen);
    EXPECT_TRUE(StillServes(log, server.port, 300));
}

TEST(ReadSetCapacityTest, MoreThanSixtyFourConnectionsAreEachServed) {
    EventLog events;
    PacketLog log;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    constexpr int kPeers = 100;  // More than a 64-entry read set would hold.
    std::vector<PlainClient> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.emplace_back(server.port);
        ASSERT_GE(peers.back().fd(), 0);
        ASSERT_TRUE(peers.back().Send(Frame(static_cast<uint64_t>(i), 0, 0, std::to_string(i))));
        ASSERT_TRUE(WaitAccepted(events, static_cast<size_t>(i + 1)));
    }
    auto delivered = [&] {
        std::map<uint64_t, int> seen;
        for (const Received& r : log.Packets()) {
            if (!r.dataNull && r.payload == std::to_string(r.value1)) {
                seen[r.value1]++;
            }
        }
        return seen;
    };
    // Every peer is served while all of them stay connected: none waits for another to leave.
    ASSERT_TRUE(
        WaitUntil([&] { return delivered().size() == static_cast<size_t>(kPeers); }, Budget(10000)))
        << delivered().size() << " of " << kPeers << " served";
    for (const auto& entry : delivered()) {
        EXPECT_EQ(entry.second, 1) << "peer " << entry.first;
    }
}

}  // namespace
