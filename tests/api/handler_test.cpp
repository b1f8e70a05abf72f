// Callbacks with context: SetPacketHandler and SetListenHandler beside the plain-function setters.
// A handler capturing its channel serves traffic; setting one kind clears the other; the accept
// thread keeps the listen callback it started with; and flipping kinds while packets arrive
// delivers every packet exactly once, to one of them.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::WaitUntil;

void FreePacket(IPCPacket1* packet) {
    std::free(packet->data);
    std::free(packet);
}

// What a server's handlers saw; owned by the test, captured by reference.
struct ServerState {
    norv::IPCPacketChannel* channel = nullptr;
    std::atomic<int> accepted{0};
    std::atomic<int> echoed{0};
};

TEST(HandlerTest, HandlersCapturingTheirChannelServeAnEchoExchange) {
    ServerState state;
    norv::IPCPacketChannel server;
    state.channel = &server;
    server.SetListenHandler([&state](IPCServerListenData1* event) {
        if (event->type == kListenAccepted) {
            state.accepted.fetch_add(1);
        }
        return 0;
    });
    server.SetPacketHandler([&state](IPCPacket1* p) {
        if (p->length > 0 && state.channel->WritePacket(p)) {
            state.echoed.fetch_add(1);
        }
        FreePacket(p);
        return 0;
    });
    EXPECT_EQ(server.listenCallback, nullptr);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    int port = norv::IPCChannel::GetBoundPort(listener);
    ASSERT_GT(port, 0);

    std::mutex mutex;
    std::string echo;
    norv::IPCPacketChannel client;
    client.SetPacketHandler([&](IPCPacket1* p) {
        if (p->length > 0) {
            std::lock_guard<std::mutex> hold(mutex);
            echo.assign(p->data, p->length);
        }
        FreePacket(p);
        return 0;
    });
    IPCSocket1* connection = client.CreateClient(port, "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    IPCPacket1 packet{};
    packet.value1 = 42;
    packet.data = const_cast<char*>("hello");
    packet.length = 5;
    packet.socket = connection;
    ASSERT_TRUE(client.WritePacket(&packet));
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(mutex);
            return echo == "hello";
        },
        Budget(5000)));
    EXPECT_EQ(state.accepted.load(), 1);
    // The server's handler counts its echo once WritePacket has returned, which may be after the
    // client has the echo.
    EXPECT_TRUE(WaitUntil([&] { return state.echoed.load() == 1; }, Budget(5000)));
    EXPECT_EQ(state.echoed.load(), 1);
}

// Counts of one channel's deliveries by kind; the plain functions reach it through a slot.
struct Counts {
    std::atomic<int> byPointer{0};
    std::atomic<int> byHandler{0};
    std::atomic<int> eventsByPointer{0};
    std::atomic<int> eventsByHandler{0};
};
std::atomic<Counts*> g_counts{nullptr};

int CountingPacketCallback(IPCPacket1* p) {
    g_counts.load()->byPointer.fetch_add(1);
    FreePacket(p);
    return 0;
}

int CountingListenCallback(IPCServerListenData1*) {
    g_counts.load()->eventsByPointer.fetch_add(1);
    return 0;
}

// A packet channel whose plain-function member a test may read.
class PeekChannel : public norv::IPCPacketChannel {
  public:
    ~PeekChannel() override { StopThreads(); }
    IPCPacketCallback Pointer() const { return __atomic_load_n(&packetCallback, __ATOMIC_ACQUIRE); }
};

// A server packet channel, one client connection to it, and a way to send n packets.
class HandlerTraffic : public ::testing::Test {
  protected:
    void SetUp() override {
        g_counts.store(&counts_);
        listener_ = server_.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener_, nullptr);
        connection_ = client_.CreateClient(norv::IPCChannel::GetBoundPort(listener_), "127.0.0.1");
        ASSERT_NE(connection_, nullptr);
    }
    void TearDown() override {
        client_.Close();
        server_.Close();
    }

    bool Send(uint64_t value1) {
        IPCPacket1 packet{};
        packet.value1 = value1;
        packet.data = const_cast<char*>("x");
        packet.length = 1;
        packet.socket = connection_;
        return client_.WritePacket(&packet);
    }

    Counts counts_;
    PeekChannel server_;
    norv::IPCPacketChannel client_;
    IPCSocket1* listener_ = nullptr;
    IPCSocket1* connection_ = nullptr;
};

