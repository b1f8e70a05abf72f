// The calls that spare applications casts, frees and protocol noise: the end handler, the
// WritePacket overload without a record, PacketPtr and handlers that return nothing, and the
// heartbeat interval (0 for a raw channel that talks another protocol).
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Frame;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::WaitUntil;

const std::string kHeartbeat(8, '\x16');

// What a server channel's callbacks saw, in the order of the dispatch thread.
class Deliveries {
  public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex_);
        seen_.push_back(what);
    }
    std::vector<std::string> All() {
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }
    bool WaitForCount(size_t n) {
        return WaitUntil([&] { return All().size() >= n; }, Budget(5000));
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// "packet v1 'payload'" for what the packet callback receives (the end-of-connection packet is
// "packet 0 ''", as a peer's empty frame of zero values), "handler end" for a call of the end
// handler. The tests use one connection at a time.
std::string Describe(const IPCPacket1* p) {
    std::string payload = p->data != nullptr ? std::string(p->data, p->length) : "";
    return "packet " + std::to_string(p->value1) + " '" + payload + "'";
}

// A listening packet channel whose void handlers log into deliveries; the end handler is set
// when withEndHandler.
struct Server {
    Server(Deliveries* deliveries, bool withPacketHandler, bool withEndHandler) {
        if (withPacketHandler) {
            channel.SetPacketHandler([deliveries](IPCPacket1* raw) {
                norv::PacketPtr packet(raw);
                deliveries->Add(Describe(packet.get()));
            });
        }
        if (withEndHandler) {
            channel.SetEndHandler([deliveries, this](IPCSocket1* socket) {
                bool connection = socket != nullptr && socket != listener && socket->serverSide;
                deliveries->Add(connection ? "handler end" : "handler end, not a connection");
            });
        }
        listener = channel.CreateServer(0, "127.0.0.1");
    }
    norv::IPCPacketChannel channel;
    IPCSocket1* listener = nullptr;
};

// A peer's empty frame of zero values and the end of its connection, in both settings of the
// end handler, with and without a packet callback.
struct EndCase {
    const char* name;
    bool packetHandler;
    bool endHandler;
    std::vector<std::string> expected;
};

// Names the case in the test's output instead of its bytes.
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class EndHandlerTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndHandlerTest, EndReachesItsCallbackInOrderAfterTheLastPacket) {
    const EndCase& c = GetParam();
    Deliveries deliveries;
    Server server(&deliveries, c.packetHandler, c.endHandler);
    ASSERT_NE(server.listener, nullptr);
    PlainClient peer(norv::IPCChannel::GetBoundPort(server.listener));
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(peer.Send(Frame(7, 0, 0, "a") + Frame(0, 0, 0, "") + Frame(8, 0, 0, "b")));
    peer.Close();
    ASSERT_TRUE(deliveries.WaitForCount(c.expected.size()));
    EXPECT_EQ(deliveries.All(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EndHandlerTest,
    ::testing::Values(
        EndCase{
            "Unset", true, false, {"packet 7 'a'", "packet 0 ''", "packet 8 'b'", "packet 0 ''"}},
        EndCase{"Set", true, true, {"packet 7 'a'", "packet 0 ''", "packet 8 'b'", "handler end"}},
        EndCase{"SetWithoutPacketCallback", false, true, {"handler end"}}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST(EndHandlerSwitchTest, AnEmptyHandlerGivesTheEndOfConnectionPacketBack) {
    Deliveries deliveries;
    Server server(&deliveries, true, true);
    ASSERT_NE(server.listener, nullptr);
    int port = norv::IPCChannel::GetBoundPort(server.listener);
    {
        PlainClient peer(port);
        ASSERT_TRUE(peer.Send(Frame(1, 0, 0, "x")));
        peer.Close();
        ASSERT_TRUE(deliveries.WaitForCount(2));
    }
    server.channel.SetEndHandler(nullptr);
    {
        PlainClient peer(port);
        ASSERT_TRUE(peer.Send(Frame(2, 0, 0, "y")));
        peer.Close();
        ASSERT_TRUE(deliveries.WaitForCount(4));
    }
    EXPECT_EQ(deliveries.All(), (std::vector<std::string>{"packet 1 'x'", "handler end",
                                                          "packet 2 'y'", "packet 0 ''"}));
}

// The overload sends the very bytes of WritePacket(IPCPacket1*) with the same fields.
TEST(WritePacketOverloadTest, SendsTheSameFramesAsTheRecordWriter) {
    PlainListener outside;
    norv::IPCPacketChannel channel;
    IPCSocket1* connection = channel.CreateClient(outside.port(), "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    PlainClient peer(outside.Accept(Budget(5000)), true);
    ASSERT_GE(peer.fd(), 0);

    const std::string text = "a const string";
    const std::string large(70000, 'L');  // Past the size that is copied behind the header.
    struct Sent {
        const void* data;
        uint64_t length;
        uint64_t value1;
        uint32_t value2;
        uint16_t value3;
    };
    const Sent cases[] = {
        {text.data(), text.size(), 0, 0, 0},
        {nullptr, 0, 5, 0, 0},
        {text.data(), 5, UINT64_MAX, UINT32_MAX, UINT16_MAX},
        {large.data(), large.size(), 1, 2, 3},
    };
    std::string expected;
    for (const Sent& s : cases) {
        ASSERT_TRUE(
            channel.WritePacket(connection, s.data, s.length, s.value1, s.value2, s.value3));
        IPCPacket1 record{};
        record.value1 = s.value1;
        record.value2 = s.value2;
        record.value3 = s.value3;
        record.data = static_cast<char*>(const_cast<void*>(s.data));
        record.length = s.length;
        record.socket = connection;
        ASSERT_TRUE(channel.WritePacket(&record));
        std::string payload(
            static_cast<const char*>(s.data) ? static_cast<const char*>(s.data) : "",
            static_cast<size_t>(s.length));
        std::string frame = Frame(s.value1, s.value2, s.value3, payload);
        expected += frame + frame;
    }
    ASSERT_TRUE(channel.WritePacket(connection, "z", 1));  // The values default to 0.
    expected += Frame(0, 0, 0, "z");
    EXPECT_EQ(peer.ReadExactly(expected.size(), Budget(5000)), expected);

    errno = 0;
    EXPECT_FALSE(channel.WritePacket(nullptr, "z", 1));
    EXPECT_EQ(errno, EINVAL);
}

TEST(PacketFreeTest, NullIsNothingAndAPacketPtrFreesPayloadAndRecord) {
    norv::PacketFree()(nullptr);
    auto* packet = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
    ASSERT_NE(packet, nullptr);
    packet->data = static_cast<char*>(std::malloc(16));
    packet->length = 15;
    norv::PacketPtr owned(packet);  // The leak check of the sanitizer build sees what is left.
    EXPECT_EQ(owned->length, 15u);
}

// A void listen handler counts as one that returns 0: the due heartbeat is sent.
TEST(VoidHandlerTest, VoidListenHandlerLetsTheHeartbeatGo) {
    PlainListener outside;
    norv::IPCPacketChannel channel;
    std::atomic<int> due{0};
    channel.SetListenHandler([&due](IPCServerListenData1* event) {
        if (event->type == kListenHeartbeatDue) {
            due.fetch_add(1);
        }
    });
    channel.SetHeartbeatInterval(50);
    IPCSocket1* connection = channel.CreateClient(outside.port(), "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    PlainClient peer(outside.Accept(Budget(5000)), true);
    EXPECT_EQ(peer.ReadExactly(8, Budget(5000)), kHeartbeat);
    EXPECT_GE(due.load(), 1);
}

// Heartbeat events of one channel, counted by its listen handler.
struct HeartbeatClient {
    explicit HeartbeatClient(int interval) {
        channel.SetListenHandler([this](IPCServerListenData1* event) {
            if (event->type == kListenHeartbeatTick || event->type == kListenHeartbeatDue) {
                events.fetch_add(1);
            }
        });
        channel.SetHeartbeatInterval(interval);
        connection = channel.CreateClient(outside.port(), "127.0.0.1");
        if (connection != nullptr) {
            peer = std::make_unique<PlainClient>(outside.Accept(Budget(5000)), true);
        }
    }
    // "" when the next bytes the peer reads are a sentinel written now: nothing came before.
    std::string SentBefore() {
        std::string failure = "sentinel not sent";
        if (norv_test::WriteSentinel(channel, connection)) {
            norv_test::ReadUntilSentinel(*peer, 0, Budget(5000), &failure);
        }
        return failure;
    }
    PlainListener outside;
    norv::IPCPacketChannel channel;
    IPCSocket1* connection = nullptr;
    std::unique_ptr<PlainClient> peer;
    std::atomic<int> events{0};
};

TEST(HeartbeatIntervalTest, ZeroSendsNothingUntilAnIntervalIsSetAgain) {
    HeartbeatClient silent(0);
    HeartbeatClient beating(40);
    ASSERT_NE(silent.connection, nullptr);
    ASSERT_NE(beating.connection, nullptr);
    // Three periods of the beating channel pass: the silent one had as long to send.
    EXPECT_EQ(beating.peer->ReadExactly(24, Budget(5000)), kHeartbeat + kHeartbeat + kHeartbeat);
    EXPECT_EQ(silent.SentBefore(), "");
    EXPECT_EQ(silent.events.load(), 0);
    EXPECT_GE(beating.events.load(), 6);  // A tick and a due event per period.

    // The sleeping heartbeat thread takes the new interval at once, not after 30 s.
    silent.channel.SetHeartbeatInterval(40);
    EXPECT_EQ(silent.peer->ReadExactly(8, Budget(5000)), kHeartbeat);
    EXPECT_GE(silent.events.load(), 2);
}

// With an idle timeout, interval 0 still ends a silent connection, without a heartbeat byte.
TEST(HeartbeatIntervalTest, ZeroWithAnIdleTimeoutEndsSilentPeersWithoutSendingHeartbeats) {
    Deliveries deliveries;
    Server server(&deliveries, true, true);
    ASSERT_NE(server.listener, nullptr);
    server.channel.SetHeartbeatInterval(0);
    server.channel.SetIdleTimeout(300);
    PlainClient peer(norv::IPCChannel::GetBoundPort(server.listener));
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(deliveries.WaitForCount(1));
    EXPECT_EQ(deliveries.All(), std::vector<std::string>{"handler end"});
    // Everything the peer received before the end: nothing.
    EXPECT_EQ(peer.ReadExactly(1, Budget(5000)), "");
}

}  // namespace
