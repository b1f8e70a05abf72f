// The handshake pool under load. One slow peer must not hold up the others: 200 idle
// connections and 50 that dribble a handshake record byte by byte wait in the handshake pool
// while 20 real clients handshake and echo, each within a second, and the server starts no
// thread per connection. A dribbled record takes more than 5 s to arrive, so a handshake thread
// that waited for one would hold a client up for seconds; a client served at once took up to
// 243 ms on two CPUs shared with eight busy programs each.
#include <gtest/gtest.h>
#include <norv/ipc.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tls/tls_support.h"

namespace {

using norv_test::Budget;
using norv_test::PlainClient;

TEST(TlsHandshakeLoadTest, SlowPeersDoNotDelayRealClients) {
    std::string reason;
    const norv_test::TestPki* pki = norv_test::TestPki::Get(&reason);
    if (pki == nullptr) {
        GTEST_SKIP() << reason;
    }
    norv_test::StartHandshakePool(*pki);
    const int baseThreads = norv_test::ThreadCount();
    auto server = std::make_unique<norv::IPCPacketChannel>();
    norv::IPCPacketChannel* self = server.get();
    server->SetPacketHandler([self](IPCPacket1* p) {
        if (p->data != nullptr) {
            self->WritePacket(p);
        }
        std::free(p->data);
        std::free(p);
        return 0;
    });
    norv::IPCTlsOptions serverOptions = pki->Options("server", norv::kTlsVerifyNone);
    ASSERT_TRUE(server->SetTls(&serverOptions));
    IPCSocket1* listener = server->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    const int port = norv::IPCChannel::GetBoundPort(listener);

    std::vector<PlainClient> idle;
    for (int i = 0; i < 200; ++i) {
        idle.emplace_back(port);
        ASSERT_GE(idle.back().fd(), 0);
    }
    // A handshake record that announces 512 bytes, sent a byte at a time.
    const std::string record = std::string("\x16\x03\x01\x02\x00", 5) + std::string(507, '\x01');
    std::vector<PlainClient> dribblers;
    for (int i = 0; i < 50; ++i) {
        dribblers.emplace_back(port);
        ASSERT_GE(dribblers.back().fd(), 0);
        ASSERT_TRUE(dribblers.back().NoDelay());
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread dribble([&] {
        std::unique_lock<std::mutex> hold(mutex);
        for (size_t at = 0; at < record.size() && !done; ++at) {
            for (PlainClient& d : dribblers) {
                d.Send(&record[at], 1);
            }
            changed.wait_for(hold, std::chrono::milliseconds(10), [&] { return done; });
        }
    });

    auto client = std::make_unique<norv::IPCPacketChannel>();
    std::mutex echoMutex;
    std::condition_variable echoed;
    int echoes = 0;
    client->SetPacketHandler([&](IPCPacket1* p) {
        if (p->data != nullptr) {
            std::lock_guard<std::mutex> hold(echoMutex);
            ++echoes;
            echoed.notify_all();
        }
        std::free(p->data);
        std::free(p);
        return 0;
    });
    norv::IPCTlsOptions clientOptions = pki->Options("");
    ASSERT_TRUE(client->SetTls(&clientOptions));
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 20; ++i) {
        auto start = std::chrono::steady_clock::now();
        IPCSocket1* record = client->CreateClient(port, "127.0.0.1");
        ASSERT_NE(record, nullptr) << i;
        const auto connected = std::chrono::steady_clock::now();
        IPCPacket1 packet{static_cast<uint64_t>(i + 1), 0, 0, const_cast<char*>("echo"), 4, record};
        ASSERT_TRUE(client->WritePacket(&packet));
        std::unique_lock<std::mutex> hold(echoMutex);
        ASSERT_TRUE(echoed.wait_for(hold, Budget(2000), [&] { return echoes == i + 1; }))
            << "no echo for client " << i;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        slowest = std::max(slowest, took);
        EXPECT_LT(took, Budget(1000))
            << "client " << i << " took " << took.count() << " ms, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(connected - start).count()
            << " ms of them to connect and handshake";
    }
    // Receive, accept and dispatch threads of the server, receive and dispatch of the client,
    // the heartbeats of the 20 clients and the dribbling thread: nothing per accepted
    // connection (the process's handshake pool ran before baseThreads was counted).
    EXPECT_LE(norv_test::ThreadCount(), baseThreads + 3 + 2 + 20 + 1);
    {
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
    }
    changed.notify_all();
    dribble.join();
    RecordProperty("slowest_ms", static_cast<int>(slowest.count()));
    client.reset();
    server.reset();
}

}  // namespace

