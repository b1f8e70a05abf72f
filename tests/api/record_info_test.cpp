// What a record tells of its endpoints: GetBoundPort for a listener made with port 0, an accepted
// connection, a client connection and ended ones; GetPeerAddress of both ends of a connection.
// The record's port field keeps what CreateServer and CreateClient were given.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/channel_fixture.h"
#include "support/test_support.h"

namespace {

using norv::IPCChannel;
using norv_test::Budget;
using norv_test::WaitUntil;

// A port-0 server, its accepted record of one client connection, and the client's record.
class RecordInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.SetListenHandler([this](IPCServerListenData1* event) {
            if (event->type == kListenAccepted) {
                accepted_.store(event->socket);
            }
            return 0;
        });
        listener_ = server_.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener_, nullptr);
        port_ = IPCChannel::GetBoundPort(listener_);
        client_record_ = client_.CreateClient(port_, "127.0.0.1");
        ASSERT_NE(client_record_, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return accepted_.load() != nullptr; }, Budget(5000)));
    }

    norv::IPCPacketChannel server_;
    norv::IPCPacketChannel client_;
    std::atomic<IPCSocket1*> accepted_{nullptr};
    IPCSocket1* listener_ = nullptr;
    IPCSocket1* client_record_ = nullptr;
    int port_ = 0;
};

TEST_F(RecordInfoTest, BoundPortsOfEveryKindOfRecord) {
    IPCSocket1* accepted = accepted_.load();
    EXPECT_GT(port_, 0);
    EXPECT_EQ(port_, norv_test::BoundPort(listener_->fd));
    // The port fields keep the arguments: 0 for the listener and what it accepted.
    EXPECT_EQ(listener_->port, 0);
    EXPECT_EQ(accepted->port, 0);
    EXPECT_EQ(client_record_->port, port_);

    EXPECT_EQ(IPCChannel::GetBoundPort(accepted), port_);
    int clientPort = IPCChannel::GetBoundPort(client_record_);
    EXPECT_EQ(clientPort, norv_test::LocalPort(client_record_->fd));
    EXPECT_NE(clientPort, port_);
}

TEST_F(RecordInfoTest, PeerOfAnAcceptedConnectionIsTheClientsLocalAddress) {
    char host[16] = {};
    int peerPort = 0;
    ASSERT_EQ(IPCChannel::GetPeerAddress(accepted_.load(), host, sizeof host, &peerPort), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(peerPort, IPCChannel::GetBoundPort(client_record_));

    ASSERT_EQ(IPCChannel::GetPeerAddress(client_record_, host, sizeof host, &peerPort), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(peerPort, port_);
    // Either output may be left out.
    EXPECT_EQ(IPCChannel::GetPeerAddress(client_record_, nullptr, 0, &peerPort), 0);
    EXPECT_EQ(IPCChannel::GetPeerAddress(client_record_, host, sizeof host, nullptr), 0);

    struct Case {
        const char* name;
        IPCSocket1* record;
        size_t hostSize;
        int code;
    };
    const Case failures[] = {
        {"null record", nullptr, sizeof host, EINVAL},
        {"buffer too small", client_record_, 9, ENOSPC},  // "127.0.0.1" needs 10 bytes.
        {"listening record", listener_, sizeof host, ENOTCONN},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        std::memset(host, 'z', sizeof host);
        errno = 0;
        EXPECT_EQ(IPCChannel::GetPeerAddress(c.record, host, c.hostSize, &peerPort), -1);
        EXPECT_EQ(errno, c.code) << std::strerror(errno);
        EXPECT_EQ(host[0], 'z') << "nothing written";
    }
}

TEST_F(RecordInfoTest, EndedRecordsGiveMinusOneWithErrno) {
    errno = 0;
    EXPECT_EQ(IPCChannel::GetBoundPort(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // Closed by the application: at once ENOTCONN (shut), EBADF once the receive loop closed
    // the descriptor.
    client_.CloseClient(client_record_);
    errno = 0;
    EXPECT_EQ(IPCChannel::GetBoundPort(client_record_), -1);
    EXPECT_TRUE(errno == ENOTCONN || errno == EBADF) << std::strerror(errno);
    EXPECT_TRUE(
        WaitUntil([&] { return IPCChannel::GetBoundPort(client_record_) == -1 && errno == EBADF; },
                  Budget(5000)));
    // Ended by the peer: the accepted record follows once the server's loop has seen the end.
    IPCSocket1* accepted = accepted_.load();
    EXPECT_TRUE(WaitUntil([&] { return IPCChannel::GetBoundPort(accepted) == -1; }, Budget(5000)));
    EXPECT_TRUE(errno == ENOTCONN || errno == EBADF) << std::strerror(errno);
    char host[16];
    EXPECT_EQ(IPCChannel::GetPeerAddress(accepted, host, sizeof host, nullptr), -1);

    // A listener shut by CloseServer.
    server_.CloseServer();
    errno = 0;
    EXPECT_EQ(IPCChannel::GetBoundPort(listener_), -1);
    EXPECT_TRUE(errno == ENOTCONN || errno == EBADF) << std::strerror(errno);
}

}  // namespace
