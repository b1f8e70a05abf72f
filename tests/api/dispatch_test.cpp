// Packet dispatch: queue order, packets without a callback, closing and destroying a channel
// while packets wait, an end-to-end exchange between two packet channels, and idle threads.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Expected;
using norv_test::Gate;
using norv_test::PacketLog;
using norv_test::PatternBytes;
using norv_test::ProbeChannel;
using norv_test::Received;
using norv_test::WaitUntil;

// Runs work on another thread and reports whether it finished within budget. The thread is
// joined either way.
bool FinishesWithin(const std::function<void()>& work, std::chrono::milliseconds budget) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    bool inTime = WaitUntil([&] { return done.load(); }, budget);
    worker.join();
    return inTime;
}

void FeedFrame(ProbeChannel& channel, IPCSocket1* socket, uint64_t value1,
               const std::string& payload = "p") {
    channel.Feed(socket, norv_test::Frame(value1, 1, 2, payload));
}

class DispatchTest : public ::testing::Test {
  protected:
    PacketLog log;  // Outlives the channel, whose dispatch thread calls into it.
    std::unique_ptr<ProbeChannel> channel = std::make_unique<ProbeChannel>();
    IPCSocket1 records[3] = {};
};

TEST_F(DispatchTest, DeliversInQueueOrderOneAtATimeWhileTheCallbackIsSlow) {
    Gate gate;
    log.SetHook([&gate](IPCPacket1* packet) {
        if (packet->value1 == 0) {
            gate.Enter();
        }
    });
    channel->SetPAsycPacketCallback(PacketLog::Callback);
    FeedFrame(*channel, &records[0], 0);
    ASSERT_TRUE(gate.WaitEntered());

    // The reassembly keeps queueing while the callback is busy: feeding does not wait for it.
    constexpr uint64_t kPackets = 300;
    std::mt19937 gen(7);
    std::vector<IPCSocket1*> order(kPackets + 1, &records[0]);
    for (uint64_t v = 1; v <= kPackets; ++v) {
        order[v] = &records[gen() % 3];
    }
    EXPECT_TRUE(FinishesWithin(
        [&] {
            for (uint64_t v = 1; v <= kPackets; ++v) {
                FeedFrame(*channel, order[v], v);
            }
        },
        Budget(5000)));
    EXPECT_EQ(log.Count(), 0u);
    gate.Open();

    ASSERT_TRUE(log.WaitForCount(kPackets + 1, Budget(5000)));
    std::vector<Received> got = log.Packets();
    for (uint64_t v = 0; v <= kPackets; ++v) {
        EXPECT_EQ(got[v].value1, v);
        EXPECT_EQ(got[v].socket, order[v]) << "packet " << v;
    }
    EXPECT_EQ(log.MaxConcurrent(), 1);
}

// Packets that reach the front while no callback is set are freed (the leak checker sees the
// rest); a callback set later receives what comes after it.
TEST_F(DispatchTest, WithoutCallbackPacketsAreReleasedAndALaterCallbackGetsLaterPackets) {
    const std::string payload = PatternBytes(1, 1000);
    for (uint64_t v = 1; v <= 100; ++v) {
        FeedFrame(*channel, &records[v % 3], v, payload);
    }
    ASSERT_TRUE(WaitUntil([&] { return channel->QueuedCount() == 0; }, Budget(5000)));
    // Taking this one out means the dispatch thread is done with everything before it.
    FeedFrame(*channel, &records[0], 500);
    ASSERT_TRUE(WaitUntil([&] { return channel->QueuedCount() == 0; }, Budget(5000)));

    channel->SetPAsycPacketCallback(PacketLog::Callback);
    for (uint64_t v = 1000; v < 1010; ++v) {
        FeedFrame(*channel, &records[1], v, payload);
    }
    channel->ProcessReceiveData(&records[1], nullptr, 0);
    ASSERT_TRUE(log.WaitFor(
        [&](const std::vector<Received>& got) {
            return !got.empty() && got.back().socket == &records[1] && got.back().length == 0;
        },
        Budget(5000)));

    std::vector<Received> got = log.Packets();
    if (!got.empty() && got.front().value1 == 500) {
        got.erase(got.begin());  // Taken out before the callback was set, delivered after.
    }
    ASSERT_EQ(got.size(), 11u);
    for (uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].value1, 1000 + i);
        EXPECT_EQ(got[i].payload, payload);
    }
}

TEST_F(DispatchTest, CloseWhileTheCallbackRunsStopsDelivery) {
    Gate gate;
    log.SetHook([&gate](IPCPacket1*) { gate.Enter(); });
    channel->SetPAsycPacketCallback(PacketLog::Callback);
    FeedFrame(*channel, &records[0], 1);
    ASSERT_TRUE(gate.WaitEntered());
    for (uint64_t v = 2; v <= 1000; ++v) {
        FeedFrame(*channel, &records[v % 3], v, PatternBytes(v, 100));
    }

    // Close() does not wait for the callback, which then returns normally.
    EXPECT_TRUE(FinishesWithin([&] { channel->Close(); }, Budget(5000)));
    EXPECT_TRUE(channel->IsClose());
    gate.Open();
    // Destruction joins the dispatch thread and frees what is still queued.
    EXPECT_TRUE(FinishesWithin([&] { channel.reset(); }, Budget(5000)));
    std::vector<Received> got = log.Packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value1, 1u);
}

