// Hostile peers: bytes that look like a heartbeat inside a frame, many idle connections ahead
// of busy ones, descriptors above 1024, ten thousand connections, a consumer slower than its
// sender, 1 GiB frames, frames larger than the channel accepts, frames that stop arriving over
// the queue limit, and hundreds of refused peers that send first. The channel keeps every frame
// whole, serves every connection, bounds the memory it holds for peers, and ends refused ones
// cleanly.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <norv/ipc.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress_support.h"
#include "support/channel_fixture.h"
#include "support/hostile_support.h"
#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_stress::PacketServer;
using norv_test::AcceptedSocket;
using norv_test::Budget;
using norv_test::ChunkCountingChannel;
using norv_test::Compare;
using norv_test::EventLog;
using norv_test::Expected;
using norv_test::Frame;
using norv_test::Header;
using norv_test::kSanitizedBuild;
using norv_test::PacketLog;
using norv_test::PacketSink;
using norv_test::PlainClient;
using norv_test::Received;
using norv_test::StatusKb;
using norv_test::WaitUntil;
using Clock = std::chrono::steady_clock;

const char kHeartbeatText[] = "SelectRecv Heart Test Receive: 8";
const std::string kHeartbeat(8, '\x16');
constexpr uint64_t kSentinel = 0x5E47;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

bool HasPacket(const std::vector<Received>& packets, uint64_t value1, const std::string& payload) {
    for (const Received& r : packets) {
        if (r.value1 == value1 && r.payload == payload) {
            return true;
        }
    }
    return false;
}

bool HasPacket(PacketLog& log, uint64_t value1, const std::string& payload) {
    return HasPacket(log.Packets(), value1, payload);
}

// True once a packet with value1 and payload was delivered within budget.
bool WaitForPacket(PacketLog& log, uint64_t value1, const std::string& payload,
                   std::chrono::milliseconds budget) {
    return log.WaitFor(
        [&](const std::vector<Received>& all) { return HasPacket(all, value1, payload); }, budget);
}

// ---------------------------------------------------------------------------------------------
// Heartbeat bytes inside a frame are payload; between frames they are still the heartbeat.

enum class Sender { kLibraryClient, kRawPeer };

// One send. A library client sends packets with WritePacket; a raw peer sends the same frame's
// bytes, or raw bytes that need not be a frame.
struct Piece {
    bool isPacket;
    Expected packet;
    std::string raw;
};

Piece Packet(uint64_t value1, uint32_t value2, uint16_t value3, const std::string& payload) {
    return Piece{true, Expected{value1, value2, value3, payload}, ""};
}

Piece Raw(const std::string& bytes) {
    return Piece{false, Expected{0, 0, 0, ""}, bytes};
}

struct HeartbeatCase {
    const char* name;
    Sender sender;
    // Each piece goes out once the server has read every byte before it, so that the receive
    // loop sees it as a chunk of its own (or, for 4104 bytes, as 4096 + 8).
    std::vector<Piece> pieces;
    std::vector<Expected> packets;  // Delivered in this order, before the closing sentinel.
    size_t heartbeats;              // kHeartbeatText events.
};

void PrintTo(const HeartbeatCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileHeartbeatTest : public ::testing::TestWithParam<HeartbeatCase> {};

TEST_P(HostileHeartbeatTest, OnlyAtFrameBoundaries) {
    const HeartbeatCase& c = GetParam();
    EventLog events;
    PacketLog log;
    ChunkCountingChannel server;
    server.SetPAsycServerListenCallback(EventLog::Callback);
    server.SetPAsycPacketCallback(PacketLog::Callback);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    int port = norv_test::BoundPort(listener);

    std::unique_ptr<norv::IPCPacketChannel> client;
    IPCSocket1* connection = nullptr;
    std::unique_ptr<PlainClient> peer;
    if (c.sender == Sender::kLibraryClient) {
        client = std::make_unique<norv::IPCPacketChannel>();
        connection = client->CreateClient(port, "127.0.0.1");
        ASSERT_NE(connection, nullptr);
    } else {
        peer = std::make_unique<PlainClient>(port);
        ASSERT_GE(peer->fd(), 0);
    }
    ASSERT_NE(AcceptedSocket(events, 1, Budget(5000)), nullptr);

    uint64_t sent = 0;
    auto send = [&](const Piece& piece) {
        std::string bytes = piece.isPacket ? Frame(piece.packet.value1, piece.packet.value2,
                                                   piece.packet.value3, piece.packet.payload)
                                           : piece.raw;
        sent += bytes.size();
        if (peer != nullptr) {
            return peer->Send(bytes);
        }
        if (!piece.isPacket) {
            ADD_FAILURE() << "a library client sends packets only";
            return false;
        }
        IPCPacket1 packet{};
        packet.value1 = piece.packet.value1;
        packet.value2 = piece.packet.value2;
        packet.value3 = piece.packet.value3;
        packet.data = const_cast<char*>(piece.packet.payload.data());
        packet.length = piece.packet.payload.size();
        packet.socket = connection;
        return client->WritePacket(&packet);
    };
    // Read by the server: handed to ProcessReceiveData, or taken for a heartbeat.
    auto readByServer = [&] { return server.Bytes() + 8 * events.CountText(kHeartbeatText); };
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        ASSERT_TRUE(send(c.pieces[i])) << "piece " << i;
        ASSERT_TRUE(WaitUntil([&] { return readByServer() >= sent; }, Budget(5000)))
            << "piece " << i << ": the server read " << readByServer() << " of " << sent
            << " bytes";
    }
    // Packets are delivered in arrival order: once the sentinel is there, every packet before
    // it is too, and so is every event the bytes before it raised.
    ASSERT_TRUE(send(Packet(kSentinel, 0, 0, "end")));
    EXPECT_TRUE(WaitForPacket(log, kSentinel, "end", Budget(5000)))
        << "the sentinel after the pieces never arrived whole: the stream is out of step";

    std::vector<Expected> expected = c.packets;
    expected.push_back(Expected{kSentinel, 0, 0, "end"});
    EXPECT_EQ("", Compare(expected, log.Packets()));
    EXPECT_EQ(c.heartbeats, events.CountText(kHeartbeatText));
}

