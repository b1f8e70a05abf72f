// The listening endpoint: CreateServer, the accept loop's events and the accepted records, one
// endpoint at a time, CloseServer and listening again.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/channel_fixture.h"
#include "support/sockets.h"
#include "support/test_support.h"
namespace {

using norv_test::Budget;
using norv_test::Event;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::RecordingChannel;
using norv_test::WaitUntil;

class ServerTest : public norv_test::LoopbackTest {
  protected:
    // Listens on a port given explicitly (found with GetFreeNativePort, retried a few times in
    // case another process takes it first), so that the records' port fields can be checked.
    void StartServerOnPort(int offset) {
        server_ = std::make_unique<RecordingChannel>();
        server_->SetPAsycServerListenCallback(norv_test::EventLog::Callback);
        for (int attempt = 0; attempt < 10 && listener_ == nullptr; ++attempt) {
            int free_port = norv::IPCChannel::GetFreeNativePort();
            ASSERT_GT(free_port, 0);
            port_ = ntohs(static_cast<uint16_t>(free_port));
            listener_ = server_->CreateServer(port_ + offset, "127.0.0.1");
        }
        ASSERT_NE(listener_, nullptr);
    }
};

TEST_F(ServerTest, AcceptRaisesEventsInOrderAndFillsTheRecord) {
    ASSERT_NO_FATAL_FAILURE(StartServerOnPort(0));
    EXPECT_EQ(listener_->port, port_);
    EXPECT_STREQ(listener_->host, "127.0.0.1");
    EXPECT_EQ(listener_->serverSide, 1);
    EXPECT_EQ(listener_->closed, 0);
    EXPECT_EQ(server_->serverSocket, listener_);
    EXPECT_EQ(server_->GetSocket(listener_), listener_->fd);
    EXPECT_EQ(norv_test::BoundPort(listener_), port_);

    PlainClient client(port_);
    ASSERT_GE(client.fd(), 0);
    // kind 1, then the kind 0 of the accept loop's next pass.
    ASSERT_TRUE(
        log_.WaitFor([](const std::vector<Event>& e) { return e.size() >= 6; }, Budget(5000)));
    std::vector<Event> events = log_.Events();
    IPCSocket1* accepted = events[4].socket;
    ASSERT_NE(accepted, nullptr);
    struct Expected {
        int type;
        IPCSocket1* socket;
        const char* message;
    };
    const Expected expected[] = {
        {kListenAccepting, listener_, ""},
        {kListenMessage, listener_, "SO_KEEPALIVE Value: 0"},
        {kListenMessage, listener_, "Set SO_KEEPALIVE: ON"},
        {kListenMessage, listener_, "Set ioctlsocket : FIONBIO ON"},
        {kListenAccepted, accepted, ""},
        {kListenAccepting, listener_, ""},
    };
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(events[i].type, expected[i].type);
        EXPECT_EQ(events[i].socket, expected[i].socket);
        EXPECT_EQ(events[i].tick, 0);
        EXPECT_EQ(events[i].message, expected[i].message);
    }

    EXPECT_EQ(accepted->host, nullptr);
    EXPECT_EQ(accepted->serverSide, 1);
    EXPECT_EQ(accepted->port, port_);
    EXPECT_EQ(accepted->closed, 0);
    EXPECT_EQ(accepted->lastActive, 0u);
    EXPECT_EQ(norv_test::PeerPort(accepted->fd), norv_test::LocalPort(client.fd()));
    EXPECT_TRUE(norv_test::KeepAliveOn(accepted->fd));
    EXPECT_TRUE(norv_test::Blocking(accepted->fd));
    EXPECT_TRUE(server_->InSet(accepted));
    EXPECT_FALSE(server_->InSet(listener_));
    EXPECT_EQ(server_->SetSize(), 1u);
}

// 65536 + p must not listen on p, as it would if the int were cut to 16 bits.
TEST_F(ServerTest, PortAboveSixteenBitsIsRefusedAndItsLowPortStaysFree) {
    server_ = std::make_unique<RecordingChannel>();
    server_->SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    int threads = norv_test::ThreadCount();
    int fds = norv_test::OpenDescriptorCount();
    for (int attempt = 0; attempt < 10 && listener_ == nullptr; ++attempt) {
        int free_port = norv::IPCChannel::GetFreeNativePort();
        ASSERT_GT(free_port, 0);
        port_ = ntohs(static_cast<uint16_t>(free_port));
        ASSERT_EQ(server_->CreateServer(port_ + 65536, "127.0.0.1"), nullptr);
        EXPECT_EQ(server_->serverSocket, nullptr);
        EXPECT_EQ(norv_test::ThreadCount(), threads);
        EXPECT_EQ(norv_test::OpenDescriptorCount(), fds);
        EXPECT_TRUE(log_.Events().empty());
        // The low port is still free for the channel itself (unless another process took it).
        listener_ = server_->CreateServer(port_, "127.0.0.1");
    }
    ASSERT_NE(listener_, nullptr);
}

