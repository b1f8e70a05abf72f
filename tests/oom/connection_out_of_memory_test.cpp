// What a failed allocation does while a connection is taken in: the accept thread closes the
// connection it has no memory for and reports "AcceptLoop accept error: 12" (ENOMEM), the
// reconnect counts it as a failed try ("connect error: 12") and tries again, and CreateServer
// gives null with ENOMEM, leaving no thread, descriptor or listener behind.
//   While a failure is armed the test's own code must not allocate: the listen callback here
//   only counts into atomics, and every waiting predicate is made before the failure is armed.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/joinable_thread.h"
#include "oom/alloc_failure.h"
#include "support/test_support.h"

namespace {

using norv_test::Allocator;
using norv_test::Budget;
using norv_test::PlainClient;
using norv_test::PlainListener;

// What the listen and packet callbacks below saw; reset by each test.
struct Seen {
    std::atomic<int> acceptErrors{0};   // "AcceptLoop accept error: <ENOMEM>"
    std::atomic<int> connectErrors{0};  // "connect error: <ENOMEM>"
    std::atomic<int> accepted{0};       // kListenAccepted
    std::atomic<int> reconnected{0};    // kListenReconnected
    std::atomic<int> ends{0};           // end-of-connection packets
};
Seen g_seen;
char g_acceptErrorText[64];
char g_connectErrorText[64];

void ResetSeen() {
    g_seen.acceptErrors = 0;
    g_seen.connectErrors = 0;
    g_seen.accepted = 0;
    g_seen.reconnected = 0;
    g_seen.ends = 0;
    std::snprintf(g_acceptErrorText, sizeof g_acceptErrorText, "AcceptLoop accept error: %d",
                  ENOMEM);
    std::snprintf(g_connectErrorText, sizeof g_connectErrorText, "connect error: %d", ENOMEM);
}

// Allocates nothing.
int CountEvent(IPCServerListenData1* event) {
    if (event->type == kListenAccepted) {
        ++g_seen.accepted;
    } else if (event->type == kListenReconnected) {
        ++g_seen.reconnected;
    } else if (event->type == kListenMessage && event->message != nullptr) {
        if (std::strcmp(event->message, g_acceptErrorText) == 0) {
            ++g_seen.acceptErrors;
        } else if (std::strcmp(event->message, g_connectErrorText) == 0) {
            ++g_seen.connectErrors;
        }
    }
    return 0;
}

// Allocates nothing.
int CountEnds(IPCPacket1* packet) {
    if (packet->data == nullptr && packet->length == 0) {
        ++g_seen.ends;
    }
    free(packet->data);
    free(packet);
    return 0;
}

// One allocation of the accept path made to fail: the `new` of that many bytes.
struct AcceptCase {
    const char* name;
    size_t size;
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.name;
}

class AcceptOutOfMemoryTest : public ::testing::TestWithParam<AcceptCase> {
  protected:
    void SetUp() override {
        NORV_TEST_SKIP_WITHOUT_NEW_FAILURES();
        ResetSeen();
        server.SetPAsycServerListenCallback(CountEvent);
        // One connection per address: the next connection is let in only if the refused one's
        // place was given back.
        server.SetConnectionLimits(0, 1);
        IPCSocket1* listening = server.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listening, nullptr);
        port = norv_test::BoundPort(listening);
    }

    void TearDown() override { norv_test::ClearAllocationFailure(); }

    norv::IPCPacketChannel server;
    int port = 0;
};

std::vector<AcceptCase> AcceptCases() {
    return {
        // The admission's count of the peer's address: a node of a std::map<std::pair<int,
        // uint64_t>, int> (the red-black links, 32 bytes, and the 24-byte value).
        {"AdmissionCount", 56},
        // The record's place in the connection set: a node of a std::set<IPCSocket1*>.
        {"ConnectionSetNode", 40},
    };
}

