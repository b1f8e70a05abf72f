// Who may come in: the peer filter (SetPeerFilter) and the connection limits
// (SetConnectionLimits), decided on every accepted connection before any byte is read, with
// kListenRejected for a refused peer, whose connection ends with the end of the stream, not a
// reset, also when it sent first. Peers connect from 127.0.0.2 .. 127.0.0.5.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/channel_fixture.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace {

using norv_test::AcceptGate;
using norv_test::Budget;
using norv_test::Event;
using norv_test::EventLog;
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

// A refused peer that sent first (a TLS ClientHello, a first request) sees the end of the
// stream, not a reset: the accept thread reads what it sent before the connection is closed.
struct RefusalEnd {
    const char* name;
    std::function<void(norv::IPCChannel&)> setup;
    std::vector<const char*> admitted;  // Connected first, silent, and let in.
    const char* refused;                // The source of the refused peer.
    size_t bytes;                       // What the refused peer sends before it is accepted.
    const char* reason;                 // Its kListenRejected reason.
};

void PrintTo(const RefusalEnd& c, std::ostream* os) {
    *os << c.name;
}

class RefusalEndTest : public AdmissionTest, public ::testing::WithParamInterface<RefusalEnd> {
  protected:
    void TearDown() override {
        gate_.Release();  // The accept thread may wait in it while the server goes.
        AdmissionTest::TearDown();
    }
    AcceptGate gate_;
};

TEST_P(RefusalEndTest, ARefusedPeerThatSentFirstSeesTheEndNotAReset) {
    const RefusalEnd& c = GetParam();
    server_ = std::make_unique<norv_test::RecordingChannel>();
    // Each accept() waits until the test let it through: the refused peer's bytes are there
    // before its connection is accepted, so that closing it unread would reset it.
    server_->SetListenHandler([this](IPCServerListenData1* e) {
        if (e->type == kListenAccepting) {
            gate_.Pass(Budget(5000));
        }
        return EventLog::Callback(e);
    });
    c.setup(*server_);
    listener_ = server_->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener_, nullptr);
    port_ = norv_test::BoundPort(listener_);
    std::vector<PlainClient> clients;
    for (size_t i = 0; i < c.admitted.size(); ++i) {
        ASSERT_TRUE(Connect(c.admitted[i], &clients));
        gate_.Open();
        ASSERT_TRUE(WaitForCounts(i + 1, 0)) << c.admitted[i];
    }
    ASSERT_TRUE(Connect(c.refused, &clients));
    // A record of TLS's shape, as a client's first flight: handshake, TLS 1.0, then bytes.
    std::string first = std::string("\x16\x03\x01", 3) + std::string(c.bytes - 3, 'h');
    ASSERT_TRUE(clients.back().Send(first));
    gate_.Open();
    ASSERT_TRUE(WaitForCounts(c.admitted.size(), 1));
    EXPECT_EQ(RejectedTexts().back(), Rejected(c.refused, clients.back(), c.reason));
    size_t read = 0;
    EXPECT_EQ(clients.back().ReadUntilEnd(Budget(5000), &read), 0)
        << "the refused peer saw an error (ECONNRESET is " << ECONNRESET << "), not the end";
    EXPECT_EQ(read, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalEndTest,
    ::testing::Values(
        RefusalEnd{"PeerFilter",
                   [](norv::IPCChannel& ch) { ASSERT_TRUE(ch.SetPeerFilter("127.0.0.2")); },
                   {},
                   "127.0.0.3",
                   517,
                   "not allowed by the peer filter"},
        RefusalEnd{"ConnectionLimit",
                   [](norv::IPCChannel& ch) { ch.SetConnectionLimits(1, 0); },
                   {"127.0.0.2"},
                   "127.0.0.3",
                   517,
                   "connection limit reached (1)"},
        RefusalEnd{"PerAddressLimit",
                   [](norv::IPCChannel& ch) { ch.SetConnectionLimits(0, 1); },
                   {"127.0.0.2"},
                   "127.0.0.2",
                   517,
                   "connection limit per address reached (1)"},
        RefusalEnd{"FourKiBSent",
                   [](norv::IPCChannel& ch) { ASSERT_TRUE(ch.SetPeerFilter("127.0.0.2")); },
                   {},
                   "127.0.0.3",
                   4096,
                   "not allowed by the peer filter"}),
    [](const ::testing::TestParamInfo<RefusalEnd>& info) { return std::string(info.param.name); });

// A refused peer that keeps sending gets a few KiB of the accept thread's reading, never more:
// it is cut off within moments, and the peers behind it come in meanwhile.
TEST_F(AdmissionTest, ARefusedPeerThatKeepsSendingDelaysNobody) {
    StartServer();
    ASSERT_TRUE(server_->SetPeerFilter("127.0.0.2"));
    std::vector<PlainClient> clients;
    clients.reserve(8);
    ASSERT_TRUE(Connect("127.0.0.3", &clients));
    PlainClient& flooder = clients.back();
    std::atomic<bool> stop{false};
    std::atomic<int> sendError{0};
    // Blocking sends: each waits for room until the connection is cut.
    std::thread flood([&] {
        const std::string chunk(64 * 1024, 'f');
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            if (norv_test::sock::SendBytes(flooder.fd(), chunk.data(), chunk.size(), false) < 0) {
                sendError = errno;
                return;
            }
        }
    });
    ASSERT_TRUE(WaitForCounts(0, 1));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Connect("127.0.0.2", &clients));
        EXPECT_TRUE(WaitForCounts(static_cast<size_t>(i + 1), 1)) << "peer " << i;
    }
    // Cut off: its sends fail once the reset came.
    EXPECT_TRUE(norv_test::WaitUntil([&] { return sendError.load() != 0; }, Budget(5000)));
    stop = true;
    flood.join();
}

}  // namespace