std::vector<HeartbeatCase> HeartbeatCases() {
    // 36 + 4068 = 4104 bytes: the receive loop reads 4096, then the frame's last 8 bytes alone.
    const std::string heartbeatTail(4068, '\x16');
    return {
        {"FrameEndingInHeartbeatBytes",
         Sender::kLibraryClient,
         {Packet(1, 2, 3, heartbeatTail), Packet(4, 5, 6, "hello")},
         {{1, 2, 3, heartbeatTail}, {4, 5, 6, "hello"}},
         0},
        {"HeartbeatBytesAsWholePayload",
         Sender::kRawPeer,
         {Raw(Header(7, 8, 9, 8)), Raw(kHeartbeat)},
         {{7, 8, 9, kHeartbeat}},
         0},
        {"HeartbeatBetweenFrames",
         Sender::kRawPeer,
         {Packet(1, 0, 0, "before"), Raw(kHeartbeat), Packet(2, 0, 0, "after")},
         {{1, 0, 0, "before"}, {2, 0, 0, "after"}},
         1},
        {"HeartbeatBeforeAnyFrame", Sender::kRawPeer, {Raw(kHeartbeat)}, {}, 1},
    };
}

INSTANTIATE_TEST_SUITE_P(, HostileHeartbeatTest, ::testing::ValuesIn(HeartbeatCases()),
                         [](const ::testing::TestParamInfo<HeartbeatCase>& row) {
                             return std::string(row.param.name);
                         });

// A raw channel that frames nothing of its own and declares that no chunk is a heartbeat.
class NoHeartbeatChannel : public norv_test::RecordingChannel {
  public:
    ~NoHeartbeatChannel() override { StopThreads(); }

  protected:
    bool IsHeartbeat(IPCSocket1*, const char*, int) override { return false; }
};

struct RawRuleCase {
    const char* name;
    bool overridden;
};

void PrintTo(const RawRuleCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileRawHeartbeatTest : public ::testing::TestWithParam<RawRuleCase> {};

// A raw channel keeps the wire rule (8 bytes of 0x16 are a heartbeat) unless it overrides it.
TEST_P(HostileRawHeartbeatTest, EightBytesOf0x16) {
    const bool overridden = GetParam().overridden;
    EventLog events;
    std::unique_ptr<norv_test::RecordingChannel> server;
    if (overridden) {
        server = std::make_unique<NoHeartbeatChannel>();
    } else {
        server = std::make_unique<norv_test::RecordingChannel>();
    }
    server->SetPAsycServerListenCallback(EventLog::Callback);
    IPCSocket1* listener = server->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    PlainClient peer(norv_test::BoundPort(listener));
    ASSERT_GE(peer.fd(), 0);
    IPCSocket1* record = AcceptedSocket(events, 1, Budget(5000));
    ASSERT_NE(record, nullptr);

    ASSERT_TRUE(peer.Send(kHeartbeat));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return events.CountText(kHeartbeatText) > 0 ||
                   server->log().Bytes(record).size() >= kHeartbeat.size();
        },
        Budget(5000)));
    ASSERT_TRUE(peer.Send("after"));
    const std::string data = overridden ? kHeartbeat + "after" : std::string("after");
    ASSERT_TRUE(server->log().WaitForBytes(record, data.size(), Budget(5000)));
    EXPECT_EQ(data, server->log().Bytes(record));
    EXPECT_EQ(overridden ? 0u : 1u, events.CountText(kHeartbeatText));
    server.reset();
}

