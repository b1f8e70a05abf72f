// Liveness: the idle timeout (silent peers are ended, library peers keep each other alive with
// heartbeats, held reads do not count, no thread per accepted connection) and the reconnect
// of client connections (after the server comes back, stopped by CloseClient, ended by Close).
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/channel_fixture.h"
#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using norv_test::Budget;
using norv_test::Event;
using norv_test::Gate;
using norv_test::PacketLog;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::ProbeChannel;
using norv_test::Received;
using norv_test::RecordingChannel;
using norv_test::WaitUntil;
using std::chrono::milliseconds;

const std::string kHeartbeat(8, '\x16');
// Slack for the coarse clock the library stamps with (a few milliseconds).
constexpr milliseconds kClockSlack{20};

std::string IdleText(int ms) {
    return "SelectRecv idle timeout: no data for " + std::to_string(ms) + " ms";
}

long MillisecondsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// The end-of-connection packet: every field zero or null but the socket. The tests send
// packets with a non-zero value1, so no sent packet looks like it.
size_t EndsOf(PacketLog& log, IPCSocket1* socket) {
    size_t ends = 0;
    for (const Received& p : log.Packets()) {
        ends += p.socket == socket && p.value1 == 0 && p.value2 == 0 && p.value3 == 0 &&
                p.length == 0 && p.dataNull;
    }
    return ends;
}

// The events of one type for one socket (any socket when null), in order.
std::vector<Event> EventsOf(norv_test::EventLog& log, int type, IPCSocket1* socket = nullptr) {
    std::vector<Event> found;
    for (const Event& e : log.Events()) {
        if (e.type == type && (socket == nullptr || e.socket == socket)) {
            found.push_back(e);
        }
    }
    return found;
}

class LivenessTest : public norv_test::LoopbackTest {
  protected:
    // The idle timeout of the tests, scaled for slow builds so that a heartbeat period (a third
    // of it) stays far above the scheduling delays of a loaded machine.
    const int idle_ = static_cast<int>(Budget(300).count());
};

// ---- Idle timeout ---------------------------------------------------------------------------

TEST_F(LivenessTest, SilentPeerIsEndedAfterTheTimeoutWithItsTextAndTheEndPacket) {
    PacketLog packets;
    norv::IPCPacketChannel server;
    server.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    server.SetPAsycPacketCallback(PacketLog::Callback);
    server.SetIdleTimeout(idle_);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    port_ = norv_test::BoundPort(listener);

    Clock::time_point silentSince = Clock::now();
    PlainClient peer(port_);
    ASSERT_GE(peer.fd(), 0);
    IPCSocket1* record = AcceptedRecord(1);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return EndsOf(packets, record) == 1; },
                          milliseconds(idle_) + Budget(1000)));
    long endedAfter = MillisecondsSince(silentSince);
    std::printf("silent peer ended %ld ms after it went silent (timeout %d ms)\n", endedAfter,
                idle_);
    EXPECT_GE(endedAfter, idle_ - kClockSlack.count()) << "ended before the timeout";
    EXPECT_EQ(log_.CountText(IdleText(idle_)), 1u);
    for (const Event& e : EventsOf(log_, kListenMessage)) {
        if (e.message == IdleText(idle_)) {
            EXPECT_EQ(e.socket, record);
        }
    }
    EXPECT_EQ(log_.CountText("SelectRecv recv: readed: 0,code: 0"), 0u)
        << "the idle end has a text of its own";
    EXPECT_EQ(record->closed, 1);
    // The descriptor went with the record: the peer sees the end (after the heartbeats).
    EXPECT_TRUE(peer.WaitForEof(Budget(2000)));
    server.Close();
}