TEST_F(HandlerTraffic, SettingOneKindClearsTheOther) {
    auto handler = [this](IPCPacket1* p) {
        counts_.byHandler.fetch_add(1);
        FreePacket(p);
        return 0;
    };
    auto delivered = [this] { return counts_.byPointer.load() + counts_.byHandler.load(); };
    struct Step {
        const char* name;
        int kind;  // 0: plain function, 1: handler, 2: empty handler (removes both).
        int wantPointer;
        int wantHandler;
    };
    // Each step sends one packet after the setter; the counts are cumulative.
    const Step steps[] = {
        {"pointer", 0, 1, 0},
        {"handler replaces pointer", 1, 1, 1},
        {"pointer replaces handler", 0, 2, 1},
        {"handler again", 1, 2, 2},
        {"empty handler removes both", 2, 2, 2},
    };
    int sent = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.kind == 0) {
            server_.SetPAsycPacketCallback(CountingPacketCallback);
            EXPECT_EQ(server_.Pointer(), &CountingPacketCallback);
        } else if (step.kind == 1) {
            server_.SetPacketHandler(handler);
            EXPECT_EQ(server_.Pointer(), nullptr);
        } else {
            server_.SetPAsycPacketCallback(CountingPacketCallback);
            server_.SetPacketHandler(nullptr);
            EXPECT_EQ(server_.Pointer(), nullptr);
        }
        ASSERT_TRUE(Send(static_cast<uint64_t>(++sent)));
        if (step.kind == 2) {
            // The packet is released, or reaches the handler set next if the dispatch thread
            // comes to it late; never the plain function that the empty handler removed.
            server_.SetPacketHandler(handler);
            ASSERT_TRUE(Send(static_cast<uint64_t>(++sent)));
            ASSERT_TRUE(WaitUntil([&] { return counts_.byHandler.load() >= 3; }, Budget(5000)));
            EXPECT_EQ(counts_.byPointer.load(), 2);
            break;
        }
        ASSERT_TRUE(WaitUntil([&] { return delivered() == step.wantPointer + step.wantHandler; },
                              Budget(5000)));
        EXPECT_EQ(counts_.byPointer.load(), step.wantPointer);
        EXPECT_EQ(counts_.byHandler.load(), step.wantHandler);
    }

    // The same rule for the listen callback: a client's end raises a text on the receive thread.
    server_.SetListenHandler([this](IPCServerListenData1*) {
        counts_.eventsByHandler.fetch_add(1);
        return 0;
    });
    server_.SetPAsycServerListenCallback(CountingListenCallback);
    EXPECT_EQ(server_.listenCallback, &CountingListenCallback);
    client_.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return counts_.eventsByPointer.load() > 0; }, Budget(5000)));
    EXPECT_EQ(counts_.eventsByHandler.load(), 0);
}

TEST(HandlerTest, AcceptThreadKeepsTheListenHandlerItStartedWith) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    norv::IPCPacketChannel server;
    server.SetListenHandler([&first, alive](IPCServerListenData1* event) {
        if (event->type == kListenAccepted) {
            first.fetch_add(1);
        }
        return 0;
    });
    alive.reset();
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    server.SetListenHandler([&second](IPCServerListenData1* event) {
        if (event->type == kListenAccepted) {
            second.fetch_add(1);
        }
        return 0;
    });
    // The accept thread's copy keeps the first handler (and what it captured) alive.
    EXPECT_FALSE(watch.expired());
    norv::IPCPacketChannel client;
    ASSERT_NE(client.CreateClient(norv::IPCChannel::GetBoundPort(listener), "127.0.0.1"), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return first.load() == 1; }, Budget(5000)));
    EXPECT_EQ(second.load(), 0);
    server.CloseServer();
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }, Budget(5000)))
        << "the accept thread let go of its copy when it ended";
}