INSTANTIATE_TEST_SUITE_P(, HostileRawHeartbeatTest,
                         ::testing::Values(RawRuleCase{"WireRule", false},
                                           RawRuleCase{"Overridden", true}),
                         [](const ::testing::TestParamInfo<RawRuleCase>& row) {
                             return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Connections are served however many are idle ahead of them.

// Waits until the server accepted n connections. Connecting one at a time keeps a short listen
// backlog from dropping a connection attempt (it would be retried only a second later).
bool WaitAccepted(EventLog& events, size_t n) {
    return WaitUntil([&] { return events.Count(kListenAccepted) >= n; }, Budget(5000));
}

// Replies to each data packet with the same packet on its connection (server side only).
void EchoOn(PacketLog& log, norv::IPCPacketChannel* channel) {
    log.SetHook([channel](IPCPacket1* packet) {
        if (packet->length != 0 && packet->socket->serverSide == 1) {
            channel->WritePacket(packet);
        }
    });
}

TEST(HostileIdlePeersTest, LatePeersAreServedBehindAHundredIdleOnes) {
    EventLog events;
    PacketLog log;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    EchoOn(log, server.channel.get());

    constexpr size_t kIdle = 100;
    constexpr uint64_t kLate = 5;
    std::vector<PlainClient> idle;
    for (size_t i = 0; i < kIdle; ++i) {
        idle.emplace_back(server.port);
        ASSERT_GE(idle.back().fd(), 0);
        ASSERT_TRUE(WaitAccepted(events, i + 1));
    }
    std::vector<PlainClient> late;
    for (uint64_t k = 0; k < kLate; ++k) {
        late.emplace_back(server.port);
        ASSERT_GE(late.back().fd(), 0);
        ASSERT_TRUE(WaitAccepted(events, kIdle + k + 1));
    }
    auto start = Clock::now();
    for (uint64_t k = 0; k < kLate; ++k) {
        ASSERT_TRUE(late[k].Send(Frame(1000 + k, 0, 0, "late " + std::to_string(k))));
    }
    const auto deadline = start + Budget(3000);
    for (uint64_t k = 0; k < kLate; ++k) {
        const std::string frame = Frame(1000 + k, 0, 0, "late " + std::to_string(k));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        EXPECT_EQ(frame, late[k].ReadExactly(frame.size(), std::max(left, Budget(1))))
            << "late peer " << k << " got no echo within " << Budget(3000).count() << " ms";
    }
    // The echo goes out from the callback before the log has the packet.
    EXPECT_TRUE(log.WaitForCount(kLate, Budget(3000)));
    for (uint64_t k = 0; k < kLate; ++k) {
        EXPECT_TRUE(HasPacket(log, 1000 + k, "late " + std::to_string(k))) << "late peer " << k;
    }
    EXPECT_EQ(kLate, log.Count()) << "only the late peers sent anything";
    server.channel.reset();
}

// ---------------------------------------------------------------------------------------------
// Refused peers that send at once, in a burst far beyond what the accept thread keeps reading
// at a time: every one sees the end of the stream (never a reset), the admitted peer behind
// them is served, and nothing of them is left once they are gone.

TEST(HostileRefusedPeersTest, ThreeHundredRefusedPeersThatSendFirstAllSeeTheEnd) {
    EventLog events;
    PacketLog log;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    EchoOn(log, server.channel.get());
    ASSERT_TRUE(server.channel->SetPeerFilter("127.0.0.2"));
    const int baseFds = norv_test::OpenDescriptorCount();

    constexpr size_t kRefused = 300;
    // A TLS ClientHello's first flight, as far as the accept thread can tell.
    std::string hello = std::string("\x16\x03\x01\x02\x00", 5);
    hello.resize(517, 'h');
    std::vector<PlainClient> refused;
    refused.reserve(kRefused);
    for (size_t i = 0; i < kRefused; ++i) {
        refused.emplace_back("127.0.0.3", server.port);
        ASSERT_GE(refused.back().fd(), 0) << "peer " << i;
        ASSERT_TRUE(refused.back().Send(hello)) << "peer " << i;
    }
    PlainClient admitted("127.0.0.2", server.port);
    ASSERT_GE(admitted.fd(), 0);
    const std::string frame = Frame(7, 0, 0, "behind the refused ones");
    ASSERT_TRUE(admitted.Send(frame));
    EXPECT_EQ(frame, admitted.ReadExactly(frame.size(), Budget(5000)));
    size_t resets = 0, silent = 0;
    for (PlainClient& peer : refused) {
        int end = peer.ReadUntilEnd(Budget(5000));
        resets += end > 0;
        silent += end < 0;
    }
    EXPECT_EQ(resets, 0u) << "of " << kRefused << " refused peers";
    EXPECT_EQ(silent, 0u) << "of " << kRefused << " refused peers saw no end";
    EXPECT_TRUE(WaitUntil([&] { return events.Count(kListenRejected) == kRefused; }, Budget(5000)));
    refused.clear();
    // The admitted connection is the one descriptor the server has for them all.
    EXPECT_TRUE(
        WaitUntil([&] { return norv_test::OpenDescriptorCount() <= baseFds + 2; }, Budget(5000)))
        << norv_test::OpenDescriptorCount() << " descriptors, " << baseFds << " before";
    admitted.Close();  // Its end ends the server's linger at once.
    server.channel.reset();
}

// ---------------------------------------------------------------------------------------------
// Descriptors above 1024 are served like any other.

TEST(HostileDescriptorTest, ConnectionsAboveDescriptor1100AreServed) {
    constexpr int kFirstDescriptor = 1100;
    norv_test::ScopedFileLimit limit(kFirstDescriptor + 200);
    if (!limit.ok()) {
        GTEST_SKIP() << limit.error();
    }
    EventLog events;
    PacketLog log;
    norv::IPCPacketChannel server;
    server.SetPAsycServerListenCallback(EventLog::Callback);
    server.SetPAsycPacketCallback(PacketLog::Callback);
    EchoOn(log, &server);
    norv::IPCPacketChannel client;
    client.SetPAsycPacketCallback(PacketLog::Callback);
    // The channels exist already (their wake-up descriptors stay low); every socket made from
    // here on gets a number >= 1100. The server listens only now: a blocked accept() holds the
    // number its connection will get from the moment it starts waiting.
    norv_test::DescriptorFiller filler(kFirstDescriptor);
    ASSERT_TRUE(filler.ok()) << "next descriptor " << norv_test::DescriptorFiller::NextDescriptor();
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    const int port = norv_test::BoundPort(listener);

    // Server side: a raw peer's frame is delivered and echoed.
    ASSERT_TRUE(filler.Refill());
    PlainClient peer(port);
    ASSERT_GE(peer.fd(), kFirstDescriptor);
    IPCSocket1* accepted = AcceptedSocket(events, 1, Budget(5000));
    ASSERT_NE(accepted, nullptr);
    EXPECT_GE(accepted->fd, kFirstDescriptor);
    const std::string frame = Frame(1, 0, 0, "raw peer");
    ASSERT_TRUE(peer.Send(frame));
    EXPECT_EQ(frame, peer.ReadExactly(frame.size(), Budget(5000)))
        << "no echo on accepted descriptor " << accepted->fd;
    // The echo goes out from the callback before the log has the packet.
    EXPECT_TRUE(WaitForPacket(log, 1, "raw peer", Budget(5000)));

    // Client side: a library connection carries packets both ways.
    ASSERT_TRUE(filler.Refill());
    IPCSocket1* connection = client.CreateClient(port, "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    EXPECT_GE(connection->fd, kFirstDescriptor);
    std::string payload = "library client";
    IPCPacket1 packet{};
    packet.value1 = 2;
    packet.data = &payload[0];
    packet.length = payload.size();
    packet.socket = connection;
    ASSERT_TRUE(client.WritePacket(&packet));
    auto echoed = [&] {
        for (const Received& r : log.Packets()) {
            if (r.socket == connection && r.value1 == 2 && r.payload == payload) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil(echoed, Budget(5000)))
        << "no echo on client descriptor " << connection->fd;
    EXPECT_TRUE(WaitForPacket(log, 2, payload, Budget(5000)))
        << "the server never got the client's packet";
    // No connection ended while the peers stayed connected.
    for (const Received& r : log.Packets()) {
        EXPECT_FALSE(r.dataNull && r.value1 == 0)
            << "a connection ended, descriptor " << r.socket->fd;
    }
    for (const norv_test::Event& e : events.Events()) {
        EXPECT_EQ(e.message.find("SelectRecv recv: readed:"), std::string::npos) << e.message;
    }
    peer.Close();
    client.Close();
    server.Close();
}

// ---------------------------------------------------------------------------------------------
// Ten thousand connections on one server channel.

// State shared with the peers' process (an anonymous shared mapping made before fork()).
struct ScaleShared {
    std::atomic<uint64_t> accepted;   // Raised by the server's listen callback.
    std::atomic<uint64_t> connected;  // Peers connected and sent, by the peers' process.
    std::atomic<uint64_t> connectFailures;
    std::atomic<uint64_t> sendFailures;
    std::atomic<int> release;  // 1: the peers' process closes everything and exits.
};
ScaleShared* g_scale = nullptr;

int CountAccepted(IPCServerListenData1* event) {
    if (event->type == kListenAccepted && g_scale != nullptr) {
        g_scale->accepted.fetch_add(1);
    }
    return 0;
}

// The peers' process: connects kPeers sockets one after another, each sending one frame that
// carries its index, then holds them until released (or the deadline) and resets them all.
[[noreturn]] void RunScalePeers(ScaleShared* shared, int port, uint64_t peers,
                                Clock::time_point deadline) {
    std::vector<PlainClient> held;
    held.reserve(peers);
    for (uint64_t i = 0; i < peers && Clock::now() < deadline; ++i) {
        // At most three connections wait in the backlog: a short one would drop the next
        // attempt, which the kernel retries only a second later. Bounded by the deadline.
        while (shared->accepted.load() + 3 < i && Clock::now() < deadline) {
            sched_yield();
        }
        held.emplace_back(port);
        if (held.back().fd() < 0) {
            shared->connectFailures.fetch_add(1);
            held.pop_back();
            continue;
        }
        if (!held.back().Send(Frame(i, 0, 0, std::to_string(i)))) {
            shared->sendFailures.fetch_add(1);
        }
        shared->connected.fetch_add(1);
    }
    while (shared->release.load() == 0 && Clock::now() < deadline + std::chrono::seconds(10)) {
        usleep(1000);
    }
    for (PlainClient& peer : held) {
        peer.Reset();  // Leaves no TIME_WAIT behind for the next run's ports.
    }
    _exit(0);
}

TEST(HostileScaleTest, TenThousandConnectionsOnOneServer) {
    if (kSanitizedBuild) {
        GTEST_SKIP() << "memory and time figures are meaningless under ASan/TSan";
    }
    constexpr uint64_t kPeers = 10000;
    // The peers live in a process of their own, so this one holds the accepted descriptors only.
    norv_test::ScopedFileLimit limit(kPeers + 1000);
    if (!limit.ok()) {
        GTEST_SKIP() << limit.error();
    }
    void* mapping = mmap(nullptr, sizeof(ScaleShared), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    ScaleShared* shared = new (mapping) ScaleShared{};
    std::unique_ptr<void, std::function<void(void*)>> unmap(
        mapping, [](void* m) { munmap(m, sizeof(ScaleShared)); });
    g_scale = shared;

    std::unique_ptr<std::atomic<uint32_t>[]> seen(new std::atomic<uint32_t>[kPeers]);
    for (uint64_t i = 0; i < kPeers; ++i) {
        seen[i].store(0);
    }
    std::atomic<uint64_t> delivered{0}, duplicates{0}, strays{0}, ends{0};
    PacketSink sink([&](IPCPacket1* packet) {
        if (PacketSink::IsEnd(packet)) {
            ends.fetch_add(1);
        } else if (packet->value1 < kPeers && packet->data != nullptr &&
                   std::to_string(packet->value1) == packet->data) {
            if (seen[packet->value1].fetch_add(1) == 0) {
                delivered.fetch_add(1);
            } else {
                duplicates.fetch_add(1);
            }
        } else {
            strays.fetch_add(1);
        }
    });
    std::unique_ptr<norv::IPCPacketChannel> server(new norv::IPCPacketChannel);
    server->SetPAsycServerListenCallback(CountAccepted);
    server->SetPAsycPacketCallback(PacketSink::Callback);
    IPCSocket1* listener = server->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    const int port = norv_test::BoundPort(listener);

    const long rssBefore = StatusKb("VmRSS");
    const auto start = Clock::now();
    const auto deadline = start + Budget(40000);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RunScalePeers(shared, port, kPeers, deadline);
    }
    // Ends and reaps the peers' process also when an assertion below fails.
    auto reap = [&] {
        shared->release.store(1);
        int status = 0;
        if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, Budget(20000))) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    };
    std::unique_ptr<void, std::function<void(void*)>> reaper(&pid, [&](void*) { reap(); });

    norv_test::WaitWhileProgressing(
        [&] { return delivered.load() == kPeers; },
        [&] { return delivered.load() + ends.load() + shared->connected.load(); }, Budget(5000),
        deadline);
    const auto served = Clock::now();
    const long rssAfter = StatusKb("VmRSS");
    const uint64_t accepted = shared->accepted.load();
    const double perConnectionKb =
        accepted > 0 ? static_cast<double>(rssAfter - rssBefore) / static_cast<double>(accepted)
                     : 0.0;
    std::printf(
        "[ hostile ] %llu connections: server VmRSS %ld -> %ld KiB, %.1f KiB per "
        "accepted connection; %llu delivered in %.2f s\n",
        static_cast<unsigned long long>(accepted), rssBefore, rssAfter, perConnectionKb,
        static_cast<unsigned long long>(delivered.load()), Seconds(served - start));

    EXPECT_EQ(0u, shared->connectFailures.load());
    EXPECT_EQ(0u, shared->sendFailures.load());
    EXPECT_EQ(kPeers, accepted);
    EXPECT_EQ(kPeers, delivered.load()) << ends.load() << " connections ended meanwhile";
    EXPECT_EQ(0u, duplicates.load());
    EXPECT_EQ(0u, strays.load());
    EXPECT_EQ(0u, ends.load()) << "connections ended while their peers stayed";
    EXPECT_LT(perConnectionKb, 64.0);
    EXPECT_LT(Seconds(served - start), 40.0);
    reaper.reset();
    server.reset();
    g_scale = nullptr;
}

// ---------------------------------------------------------------------------------------------
// A consumer slower than its sender: the queue limit bounds memory, nothing is lost.

// 1 KiB payload of sequence number seq.
void FillSequencePayload(uint64_t seq, char* out, size_t size) {
    std::memcpy(out, &seq, sizeof seq);
    for (size_t i = sizeof seq; i < size; ++i) {
        out[i] = static_cast<char>((seq * 31 + i) & 0xFF);
    }
}

TEST(HostileSlowConsumerTest, QueueLimitBoundsMemoryAndLosesNothing) {
    if (kSanitizedBuild) {
        GTEST_SKIP() << "memory and time figures are meaningless under ASan/TSan";
    }
    constexpr size_t kPayload = 1024;
    constexpr long kAbortGrowthKb = 1024 * 1024;  // Far past the bound: stop before the machine
                                                  // runs short.
    std::atomic<bool> slow{true};
    std::atomic<uint64_t> next{0}, errors{0};
    std::mutex firstErrorMutex;
    std::string firstError;
    PacketSink sink([&](IPCPacket1* packet) {
        if (PacketSink::IsEnd(packet)) {
            return;
        }
        if (slow.load()) {
            // This callback is the slow consumer: about 1 ms per packet until it is made fast.
            auto until = Clock::now() + std::chrono::milliseconds(1);
            while (slow.load() && Clock::now() < until) {
            }
        }
        char want[kPayload];
        uint64_t seq = next.load();
        FillSequencePayload(seq, want, kPayload);
        if (packet->value1 != seq || packet->length != kPayload ||
            std::memcmp(packet->data, want, kPayload) != 0) {
            if (errors.fetch_add(1) == 0) {
                std::lock_guard<std::mutex> hold(firstErrorMutex);
                firstError = "expected packet " + std::to_string(seq) + ", got value1 " +
                             std::to_string(packet->value1) + " length " +
                             std::to_string(packet->length);
            }
        }
        next.store(packet->value1 + 1);
    });
    norv::IPCPacketChannel server;  // Default queue limit.
    server.SetPAsycPacketCallback(PacketSink::Callback);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv::IPCPacketChannel client;
    IPCSocket1* connection = client.CreateClient(norv_test::BoundPort(listener), "127.0.0.1");
    ASSERT_NE(connection, nullptr);

    const long rssBefore = StatusKb("VmRSS");
    std::atomic<bool> stop{false}, senderDone{false}, writeFailed{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
        char payload[kPayload];
        IPCPacket1 packet{};
        packet.data = payload;
        packet.length = kPayload;
        packet.socket = connection;
        for (uint64_t seq = 0; !stop.load(); ++seq) {
            FillSequencePayload(seq, payload, kPayload);
            packet.value1 = seq;
            if (!client.WritePacket(&packet)) {
                writeFailed.store(true);
                break;
            }
            sent.store(seq + 1);
        }
        senderDone.store(true);
    });

    long peakGrowthKb = 0;
    const auto start = Clock::now();
    WaitUntil(
        [&] {
            peakGrowthKb = std::max(peakGrowthKb, StatusKb("VmRSS") - rssBefore);
            return peakGrowthKb > kAbortGrowthKb;
        },
        std::chrono::milliseconds(5000));
    const bool aborted = peakGrowthKb > kAbortGrowthKb;
    const double sendSeconds = Seconds(Clock::now() - start);
    const uint64_t sentInPhase = sent.load();
    slow.store(false);
    stop.store(true);
    if (!WaitUntil([&] { return senderDone.load(); }, Budget(10000))) {
        client.Close();  // Unblocks a WritePacket that the server no longer reads.
    }
    sender.join();
    norv_test::WaitWhileProgressing([&] { return next.load() >= sent.load(); },
                                    [&] { return next.load(); }, Budget(5000),
                                    Clock::now() + Budget(60000));
    std::printf(
        "[ hostile ] slow consumer: %llu packets sent in %.2f s (%llu in all), peak "
        "VmRSS growth %ld KiB%s\n",
        static_cast<unsigned long long>(sentInPhase), sendSeconds,
        static_cast<unsigned long long>(sent.load()), peakGrowthKb,
        aborted ? " (sending stopped early)" : "");

    EXPECT_FALSE(aborted) << "VmRSS grew past " << kAbortGrowthKb << " KiB";
    EXPECT_LT(peakGrowthKb, 100 * 1024);
    EXPECT_FALSE(writeFailed.load());
    EXPECT_EQ(sent.load(), next.load()) << "packets delivered of those sent";
    EXPECT_EQ(0u, errors.load()) << firstError;
    client.Close();
    server.Close();
}

// ---------------------------------------------------------------------------------------------
// Four peers stream 1 GiB frames at once: a frame is held once, not twice.

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// The bytes of one MiB of peer's payload, without the 8-byte stamp that begins every MiB (the
// MiB's index and the peer), so that the receiver checks content and placement from the offset
// alone.
std::string PeerPattern(uint64_t peer) {
    std::string pattern(kMiB, '\0');
    for (uint64_t i = 0; i < kMiB; ++i) {
        pattern[i] = static_cast<char>(((i * 2654435761u) >> 13) ^ (peer * 37 + (i >> 12)));
    }
    return pattern;
}

uint64_t Stamp(uint64_t peer, uint64_t mib) {
    return (peer << 32) | mib;
}

TEST(HostileLargeFrameTest, FourPeersStreamOneGiBFramesEach) {
    if (kSanitizedBuild) {
        GTEST_SKIP() << "memory and time figures are meaningless under ASan/TSan";
    }
    constexpr uint64_t kPeers = 4;
    constexpr long kBoundKb = static_cast<long>(4 * kGiB + kGiB / 2) / 1024;
    const long availableKb = norv_test::AvailableMemoryKb();
    if (availableKb < static_cast<long>(8 * kGiB / 1024)) {
        GTEST_SKIP() << "needs 8 GiB of available memory, " << availableKb << " KiB available";
    }
    // Past this the peers stop, so that a channel holding too much cannot exhaust the machine.
    const long abortKb = std::min(availableKb - static_cast<long>(3 * kGiB / 1024),
                                  static_cast<long>(12 * kGiB / 1024));

    std::vector<std::string> patterns;
    for (uint64_t p = 0; p < kPeers; ++p) {
        patterns.push_back(PeerPattern(p));
    }
    std::atomic<int> good{0}, bad{0};
    std::mutex firstBadMutex;
    std::string firstBad;
    PacketSink sink([&](IPCPacket1* packet) {
        if (PacketSink::IsEnd(packet)) {
            return;
        }
        std::string problem;
        uint64_t peer = packet->value1;
        if (peer >= kPeers || packet->length != kGiB || packet->data == nullptr) {
            problem =
                "value1 " + std::to_string(peer) + " length " + std::to_string(packet->length);
        } else {
            const char* at = packet->data;
            for (uint64_t m = 0; m < kGiB / kMiB && problem.empty(); ++m, at += kMiB) {
                uint64_t stamp;
                std::memcpy(&stamp, at, sizeof stamp);
                if (stamp != Stamp(peer, m) ||
                    std::memcmp(at + 8, patterns[peer].data() + 8, kMiB - 8) != 0) {
                    problem =
                        "peer " + std::to_string(peer) + ": MiB " + std::to_string(m) + " differs";
                }
            }
        }
        if (problem.empty()) {
            good.fetch_add(1);
        } else {
            if (bad.fetch_add(1) == 0) {
                std::lock_guard<std::mutex> hold(firstBadMutex);
                firstBad = problem;
            }
        }
    });
    norv::IPCPacketChannel server;
    server.SetPAsycPacketCallback(PacketSink::Callback);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    const int port = norv_test::BoundPort(listener);
    std::vector<PlainClient> peers;
    for (uint64_t p = 0; p < kPeers; ++p) {
        peers.emplace_back(port);
        ASSERT_GE(peers.back().fd(), 0);
    }

    const bool peakReset = norv_test::ResetPeakResident();
    const long rssBefore = StatusKb("VmRSS");
    std::atomic<bool> abort{false};
    std::vector<std::thread> senders;
    const auto start = Clock::now();
    for (uint64_t p = 0; p < kPeers; ++p) {
        senders.emplace_back([&, p] {
            PlainClient& peer = peers[p];
            if (!peer.Send(Header(p, 0, 0, kGiB))) {
                return;
            }
            std::string buffer = patterns[p];
            for (uint64_t m = 0; m < kGiB / kMiB && !abort.load(); ++m) {
                uint64_t stamp = Stamp(p, m);
                std::memcpy(&buffer[0], &stamp, sizeof stamp);
                if (!peer.Send(buffer)) {
                    return;
                }
            }
        });
    }
    long sampledPeakKb = 0;
    WaitUntil(
        [&] {
            sampledPeakKb = std::max(sampledPeakKb, StatusKb("VmRSS") - rssBefore);
            if (sampledPeakKb > abortKb) {
                return true;
            }
            return good.load() + bad.load() == static_cast<int>(kPeers);
        },
        Budget(60000));
    if (good.load() + bad.load() != static_cast<int>(kPeers)) {
        abort.store(true);
        for (PlainClient& peer : peers) {
            shutdown(peer.fd(), SHUT_RDWR);  // Ends a blocked send; the threads then return.
        }
    }
    for (std::thread& t : senders) {
        t.join();
    }
    const double seconds = Seconds(Clock::now() - start);
    const long hwmGrowthKb = peakReset ? StatusKb("VmHWM") - rssBefore : 0;
    const long peakKb = std::max(sampledPeakKb, hwmGrowthKb);
    std::printf(
        "[ hostile ] 4 x 1 GiB frames: peak resident growth %.2f GiB (VmHWM %s, sampled "
        "%.2f GiB) in %.1f s\n",
        static_cast<double>(peakKb) / (1024.0 * 1024.0),
        peakReset ? "reset before" : "not resettable",
        static_cast<double>(sampledPeakKb) / (1024.0 * 1024.0), seconds);

    EXPECT_FALSE(abort.load()) << "stopped: resident growth passed " << abortKb << " KiB, or "
                               << "the frames did not arrive within the deadline";
    EXPECT_EQ(static_cast<int>(kPeers), good.load()) << firstBad;
    EXPECT_EQ(0, bad.load()) << firstBad;
    EXPECT_LT(peakKb, kBoundKb);
    for (PlainClient& peer : peers) {
        peer.Close();
    }
    server.Close();
}

// ---------------------------------------------------------------------------------------------
// Frames larger than SetMaxPacketSize end their connection, and only theirs.

constexpr uint64_t kLimit = kMiB;
constexpr uint64_t kStreamed = 8 * kMiB;  // What a peer sends at most after its header.

struct OversizeCase {
    const char* name;
    uint64_t announced;
    bool ends;
};

void PrintTo(const OversizeCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileMaxPacketSizeTest : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(HostileMaxPacketSizeTest, OversizeFrameEndsOnlyItsConnection) {
    const OversizeCase& c = GetParam();
    EventLog events;
    PacketLog log;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    server.channel->SetMaxPacketSize(kLimit);
    PlainClient bystander(server.port);
    IPCSocket1* bystanderRecord = AcceptedSocket(events, 1, Budget(5000));
    ASSERT_NE(bystanderRecord, nullptr);
    PlainClient victim(server.port);
    IPCSocket1* victimRecord = AcceptedSocket(events, 2, Budget(5000));
    ASSERT_NE(victimRecord, nullptr);
    // A server that neither reads nor ends the connection must not hold the test.
    ASSERT_TRUE(norv_test::SetSendTimeout(victim.fd(), Budget(5000)));

    const std::string pattern = norv_test::PatternBytes(99, kLimit + 1);
    const uint64_t toSend = std::min(c.announced, kStreamed);
    bool streamed = victim.Send(Header(7, 8, 9, c.announced));
    for (uint64_t at = 0; streamed && at < toSend;) {
        uint64_t piece = std::min<uint64_t>(toSend - at, pattern.size());
        streamed = victim.Send(pattern.data(), static_cast<size_t>(piece));
        at += piece;
    }
    auto victimPackets = [&] {
        std::vector<Received> out;
        for (const Received& r : log.Packets()) {
            if (r.socket == victimRecord) {
                out.push_back(r);
            }
        }
        return out;
    };

    if (c.ends) {
        // The server may end the connection while the payload still streams in.
        EXPECT_TRUE(victim.WaitForEof(Budget(5000))) << "the oversize connection stayed open";
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::vector<Received> mine = victimPackets();
                return !mine.empty() && mine.back().dataNull && mine.back().value1 == 0;
            },
            Budget(5000)))
            << "no end-of-connection packet for the oversize connection";
        for (const Received& r : victimPackets()) {
            EXPECT_TRUE(r.dataNull && r.length == 0 && r.value1 == 0)
                << "a data packet of " << r.length << " bytes from the oversize connection";
        }
        const std::string announced = std::to_string(c.announced);
        const std::string limit = std::to_string(kLimit);
        EXPECT_TRUE(events.WaitFor(
            [&](const std::vector<norv_test::Event>& all) {
                for (const norv_test::Event& e : all) {
                    if (e.type == kListenMessage &&
                        e.message.find(announced) != std::string::npos &&
                        e.message.find(limit) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            Budget(5000)))
            << "no listen text names both " << announced << " and " << limit;
    } else {
        EXPECT_TRUE(streamed);
        EXPECT_TRUE(WaitUntil([&] { return !victimPackets().empty(); }, Budget(5000)));
        std::vector<Received> mine = victimPackets();
        ASSERT_EQ(1u, mine.size());
        EXPECT_EQ(c.announced, mine[0].length);
        EXPECT_TRUE(mine[0].payload == pattern.substr(0, static_cast<size_t>(c.announced)))
            << "the frame at the limit arrived changed";
        // The connection stays usable.
        ASSERT_TRUE(victim.Send(Frame(8, 0, 0, "after the limit")));
        EXPECT_TRUE(WaitForPacket(log, 8, "after the limit", Budget(5000)));
    }
    // The server's other connection keeps working.
    ASSERT_TRUE(bystander.Send(Frame(50, 0, 0, "still served")));
    EXPECT_TRUE(WaitForPacket(log, 50, "still served", Budget(5000)));
    for (const Received& r : log.Packets()) {
        EXPECT_FALSE(r.socket == bystanderRecord && r.dataNull) << "the bystander was ended";
    }
    server.channel.reset();
}

INSTANTIATE_TEST_SUITE_P(, HostileMaxPacketSizeTest,
                         ::testing::Values(OversizeCase{"AtTheLimit", kLimit, false},
                                           OversizeCase{"OneByteOver", kLimit + 1, true},
                                           OversizeCase{"FourGiB", 4 * kGiB, true}),
                         [](const ::testing::TestParamInfo<OversizeCase>& row) {
                             return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Over the queue limit, a frame that stops arriving holds up no frame within reach of another
// peer (a sixteenth of the limit: 4 MiB of the default 64 MiB), and the stalled frames still
// complete whole once their last bytes come.

// Whether the server took every byte that the peer on peerFd sent: none of them waits for the
// server's acknowledgement, and none waits in the server's descriptor for its receive thread.
bool ServerTookAll(int peerFd, IPCSocket1* record) {
    int unacknowledged = -1;
    int unread = -1;
    return ioctl(peerFd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
           ioctl(record->fd, FIONREAD, &unread) == 0 && unread == 0;
}

struct Staller {
    uint64_t announced;  // The payload its header announces ...
    uint64_t sent;       // ... and what it sends of it before it stops.
};

struct StallCase {
    const char* name;
    std::vector<Staller> stallers;
    uint64_t frame;  // The payload of another peer's frame, sent while they wait.
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileStalledFrameTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(HostileStalledFrameTest, AFrameWithinReachOfAnotherPeerIsDeliveredMeanwhile) {
    const StallCase& c = GetParam();
    constexpr uint64_t kOther = 99;
    // Staller i's payload is value1 i's; the other peer's is kOther's.
    std::vector<std::string> payloads;
    for (size_t i = 0; i < c.stallers.size(); ++i) {
        payloads.push_back(
            norv_test::PatternBytes(i + 1, static_cast<size_t>(c.stallers[i].announced)));
    }
    const std::string other = norv_test::PatternBytes(kOther, static_cast<size_t>(c.frame));
    std::mutex mutex;
    std::vector<uint64_t> whole;  // value1 of each data packet delivered whole, in order.
    std::vector<std::string> wrong;
    PacketSink sink([&](IPCPacket1* packet) {
        if (PacketSink::IsEnd(packet)) {
            return;
        }
        const std::string* want = packet->value1 == kOther           ? &other
                                  : packet->value1 < payloads.size() ? &payloads[packet->value1]
                                                                     : nullptr;
        const bool same = want != nullptr && packet->length == want->size() &&
                          std::memcmp(packet->data, want->data(), want->size()) == 0;
        std::lock_guard<std::mutex> hold(mutex);
        if (same) {
            whole.push_back(packet->value1);
        } else {
            wrong.push_back("value1 " + std::to_string(packet->value1) + ", " +
                            std::to_string(packet->length) + " bytes");
        }
    });
    auto delivered = [&](uint64_t value1) {
        std::lock_guard<std::mutex> hold(mutex);
        return std::find(whole.begin(), whole.end(), value1) != whole.end();
    };
    EventLog events;
    norv::IPCPacketChannel server;  // The default queue limit: 64 MiB.
    server.SetPAsycServerListenCallback(EventLog::Callback);
    server.SetPAsycPacketCallback(PacketSink::Callback);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    const int port = norv_test::BoundPort(listener);

    // Each staller sends its part, and the server takes all of it before the next one starts.
    std::vector<PlainClient> stallers;
    stallers.reserve(c.stallers.size());
    for (size_t i = 0; i < c.stallers.size(); ++i) {
        stallers.emplace_back(port);
        PlainClient& peer = stallers.back();
        ASSERT_GE(peer.fd(), 0);
        // A server that stops reading must not hold the test.
        ASSERT_TRUE(norv_test::SetSendTimeout(peer.fd(), Budget(20000)));
        IPCSocket1* record = AcceptedSocket(events, i + 1, Budget(5000));
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(peer.Send(Header(i, 0, 0, c.stallers[i].announced)));
        ASSERT_TRUE(peer.Send(payloads[i].data(), static_cast<size_t>(c.stallers[i].sent)));
        ASSERT_TRUE(WaitUntil([&] { return ServerTookAll(peer.fd(), record); }, Budget(20000)))
            << "the server stopped reading staller " << i;
    }

    PlainClient late(port);
    ASSERT_GE(late.fd(), 0);
    ASSERT_TRUE(norv_test::SetSendTimeout(late.fd(), Budget(20000)));
    const auto start = Clock::now();
    ASSERT_TRUE(late.Send(Header(kOther, 0, 0, c.frame) + other));
    EXPECT_TRUE(WaitUntil([&] { return delivered(kOther); }, Budget(10000)))
        << "the other peer's frame waits behind the stalled ones";
    std::printf("[ hostile ] %s: the other peer's %llu-byte frame arrived after %.1f ms\n", c.name,
                static_cast<unsigned long long>(c.frame), Seconds(Clock::now() - start) * 1000);

    // The stallers' last bytes: their frames complete whole.
    for (size_t i = 0; i < c.stallers.size(); ++i) {
        const size_t sent = static_cast<size_t>(c.stallers[i].sent);
        ASSERT_TRUE(stallers[i].Send(payloads[i].data() + sent, payloads[i].size() - sent));
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (size_t i = 0; i < c.stallers.size(); ++i) {
                if (!delivered(i)) {
                    return false;
                }
            }
            return true;
        },
        Budget(20000)))
        << "a stalled frame did not complete";
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(whole.size(), c.stallers.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    , HostileStalledFrameTest,
    ::testing::Values(
        // One byte short of a frame larger than the limit.
        StallCase{"OneByteShortOfA65MiBFrame", {{65 * kMiB, 65 * kMiB - 1}}, 200000},
        // Two that are over the limit only together, the second one byte short.
        StallCase{"TwoStallersOverTheLimitTogether",
                  {{63 * kMiB, 62 * kMiB}, {4 * kMiB, 4 * kMiB - 1}},
                  2 * kMiB}),
    [](const ::testing::TestParamInfo<StallCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Peers whose frames stalled over the queue limit, all reset at once: every connection ends and
// gives its descriptor back, whether its frame was held back (far from complete) or within
// reach, and the channel serves the next peer.

struct StalledResetCase {
    const char* name;
    uint64_t announced;  // Each peer's frame; it sends 20 KiB of it.
};

void PrintTo(const StalledResetCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileStalledResetTest : public ::testing::TestWithParam<StalledResetCase> {};

TEST_P(HostileStalledResetTest, EveryDescriptorComesBackAndTheNextPeerIsServed) {
    const StalledResetCase& c = GetParam();
    constexpr size_t kPeers = 200;
    // 200 first blocks of 128 KiB are well over it; its reach is 512 KiB.
    constexpr uint64_t kQueueLimit = 8 * kMiB;
    EventLog events;
    PacketLog log;
    PacketServer server;
    ASSERT_NE(server.listener, nullptr);
    server.channel->SetQueueLimit(kQueueLimit);
    const int base = norv_test::OpenDescriptorCount();

    const std::string start = Header(1, 0, 0, c.announced) + std::string(20 * 1024, 's');
    std::vector<PlainClient> peers;
    peers.reserve(kPeers);
    std::vector<IPCSocket1*> records;
    for (size_t i = 0; i < kPeers; ++i) {
        peers.emplace_back(server.port);
        ASSERT_GE(peers.back().fd(), 0);
        ASSERT_TRUE(peers.back().Send(start));
        records.push_back(AcceptedSocket(events, i + 1, Budget(10000)));
        ASSERT_NE(records.back(), nullptr);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (size_t i = 0; i < kPeers; ++i) {
                if (!ServerTookAll(peers[i].fd(), records[i])) {
                    return false;
                }
            }
            return true;
        },
        Budget(20000)))
        << "the server did not start every peer's frame";

    const auto resetAt = Clock::now();
    for (PlainClient& peer : peers) {
        peer.Reset();
    }
    EXPECT_TRUE(WaitUntil([&] { return norv_test::OpenDescriptorCount() <= base; }, Budget(20000)))
        << norv_test::OpenDescriptorCount() - base << " descriptors still open";
    std::printf("[ hostile ] %s: %zu stalled frames reset, descriptors back after %.1f ms\n",
                c.name, kPeers, Seconds(Clock::now() - resetAt) * 1000);
    EXPECT_TRUE(log.WaitFor(
        [&](const std::vector<Received>& all) {
            size_t ends = 0;
            for (const Received& r : all) {
                ends += r.dataNull && r.length == 0 && r.value1 == 0 ? 1 : 0;
            }
            return ends == kPeers;
        },
        Budget(10000)))
        << "not every reset connection's end arrived";

    PlainClient next(server.port);
    ASSERT_TRUE(next.Send(Frame(7, 0, 0, "after the resets")));
    EXPECT_TRUE(WaitForPacket(log, 7, "after the resets", Budget(5000)));
    next.Close();  // Ended by the peer, the connection need not linger when the channel goes.
    server.channel.reset();
}

INSTANTIATE_TEST_SUITE_P(, HostileStalledResetTest,
                         ::testing::Values(StalledResetCase{"HeldBack", kGiB},
                                           StalledResetCase{"WithinReach", 256 * 1024}),
                         [](const ::testing::TestParamInfo<StalledResetCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