// The handshakes of a listener run on several cores: with a kListenSecured callback blocked on
// one pool thread, a flood of clients from eight threads is still secured and accepted on the
// others, and the callbacks ran on more than one thread.
TEST(TlsHandshakeLoadTest, AFloodIsServedOnSeveralThreads) {
    std::string reason;
    const norv_test::TestPki* pki = norv_test::TestPki::Get(&reason);
    if (pki == nullptr) {
        GTEST_SKIP() << reason;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    if (CPU_COUNT(&cpus) < 2) {
        GTEST_SKIP() << "one CPU: the pool has one thread";
    }
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool blocking = true;  // The first secured callback waits until this is false.
        bool blocked = false;
        int accepted = 0;
        std::set<std::thread::id> threads;
    };
    auto state = std::make_shared<State>();
    auto server = std::make_unique<norv::IPCPacketChannel>();
    server->SetPacketHandler([](IPCPacket1* p) {
        std::free(p->data);
        std::free(p);
        return 0;
    });
    server->SetListenHandler([state](IPCServerListenData1* e) {
        std::unique_lock<std::mutex> hold(state->mutex);
        if (e->type == kListenSecured) {
            state->threads.insert(std::this_thread::get_id());
            if (!state->blocked) {
                state->blocked = true;
                state->changed.notify_all();
                state->changed.wait_for(hold, Budget(20000), [&] { return !state->blocking; });
            }
        } else if (e->type == kListenAccepted) {
            ++state->accepted;
            state->changed.notify_all();
        }
        return 0;
    });
    norv::IPCTlsOptions serverOptions = pki->Options("server", norv::kTlsVerifyRequired);
    ASSERT_TRUE(server->SetTls(&serverOptions));
    IPCSocket1* listener = server->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    const int port = norv::IPCChannel::GetBoundPort(listener);

    // Mutual TLS: the clients show a certificate.
    norv::IPCTlsOptions clientOptions = pki->Options("client");
    auto first = std::make_unique<norv::IPCPacketChannel>();
    ASSERT_TRUE(first->SetTls(&clientOptions));
    first->SetHeartbeatInterval(0);
    ASSERT_NE(first->CreateClient(port, "127.0.0.1"), nullptr);
    {
        std::unique_lock<std::mutex> hold(state->mutex);
        ASSERT_TRUE(state->changed.wait_for(hold, Budget(10000), [&] { return state->blocked; }));
    }
    constexpr int kThreads = 8;
    constexpr int kEach = 8;
    std::vector<std::unique_ptr<norv::IPCPacketChannel>> clients;
    std::mutex failuresMutex;
    std::vector<std::string> failures;  // The texts of failed connects, for the report.
    for (int i = 0; i < kThreads; ++i) {
        clients.push_back(std::make_unique<norv::IPCPacketChannel>());
        ASSERT_TRUE(clients.back()->SetTls(&clientOptions));
        clients.back()->SetHeartbeatInterval(0);
        clients.back()->SetListenHandler([&](IPCServerListenData1* e) {
            if (e->type == kListenMessage && e->socket == nullptr && e->message != nullptr) {
                std::lock_guard<std::mutex> hold(failuresMutex);
                failures.push_back(e->message);
            }
            return 0;
        });
    }
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < kEach; ++j) {
                connected += clients[i]->CreateClient(port, "127.0.0.1") != nullptr ? 1 : 0;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    {
        std::lock_guard<std::mutex> hold(failuresMutex);
        std::string texts;
        for (const std::string& t : failures) {
            texts += t + "\n";
        }
        EXPECT_EQ(connected.load(), kThreads * kEach) << texts;
    }
    {
        std::unique_lock<std::mutex> hold(state->mutex);
        EXPECT_TRUE(state->changed.wait_for(hold, Budget(20000),
                                            [&] { return state->accepted == kThreads * kEach; }))
            << state->accepted << " accepted while one callback blocks";
        EXPECT_GE(state->threads.size(), 2u);
        state->blocking = false;
        state->changed.notify_all();
        EXPECT_TRUE(state->changed.wait_for(
            hold, Budget(10000), [&] { return state->accepted == kThreads * kEach + 1; }));
    }
    clients.clear();
    first.reset();
    server.reset();
}
