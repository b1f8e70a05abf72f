// The channel object: a new channel, Close(), destruction with live threads and connections,
// and copies that share the connection set.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "support/channel_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::RecordingChannel;
using norv_test::WaitUntil;

class ChannelTest : public norv_test::LoopbackTest {};

TEST_F(ChannelTest, NewChannelIsOpenAndEmpty) {
    RecordingChannel channel;
    EXPECT_FALSE(channel.IsClose());
    EXPECT_EQ(channel.serverSocket, nullptr);
    EXPECT_EQ(channel.listenCallback, nullptr);
    ASSERT_NE(channel.clientSockets, nullptr);
    pthread_mutex_t* first = channel.LockClientSocket();
    EXPECT_TRUE(channel.clientSockets->empty());
    channel.UnlockClientSocket();
    pthread_mutex_t* second = channel.LockClientSocket();
    channel.UnlockClientSocket();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, channel.clientMutex);

    channel.Close();
    EXPECT_TRUE(channel.IsClose());
    EXPECT_EQ(channel.serverSocket, nullptr);
    channel.Close();  // a second Close() changes nothing
    EXPECT_TRUE(channel.IsClose());
}

TEST_F(ChannelTest, CloseEndsConnectionsAndListening) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<PlainClient> clients;
    IPCSocket1* a = ConnectPlain(&clients);
    IPCSocket1* b = ConnectPlain(&clients);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    PlainListener outside;
    IPCSocket1* own = server_->CreateClient(outside.port(), "127.0.0.1");
    ASSERT_NE(own, nullptr);
    PlainClient own_peer(outside.Accept(Budget(5000)), true);
    ASSERT_GE(own_peer.fd(), 0);

    server_->Close();
    EXPECT_TRUE(server_->IsClose());
    EXPECT_EQ(server_->SetSize(), 0u);
    EXPECT_EQ(server_->serverSocket, listener_) << "the listening record stays";
    for (PlainClient* peer : {&clients[0], &clients[1], &own_peer}) {
        EXPECT_TRUE(peer->WaitForEof(Budget(5000)));
    }
    int port = port_;
    EXPECT_TRUE(WaitUntil([port] { return PlainClient(port).fd() < 0; }, Budget(5000)));
    char byte = 'x';
    EXPECT_FALSE(server_->WriteData(a, &byte, 1));
    EXPECT_EQ(server_->CreateServer(0, "127.0.0.1"), nullptr);
    EXPECT_EQ(server_->CreateClient(outside.port(), "127.0.0.1"), nullptr);
}

// Destroying a channel whose receive loop waits on clientCond, in select(), whose accept loop
// waits in accept() and whose heartbeat thread sleeps its 30 s: every thread is woken and
// joined at once, and every descriptor closed.
TEST_F(ChannelTest, DestructionIsQuickAndLeavesNothing) {
    PlainListener outside;
    std::vector<PlainClient> clients;
    std::unique_ptr<PlainClient> own_peer;
    int fds = norv_test::OpenDescriptorCount();
    int threads = norv_test::ThreadCount();

    auto idle = std::make_unique<RecordingChannel>();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NE(ConnectPlain(&clients), nullptr);
    ASSERT_NE(ConnectPlain(&clients), nullptr);
    ASSERT_NE(server_->CreateClient(outside.port(), "127.0.0.1"), nullptr);
    own_peer = std::make_unique<PlainClient>(outside.Accept(Budget(5000)), true);
    ASSERT_GE(own_peer->fd(), 0);
    ASSERT_TRUE(clients[0].Send("x", 1));
    ASSERT_TRUE(server_->log().WaitForBytes(AcceptedRecord(1), 1, Budget(5000)));

    for (auto* channel : {&idle, &server_}) {
        auto start = std::chrono::steady_clock::now();
        channel->reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, Budget(1500));
    }
    for (PlainClient& client : clients) {
        EXPECT_TRUE(client.WaitForEof(Budget(5000)));
    }
    EXPECT_TRUE(own_peer->WaitForEof(Budget(5000)));
    // Only the plain sockets of this test are left (where descriptors can be counted).
    EXPECT_TRUE(WaitUntil(
        [&] {
            return (fds < 0 || norv_test::OpenDescriptorCount() == fds + 3) &&
                   norv_test::ThreadCount() == threads;
        },
        Budget(2000)))
        << "descriptors " << norv_test::OpenDescriptorCount() << " expected " << fds + 3
        << ", threads " << norv_test::ThreadCount() << " expected " << threads;
}

TEST_F(ChannelTest, CopiesShareTheConnectionSet) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<PlainClient> clients;
    IPCSocket1* a = ConnectPlain(&clients);
    IPCSocket1* b = ConnectPlain(&clients);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    int threads = norv_test::ThreadCount();
    RecordingChannel copy(*server_);
    EXPECT_EQ(norv_test::ThreadCount(), threads) << "a copy starts no thread";
    RecordingChannel assigned;
    assigned = *server_;
    for (RecordingChannel* other : {&copy, &assigned}) {
        pthread_mutex_t* shared = other->LockClientSocket();
        other->UnlockClientSocket();
        EXPECT_EQ(shared, server_->LockClientSocket());
        server_->UnlockClientSocket();
        EXPECT_EQ(other->clientSockets, server_->clientSockets);
        EXPECT_EQ(other->clientCond, server_->clientCond);
        EXPECT_EQ(other->serverSocket, listener_);
        EXPECT_EQ(other->SetSize(), 2u);
        EXPECT_TRUE(other->InSet(a));
    }

    copy.CloseClient();
    EXPECT_EQ(server_->SetSize(), 0u);
    for (PlainClient& client : clients) {
        EXPECT_TRUE(client.WaitForEof(Budget(5000)));
    }
    // The source's receive loop serves the shared connections and reports their ends.
    EXPECT_TRUE(server_->log().WaitForEnd(a, Budget(5000)));
    EXPECT_TRUE(server_->log().WaitForEnd(b, Budget(5000)));
    EXPECT_TRUE(copy.log().All().empty());
    EXPECT_FALSE(server_->IsClose());

    // New connections of the source are seen through the copies.
    IPCSocket1* c = ConnectPlain(&clients);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(copy.InSet(c));
    EXPECT_TRUE(assigned.InSet(c));
}

TEST_F(ChannelTest, CopyOutlivingItsSourceStaysUsable) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<PlainClient> clients;
    IPCSocket1* a = ConnectPlain(&clients);
    ASSERT_NE(a, nullptr);
    auto copy = std::make_unique<RecordingChannel>(*server_);
    server_.reset();
    EXPECT_TRUE(clients[0].WaitForEof(Budget(5000)));

    EXPECT_FALSE(copy->IsClose());
    EXPECT_EQ(copy->SetSize(), 0u);
    char byte = 'x';
    EXPECT_FALSE(copy->WriteData(a, &byte, 1));
    copy->CloseClient();
    copy->CloseClient(a);
    // The receive loop that served the shared connections ended with the source, so no new
    // connection can be entered: the connect succeeds, and the record is refused.
    PlainListener outside;
    errno = 0;
    IPCSocket1* late = copy->CreateClient(outside.port(), "127.0.0.1");
    EXPECT_EQ(late, nullptr);
    EXPECT_EQ(errno, ECANCELED) << std::strerror(errno);
    copy->Close();
    EXPECT_TRUE(copy->IsClose());
    copy.reset();
}

}  // namespace
