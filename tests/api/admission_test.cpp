// Who may come in: the peer filter (SetPeerFilter) and the connection limits
// (SetConnectionLimits), decided on every accepted connection before any byte is read, with
// kListenRejected for a refused peer. Peers connect from 127.0.0.2 .. 127.0.0.5.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/channel_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Event;
using norv_test::PlainClient;

class AdmissionTest : public norv_test::LoopbackTest {
  protected:
    // Connects from source and waits until the server let it in (kListenAccepted count grows
    // to accepted) or refused it (kListenRejected count grows to rejected).
    bool Connect(const char* source, std::vector<PlainClient>* clients) {
        clients->emplace_back(source, port_);
        return clients->back().fd() >= 0;
    }
    bool WaitForCounts(size_t accepted, size_t rejected) {
        return log_.WaitFor(
            [&](const std::vector<Event>& events) {
                size_t a = 0, r = 0;
                for (const Event& e : events) {
                    a += e.type == kListenAccepted;
                    r += e.type == kListenRejected;
                }
                return a == accepted && r == rejected;
            },
            Budget(5000));
    }
    std::vector<std::string> RejectedTexts() {
        std::vector<std::string> texts;
        for (const Event& e : log_.Events()) {
            if (e.type == kListenRejected) {
                EXPECT_EQ(e.socket, listener_);
                texts.push_back(e.message);
            }
        }
        return texts;
    }
    static std::string Rejected(const char* source, const PlainClient& client,
                                const std::string& reason) {
        return std::string("rejected ") + source + ":" +
               std::to_string(norv_test::LocalPort(client.fd())) + ": " + reason;
    }
};

struct FilterCase {
    const char* name;
    const char* allowed;
    std::vector<bool> admitted;  // For 127.0.0.2, .3, .4, .5 in turn.
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerFilterTest : public AdmissionTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(PeerFilterTest, LetsInExactlyTheListedPeers) {
    const FilterCase& c = GetParam();
    StartServer();
    ASSERT_TRUE(server_->SetPeerFilter(c.allowed));
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<PlainClient> clients;
    size_t accepted = 0, rejected = 0;
    std::vector<std::string> expected;
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(Connect(sources[i], &clients));
        (c.admitted[i] ? accepted : rejected)++;
        ASSERT_TRUE(WaitForCounts(accepted, rejected)) << sources[i];
        if (!c.admitted[i]) {
            expected.push_back(
                Rejected(sources[i], clients.back(), "not allowed by the peer filter"));
            // Closed at once: the peer sees the end, and no byte came from the server.
            EXPECT_TRUE(clients.back().WaitForEof(Budget(2000)));
        }
    }
    EXPECT_EQ(RejectedTexts(), expected);
    EXPECT_EQ(server_->SetSize(), accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PeerFilterTest,
    ::testing::Values(
        FilterCase{"Everyone", nullptr, {true, true, true, true}},
        FilterCase{"EmptyIsEveryone", "", {true, true, true, true}},
        FilterCase{"OneAddress", "127.0.0.3", {false, true, false, false}},
        FilterCase{"AddressesAndBlock", " 127.0.0.2 ,127.0.0.4/31", {true, false, true, true}},
        FilterCase{"BlockOfFour", "127.0.0.4/30", {false, false, true, true}},
        FilterCase{"WholeLoopback", "10.0.0.0/8,127.0.0.0/8", {true, true, true, true}},
        FilterCase{"ZeroPrefixIsAll", "0.0.0.0/0", {true, true, true, true}},
        FilterCase{"NoneOfThem", "127.0.0.1,192.168.1.0/24", {false, false, false, false}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, BadFilterListsAreRefusedAndKeepTheFilter) {
    StartServer();
    ASSERT_TRUE(server_->SetPeerFilter("127.0.0.2"));
    const char* bad[] = {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4/33", "1.2.3.4/", "1.2.3.4,",
                         ",1.2.3.4", "a.b.c.d", "1.2.3.4 5", "1.2.3.-4", "1.2.3.4/1x", "0001.2.3.4",
                         "localhost", " ",
                         // Leading zeros (octal to inet_aton) and host bits past the prefix:
                         // refused, not read one of two ways.
                         "127.0.0.010", "010.0.0.1", "1.02.3.4", "1.2.3.00", "127.0.0.5/30",
                         "127.0.0.1/8", "10.1.2.0/16", "0.0.0.1/0"};
    for (const char* list : bad) {
        errno = 0;
        EXPECT_FALSE(server_->SetPeerFilter(list)) << list;
        EXPECT_EQ(errno, EINVAL) << list;
    }
    std::vector<PlainClient> clients;
    ASSERT_TRUE(Connect("127.0.0.2", &clients));
    ASSERT_TRUE(Connect("127.0.0.3", &clients));
    EXPECT_TRUE(WaitForCounts(1, 1));
}

TEST_F(AdmissionTest, LimitsPerAddressAndPerChannel) {
    StartServer();
    server_->SetConnectionLimits(3, 2);
    std::vector<PlainClient> clients;
    ASSERT_TRUE(Connect("127.0.0.2", &clients));
    ASSERT_TRUE(Connect("127.0.0.2", &clients));
    ASSERT_TRUE(WaitForCounts(2, 0));
    ASSERT_TRUE(Connect("127.0.0.2", &clients));  // A third from one address.
    ASSERT_TRUE(WaitForCounts(2, 1));
    std::vector<std::string> expected = {
        Rejected("127.0.0.2", clients.back(), "connection limit per address reached (2)")};
    ASSERT_TRUE(Connect("127.0.0.3", &clients));
    ASSERT_TRUE(WaitForCounts(3, 1));
    ASSERT_TRUE(Connect("127.0.0.4", &clients));  // A fourth on the channel.
    ASSERT_TRUE(WaitForCounts(3, 2));
    expected.push_back(Rejected("127.0.0.4", clients.back(), "connection limit reached (3)"));
    EXPECT_EQ(RejectedTexts(), expected);
    EXPECT_TRUE(clients.back().WaitForEof(Budget(2000)));

    // A connection that ends gives its place back once the receive thread has seen its end.
    IPCSocket1* first = AcceptedRecord(1);
    ASSERT_NE(first, nullptr);
    clients[0].Close();
    ASSERT_TRUE(server_->log().WaitForEnd(first, Budget(5000)));
    // The place is given back when the descriptor is closed, before the end is delivered.
    ASSERT_TRUE(Connect("127.0.0.5", &clients));
    ASSERT_TRUE(WaitForCounts(4, 2));

    // No limits: everyone comes in again.
    server_->SetConnectionLimits(0, 0);
    ASSERT_TRUE(Connect("127.0.0.2", &clients));
    ASSERT_TRUE(Connect("127.0.0.2", &clients));
    EXPECT_TRUE(WaitForCounts(6, 2));
}

}  // namespace