TEST_F(ServerTest, PortZeroKeepsZeroInTheRecords) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(listener_->port, 0);
    std::vector<PlainClient> clients;
    IPCSocket1* accepted = ConnectPlain(&clients);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->port, 0);
}

// The highest port is still one: listened on, connected to, kept in the records.
TEST_F(ServerTest, HighestPortListensAndTakesConnections) {
    server_ = std::make_unique<RecordingChannel>();
    server_->SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    // Another program may hold the port for a moment; a plain bind that works while
    // CreateServer fails would be a refusal, which is failed at once.
    bool refused = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            listener_ = server_->CreateServer(65535, "127.0.0.1");
            if (listener_ == nullptr) {
                int probe = norv::IPCChannel::GetNewSocket();
                refused = norv::IPCChannel::BindNativePort(probe, 65535, "127.0.0.1") == 0;
                norv_test::CloseSocket(probe);
            }
            return listener_ != nullptr || refused;
        },
        Budget(5000)))
        << "port 65535 stayed in use";
    ASSERT_FALSE(refused);
    EXPECT_EQ(listener_->port, 65535);
    EXPECT_EQ(norv_test::BoundPort(listener_), 65535);
    port_ = 65535;

    RecordingChannel client;
    IPCSocket1* connection = client.CreateClient(65535, "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->port, 65535);
    IPCSocket1* accepted = AcceptedRecord(1);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->port, 65535);
    char byte[] = "h";
    ASSERT_TRUE(client.WriteData(connection, byte, 1));
    EXPECT_TRUE(server_->log().WaitForBytes(accepted, 1, Budget(5000)));
}

// Both listeners set SO_REUSEADDR; only SO_REUSEPORT would let the second one in.
TEST_F(ServerTest, SecondListenerOnALivePortIsRefused) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    namespace sock = norv_test::sock;
    // On Windows the listener's option is SO_EXCLUSIVEADDRUSE, which has no SO_REUSEPORT.
    int value = 0;
    ASSERT_EQ(sock::GetIntOption(listener_->fd, SOL_SOCKET, sock::kReuseAddressOption, &value), 0);
    EXPECT_NE(value, 0);
#if !defined(_WIN32)
    ASSERT_EQ(sock::GetIntOption(listener_->fd, SOL_SOCKET, SO_REUSEPORT, &value), 0);
    EXPECT_EQ(value, 0);
#endif

    RecordingChannel second;
    int threads = norv_test::ThreadCount();
    int fds = norv_test::OpenDescriptorCount();
    EXPECT_EQ(second.CreateServer(port_, "127.0.0.1"), nullptr);
    EXPECT_EQ(second.CreateServer(port_, "0.0.0.0"), nullptr) << "the wildcard covers 127.0.0.1";
    EXPECT_EQ(norv_test::ThreadCount(), threads);
    EXPECT_EQ(norv_test::OpenDescriptorCount(), fds);
    // Every connection still reaches the first listener.
    std::vector<PlainClient> clients;
    EXPECT_NE(ConnectPlain(&clients), nullptr);
}

TEST_F(ServerTest, CallbackSetLaterReachesTheReceiveLoopButNotTheAcceptLoop) {
    server_ = std::make_unique<RecordingChannel>();
    listener_ = server_->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener_, nullptr);
    port_ = norv_test::BoundPort(listener_);
    // Accepted without a callback; once its byte is delivered the accept loop has started.
    PlainClient first(port_);
    ASSERT_GE(first.fd(), 0);
    ASSERT_TRUE(first.Send("z", 1));
    ASSERT_TRUE(WaitUntil([this] { return server_->log().All().size() == 1; }, Budget(5000)));
    IPCSocket1* first_record = server_->log().All()[0].socket;
    EXPECT_TRUE(server_->InSet(first_record));
    EXPECT_EQ(server_->log().Bytes(first_record), "z");

    server_->SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    PlainClient second(port_);
    ASSERT_GE(second.fd(), 0);
    ASSERT_TRUE(second.Send("y", 1));
    ASSERT_TRUE(WaitUntil([this] { return server_->log().All().size() == 2; }, Budget(5000)));
    first.Close();
    ASSERT_TRUE(server_->log().WaitForEnd(first_record, Budget(5000)));
    // The receive loop's text arrives; nothing from the accept loop does.
    std::vector<Event> events = log_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kListenMessage);
    EXPECT_EQ(events[0].socket, first_record);
    EXPECT_EQ(events[0].message, "SelectRecv recv: readed: 0,code: 0");
}