// A pair of library channels that both set the timeout stay connected however long they are
// idle: each keeps the other alive with heartbeats, and the heartbeats reach no application
// code. Both kinds of channel, since the packet channel accepts the heartbeat only between
// frames.
TEST_F(LivenessTest, TwoRawChannelsThatSetTheTimeoutStayConnectedWhileIdle) {
    StartServer();
    server_->SetIdleTimeout(idle_);
    RecordingChannel client;
    client.SetIdleTimeout(idle_);
    IPCSocket1* connection = client.CreateClient(port_, "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    IPCSocket1* accepted = AcceptedRecord(1);
    ASSERT_NE(accepted, nullptr);

    bool ended =
        WaitUntil([&] { return server_->log().TotalEnds() + client.log().TotalEnds() != 0; },
                  milliseconds(4 * idle_));
    EXPECT_FALSE(ended) << "a connection ended while both sides kept it alive";
    EXPECT_EQ(log_.CountText(IdleText(idle_)), 0u);
    // Heartbeats went both ways (swallowed before ProcessReceiveData).
    EXPECT_GE(log_.CountText("SelectRecv Heart Test Receive: 8"), 4u);
    EXPECT_TRUE(server_->log().All().empty());
    EXPECT_TRUE(client.log().All().empty());
    char bytes[] = "still";
    ASSERT_TRUE(client.WriteData(connection, bytes, 5));
    EXPECT_TRUE(server_->log().WaitForBytes(accepted, 5, Budget(2000)));
    client.Close();
}

TEST_F(LivenessTest, TwoPacketChannelsThatSetTheTimeoutStayConnectedWhileIdle) {
    PacketLog packets;
    norv::IPCPacketChannel server;
    server.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    server.SetPAsycPacketCallback(PacketLog::Callback);
    server.SetIdleTimeout(idle_);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv::IPCPacketChannel client;
    client.SetIdleTimeout(idle_);
    IPCSocket1* connection = client.CreateClient(norv_test::BoundPort(listener), "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    IPCPacket1 first{};
    first.value1 = 1;
    first.socket = connection;
    ASSERT_TRUE(client.WritePacket(&first));
    ASSERT_TRUE(packets.WaitForCount(1, Budget(2000)));

    bool ended = packets.WaitFor([](const std::vector<Received>& all) { return all.size() != 1; },
                                 milliseconds(4 * idle_));
    EXPECT_FALSE(ended) << "a packet or an end came while both sides were idle";
    EXPECT_EQ(log_.CountText(IdleText(idle_)), 0u);
    IPCPacket1 second{};
    second.value1 = 2;
    second.socket = connection;
    ASSERT_TRUE(client.WritePacket(&second));
    ASSERT_TRUE(packets.WaitForCount(2, Budget(2000)));
    EXPECT_EQ(packets.Packets()[1].value1, 2u);
    client.Close();
    server.Close();
}

// The receive loop sends its heartbeat on every connection of a channel that sets the timeout
// and that it sent nothing on for a third of it: accepted ones (which have no thread of their
// own) and client ones (whose own heartbeat thread waits 30 s). A peer that talks gets more.
struct HeartbeatCase {
    const char* name;
    bool accepted;
};
void PrintTo(const HeartbeatCase& c, std::ostream* os) {
    *os << c.name;
}

class LoopHeartbeatTest : public LivenessTest,
                          public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(LoopHeartbeatTest, RawPeerReceivesHeartbeatsEveryThirdOfTheTimeout) {
    std::unique_ptr<PlainListener> peerListener;
    std::unique_ptr<PlainClient> peer;
    std::unique_ptr<RecordingChannel> client;
    Clock::time_point quietSince = Clock::now();
    if (GetParam().accepted) {
        StartServer();
        server_->SetIdleTimeout(idle_);
        quietSince = Clock::now();
        peer = std::make_unique<PlainClient>(port_);
        ASSERT_NE(AcceptedRecord(1), nullptr);
    } else {
        peerListener = std::make_unique<PlainListener>();
        client = std::make_unique<RecordingChannel>();
        client->SetIdleTimeout(idle_);
        quietSince = Clock::now();
        ASSERT_NE(client->CreateClient(peerListener->port(), "127.0.0.1"), nullptr);
        peer = std::make_unique<PlainClient>(peerListener->Accept(Budget(2000)), true);
    }
    ASSERT_GE(peer->fd(), 0);
    // The channel paces its heartbeats by what it last sent, not by what the peer sent or when
    // the peer read: heartbeat k leaves at least k thirds after the connection went quiet. The
    // bound is on that sum, measured from before the connection; a bound on each interval seen
    // by the peer would not hold, since a peer that reads one heartbeat late sees the next one
    // early.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(peer->ReadExactly(8, milliseconds(idle_)), kHeartbeat) << "round " << round;
        long after = MillisecondsSince(quietSince);
        EXPECT_GE(after, (round + 1) * (idle_ / 3) - kClockSlack.count()) << "round " << round;
        ASSERT_TRUE(peer->Send("x", 1));  // Keeps the connection from going idle.
    }
    EXPECT_EQ(log_.CountText(IdleText(idle_)), 0u);
    if (client) {
        client->Close();
        client.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Connections, LoopHeartbeatTest,
                         ::testing::Values(HeartbeatCase{"Accepted", true},
                                           HeartbeatCase{"Client", false}),
                         [](const ::testing::TestParamInfo<HeartbeatCase>& info) {
                             return std::string(info.param.name);
                         });

// While the queue limit holds the reads back, no connection is idle: neither the one whose
// packets fill the queue nor a silent one beside it. Each gets the whole timeout again once
// the reads resume.
TEST_F(LivenessTest, TimeHeldByTheQueueLimitDoesNotCountAsIdle) {
    PacketLog packets;
    Gate gate;
    std::atomic<bool> inCallback{false};
    packets.SetHook([&](IPCPacket1*) {
        inCallback = true;
        gate.Enter();
    });
    ProbeChannel server;
    server.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    server.SetPAsycPacketCallback(PacketLog::Callback);
    server.SetQueueLimit(4096);
    server.SetIdleTimeout(idle_);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    port_ = norv_test::BoundPort(listener);

    PlainClient silent(port_);
    IPCSocket1* silentRecord = AcceptedRecord(1);
    ASSERT_NE(silentRecord, nullptr);
    PlainClient flooding(port_);
    ASSERT_NE(AcceptedRecord(2), nullptr);
    constexpr int kPackets = 100;
    std::string stream;
    for (int i = 0; i < kPackets; ++i) {
        stream += norv_test::Frame(static_cast<uint64_t>(i + 1), 0, 0, std::string(1024, 'h'));
    }
    // Sent from a thread: should the socket buffers not take it all, the send waits for the
    // reads to resume.
    std::thread sender([&] { flooding.Send(stream); });
    // Whatever happens below, the callback lets go and the sender ends before the channel goes.
    struct Finally {
        Gate& gate;
        std::thread& sender;
        ~Finally() {
            gate.Open();
            sender.join();
        }
    } finally{gate, sender};
    // The first packet waits in the callback; the rest soon passes the limit, and the reads
    // stop (should they not, the check below fails: the silent connection would be ended).
    ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }, Budget(2000)));

    bool ended = log_.WaitFor(
        [&](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.type == kListenMessage && e.message == IdleText(idle_)) {
                    return true;
                }
            }
            return false;
        },
        milliseconds(3 * idle_));
    EXPECT_FALSE(ended) << "a connection was ended as idle while the reads were held";

    Clock::time_point released = Clock::now();
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return EndsOf(packets, silentRecord) == 1; },
                          Budget(5000) + milliseconds(idle_)));
    long endedAfter = MillisecondsSince(released);
    EXPECT_GE(endedAfter, idle_ - kClockSlack.count()) << "the silent one ended before a whole "
                                                          "timeout after the reads resumed";
    ASSERT_TRUE(packets.WaitForCount(kPackets + 2, Budget(5000) + milliseconds(idle_)))
        << packets.Count();
    EXPECT_EQ(log_.CountText(IdleText(idle_)), 2u);
    server.Close();
}

