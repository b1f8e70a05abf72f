// Silent network partitions between two network namespaces of the test's own: the timeouts and
// the reconnect see a peer that vanishes without a reset, which loopback cannot show. Side A
// (10.231.7.1) holds the client channel, side B (10.231.7.2) the server channel and the nftables
// rules. Needs root, iproute2 and nftables; skips without them.
//
// Both sides run in this process, each on a thread that joined its namespace: the library's
// threads inherit the namespace of the thread that starts them, so one steady clock times both
// sides, assertions run where the figures are, and no forked child ever runs the library (which
// the sanitizers handle badly).
#include <gtest/gtest.h>

#if defined(_WIN32)
// The Windows build keeps the cases, each skipped with the reason.
namespace {

class PartitionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_SKIP() << "network namespaces and nftables exist on Linux only; the Linux build "
                        "runs this case";
    }
};

TEST_F(PartitionTest, IdleTimeoutEndsSilentlyPartitionedConnectionOnBothSides) {}
TEST_F(PartitionTest, SendTimeoutEndsWritePacketBlockedByPartition) {}
TEST_F(PartitionTest, ReconnectAfterPartitionHealsMakesUsableRecord) {}
TEST_F(PartitionTest, ConnectTimeoutEndsConnectToBlackHole) {}

}  // namespace
#else
#include <norv/ipc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "support/netns_support.h"
#include "support/test_support.h"

namespace {

using norv_netns::Arrival;
using norv_netns::Clock;
using norv_netns::NamespacePair;
using norv_netns::NamespaceThread;
using norv_netns::Notice;
using norv_netns::Seconds;
using norv_netns::SideLog;
using norv_test::Budget;
using std::chrono::milliseconds;

constexpr int kClient = 0;
constexpr int kServer = 1;

// Headroom on a bound: Budget-scaled (sanitizers), doubled on machines of two cores or fewer.
milliseconds Slack(int ms) {
    unsigned cores = std::thread::hardware_concurrency();
    return Budget(ms) * (cores != 0 && cores <= 2 ? 2 : 1);
}

double Ms(milliseconds ms) {
    return static_cast<double>(ms.count()) / 1000.0;
}

// Whole milliseconds of a span, so that a failed comparison prints numbers.
long long MsOf(Clock::duration span) {
    return std::chrono::duration_cast<milliseconds>(span).count();
}

class PartitionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        skip_.clear();
        if (geteuid() != 0) {
            skip_ = "needs root (network namespaces and nftables)";
            return;
        }
        for (const char* program : {"ip", "nft", "timeout", "sh"}) {
            if (!norv_netns::HaveProgram(program)) {
                skip_ = std::string("needs '") + program + "' (packages iproute2, nftables)";
                return;
            }
        }
        norv_netns::RemoveStaleNamespaces();
        pair_ = new NamespacePair();
        if (!pair_->error().empty()) {
            skip_ = pair_->error();
        }
    }

    static void TearDownTestSuite() {
        delete pair_;  // Deletes both namespaces: veth pair and tables go with them.
        pair_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
        inA_ = std::make_unique<NamespaceThread>(pair_->a());
        inB_ = std::make_unique<NamespaceThread>(pair_->b());
        ASSERT_EQ(inA_->error(), "");
        ASSERT_EQ(inB_->error(), "");
    }

    void TearDown() override {
        // Channels first (a blocked send or connect ends with Close), each on its own side;
        // then the rules, so that the next test starts from a clean pair.
        if (client_) {
            client_->Close();
            inA_->Run([this] { client_.reset(); });
        }
        if (server_) {
            server_->Close();
            inB_->Run([this] { server_.reset(); });
        }
        if (pair_ != nullptr && skip_.empty()) {
            pair_->Heal();
        }
    }

    // A server channel in B, listening on a system-chosen port; the echo answers packets.
    int StartServer(int idleMs, int sendMs, bool echo) {
        int port = -1;
        inB_->Run([&] {
            server_ = std::make_unique<norv::IPCPacketChannel>();
            server_->SetPAsycServerListenCallback(SideLog::EventCallback<kServer>);
            server_->SetPAsycPacketCallback(SideLog::PacketCallback<kServer>);
            server_->SetIdleTimeout(idleMs);
            server_->SetSendTimeout(sendMs);
            IPCSocket1* listener = server_->CreateServer(0, NamespacePair::kAddressB);
            if (listener != nullptr) {
                port = norv_test::BoundPort(listener);
            }
        });
        if (echo) {
            serverLog_.EchoThrough(server_.get());
        }
        return port;
    }

    // A client channel in A with settings applied before it connects; the connect's record.
    IPCSocket1* StartClient(int port, const std::function<void(norv::IPCChannel&)>& settings) {
        IPCSocket1* record = nullptr;
        inA_->Run([&] {
            client_ = std::make_unique<norv::IPCPacketChannel>();
            client_->SetPAsycServerListenCallback(SideLog::EventCallback<kClient>);
            client_->SetPAsycPacketCallback(SideLog::PacketCallback<kClient>);
            settings(*client_);
            record = client_->CreateClient(port, NamespacePair::kAddressB);
        });
        return record;
    }

    // The server's record of the n-th accepted connection (1-based), or null.
    IPCSocket1* Accepted(size_t n) {
        size_t seen = 0;
        Notice found;
        bool ok = serverLog_.WaitNotice(
            [&](const Notice& notice) { return notice.type == kListenAccepted && ++seen == n; },
            Budget(5000), &found);
        return ok ? found.socket : nullptr;
    }

    static bool Send(norv::IPCPacketChannel& channel, IPCSocket1* record, uint64_t value1,
                     const std::string& payload) {
        IPCPacket1 packet{};
        packet.value1 = value1;
        packet.data = const_cast<char*>(payload.data());
        packet.length = payload.size();
        packet.socket = record;
        return channel.WritePacket(&packet);
    }

    // When the end-of-connection packet of record reached log, waiting until deadline at most.
    static bool EndSeen(SideLog& log, IPCSocket1* record, Clock::time_point deadline,
                        Clock::time_point* at) {
        Arrival found;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        bool ok = log.WaitArrival([&](const Arrival& a) { return a.end && a.socket == record; },
                                  left.count() > 0 ? left : milliseconds(0), &found);
        if (ok) {
            *at = found.at;
        }
        return ok;
    }

    static NamespacePair* pair_;
    static std::string skip_;

    SideLog clientLog_{kClient};
    SideLog serverLog_{kServer};
    std::unique_ptr<NamespaceThread> inA_;
    std::unique_ptr<NamespaceThread> inB_;
    std::unique_ptr<norv::IPCPacketChannel> client_;
    std::unique_ptr<norv::IPCPacketChannel> server_;
};

