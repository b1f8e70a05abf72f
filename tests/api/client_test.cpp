// Client connections: CreateClient to a plain listener, its failures, addresses the endpoints
// refuse, and the one real heartbeat period.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/channel_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Event;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::RecordingChannel;

class ClientTest : public norv_test::LoopbackTest {};

TEST_F(ClientTest, ConnectsToPlainListenerAndFillsTheRecord) {
    PlainListener peer_listener;
    RecordingChannel channel;
    channel.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    char host[] = "127.0.0.1";
    IPCSocket1* record = channel.CreateClient(peer_listener.port(), host);
    ASSERT_NE(record, nullptr);
    host[0] = 'X';  // the record holds a copy of its own
    EXPECT_STREQ(record->host, "127.0.0.1");
    EXPECT_EQ(record->port, peer_listener.port());
    EXPECT_EQ(record->serverSide, 0);
    EXPECT_EQ(record->closed, 0);
    EXPECT_EQ(record->lastActive, 0u);
    EXPECT_EQ(channel.GetSocket(record), record->fd);
    EXPECT_EQ(norv_test::PeerPort(record->fd), peer_listener.port());
    EXPECT_FALSE(norv_test::KeepAliveOn(record->fd));
    EXPECT_TRUE(norv_test::Blocking(record->fd));
    EXPECT_TRUE(channel.InSet(record));
    EXPECT_EQ(channel.SetSize(), 1u);
    EXPECT_TRUE(log_.Events().empty()) << "a successful connect raises no event";

    PlainClient peer(peer_listener.Accept(Budget(5000)), true);
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(peer.Send("hello", 5));
    EXPECT_TRUE(channel.log().WaitForBytes(record, 5, Budget(5000)));
    EXPECT_EQ(channel.log().Bytes(record), "hello");
    EXPECT_NE(record->lastActive, 0u) << "a received chunk stamps the record";
    char reply[] = "world";
    ASSERT_TRUE(channel.WriteData(record, reply, 5));
    EXPECT_EQ(peer.ReadExactly(5, Budget(5000)), "world");

    // The end of a client connection is met like any other.
    peer.Close();
    ASSERT_TRUE(channel.log().WaitForEnd(record, Budget(5000)));
    EXPECT_EQ(record->closed, 1);
    EXPECT_FALSE(channel.InSet(record));
}

TEST_F(ClientTest, RefusedConnectGivesNullAndOneEvent) {
    // A port bound but not listening refuses connections and cannot be taken meanwhile.
    int holder = norv::IPCChannel::GetNewSocket();
    ASSERT_EQ(norv::IPCChannel::BindNativePort(holder, 0, "127.0.0.1"), 0);
    int port = norv_test::BoundPort(holder);
    {
        RecordingChannel channel;
        channel.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
        int threads = norv_test::ThreadCount();
        int fds = norv_test::OpenDescriptorCount();
        EXPECT_EQ(channel.CreateClient(port, "127.0.0.1"), nullptr);
        EXPECT_EQ(norv_test::ThreadCount(), threads) << "no heartbeat thread";
        EXPECT_EQ(norv_test::OpenDescriptorCount(), fds);
        EXPECT_EQ(channel.SetSize(), 0u);
        std::vector<Event> events = log_.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, kListenMessage);
        EXPECT_EQ(events[0].socket, nullptr);
        EXPECT_EQ(events[0].message, "connect error: " + std::to_string(ECONNREFUSED));
    }
    norv_test::CloseSocket(holder);
}

TEST_F(ClientTest, CreateClientOnClosedChannelGivesNull) {
    PlainListener peer_listener;
    RecordingChannel channel;
    channel.Close();
    EXPECT_EQ(channel.CreateClient(peer_listener.port(), "127.0.0.1"), nullptr);
    EXPECT_EQ(peer_listener.Accept(std::chrono::milliseconds(0)), -1);
}

// Null, garbage and the broadcast address: the endpoints refuse them instead of crashing in
// inet_addr() or binding 255.255.255.255.
class BadHostTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadHostTest, EndpointsRefuseTheHost) {
    const char* host = GetParam();
    norv_test::EventLog log;
    PlainListener peer_listener;
    RecordingChannel channel;
    channel.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    int threads = norv_test::ThreadCount();

    EXPECT_EQ(channel.CreateServer(0, host), nullptr);
    EXPECT_EQ(channel.serverSocket, nullptr);
    EXPECT_EQ(channel.CreateClient(peer_listener.port(), host), nullptr);
    EXPECT_EQ(norv_test::ThreadCount(), threads);
    std::vector<Event> events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kListenMessage);
    EXPECT_EQ(events[0].message.rfind("connect error: ", 0), 0u) << events[0].message;

    int sock = norv::IPCChannel::GetNewSocket();
    ASSERT_GE(sock, 0);
    EXPECT_EQ(norv::IPCChannel::BindNativePort(sock, 0, host), -1);
    norv_test::CloseSocket(sock);
}