TEST_P(AcceptOutOfMemoryTest, TheConnectionIsClosedAndReportedAndTheNextOneServed) {
    const std::function<bool()> reported = [] { return g_seen.acceptErrors.load() > 0; };
    const size_t failuresBefore = norv_test::InjectedFailures();
    norv_test::FailAllocation(Allocator::kNew, 1, GetParam().size);
    PlainClient refused(port);
    ASSERT_GE(refused.fd(), 0);
    ASSERT_TRUE(norv_test::WaitUntil(reported, Budget(10000)))
        << "no \"" << g_acceptErrorText << "\"";
    norv_test::ClearAllocationFailure();
    EXPECT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);
    EXPECT_TRUE(refused.WaitForEof(Budget(10000)));
    EXPECT_EQ(g_seen.accepted.load(), 0);

    // The accept thread goes on, and the refused connection holds no admission place.
    PlainClient next(port);
    ASSERT_GE(next.fd(), 0);
    EXPECT_TRUE(norv_test::WaitUntil([] { return g_seen.accepted.load() == 1; }, Budget(10000)));
    EXPECT_EQ(g_seen.acceptErrors.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Allocations, AcceptOutOfMemoryTest, ::testing::ValuesIn(AcceptCases()),
                         [](const ::testing::TestParamInfo<AcceptCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ReconnectOutOfMemoryTest, AFailedEntryIsAFailedTryAndTheNextTrySucceeds) {
    NORV_TEST_SKIP_WITHOUT_NEW_FAILURES();
    ResetSeen();
    PlainListener listener;
    norv::IPCPacketChannel client;
    client.SetPAsycServerListenCallback(CountEvent);
    client.SetPAsycPacketCallback(CountEnds);
    // Long enough for the failure to be armed between the end and the first try.
    client.SetReconnect(1000, 1000);
    ASSERT_NE(client.CreateClient(listener.port(), "127.0.0.1"), nullptr);
    PlainClient first(listener.Accept(Budget(5000)), /*adopt=*/true);
    ASSERT_GE(first.fd(), 0);

    first.Close();
    ASSERT_TRUE(norv_test::WaitUntil([] { return g_seen.ends.load() == 1; }, Budget(10000)));
    const std::function<bool()> reported = [] { return g_seen.connectErrors.load() > 0; };
    const size_t failuresBefore = norv_test::InjectedFailures();
    // The new record's place in the client's connection set.
    norv_test::FailAllocation(Allocator::kNew, 1, 40);
    ASSERT_TRUE(norv_test::WaitUntil(reported, Budget(10000)))
        << "no \"" << g_connectErrorText << "\"";
    norv_test::ClearAllocationFailure();
    EXPECT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);
    EXPECT_EQ(g_seen.reconnected.load(), 0);

    // The failed try's connection was closed; the next try's is served.
    PlainClient failed(listener.Accept(Budget(5000)), /*adopt=*/true);
    ASSERT_GE(failed.fd(), 0);
    EXPECT_TRUE(failed.WaitForEof(Budget(10000)));
    PlainClient again(listener.Accept(Budget(10000)), /*adopt=*/true);
    ASSERT_GE(again.fd(), 0);
    EXPECT_TRUE(norv_test::WaitUntil([] { return g_seen.reconnected.load() == 1; }, Budget(10000)));
    EXPECT_EQ(g_seen.connectErrors.load(), 1);
}

TEST(CreateServerOutOfMemoryTest, NullWithEnomemAndNothingLeftStarted) {
    NORV_TEST_SKIP_WITHOUT_NEW_FAILURES();
    ResetSeen();
    norv::IPCPacketChannel server;
    server.SetPAsycServerListenCallback(CountEvent);
    const int threadsBefore = norv_test::ThreadCount();
    const int descriptorsBefore = norv_test::OpenDescriptorCount();
    const size_t failuresBefore = norv_test::InjectedFailures();
    // The accept thread's place among the channel's threads, the first one.
    norv_test::FailAllocation(Allocator::kNew, 1, sizeof(norv::detail::JoinableThread));
    IPCSocket1* listening = server.CreateServer(0, "127.0.0.1");
    const int code = errno;
    norv_test::ClearAllocationFailure();
    EXPECT_EQ(listening, nullptr);
    EXPECT_EQ(code, ENOMEM);
    EXPECT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);
    EXPECT_EQ(norv_test::ThreadCount(), threadsBefore);
    EXPECT_EQ(norv_test::OpenDescriptorCount(), descriptorsBefore);

    // Nothing half-made stands in the way of the next listener, which serves.
    listening = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listening, nullptr);
    PlainClient peer(norv_test::BoundPort(listening));
    ASSERT_GE(peer.fd(), 0);
    EXPECT_TRUE(norv_test::WaitUntil([] { return g_seen.accepted.load() == 1; }, Budget(10000)));
}

}  // namespace