TEST_F(DispatchTest, CloseFromInsideTheCallbackStopsDelivery) {
    ProbeChannel* target = channel.get();
    log.SetHook([target](IPCPacket1* packet) {
        if (packet->value1 == 5) {
            target->Close();
        }
    });
    channel->SetPAsycPacketCallback(PacketLog::Callback);
    for (uint64_t v = 1; v <= 50; ++v) {
        FeedFrame(*channel, &records[0], v);
    }
    ASSERT_TRUE(log.WaitForCount(5, Budget(5000)));
    EXPECT_TRUE(FinishesWithin([&] { channel.reset(); }, Budget(5000)));
    std::vector<Received> got = log.Packets();
    ASSERT_EQ(got.size(), 5u);
    for (uint64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].value1, i + 1);
    }
}

TEST_F(DispatchTest, DestroyingAnOpenChannelWithPacketsQueuedReturnsPromptly) {
    Gate gate;
    log.SetHook([&gate](IPCPacket1* packet) {
        if (packet->value1 == 0) {
            gate.Enter();
        }
    });
    channel->SetPAsycPacketCallback(PacketLog::Callback);
    FeedFrame(*channel, &records[0], 0);
    ASSERT_TRUE(gate.WaitEntered());
    const std::string payload = PatternBytes(2, 10000);
    for (uint64_t v = 1; v <= 1000; ++v) {
        FeedFrame(*channel, &records[v % 3], v, payload);
    }
    ProbeChannel* open = channel.get();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        channel.reset();
        destroyed = true;
    });
    // The destruction closes the channel first, and cannot end while the callback is held: the
    // callback is let go once the channel is closed, so the dispatch thread meets the closed
    // flag before its next delivery.
    EXPECT_TRUE(WaitUntil([&] { return open->IsClose(); }, Budget(5000)));
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }, Budget(5000)));
    destroyer.join();
    EXPECT_EQ(log.Count(), 1u) << "only the packet held in the callback; the 1000 queued are freed";
}

TEST_F(DispatchTest, DestroyingIdleChannelsReturnsPromptly) {
    EXPECT_TRUE(FinishesWithin(
        [] {
            for (int i = 0; i < 20; ++i) {
                ProbeChannel idle;
            }
        },
        Budget(10000)));
}

// --- Two channels exchanging packets ---------------------------------------------------------

// The server echoes every data packet from inside its callback; the client checks each echo.
// Callbacks have no context pointer, hence the globals.
struct Exchange {
    norv::IPCPacketChannel* server = nullptr;
    std::atomic<int> echoFailures{0};
    std::atomic<int> received{0};
    std::atomic<int> bad{0};
    std::atomic<int> inCallback{0};
    std::atomic<int> overlapped{0};
    std::mutex mutex;
    std::vector<uint64_t> nextSeq;  // Per sending thread; guarded by mutex.
    std::string firstError;         // Guarded by mutex.
};
Exchange* g_exchange = nullptr;

// value1 carries the sending thread, its sequence number and the payload size.
uint64_t PackValue(uint64_t thread, uint64_t seq, uint64_t size) {
    return thread << 48 | seq << 20 | size;
}

int Echo(IPCPacket1* packet) {
    if (packet->value2 != 0 && !g_exchange->server->WritePacket(packet)) {
        ++g_exchange->echoFailures;
    }
    std::free(packet->data);
    std::free(packet);
    return 0;
}

int CheckEcho(IPCPacket1* packet) {
    Exchange& x = *g_exchange;
    if (x.inCallback.fetch_add(1) != 0) {
        ++x.overlapped;
    }
    const uint64_t thread = packet->value1 >> 48;
    const uint64_t seq = (packet->value1 >> 20) & 0xFFFFFFF;
    const uint64_t size = packet->value1 & 0xFFFFF;
    std::string error;
    if (packet->value2 != 0xABCD0000u + thread || packet->value3 != (seq & 0xFFFF)) {
        error = "values differ";
    } else if (packet->length != size || (size == 0) != (packet->data == nullptr)) {
        error = "length or data differs";
    } else if (size != 0 && (packet->data[size] != 0 || PatternBytes(packet->value1, size) !=
                                                            std::string(packet->data, size))) {
        error = "payload differs";
    }
    {
        std::lock_guard<std::mutex> hold(x.mutex);
        if (error.empty() && (thread >= x.nextSeq.size() || x.nextSeq[thread] != seq)) {
            error = "out of order";
        }
        if (error.empty()) {
            ++x.nextSeq[thread];
        } else if (x.firstError.empty()) {
            x.firstError =
                error + " at thread " + std::to_string(thread) + " seq " + std::to_string(seq);
        }
    }
    if (!error.empty()) {
        ++x.bad;
    }
    ++x.received;
    --x.inCallback;
    std::free(packet->data);
    std::free(packet);
    return 0;
}