const char* const kHostNames[] = {"Null",      "Empty",         "Garbage",   "Name",
                                  "Broadcast", "OctetTooLarge", "FiveParts", "WithPort"};

std::string HostName(const ::testing::TestParamInfo<const char*>& info) {
    return kHostNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Hosts, BadHostTest,
                         ::testing::Values(nullptr, "", "garbage!", "local host", "255.255.255.255",
                                           "256.0.0.1", "127.0.0.1.5", "127.0.0.1:80"),
                         HostName);

// An int port cut to 16 bits would reach another port: 65616 port 80, -1 port 65535. Each call
// refuses such a port before any socket is bound or connected.
class BadPortTest : public ::testing::TestWithParam<int> {};

TEST_P(BadPortTest, EndpointsRefuseThePort) {
    const int port = GetParam();
    norv_test::EventLog log;
    RecordingChannel channel;
    channel.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    int threads = norv_test::ThreadCount();
    int fds = norv_test::OpenDescriptorCount();

    EXPECT_EQ(channel.CreateServer(port, "127.0.0.1"), nullptr);
    EXPECT_EQ(channel.serverSocket, nullptr);
    EXPECT_EQ(channel.CreateClient(port, "127.0.0.1"), nullptr);
    EXPECT_EQ(channel.SetSize(), 0u);
    EXPECT_EQ(norv_test::ThreadCount(), threads);
    EXPECT_EQ(norv_test::OpenDescriptorCount(), fds);
    std::vector<Event> events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kListenMessage);
    EXPECT_EQ(events[0].socket, nullptr);
    EXPECT_EQ(events[0].message, "connect error: 22");

    int sock = norv::IPCChannel::GetNewSocket();
    ASSERT_GE(sock, 0);
    EXPECT_EQ(norv::IPCChannel::BindNativePort(sock, port, "127.0.0.1"), -1);
    // Unbound: port 0 on Linux; on Windows getsockname() of an unbound socket fails (-1).
    EXPECT_LE(norv_test::BoundPort(sock), 0) << "the socket was bound after all";
    norv_test::CloseSocket(sock);
}

INSTANTIATE_TEST_SUITE_P(Ports, BadPortTest, ::testing::ValuesIn(norv_test::kOutOfRangePorts),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(norv_test::kOutOfRangePortNames[info.index]);
                         });

// 65536 + p must not connect to p, as it would if the int were cut to 16 bits.
TEST_F(ClientTest, PortAboveSixteenBitsDoesNotReachTheListenerOnItsLowPort) {
    PlainListener peer_listener;
    RecordingChannel channel;
    channel.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    EXPECT_EQ(channel.CreateClient(peer_listener.port() + 65536, "127.0.0.1"), nullptr);
    // connect() completes before CreateClient returns: a connection would be queued by now.
    EXPECT_EQ(peer_listener.Accept(std::chrono::milliseconds(0)), -1);
    EXPECT_EQ(log_.CountText("connect error: 22"), 1u);
}

// Port 0 is a port like any other for connect(): nothing listens there, so the system refuses
// the connection rather than the library refusing the port.
TEST_F(ClientTest, PortZeroIsTriedAndRefusedByTheSystem) {
    RecordingChannel channel;
    channel.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    EXPECT_EQ(channel.CreateClient(0, "127.0.0.1"), nullptr);
    EXPECT_EQ(log_.CountText("connect error: " + std::to_string(ECONNREFUSED)), 1u);
}

// The only test that waits a real heartbeat period (30 s).
TEST_F(ClientTest, IdleConnectionSendsHeartbeatAfterOnePeriod) {
    PlainListener peer_listener;
    RecordingChannel channel;
    channel.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    auto start = std::chrono::steady_clock::now();
    IPCSocket1* record = channel.CreateClient(peer_listener.port(), "127.0.0.1");
    ASSERT_NE(record, nullptr);
    PlainClient peer(peer_listener.Accept(Budget(5000)), true);
    ASSERT_GE(peer.fd(), 0);

    ASSERT_TRUE(
        log_.WaitFor([](const std::vector<Event>& e) { return e.size() >= 2; }, Budget(45000)));
    std::vector<Event> events = log_.Events();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29000));
    EXPECT_EQ(events[0].type, kListenHeartbeatTick);
    EXPECT_EQ(events[0].socket, record);
    EXPECT_EQ(events[0].tick, 1);
    EXPECT_EQ(events[1].type, kListenHeartbeatDue);
    EXPECT_EQ(events[1].socket, record);
    EXPECT_EQ(events[1].tick, 1);
    EXPECT_EQ(peer.ReadExactly(8, Budget(5000)), std::string(8, '\x16'));
}

}  // namespace