NamespacePair* PartitionTest::pair_ = nullptr;
std::string PartitionTest::skip_;

// Both sides idle, both with an idle timeout: nothing arrives once the partition is up, so both
// ends give up on their own within the timeout (plus the last heartbeat's lag), without a reset.
TEST_F(PartitionTest, IdleTimeoutEndsSilentlyPartitionedConnectionOnBothSides) {
    constexpr int kIdleMs = 1000;
    int port = StartServer(kIdleMs, 0, false);
    ASSERT_GT(port, 0);
    IPCSocket1* client = StartClient(port, [](norv::IPCChannel& c) { c.SetIdleTimeout(kIdleMs); });
    ASSERT_NE(client, nullptr);
    IPCSocket1* accepted = Accepted(1);
    ASSERT_NE(accepted, nullptr);
    ASSERT_TRUE(Send(*client_, client, 1, "across the veth"));
    ASSERT_TRUE(serverLog_.WaitArrival([](const Arrival& a) { return a.value1 == 1; }, Budget(5000),
                                       nullptr));

    ASSERT_EQ(pair_->Partition(), "");
    Clock::time_point cut = Clock::now();
    const milliseconds bound = milliseconds(kIdleMs) + Slack(1000);
    const Clock::time_point deadline = cut + bound + Budget(3000);
    Clock::time_point clientEnd;
    Clock::time_point serverEnd;
    bool clientEnded = EndSeen(clientLog_, client, deadline, &clientEnd);
    bool serverEnded = EndSeen(serverLog_, accepted, deadline, &serverEnd);
    auto figure = [&](bool ended, Clock::time_point at) {
        char text[64];
        std::snprintf(text, sizeof text, ended ? "after %.2f s" : "not within %.2f s",
                      ended ? Seconds(cut, at) : Seconds(cut, deadline));
        return std::string(text);
    };
    std::printf("[ netns ] idle partition: client ended %s, server %s (bound %.2f s)\n",
                figure(clientEnded, clientEnd).c_str(), figure(serverEnded, serverEnd).c_str(),
                Ms(bound));
    ASSERT_TRUE(clientEnded) << "the client never saw its connection end";
    ASSERT_TRUE(serverEnded) << "the server never saw its connection end";
    EXPECT_LE(MsOf(clientEnd - cut), bound.count());
    EXPECT_LE(MsOf(serverEnd - cut), bound.count());
}

