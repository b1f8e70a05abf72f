// A secured connection that the handshake thread has no memory to enter into the connection
// set is closed and refused with "rejected A.B.C.D:PORT: out of memory"; the listener goes on.
// The failure is armed in the kListenSecured callback, on the handshake thread, right before
// the entry; the peer is openssl s_client, another process, which the failure cannot reach.
// A connection whose handshake finds no memory for its place on the handshake thread is
// refused the same way, and the thread goes on serving the next one.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cstring>
#include <string>

#include "oom/alloc_failure.h"
#include "support/test_support.h"
#include "tls/tls_support.h"

namespace {

using norv_test::Budget;

std::atomic<int> g_secured{0};
std::atomic<int> g_accepted{0};
std::atomic<int> g_refusedForMemory{0};
std::atomic<bool> g_armOnSecured{false};

// Allocates nothing.
int OnEvent(IPCServerListenData1* event) {
    if (event->type == kListenSecured) {
        ++g_secured;
        if (g_armOnSecured.exchange(false)) {
            // The record's place in the connection set: a node of a std::set<IPCSocket1*>.
            norv_test::FailAllocation(norv_test::Allocator::kNew, 1, 40);
        }
    } else if (event->type == kListenAccepted) {
        ++g_accepted;
    } else if (event->type == kListenRejected && event->message != nullptr &&
               std::strstr(event->message, ": out of memory") != nullptr) {
        ++g_refusedForMemory;
    }
    return 0;
}

// A TLS listener on 127.0.0.1 with the counters at zero, and the command line of an
// `openssl s_client` that connects to it with the test client's certificate.
class TlsEntryOutOfMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NORV_TEST_SKIP_WITHOUT_NEW_FAILURES();
        std::string reason;
        const norv_test::TestPki* pki = norv_test::TestPki::Get(&reason);
        if (pki == nullptr) {
            GTEST_SKIP() << reason;
        }
        g_secured = 0;
        g_accepted = 0;
        g_refusedForMemory = 0;
        server_.SetPAsycServerListenCallback(OnEvent);
        norv::IPCTlsOptions options = pki->Options("server");
        ASSERT_TRUE(server_.SetTls(&options));
        IPCSocket1* listening = server_.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listening, nullptr);
        client_ = {"openssl",
                   "s_client",
                   "-connect",
                   "127.0.0.1:" + std::to_string(norv_test::BoundPort(listening)),
                   "-quiet",
                   "-CAfile",
                   pki->Path("ca.crt"),
                   "-cert",
                   pki->Path("client.crt"),
                   "-key",
                   pki->Path("client.key")};
    }

    norv::IPCPacketChannel server_;
    std::vector<std::string> client_;
};

TEST_F(TlsEntryOutOfMemoryTest, TheSecuredConnectionIsRefusedAndTheNextOneServed) {
    const std::vector<std::string>& client = client_;

    const size_t failuresBefore = norv_test::InjectedFailures();
    g_armOnSecured = true;
    {
        norv_test::Child refused(client, false);
        ASSERT_TRUE(refused.Running());
        EXPECT_TRUE(
            norv_test::WaitUntil([] { return g_refusedForMemory.load() == 1; }, Budget(20000)));
        norv_test::ClearAllocationFailure();
        EXPECT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);
        // s_client ends when the server closed the connection.
        EXPECT_NE(refused.Wait(Budget(20000)), -1);
        EXPECT_EQ(g_accepted.load(), 0);
    }

    norv_test::Child next(client, false);
    ASSERT_TRUE(next.Running());
    EXPECT_TRUE(norv_test::WaitUntil([] { return g_accepted.load() == 1; }, Budget(20000)));
    EXPECT_EQ(g_secured.load(), 2);
    EXPECT_EQ(g_refusedForMemory.load(), 1);
}

// The first handshake of the process takes the first place of a handshake pool thread's list:
// one allocation of exactly one Handshake (pointer, pointer, pointer, int64, int, int, size_t,
// std::string, bool: 88 bytes with libstdc++ on a 64-bit target), which fails here.
TEST_F(TlsEntryOutOfMemoryTest, AHandshakeWithoutRoomIsRefusedAndTheNextOneServed) {
    const std::vector<std::string>& client = client_;

    const size_t failuresBefore = norv_test::InjectedFailures();
    norv_test::FailAllocation(norv_test::Allocator::kNew, 1, 88);
    {
        norv_test::Child refused(client, false);
        ASSERT_TRUE(refused.Running());
        EXPECT_TRUE(
            norv_test::WaitUntil([] { return g_refusedForMemory.load() == 1; }, Budget(20000)));
        norv_test::ClearAllocationFailure();
        EXPECT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);
        EXPECT_NE(refused.Wait(Budget(20000)), -1);
        EXPECT_EQ(g_secured.load(), 0);
    }

    norv_test::Child next(client, false);
    ASSERT_TRUE(next.Running());
    EXPECT_TRUE(norv_test::WaitUntil([] { return g_accepted.load() == 1; }, Budget(20000)));
    EXPECT_EQ(g_secured.load(), 1);
    EXPECT_EQ(g_refusedForMemory.load(), 1);
}

}  // namespace