// Timers, heartbeats and timeouts of accepted connections run on the receive thread.
TEST_F(LivenessTest, AcceptedConnectionsGetHeartbeatsWithoutAThreadEach) {
    StartServer();
    server_->SetIdleTimeout(static_cast<int>(Budget(1500).count()));
    int threads = norv_test::ThreadCount();
    std::vector<PlainClient> peers;
    for (int i = 0; i < 50; ++i) {
        ASSERT_NE(ConnectPlain(&peers), nullptr) << i;
    }
    EXPECT_EQ(norv_test::ThreadCount(), threads);
    for (size_t i = 0; i < peers.size(); ++i) {
        ASSERT_EQ(peers[i].ReadExactly(8, Budget(1500)), kHeartbeat) << i;
    }
    EXPECT_EQ(norv_test::ThreadCount(), threads);
}

// ---- Reconnect ------------------------------------------------------------------------------

// A packet server on 127.0.0.1:port (0: the system's choice), with the packet log and the event
// log as its callbacks.
std::unique_ptr<norv::IPCPacketChannel> PacketServer(int port, IPCSocket1** listener) {
    auto server = std::make_unique<norv::IPCPacketChannel>();
    server->SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    server->SetPAsycPacketCallback(PacketLog::Callback);
    *listener = server->CreateServer(port, "127.0.0.1");
    return server;
}

