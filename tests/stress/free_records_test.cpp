// SetFreeEndedRecords under connection churn: with it, what an ended connection held (its
// record, host copy, reassembly state, address lock entry) is given back, so the heap stays
// flat however many connections came and went; without it, every record stays valid.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "stress/stress_support.h"

namespace {

using norv_stress::PacketServer;
using norv_test::Budget;
using norv_test::Frame;
using norv_test::OpenDescriptorCount;
using norv_test::PlainClient;
using norv_test::WaitUntil;

// The packet callback: counts the packets and keeps the connections of the first ends (a log
// of every packet would itself grow with the churn).
std::atomic<size_t> g_packets{0};
std::mutex g_mutex;
std::vector<IPCSocket1*> g_ended;   // Guarded by g_mutex.
std::condition_variable g_counted;  // g_packets grew.

// When set, the server ends each connection itself on its frame (CloseClient(record)), so that
// the record goes through the lingering close and no end-of-connection packet.
norv::IPCPacketChannel* g_closer = nullptr;

int CountPacket(IPCPacket1* packet) {
    if (packet->length != 0 && g_closer != nullptr) {
        g_closer->CloseClient(packet->socket);
    }
    if (packet->length == 0) {
        std::lock_guard<std::mutex> hold(g_mutex);
        if (g_ended.size() < 100) {
            g_ended.push_back(packet->socket);
        }
    }
    std::free(packet->data);
    std::free(packet);
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_packets.fetch_add(1);
    }
    g_counted.notify_all();
    return 0;
}

// Bytes the allocator has handed out and not got back.
long HeapInUse() {
#if defined(__GLIBC__)
    return static_cast<long>(mallinfo2().uordblks);
#else
    return -1;
#endif
}

// Connect, one frame, close; returns once the server delivered the frame and the end.
void Cycle(int port, int i) {
    size_t delivered = g_packets.load();
    PlainClient client(port);
    ASSERT_GE(client.fd(), 0);
    ASSERT_TRUE(client.Send(Frame(static_cast<uint64_t>(i) + 1, 7, 9, "cycle")));
    if (g_closer != nullptr) {
        // Closed by the server: the frame is all that is delivered.
        ASSERT_TRUE(client.WaitForEof(Budget(5000))) << "cycle " << i;
        client.Close();
        std::unique_lock<std::mutex> hold(g_mutex);
        ASSERT_TRUE(g_counted.wait_for(hold, Budget(5000),
                                       [&] { return g_packets.load() >= delivered + 1; }));
        return;
    }
    client.Close();
    std::unique_lock<std::mutex> hold(g_mutex);
    ASSERT_TRUE(
        g_counted.wait_for(hold, Budget(5000), [&] { return g_packets.load() >= delivered + 2; }))
        << "cycle " << i;
}

constexpr int kWarmUp = 200;
constexpr int kCycles = 3000;

TEST(FreeEndedRecordsTest, ChurnLeavesTheHeapFlatWithItAndRecordsValidWithout) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "reads the heap's figures from glibc (mallinfo2)";
#endif
    for (bool freeRecords : {false, true}) {
        PacketServer server;
        ASSERT_NE(server.listener, nullptr);
        server.channel->SetPAsycPacketCallback(CountPacket);
        server.channel->SetFreeEndedRecords(freeRecords);
        {
            std::lock_guard<std::mutex> hold(g_mutex);
            g_ended.clear();
        }
        for (int i = 0; i < kWarmUp; ++i) {
            ASSERT_NO_FATAL_FAILURE(Cycle(server.port, i));
        }
        int fds = OpenDescriptorCount();
        long before = HeapInUse();
        for (int i = 0; i < kCycles; ++i) {
            ASSERT_NO_FATAL_FAILURE(Cycle(server.port, i));
        }
        // The receive loop closes each descriptor once the peer's end is read.
        WaitUntil([&] { return OpenDescriptorCount() <= fds; }, Budget(5000));
        long after = HeapInUse();
        double perConnection = static_cast<double>(after - before) / kCycles;
        std::printf(
            "[ churn ] SetFreeEndedRecords(%s): heap %ld -> %ld bytes over %d "
            "connections, %.1f bytes each\n",
            freeRecords ? "true" : "false", before, after, kCycles, perConnection);
        if (freeRecords) {
            // A record and its entries cost about two hundred bytes; none of it stays.
            EXPECT_LT(perConnection, 16.0);
            // The same where the server ends every connection with CloseClient(record).
            g_closer = server.channel.get();
            int more = OpenDescriptorCount();
            long start = HeapInUse();
            for (int i = 0; i < kCycles; ++i) {
                ASSERT_NO_FATAL_FAILURE(Cycle(server.port, i));
            }
            WaitUntil([&] { return OpenDescriptorCount() <= more; }, Budget(5000));
            long end = HeapInUse();
            g_closer = nullptr;
            double closedHere = static_cast<double>(end - start) / kCycles;
            std::printf(
                "[ churn ] closed with CloseClient(record): heap %ld -> %ld bytes, "
                "%.1f bytes each\n",
                start, end, closedHere);
            EXPECT_LT(closedHere, 16.0);
        } else {
            // The records the first end packets named are still readable.
            std::lock_guard<std::mutex> hold(g_mutex);
            ASSERT_EQ(g_ended.size(), 100u);
            for (IPCSocket1* socket : g_ended) {
                EXPECT_EQ(__atomic_load_n(&socket->closed, __ATOMIC_ACQUIRE), 1);
                EXPECT_EQ(socket->serverSide, 1);
            }
        }
    }
}