// The server sends into a partition: the peer's window and the server's send buffer fill, and
// the send that can no longer hand its bytes to the system gives false once its timeout passed,
// not at once and not minutes later.
TEST_F(PartitionTest, SendTimeoutEndsWritePacketBlockedByPartition) {
    constexpr int kSendMs = 500;
    int port = StartServer(0, kSendMs, false);
    ASSERT_GT(port, 0);
    IPCSocket1* client = StartClient(port, [](norv::IPCChannel&) {});
    ASSERT_NE(client, nullptr);
    IPCSocket1* accepted = Accepted(1);
    ASSERT_NE(accepted, nullptr);
    ASSERT_TRUE(Send(*server_, accepted, 7, "before the cut"));
    ASSERT_TRUE(clientLog_.WaitArrival([](const Arrival& a) { return a.value1 == 7; }, Budget(5000),
                                       nullptr));

    ASSERT_EQ(pair_->Partition(), "");
    // 64 packets of 256 KiB are 16 MiB, far more than the peer's window and the send buffer
    // take, so one of them blocks.
    const std::string payload(256 * 1024, 'p');
    std::atomic<bool> done{false};
    int failedAt = -1;
    milliseconds failedAfter{0};
    std::thread writer([&] {
        for (int i = 0; i < 64; ++i) {
            Clock::time_point start = Clock::now();
            bool ok = Send(*server_, accepted, 100 + static_cast<uint64_t>(i), payload);
            if (!ok) {
                failedAt = i;
                failedAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
                break;
            }
        }
        done = true;
    });
    const milliseconds bound = milliseconds(kSendMs) + Slack(100);
    const milliseconds wait = bound + Budget(4000);
    bool returned = norv_test::WaitUntil([&] { return done.load(); }, wait);
    if (!returned) {
        // No send timeout: the send would wait for TCP to give up (many minutes). Shutting the
        // descriptor down wakes it, so that the test ends.
        ::shutdown(accepted->fd, SHUT_RDWR);
    }
    writer.join();
    if (!returned) {
        std::printf(
            "[ netns ] send partition: WritePacket still blocked after %.2f s "
            "(bound %.2f s)\n",
            Ms(wait), Ms(bound));
        FAIL() << "WritePacket into the partition did not return within " << wait.count() << " ms";
    }
    std::printf(
        "[ netns ] send partition: WritePacket gave false after %.3f s (packet %d; "
        "bound %.2f s)\n",
        Ms(failedAfter), failedAt, Ms(bound));
    ASSERT_GE(failedAt, 0) << "every one of 64 packets of 256 KiB went out into the partition";
    EXPECT_LE(failedAfter.count(), bound.count());
    // A send that fails at once did not wait for the timeout.
    EXPECT_GE(failedAfter.count(), kSendMs * 9 / 10);
}

