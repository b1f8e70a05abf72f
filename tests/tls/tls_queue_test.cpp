// TLS connections with the send queue and reconnects: the queue limit's hold over a secured
// connection, ciphertext carried in order by the queue, unsent frames carried over a reconnect,
// and a reconnect that secures its new connection.
#include <gtest/gtest.h>
#include <norv/ipc.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tls/tls_fixture.h"
#include "tls/tls_support.h"

namespace {

using namespace norv_tls;  // NOLINT: the suites' shared pieces
using norv_test::Child;
using norv_test::PlainClient;

// The queue limit holds the reads back while the callback is slow: the plaintext already
// decrypted, or still inside the session, is delivered once the hold ends, in order.
TEST_F(TlsTest, QueueLimitHoldOverTlsDeliversEverything) {
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    server_ = MakeChannel(&serverInbox_);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> ordered{true};
    server_->SetPacketHandler([&](IPCPacket1* p) {
        {
            std::unique_lock<std::mutex> hold(gateMutex);
            gateChanged.wait_for(hold, Budget(10000), [&] { return open; });
        }
        if (p->data != nullptr && p->value1 != next.fetch_add(1)) {
            ordered = false;
        }
        std::free(p->data);
        std::free(p);
        return 0;
    });
    server_->SetQueueLimit(64 * 1024);
    Listen(&options, false);
    IPCTlsOptions client = pki_->Options("");
    IPCSocket1* record = Connect(&client);
    ASSERT_NE(record, nullptr);
    constexpr uint64_t kPackets = 400;
    const std::string payload = Payload(3000, 4);
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
        for (uint64_t i = 0; i < kPackets; ++i) {
            IPCPacket1 packet{i, 0, 0, const_cast<char*>(payload.data()), payload.size(), record};
            if (!client_->WritePacket(&packet)) {
                return;
            }
            ++sent;
        }
    });
    // The queue fills past the limit (450 KB sent, the limit is 64 KiB) before the callback
    // moves; should the socket buffers take less, the sender blocks earlier, which is as good.
    norv_test::WaitUntil([&] { return sent.load() >= 150; }, Budget(2000));
    {
        std::lock_guard<std::mutex> hold(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    sender.join();
    EXPECT_TRUE(norv_test::WaitUntil([&] { return next.load() == kPackets; }, Budget(10000)));
    EXPECT_TRUE(ordered.load());
    client_.reset();  // Before the handler's locals go.
    server_.reset();
}

// With the send queue on, what the queue writes is encrypted on its way out, in order: bulk
// that fills the socket (the queue waits for room with ciphertext left over) and echoes.
TEST_F(TlsTest, SendQueueCarriesCiphertextInOrder) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    server_ = MakeChannel(&serverInbox_, false);
    IPCPacketChannel* server = server_.get();
    server_->SetPacketHandler([&](IPCPacket1* p) {
        {
            std::unique_lock<std::mutex> hold(gateMutex);
            gateChanged.wait_for(hold, Budget(10000), [&] { return open; });
        }
        serverInbox_.AddPacket(p);
        if (p->data != nullptr) {
            server->WritePacket(p);
        }
        std::free(p->data);
        std::free(p);
        return 0;
    });
    // The server stops reading while its callback is held: the client's socket fills and its
    // queue waits for room with ciphertext left over.
    server_->SetQueueLimit(64 * 1024);
    server_->SetSendQueue(256 * 1024);
    Listen(&options);
    client_ = MakeChannel(&clientInbox_);
    client_->SetSendQueue(1024 * 1024);
    IPCTlsOptions client = pki_->Options("");
    IPCSocket1* record = Connect(&client);
    ASSERT_NE(record, nullptr);
    constexpr uint64_t kPackets = 3000;
    std::vector<std::string> payloads;
    for (uint64_t i = 0; i < kPackets; ++i) {
        payloads.push_back(Payload(1 + (i * 7919) % 9000, static_cast<unsigned>(i)));
    }
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> failed{false};
    std::thread sender([&] {
        for (uint64_t i = 0; i < kPackets; ++i) {
            IPCPacket1 packet{i + 1, 0, 0, payloads[i].data(), payloads[i].size(), record};
            if (!client_->WritePacket(&packet)) {
                failed = true;
                return;
            }
            ++sent;
        }
    });
    // Far more than the server's queue limit and a loopback socket's buffers take.
    norv_test::WaitUntil([&] { return sent.load() >= 800; }, Budget(2000));
    {
        std::lock_guard<std::mutex> hold(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    sender.join();
    EXPECT_FALSE(failed.load());
    ASSERT_TRUE(serverInbox_.WaitPackets(kPackets));
    ASSERT_TRUE(clientInbox_.WaitPackets(kPackets));
    auto atServer = serverInbox_.Packets();
    auto echoed = clientInbox_.Packets();
    for (uint64_t i = 0; i < kPackets; ++i) {
        ASSERT_EQ(atServer[i].value1, i + 1);
        ASSERT_EQ(atServer[i].payload, payloads[i]) << i;
        ASSERT_EQ(echoed[i].value1, i + 1);
        ASSERT_EQ(echoed[i].payload, payloads[i]) << i;
    }
    client_.reset();  // Before the handler's locals go.
    server_.reset();
}

// s_client's K command asks for a key update while eight threads send on the connection: the
// receive loop answers it between the senders' records, and every frame arrives intact.
// A queued connection made again sends every whole frame whose ciphertext had not gone to the
// system: the server stops reading (its callback is held), the client's socket fills with its
// queue waiting for room, then the server ends the connection from its side while still
// reading what reached it. The frames that arrive on the first connection and on the second
// together miss at most the one frame of which the system had a part.
TEST_F(TlsTest, SendQueueCarriesUnsentFramesOverAReconnect) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    constexpr uint64_t kPackets = 3000;
    static constexpr int kSmallBuffer = 8 * 1024;
    // Shared with the handlers, which may outlive the test's body when an assertion fails.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        IPCSocket1* first = nullptr;  // The first accepted connection.
        bool firstEnded = false;
        std::vector<uint64_t> onFirst;
        std::vector<uint64_t> onSecond;
    };
    auto state = std::make_shared<State>();
    std::mutex& mutex = state->mutex;
    std::condition_variable& changed = state->changed;
    bool& open = state->open;
    IPCSocket1*& first = state->first;
    bool& firstEnded = state->firstEnded;
    std::vector<uint64_t>& onFirst = state->onFirst;
    std::vector<uint64_t>& onSecond = state->onSecond;
    Inbox* inbox = &serverInbox_;
    server_ = MakeChannel(&serverInbox_, false);
    server_->SetListenHandler([state, inbox](IPCServerListenData1* e) {
        State& s = *state;
        inbox->AddEvent(e);
        if (e->type == kListenAccepted) {
            std::lock_guard<std::mutex> hold(s.mutex);
            if (s.first == nullptr) {
                // Small buffers (no autotuning): the kernel holds little of what is sent.
                setsockopt(e->socket->fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer,
                           sizeof kSmallBuffer);
                s.first = e->socket;
            }
            s.changed.notify_all();
        }
        return 0;
    });
    server_->SetPacketHandler([state](IPCPacket1* p) {
        State& s = *state;
        {
            std::unique_lock<std::mutex> hold(s.mutex);
            s.changed.wait_for(hold, Budget(20000), [&] { return s.open; });
            if (p->data == nullptr && p->length == 0 && p->value1 == 0) {
                s.firstEnded = s.firstEnded || p->socket == s.first;
            } else {
                (p->socket == s.first ? s.onFirst : s.onSecond).push_back(p->value1);
            }
            s.changed.notify_all();
        }
        std::free(p->data);
        std::free(p);
        return 0;
    });
    server_->SetQueueLimit(64 * 1024);
    Listen(&options, false);
    client_ = MakeChannel(&clientInbox_);
    client_->SetSendQueue(8 * 1024 * 1024);
    client_->SetReconnect(20, 200);
    IPCTlsOptions client = pki_->Options("");
    IPCSocket1* record = Connect(&client);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(setsockopt(record->fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer), 0);
    int accepted = -1;
    {
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(changed.wait_for(hold, Budget(5000), [&] { return first != nullptr; }));
        accepted = first->fd;
    }
    const std::string payload = Payload(1000, 9);
    for (uint64_t i = 0; i < kPackets; ++i) {
        IPCPacket1 packet{i, 1, 2, const_cast<char*>(payload.data()), payload.size(), record};
        ASSERT_TRUE(client_->WritePacket(&packet)) << i << " errno " << errno;
    }
    // The client's socket is full: its queue waits for room.
    ASSERT_TRUE(norv_test::WaitUntil(
        [&] {
            pollfd p{record->fd, POLLOUT, 0};
            return poll(&p, 1, 0) == 0;
        },
        Budget(10000)));
    // The end, from the server's side only: the client's bytes on the way still arrive.
    ASSERT_EQ(shutdown(accepted, SHUT_WR), 0);
    {
        std::unique_lock<std::mutex> hold(mutex);
        open = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(
            hold, Budget(20000),
            [&] { return firstEnded && !onSecond.empty() && onSecond.back() == kPackets - 1; }))
            << onFirst.size() << " on the first connection, " << onSecond.size()
            << " on the second";
    }
    client_.reset();
    server_.reset();
    ASSERT_FALSE(onFirst.empty());
    ASSERT_FALSE(onSecond.empty());
    std::vector<int> seen(kPackets, 0);
    for (const std::vector<uint64_t>* got : {&onFirst, &onSecond}) {
        for (size_t i = 0; i < got->size(); ++i) {
            ASSERT_LT((*got)[i], kPackets);
            ++seen[(*got)[i]];
            if (i > 0) {
                EXPECT_GT((*got)[i], (*got)[i - 1]);  // In order on each connection.
            }
        }
    }
    size_t missing = 0;
    for (uint64_t i = 0; i < kPackets; ++i) {
        EXPECT_LE(seen[i], 1) << "frame " << i << " arrived twice";
        missing += seen[i] == 0;
    }
    EXPECT_LE(missing, 1u) << "first connection up to " << onFirst.back() << ", second from "
                           << onSecond.front();
}

