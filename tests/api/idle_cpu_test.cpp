// CPU of idle channels: once the traffic stops, every thread of the library sleeps, so that a
// channel with many connections costs nothing measurable while nothing happens. Measured with
// getrusage over a real period (the period is the measurement, not a wait for something to
// happen), by default and with a busy poll, which ends with the last work too.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::WaitUntil;

#if !defined(_WIN32)
std::atomic<int> g_delivered{0};

int CountPacket(IPCPacket1* packet) {
    if (packet->data != nullptr) {
        g_delivered.fetch_add(1);
    }
    free(packet->data);
    free(packet);
    return 0;
}

// User and system CPU time of the whole process so far.
std::chrono::microseconds ProcessCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}
#endif

TEST(IdleCpuTest, AChannelWithAHundredIdleConnectionsUsesUnderOnePercentOfACpu) {
#if defined(_WIN32)
    GTEST_SKIP() << "getrusage is Linux's; the Linux build checks this";
#else
    constexpr int kConnections = 100;
    constexpr auto kPeriod = std::chrono::seconds(10);
    // 1% of one CPU over the period.
    constexpr auto kMostCpu = std::chrono::milliseconds(100);
    struct Case {
        const char* name;
        int busyPollUs;
    };
    const Case cases[] = {{"default (no busy poll)", 0}, {"after a busy poll of 50 us", 50}};

    norv::IPCPacketChannel server;
    server.SetPAsycPacketCallback(CountPacket);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv::IPCPacketChannel client;
    client.SetPAsycPacketCallback(CountPacket);
    std::vector<IPCSocket1*> connections;
    for (int i = 0; i < kConnections; ++i) {
        IPCSocket1* connection = client.CreateClient(norv_test::BoundPort(listener), "127.0.0.1");
        ASSERT_NE(connection, nullptr) << "connection " << i;
        connections.push_back(connection);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.SetBusyPoll(c.busyPollUs);
        client.SetBusyPoll(c.busyPollUs);
        // Traffic on every connection first, so that every thread has had work to watch for.
        const int before = g_delivered.load();
        char payload[64] = {1};
        for (IPCSocket1* connection : connections) {
            IPCPacket1 packet{};
            packet.data = payload;
            packet.length = sizeof payload;
            packet.socket = connection;
            ASSERT_TRUE(client.WritePacket(&packet));
        }
        ASSERT_TRUE(
            WaitUntil([&] { return g_delivered.load() == before + kConnections; }, Budget(10000)));

        const auto start = ProcessCpu();
        std::this_thread::sleep_for(kPeriod);
        const auto used = ProcessCpu() - start;
        EXPECT_LT(used, kMostCpu) << "CPU used in " << kPeriod.count()
                                  << " s of idleness: " << used.count() << " us";
    }
#endif
}

}  // namespace
