// Endpoints under hostile use: port numbers no TCP port has, thrown at every call while a real
// server listens on their 16-bit aliases, and servers restarted on their own port while their
// old connections are still open on the peer's side.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stress/stress_support.h"

namespace {

using norv_stress::PacketServer;
using norv_test::Budget;
using norv_test::EventLog;
using norv_test::Frame;
using norv_test::OpenDescriptorCount;
using norv_test::PacketLog;
using norv_test::PlainClient;
using norv_test::ThreadCount;
using norv_test::WaitUntil;

// Out-of-range ports: the fixed table, every alias of the live port (p + k * 65536 and
// p - k * 65536, which cut to 16 bits name p itself), and random ints outside 0..65535 from a
// fixed seed.
std::vector<int> HostilePorts(int live_port) {
    std::vector<int> ports(std::begin(norv_test::kOutOfRangePorts),
                           std::end(norv_test::kOutOfRangePorts));
    // 64 bits on every system (long has 32 on Windows, where the sum would overflow).
    for (int64_t k = 1; live_port + k * 65536 <= INT_MAX; k += 997) {
        ports.push_back(static_cast<int>(live_port + k * 65536));
        ports.push_back(static_cast<int>(live_port - k * 65536));
    }
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
    while (ports.size() < 200) {
        int port = any(random);
        if (port < 0 || port > 65535) {
            ports.push_back(port);
        }
    }
    return ports;
}

TEST(HostileEndpointTest, OutOfRangePortsNeverBindNorReachTheLiveServer) {
    EventLog events;
    PacketLog packets;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    const std::vector<int> ports = HostilePorts(server.port);
    norv::IPCPacketChannel channel;
    channel.SetPAsycServerListenCallback(EventLog::Callback);
    const int fds = OpenDescriptorCount();
    const int threads = ThreadCount();

    for (int port : ports) {
        SCOPED_TRACE("port " + std::to_string(port));
        ASSERT_EQ(channel.CreateServer(port, "127.0.0.1"), nullptr);
        ASSERT_EQ(channel.CreateClient(port, "127.0.0.1"), nullptr);
        int sock = norv::IPCChannel::GetNewSocket();
        ASSERT_GE(sock, 0);
        EXPECT_EQ(norv::IPCChannel::BindNativePort(sock, port, "127.0.0.1"), -1);
        // Unbound: port 0 on Linux; on Windows getsockname() of an unbound socket fails (-1).
        EXPECT_LE(norv_test::BoundPort(sock), 0);
        norv_test::CloseSocket(sock);
    }
    EXPECT_EQ(channel.serverSocket, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), fds);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(events.CountText("connect error: 22"), ports.size());
    EXPECT_EQ(events.Count(kListenAccepted), 0u) << "an alias reached the live server";
}

// A packet channel listening on 127.0.0.1:port, or null when the port cannot be had.
std::unique_ptr<norv::IPCPacketChannel> ListenOn(int port, IPCSocket1** listener) {
    auto channel = std::make_unique<norv::IPCPacketChannel>();
    channel->SetPAsycServerListenCallback(EventLog::Callback);
    channel->SetPAsycPacketCallback(PacketLog::Callback);
    *listener = channel->CreateServer(port, "127.0.0.1");
    return *listener != nullptr ? std::move(channel) : nullptr;
}

// The server closes first with its peers still connected: its ends wait in FIN_WAIT2 (the peers
// have not closed) and, once they have, in TIME_WAIT. The next run binds its port regardless.
// The port lies below the ephemeral range: one from the range may be bound by another test in
// the moment the server is closed (see PortBelowEphemeralRange).
TEST(HostileEndpointTest, ServerRestartedOverLiveConnectionsListensWithinOneSecond) {
    constexpr int kCycles = 10;
    constexpr int kPeers = 4;
    EventLog events;
    PacketLog packets;
    IPCSocket1* listener = nullptr;
    const int port = norv_test::PortBelowEphemeralRange();
    ASSERT_GT(port, 0);
    auto server = ListenOn(port, &listener);
    ASSERT_NE(server, nullptr) << "port " << port;
    ASSERT_EQ(norv_test::BoundPort(listener), port);
    std::chrono::steady_clock::duration slowest{};

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const size_t accepted_before = events.Count(kListenAccepted);
        const size_t packets_before = packets.Count();
        std::vector<PlainClient> peers;
        for (int i = 0; i < kPeers; ++i) {
            peers.emplace_back(port);
            ASSERT_GE(peers.back().fd(), 0);
            ASSERT_TRUE(peers.back().Send(Frame(static_cast<uint64_t>(cycle + 1), 0, 0, "live")));
        }
        ASSERT_TRUE(
            WaitUntil([&] { return events.Count(kListenAccepted) == accepted_before + kPeers; },
                      Budget(5000)));
        ASSERT_TRUE(packets.WaitForCount(packets_before + kPeers, Budget(5000)));

        server.reset();
        auto closed = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitUntil(
            [&] {
                server = ListenOn(port, &listener);
                return server != nullptr;
            },
            Budget(1000)))
            << "port " << port << " still taken after the restart";
        slowest = std::max(slowest, std::chrono::steady_clock::now() - closed);
        // The old connections ended for their peers; the new server serves a new one.
        for (PlainClient& peer : peers) {
            EXPECT_TRUE(peer.WaitForEof(Budget(5000)));
        }
        PlainClient fresh(port);
        ASSERT_GE(fresh.fd(), 0);
        ASSERT_TRUE(fresh.Send(Frame(1000 + static_cast<uint64_t>(cycle), 0, 0, "new")));
        ASSERT_TRUE(packets.WaitFor(
            [](const std::vector<norv_test::Received>& all) {
                return !all.empty() && all.back().payload == "new";
            },
            Budget(5000)));
        fresh.Close();
        ASSERT_TRUE(packets.WaitFor(
            [](const std::vector<norv_test::Received>& all) {
                return !all.empty() && all.back().length == 0;
            },
            Budget(5000)));
        // kListenAccepted comes after the connection entered the set: its packets, and its end,
        // may be delivered first. Counted here, so that the next cycle starts from the count
        // that includes it.
        ASSERT_TRUE(
            WaitUntil([&] { return events.Count(kListenAccepted) == accepted_before + kPeers + 1; },
                      Budget(5000)))
            << events.Count(kListenAccepted) - accepted_before << " accepted in the cycle";
    }
    RecordProperty(
        "slowest_restart_us",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
}

}  // namespace