TEST(PacketExchangeTest, ManyThreadsAndAnEchoingCallbackExchangeExactPackets) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    constexpr size_t kMaxSize = 70000;

    Exchange exchange;
    exchange.nextSeq.assign(kThreads, 0);
    g_exchange = &exchange;
    {
        norv::IPCPacketChannel server;
        exchange.server = &server;
        server.SetPAsycPacketCallback(Echo);
        IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener, nullptr);
        const int port = norv_test::BoundPort(listener);

        norv::IPCPacketChannel client;
        client.SetPAsycPacketCallback(CheckEcho);
        // Two connections, each shared by two sending threads.
        IPCSocket1* connections[2] = {client.CreateClient(port, "127.0.0.1"),
                                      client.CreateClient(port, "127.0.0.1")};
        ASSERT_NE(connections[0], nullptr);
        ASSERT_NE(connections[1], nullptr);

        std::atomic<int> sendFailures{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&, t] {
                std::mt19937 gen(static_cast<unsigned>(1000 + t));
                std::uniform_int_distribution<size_t> sizes(0, kMaxSize);
                for (int seq = 0; seq < kPerThread; ++seq) {
                    const size_t size = seq == 0 ? 0 : sizes(gen);
                    const uint64_t value1 = PackValue(t, seq, size);
                    const std::string payload = PatternBytes(value1, size);
                    IPCPacket1 packet{};
                    packet.value1 = value1;
                    packet.value2 = 0xABCD0000u + static_cast<uint32_t>(t);
                    packet.value3 = static_cast<uint16_t>(seq);
                    packet.data = size == 0 ? nullptr : const_cast<char*>(payload.data());
                    packet.length = size;
                    packet.socket = connections[t % 2];
                    if (!client.WritePacket(&packet)) {
                        ++sendFailures;
                    }
                }
            });
        }
        for (std::thread& s : senders) {
            s.join();
        }
        EXPECT_EQ(sendFailures.load(), 0);
        EXPECT_TRUE(WaitUntil([&] { return exchange.received.load() >= kThreads * kPerThread; },
                              Budget(45000)))
            << exchange.received.load() << " echoes";
        client.Close();
        server.Close();
    }
    g_exchange = nullptr;
    EXPECT_EQ(exchange.received.load(), kThreads * kPerThread);
    EXPECT_EQ(exchange.bad.load(), 0) << exchange.firstError;
    EXPECT_EQ(exchange.echoFailures.load(), 0);
    EXPECT_EQ(exchange.overlapped.load(), 0);
}

}  // namespace

// --- Idle threads ----------------------------------------------------------------------------

namespace idle {

std::atomic<int> g_delivered{0};

int CountPacket(IPCPacket1* packet) {
    if (packet->data != nullptr) {
        g_delivered.fetch_add(1);
    }
    free(packet->data);
    free(packet);
    return 0;
}

// The threads of this process other than the calling one that are running or ready to run.
std::vector<std::string> RunningThreads() {
    std::vector<std::string> running;
    for (const norv_test::ThreadInfo& thread : norv_test::OtherThreads()) {
        if (thread.state == 'R') {
            running.push_back(std::to_string(thread.tid));
        }
    }
    return running;
}

}  // namespace idle

// After a burst of traffic the dispatch and receive threads may keep watching for a moment, but
// then every library thread must sleep: an idle channel costs no CPU.
TEST(IdleChannelTest, EveryThreadSleepsOnceTrafficStops) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows shows no thread's state to the test (Linux reads /proc), so it "
                    "cannot see whether the threads sleep; the Linux build checks this";
#endif
    idle::g_delivered = 0;
    norv::IPCPacketChannel server;
    server.SetPAsycPacketCallback(idle::CountPacket);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv::IPCPacketChannel client;
    IPCSocket1* connection = client.CreateClient(norv_test::BoundPort(listener), "127.0.0.1");
    ASSERT_NE(connection, nullptr);

    constexpr int kPackets = 2000;
    char payload[64] = {1};
    for (int i = 0; i < kPackets; ++i) {
        IPCPacket1 packet{};
        packet.value1 = static_cast<uint64_t>(i);
        packet.data = payload;
        packet.length = sizeof payload;
        packet.socket = connection;
        ASSERT_TRUE(client.WritePacket(&packet));
    }
    ASSERT_TRUE(WaitUntil([] { return idle::g_delivered.load() == kPackets; }, Budget(10000)));
    std::vector<std::string> running;
    EXPECT_TRUE(WaitUntil(
        [&] {
            running = idle::RunningThreads();
            return running.empty();
        },
        Budget(5000)))
        << "threads still running: " << running.size() << ", first " << running.front();
}