// With a send queue (SetSendQueue), every connection makes one (the echo goes through it):
// an ended connection still costs no more than without the queue, and its end leaves no
// descriptor and no thread behind.
std::atomic<size_t> g_echoed{0};
norv::IPCPacketChannel* g_echoer = nullptr;

int EchoPacket(IPCPacket1* packet) {
    if (packet->length != 0) {
        IPCPacket1 reply = *packet;
        g_echoer->WritePacket(&reply);
    }
    std::free(packet->data);
    std::free(packet);
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_echoed.fetch_add(1);
    }
    g_counted.notify_all();
    return 0;
}

// Connect, one frame, its echo, close; returns once the server delivered the end too.
void EchoCycle(int port, int i) {
    size_t delivered = g_echoed.load();
    PlainClient client(port);
    ASSERT_GE(client.fd(), 0);
    std::string frame = Frame(static_cast<uint64_t>(i) + 1, 7, 9, "echo");
    ASSERT_TRUE(client.Send(frame));
    ASSERT_EQ(client.ReadExactly(frame.size(), Budget(5000)), frame) << "cycle " << i;
    client.Close();
    std::unique_lock<std::mutex> hold(g_mutex);
    ASSERT_TRUE(
        g_counted.wait_for(hold, Budget(5000), [&] { return g_echoed.load() >= delivered + 2; }))
        << "cycle " << i;
}

TEST(FreeEndedRecordsTest, EndedConnectionsWithASendQueueCostWhatTheyCostWithout) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "reads the heap's figures from glibc (mallinfo2)";
#endif
    for (bool freeRecords : {false, true}) {
        PacketServer server;
        ASSERT_NE(server.listener, nullptr);
        g_echoer = server.channel.get();
        server.channel->SetPAsycPacketCallback(EchoPacket);
        server.channel->SetFreeEndedRecords(freeRecords);
        server.channel->SetSendQueue(4 * 1024 * 1024);
        for (int i = 0; i < kWarmUp; ++i) {
            ASSERT_NO_FATAL_FAILURE(EchoCycle(server.port, i));
        }
        int fds = OpenDescriptorCount();
        int threads = norv_test::ThreadCount();
        long before = HeapInUse();
        for (int i = 0; i < kCycles; ++i) {
            ASSERT_NO_FATAL_FAILURE(EchoCycle(server.port, i));
        }
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= fds; }, Budget(5000)))
            << OpenDescriptorCount() << " descriptors open, " << fds << " before";
        EXPECT_LE(norv_test::ThreadCount(), threads);
        long after = HeapInUse();
        double perConnection = static_cast<double>(after - before) / kCycles;
        std::printf(
            "[ churn ] SetSendQueue, SetFreeEndedRecords(%s): heap %ld -> %ld bytes over %d "
            "connections, %.1f bytes each\n",
            freeRecords ? "true" : "false", before, after, kCycles, perConnection);
        if (freeRecords) {
            EXPECT_LT(perConnection, 100.0);
        } else {
            // The record is kept, as without the queue (about 385 bytes), and so is its queue,
            // without its buffers (about 320 bytes more). The bound was 700 bytes before the
            // record carried its statistics' counters, which cost 32 bytes of it.
            EXPECT_LT(perConnection, 732.0);
        }
        g_echoer = nullptr;
    }
}

}  // namespace