TEST_F(LivenessTest, ClientConnectionIsMadeAgainOnceTheServerIsBackAndCarriesPackets) {
    PacketLog packets;
    IPCSocket1* listener = nullptr;
    auto server = PacketServer(0, &listener);
    ASSERT_NE(listener, nullptr);
    port_ = norv_test::BoundPort(listener);
    RecordingChannel client;
    client.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    client.SetReconnect(50, 400);
    IPCSocket1* old = client.CreateClient(port_, "127.0.0.1");
    ASSERT_NE(old, nullptr);
    ASSERT_NE(AcceptedRecord(1), nullptr);

    server.reset();
    ASSERT_TRUE(client.log().WaitForEnd(old, Budget(2000)));
    // A few tries fail while the server is away, so the delay has grown to its maximum.
    ASSERT_FALSE(log_.WaitFor(
        [](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.type == kListenReconnected) {
                    return true;
                }
            }
            return false;
        },
        milliseconds(800)))
        << "reconnected while no server listened";

    Clock::time_point back = Clock::now();
    server = PacketServer(port_, &listener);
    ASSERT_NE(listener, nullptr) << "port " << port_ << " could not be bound again";
    ASSERT_TRUE(log_.WaitFor(
        [](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.type == kListenReconnected) {
                    return true;
                }
            }
            return false;
        },
        milliseconds(400) + Budget(1000)));
    std::printf("reconnected %ld ms after the server was back (maximum delay 400 ms)\n",
                MillisecondsSince(back));
    std::vector<Event> reconnected = EventsOf(log_, kListenReconnected);
    ASSERT_EQ(reconnected.size(), 1u);
    IPCSocket1* again = reconnected[0].socket;
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, old);
    EXPECT_EQ(again->port, port_);
    EXPECT_STREQ(again->host, "127.0.0.1");
    EXPECT_EQ(again->serverSide, 0);
    EXPECT_EQ(again->closed, 0);
    EXPECT_TRUE(client.InSet(again));
    EXPECT_FALSE(client.InSet(old));
    EXPECT_EQ(old->closed, 1);

    // Packets go both ways on the new record.
    std::string frame = norv_test::Frame(7, 8, 9, "again");
    ASSERT_TRUE(client.WriteData(again, frame.data(), static_cast<int>(frame.size())));
    ASSERT_TRUE(packets.WaitForCount(1, Budget(2000)));
    Received got = packets.Packets()[0];
    EXPECT_EQ(got.value1, 7u);
    EXPECT_EQ(got.payload, "again");
    IPCPacket1 reply{};
    reply.value1 = 11;
    reply.socket = got.socket;
    ASSERT_TRUE(server->WritePacket(&reply));
    EXPECT_TRUE(client.log().WaitForBytes(again, 36, Budget(2000)));
    client.Close();
    server->Close();
}