// A secured client connection that the server ends is made again, secured again.
TEST_F(TlsTest, ReconnectSecuresTheNewConnection) {
    IPCTlsOptions options = pki_->Options("server");
    Listen(&options);
    client_ = MakeChannel(&clientInbox_);
    client_->SetReconnect(20, 200);
    IPCTlsOptions client = pki_->Options("client");
    IPCSocket1* first = Connect(&client);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(
        serverInbox_.Wait([&] { return serverInbox_.Count(kListenAccepted) == 1; }, Budget(5000)));
    IPCSocket1* accepted = nullptr;
    for (const auto& e : serverInbox_.Events()) {
        if (e.type == kListenAccepted)
            accepted = e.socket;
    }
    server_->CloseClient(accepted);
    ASSERT_TRUE(clientInbox_.Wait([&] { return clientInbox_.Count(kListenReconnected) == 1; },
                                  Budget(5000)));
    IPCSocket1* second = nullptr;
    for (const auto& e : clientInbox_.Events()) {
        if (e.type == kListenReconnected)
            second = e.socket;
    }
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(Identity(second), pki_->Identity("server"));
    IPCPacket1 packet{9, 0, 0, const_cast<char*>("again"), 5, second};
    ASSERT_TRUE(client_->WritePacket(&packet));
    ASSERT_TRUE(clientInbox_.WaitPackets(1));  // The server echoes.
    EXPECT_EQ(serverInbox_.Count(kListenSecured), 2u);
}

}  // namespace
