// One slow peer must not hold up the others: 200 idle connections and 50 that dribble a
// handshake record byte by byte wait in the listener's handshake thread while 20 real clients
// handshake and echo, each within a second, and the server starts no thread per connection. A
// dribbled record takes more than 5 s to arrive, so a handshake thread that waited for one
// would hold a client up for seconds; a client served at once took up to 243 ms on two CPUs
// shared with eight busy programs each.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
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
    // Receive, accept, dispatch and one handshake thread on each channel, the heartbeats of
    // the 20 clients: nothing per accepted connection.
    EXPECT_LE(norv_test::ThreadCount(), baseThreads + 4 + 2 + 20 + 1);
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