// The partition ends the client's connection (idle timeout); the client tries again with
// backoff, and once the partition heals a try gets through within one maximal delay (plus the
// try in progress, bounded by the connect timeout). The new record carries packets both ways.
TEST_F(PartitionTest, ReconnectAfterPartitionHealsMakesUsableRecord) {
    constexpr int kIdleMs = 1000;
    constexpr int kFirstMs = 100;
    constexpr int kMaxMs = 800;
    constexpr int kConnectMs = 300;
    int port = StartServer(kIdleMs, 0, true);
    ASSERT_GT(port, 0);
    IPCSocket1* client = StartClient(port, [](norv::IPCChannel& c) {
        c.SetIdleTimeout(kIdleMs);
        c.SetReconnect(kFirstMs, kMaxMs);
        // A try made into the partition would otherwise wait for the system's SYN retries.
        c.SetConnectTimeout(kConnectMs);
    });
    ASSERT_NE(client, nullptr);
    IPCSocket1* accepted = Accepted(1);
    ASSERT_NE(accepted, nullptr);
    ASSERT_TRUE(Send(*client_, client, 10, "first record"));
    ASSERT_TRUE(clientLog_.WaitArrival(
        [&](const Arrival& a) { return a.value1 == 11 && a.socket == client; }, Budget(5000),
        nullptr));

    ASSERT_EQ(pair_->Partition(), "");
    Clock::time_point cut = Clock::now();
    const Clock::time_point endDeadline = cut + milliseconds(kIdleMs) + Slack(1000);
    Clock::time_point clientEnd;
    Clock::time_point serverEnd;
    bool clientEnded = EndSeen(clientLog_, client, endDeadline, &clientEnd);
    if (!clientEnded) {
        std::printf("[ netns ] reconnect: the client's connection did not end within %.2f s\n",
                    Seconds(cut, endDeadline));
    }
    ASSERT_TRUE(clientEnded) << "the partition did not end the client's connection";
    // The server's side ends too, so the reconnect cannot reuse anything of the old one.
    ASSERT_TRUE(EndSeen(serverLog_, accepted, endDeadline + Budget(1000), &serverEnd));

    ASSERT_TRUE(pair_->Heal());
    Clock::time_point healed = Clock::now();
    const milliseconds bound = milliseconds(kConnectMs + kMaxMs) + Slack(500);
    Notice reconnected;
    bool ok = clientLog_.WaitNotice([](const Notice& n) { return n.type == kListenReconnected; },
                                    bound + Budget(3000), &reconnected);
    if (ok) {
        std::printf(
            "[ netns ] reconnect: client ended after %.2f s; reconnected %.2f s after "
            "the heal (bound %.2f s)\n",
            Seconds(cut, clientEnd), Seconds(healed, reconnected.at), Ms(bound));
    } else {
        std::printf(
            "[ netns ] reconnect: client ended after %.2f s; no reconnect within %.2f s "
            "of the heal\n",
            Seconds(cut, clientEnd), Ms(bound + Budget(3000)));
    }
    ASSERT_TRUE(ok) << "no kListenReconnected after the partition healed";
    EXPECT_LE(MsOf(reconnected.at - healed), bound.count());
    IPCSocket1* fresh = reconnected.socket;
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, client);
    EXPECT_EQ(fresh->port, client->port);
    EXPECT_EQ(fresh->serverSide, 0);

    ASSERT_TRUE(Send(*client_, fresh, 20, "second record"));
    Arrival atServer;
    ASSERT_TRUE(serverLog_.WaitArrival([](const Arrival& a) { return a.value1 == 20; },
                                       Budget(5000), &atServer));
    EXPECT_NE(atServer.socket, accepted);
    EXPECT_EQ(atServer.payload, "second record");
    Arrival answer;
    ASSERT_TRUE(clientLog_.WaitArrival([](const Arrival& a) { return a.value1 == 21; },
                                       Budget(5000), &answer));
    EXPECT_EQ(answer.socket, fresh);
}

// B drops the connection requests from A: no reset, no answer. The connect timeout ends
// CreateClient with null and the ETIMEDOUT text, long before the system's SYN retries would.
TEST_F(PartitionTest, ConnectTimeoutEndsConnectToBlackHole) {
    constexpr int kConnectMs = 500;
    int port = StartServer(0, 0, false);
    ASSERT_GT(port, 0);
    ASSERT_EQ(pair_->BlackHoleSyn(), "");
    Clock::time_point start = Clock::now();
    IPCSocket1* client =
        StartClient(port, [](norv::IPCChannel& c) { c.SetConnectTimeout(kConnectMs); });
    Clock::time_point end = Clock::now();
    const milliseconds bound = milliseconds(kConnectMs) + Slack(250);
    bool text = clientLog_.WaitNotice(
        [](const Notice& n) {
            return n.type == kListenMessage && n.message == "connect error: 110";
        },
        milliseconds(0), nullptr);
    std::printf(
        "[ netns ] black-holed connect: CreateClient gave %s after %.2f s (%s; bound "
        "%.2f s)\n",
        client == nullptr ? "null" : "a record", Seconds(start, end),
        text ? "\"connect error: 110\"" : "no \"connect error: 110\"", Ms(bound));
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(text);
    EXPECT_LE(MsOf(end - start), bound.count());
    EXPECT_GE(MsOf(end - start), kConnectMs * 9 / 10);
}

}  // namespace
#endif