TEST_F(ServerTest, SecondCreateServerIsRefusedAndFirstKeepsWorking) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    int threads = norv_test::ThreadCount();
    EXPECT_EQ(server_->CreateServer(0, "127.0.0.1"), nullptr);
    EXPECT_EQ(norv_test::ThreadCount(), threads);
    EXPECT_EQ(server_->serverSocket, listener_);
    EXPECT_EQ(listener_->closed, 0);

    std::vector<PlainClient> clients;
    IPCSocket1* accepted = ConnectPlain(&clients);
    ASSERT_NE(accepted, nullptr);
    ASSERT_TRUE(clients[0].Send("a", 1));
    EXPECT_TRUE(server_->log().WaitForBytes(accepted, 1, Budget(5000)));
}

TEST_F(ServerTest, CloseServerStopsListeningAndAllowsListeningAgain) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<PlainClient> clients;
    IPCSocket1* first = ConnectPlain(&clients);
    ASSERT_NE(first, nullptr);

    server_->CloseServer();
    EXPECT_FALSE(server_->IsClose());
    int old_port = port_;
    EXPECT_TRUE(WaitUntil([old_port] { return PlainClient(old_port).fd() < 0; }, Budget(5000)));
    // The connection accepted before stays open and served.
    ASSERT_TRUE(clients[0].Send("b", 1));
    EXPECT_TRUE(server_->log().WaitForBytes(first, 1, Budget(5000)));

    IPCSocket1* again = server_->CreateServer(0, "127.0.0.1");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, listener_);
    EXPECT_EQ(server_->serverSocket, again);
    port_ = norv_test::BoundPort(again);
    IPCSocket1* second = ConnectPlain(&clients);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(clients[1].Send("c", 1));
    EXPECT_TRUE(server_->log().WaitForBytes(second, 1, Budget(5000)));
}

TEST_F(ServerTest, PortInUseGivesNullAndStartsNothing) {
    PlainListener taken;
    server_ = std::make_unique<RecordingChannel>();
    server_->SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    int threads = norv_test::ThreadCount();
    int fds = norv_test::OpenDescriptorCount();
    EXPECT_EQ(server_->CreateServer(taken.port(), "127.0.0.1"), nullptr);
    EXPECT_EQ(norv_test::ThreadCount(), threads);
    EXPECT_EQ(norv_test::OpenDescriptorCount(), fds);
    EXPECT_EQ(server_->serverSocket, nullptr);
    EXPECT_TRUE(log_.Events().empty());
}

TEST_F(ServerTest, CreateServerOnClosedChannelGivesNull) {
    server_ = std::make_unique<RecordingChannel>();
    server_->Close();
    EXPECT_EQ(server_->CreateServer(0, "127.0.0.1"), nullptr);
    EXPECT_EQ(server_->serverSocket, nullptr);
}

TEST(ServerCloseRaceTest, CloseDuringCreateServerLeavesNoListenerBehind) {
    // Broke: Close() read serverSocket without the mutex CreateServer writes it under, so a
    // listener made in the same moment could stay open, and the destructor then waited for
    // ever for its accept thread.
    for (int round = 0; round < 100; ++round) {
        auto channel = std::make_unique<RecordingChannel>();
        std::thread creator([&] { channel->CreateServer(0, "127.0.0.1"); });
        channel->Close();
        creator.join();
        std::atomic<bool> gone{false};
        std::thread destroyer([&] {
            channel.reset();
            gone = true;
        });
        bool ended = WaitUntil([&] { return gone.load(); }, Budget(5000));
        if (!ended) {
            destroyer.detach();  // Hung for good; report it instead of hanging the suite.
            FAIL() << "round " << round << ": the channel's threads did not end";
        }
        destroyer.join();
    }
}

}  // namespace