// One thread flips both callbacks between the plain function and a handler thousands of times
// while packets arrive and connections end; every packet reaches exactly one of them. Under TSan
// this is the test of the swap itself.
TEST_F(HandlerTraffic, FlippingKindsWhilePacketsArriveDeliversEveryPacketOnce) {
    constexpr int kPackets = 3000;
    // The flipper runs until every packet arrived; this only bounds it.
    constexpr int kMaxFlips = 1000000;
    std::mutex mutex;
    std::multiset<uint64_t> seen;
    // The extra connections' end-of-connection packets (length 0) are not counted.
    auto record = [&](IPCPacket1* p) {
        if (p->length == 0) {
            return;
        }
        std::lock_guard<std::mutex> hold(mutex);
        seen.insert(p->value1);
    };
    // The plain function has no context: it reaches the set through this slot.
    static std::atomic<std::function<void(IPCPacket1*)>*> s_record{nullptr};
    std::function<void(IPCPacket1*)> recordFn = record;
    s_record.store(&recordFn);
    IPCPacketCallback pointer = [](IPCPacket1* p) {
        (*s_record.load())(p);
        g_counts.load()->byPointer.fetch_add(1);
        FreePacket(p);
        return 0;
    };
    auto handler = [&](IPCPacket1* p) {
        record(p);
        counts_.byHandler.fetch_add(1);
        FreePacket(p);
        return 0;
    };
    auto listenHandler = [this](IPCServerListenData1*) {
        counts_.eventsByHandler.fetch_add(1);
        return 0;
    };
    server_.SetPAsycPacketCallback(pointer);

    std::atomic<bool> sending{true};
    std::atomic<int> flips{0};
    std::thread flipper([&] {
        for (int i = 0; i < kMaxFlips && sending.load(); ++i) {
            if (i % 2 == 0) {
                server_.SetPacketHandler(handler);
                server_.SetListenHandler(listenHandler);
            } else {
                server_.SetPAsycPacketCallback(pointer);
                server_.SetPAsycServerListenCallback(CountingListenCallback);
            }
            flips.fetch_add(1);
        }
    });
    // Ends of extra connections raise listen texts on the receive thread meanwhile.
    constexpr int kExtraConnections = 10;
    // The flips must overlap the traffic: on a loaded machine the flipper may first run only
    // after every packet was sent. So each tenth of the packets is sent only once the flipper
    // made more flips since the last tenth (or reached its bound), which makes more than 100
    // flips while packets arrive.
    constexpr int kChunks = 10;
    constexpr int kFlipsPerChunk = 11;
    norv::IPCPacketChannel extra;
    int port = norv::IPCChannel::GetBoundPort(listener_);
    bool sent = true;
    bool flipping = true;
    int flipsBefore = 0;
    for (int i = 0; i < kPackets && sent && flipping; ++i) {
        if (i % (kPackets / kChunks) == 0) {
            // A flipper that reached its bound already flipped all along the traffic so far.
            int want = std::min(flipsBefore + kFlipsPerChunk, kMaxFlips);
            flipping = WaitUntil([&] { return flips.load() >= want; }, Budget(20000));
            flipsBefore = flips.load();
        }
        sent = Send(static_cast<uint64_t>(i + 1));
        if (i % (kPackets / kExtraConnections) == 0) {
            IPCSocket1* c = extra.CreateClient(port, "127.0.0.1");
            if (c != nullptr) {
                extra.CloseClient(c);
            }
        }
    }
    EXPECT_TRUE(flipping) << "the flipper made no progress while packets were sent";
    EXPECT_TRUE(sent);
    bool all = WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(mutex);
            return seen.size() >= static_cast<size_t>(kPackets);
        },
        Budget(20000));
    sending.store(false);
    flipper.join();
    // A last plain setting: the dispatch thread no longer needs the captured state after it.
    server_.SetPAsycPacketCallback(nullptr);
    server_.SetPAsycServerListenCallback(nullptr);
    EXPECT_TRUE(all);
    std::printf(
        "[ handler ] %d flips while %d packets arrived: %d to the function, %d to the "
        "handler\n",
        flips.load(), kPackets, counts_.byPointer.load(), counts_.byHandler.load());
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kPackets));
    int wrong = 0;
    for (int i = 1; i <= kPackets && wrong < 5; ++i) {
        size_t n = seen.count(static_cast<uint64_t>(i));
        if (n != 1) {
            ++wrong;
            ADD_FAILURE() << "packet " << i << " delivered " << n << " times";
        }
    }
    EXPECT_GT(flips.load(), 100);
}

}  // namespace