// CloseClient(record) stops the reconnect, whether it comes while the connection stands or
// while it is being made again.
struct StopCase {
    const char* name;
    bool whileReconnecting;
};
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class ReconnectStopTest : public LivenessTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ReconnectStopTest, CloseClientOfTheRecordStopsTheReconnect) {
    PacketLog packets;
    IPCSocket1* listener = nullptr;
    auto server = PacketServer(0, &listener);
    ASSERT_NE(listener, nullptr);
    port_ = norv_test::BoundPort(listener);
    RecordingChannel client;
    client.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    // On Windows a listener that is shut takes connections into its backlog until its accept
    // thread closes it, up to an accept slice (50 ms) later: the first try comes after that.
#if defined(_WIN32)
    constexpr int kFirstMs = 150;
    constexpr int kMaxMs = 200;
#else
    constexpr int kFirstMs = 20;
    constexpr int kMaxMs = 40;
#endif
    client.SetReconnect(kFirstMs, kMaxMs);
    IPCSocket1* old = client.CreateClient(port_, "127.0.0.1");
    ASSERT_NE(old, nullptr);
    ASSERT_NE(AcceptedRecord(1), nullptr);

    if (GetParam().whileReconnecting) {
        server.reset();
        ASSERT_TRUE(client.log().WaitForEnd(old, Budget(2000)));
        client.CloseClient(old);
        server = PacketServer(port_, &listener);
        ASSERT_NE(listener, nullptr);
    } else {
        client.CloseClient(old);
    }
    // With delays of kFirstMs to kMaxMs, a reconnect would come well within the wait.
    bool again = log_.WaitFor(
        [](const std::vector<Event>& events) {
            size_t accepted = 0;
            for (const Event& e : events) {
                accepted += e.type == kListenAccepted;
                if (e.type == kListenReconnected) {
                    return true;
                }
            }
            return accepted > 1;
        },
        Budget(500 + 4 * kMaxMs));
    EXPECT_FALSE(again) << "the connection was made again after CloseClient";
    EXPECT_EQ(client.SetSize(), 0u);
    client.Close();
    server->Close();
}

INSTANTIATE_TEST_SUITE_P(When, ReconnectStopTest,
                         ::testing::Values(StopCase{"WhileConnected", false},
                                           StopCase{"WhileReconnecting", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

// A channel waiting out a long reconnect delay ends at once: Close() (or the destructor alone)
// wakes the wait, and the destructor's join of the heartbeat thread returns promptly.
struct CloseCase {
    const char* name;
    bool closeFirst;
};
void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class ReconnectCloseTest : public LivenessTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ReconnectCloseTest, ReconnectingChannelClosesAndIsDestroyedPromptly) {
    IPCSocket1* listener = nullptr;
    PacketLog packets;
    auto server = PacketServer(0, &listener);
    ASSERT_NE(listener, nullptr);
    port_ = norv_test::BoundPort(listener);
    auto client = std::make_unique<RecordingChannel>();
    client->SetReconnect(30000, 60000);  // The first try would come after 30 s.
    IPCSocket1* old = client->CreateClient(port_, "127.0.0.1");
    ASSERT_NE(old, nullptr);
    ASSERT_NE(AcceptedRecord(1), nullptr);
    server.reset();
    ASSERT_TRUE(client->log().WaitForEnd(old, Budget(2000)));

    Clock::time_point start = Clock::now();
    if (GetParam().closeFirst) {
        client->Close();
    }
    client.reset();
    EXPECT_LT(Clock::now() - start, Budget(2000)) << MillisecondsSince(start) << " ms";
    EXPECT_EQ(EventsOf(log_, kListenReconnected).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, ReconnectCloseTest,
                         ::testing::Values(CloseCase{"CloseThenDestroy", true},
                                           CloseCase{"DestroyOnly", false}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
