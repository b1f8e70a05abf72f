// The data path of TLS connections: the library against openssl s_client and s_server byte for
// byte, a listener that keeps its options and sends much from the secured callback, heartbeats
// that travel encrypted, and key updates while several threads send.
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

TEST_F(TlsTest, ServerExchangesFramesWithOpensslClient) {
    IPCTlsOptions options = pki_->Options("server");
    Listen(&options);
    // The -quiet option keeps s_client's stdout to the received data alone, which the byte
    // comparison below needs, and stops it from reading letters at the start of its input as
    // commands.
    Child peer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-quiet",
                "-verify_return_error", "-verify_ip", "127.0.0.1", "-CAfile", pki_->Path("ca.crt"),
                "-cert", pki_->Path("client.crt"), "-key", pki_->Path("client.key")},
               false);
    ASSERT_TRUE(peer.Running());
    // Each frame is a 36-byte header plus its payload, so these are 41, 70036 and 36 bytes, 70113
    // in all. A TLS record carries at most 16384 bytes of plaintext, so the middle frame has to be
    // put together from at least five records.
    const std::string frames = norv_test::Frame(1, 2, 3, "hello") +
                               norv_test::Frame(4, 5, 6, Payload(70000, 1)) +
                               norv_test::Frame(7, 8, 9, "");
    ASSERT_TRUE(peer.Write(frames));
    // The echo comes back byte for byte (the empty packet is delivered, and echoed, too).
    ASSERT_TRUE(peer.ReadUntil(
        [&](const std::string& out) { return out.size() >= frames.size() - 36; }, Budget(10000)));
    EXPECT_EQ(peer.output(), frames.substr(0, frames.size() - 36));
    // The packet handler stores a packet before it echoes it, so once both echoes have reached the
    // peer the first two packets are in the inbox without another wait.
    auto packets = serverInbox_.Packets();
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload, "hello");
    EXPECT_EQ(packets[1].payload, Payload(70000, 1));

    // On a timeout this returns "(none)", so the three searches below then fail and print it.
    std::string secured = serverInbox_.WaitEvent(kListenSecured);
    EXPECT_NE(secured.find("TLSv1.3 "), std::string::npos) << secured;
    EXPECT_NE(secured.find(" peer 127.0.0.1:"), std::string::npos) << secured;
    EXPECT_NE(secured.find(pki_->Identity("client")), std::string::npos) << secured;
    auto events = serverInbox_.Events();
    size_t securedAt = 0, acceptedAt = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].type == kListenSecured)
            securedAt = i;
        if (events[i].type == kListenAccepted)
            acceptedAt = i;
    }
    // The strict comparison also fails when no kListenAccepted came, because acceptedAt is then
    // still 0. The secured event has to come first: a listen handler can still turn the peer away
    // at that point.
    ASSERT_GT(acceptedAt, securedAt);
    EXPECT_EQ(Identity(events[acceptedAt].socket), pki_->Identity("client"));
    EXPECT_EQ(events[acceptedAt].socket, events[securedAt].socket);
}

TEST_F(TlsTest, ClientExchangesFramesWithOpensslServer) {
    // The fixture's Connect goes to port_, the port of its own listener, so the channel is set up
    // by hand here to reach s_server.
    client_ = MakeChannel(&clientInbox_);
    IPCTlsOptions options = pki_->Options("client");
    ASSERT_TRUE(client_->SetTls(&options));
    // s_server cannot be told to choose a port and say which: it gets one that was free a
    // moment ago, and another when something took that one first (it then ends at once).
    std::unique_ptr<Child> server;
    IPCSocket1* record = nullptr;
    for (int attempt = 0; attempt < 10 && record == nullptr; ++attempt) {
        int port = norv_test::FreePort();
        ASSERT_GT(port, 0);
        // With the capital -Verify, s_server demands a client certificate, so the handshake
        // authenticates both ends.
        server = std::make_unique<Child>(
            std::vector<std::string>{
                "openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                "-cert", pki_->Path("server.crt"), "-key", pki_->Path("server.key"), "-CAfile",
                pki_->Path("ca.crt"), "-Verify", "2", "-verify_return_error"},
            false);
        ASSERT_TRUE(server->Running());
        // s_server listens once it has started; until then the connect is refused.
        norv_test::WaitUntil(
            [&] {
                // A zero wait only polls: -1 means that s_server still runs. Returning true with
                // record still null ends this wait early, and the outer loop then tries another
                // port.
                if (server->Wait(std::chrono::milliseconds(0)) != -1) {
                    return true;  // It ended: the port was taken.
                }
                record = client_->CreateClient(port, "127.0.0.1");
                return record != nullptr;
            },
            Budget(10000));
    }
    ASSERT_NE(record, nullptr);
    Child& peer = *server;
    EXPECT_EQ(Identity(record), pki_->Identity("server"));

    const std::string toClient = norv_test::Frame(11, 12, 13, Payload(20000, 2));
    ASSERT_TRUE(peer.Write(toClient));
    ASSERT_TRUE(clientInbox_.WaitPackets(1));
    EXPECT_EQ(clientInbox_.Packets()[0].payload, Payload(20000, 2));

    std::string big = Payload(300000, 3);
    // The second and third values are swapped against the Frame call below: the packet lists 21,
    // 23, 22 where Frame takes 21, 22, 23 for the same bytes.
    IPCPacket1 packet{21, 23, 22, big.data(), big.size(), record};
    ASSERT_TRUE(client_->WritePacket(&packet));
    const std::string expected = norv_test::Frame(21, 22, 23, big);
    // Heartbeats are removed before measuring as well as before comparing. Counted raw, a single
    // 8-byte heartbeat would end the wait with 8 bytes of the 300036-byte frame still to come.
    ASSERT_TRUE(peer.ReadUntil(
        [&](const std::string& out) { return WithoutHeartbeats(out).size() >= expected.size(); },
        Budget(10000)));
    const std::string frames = WithoutHeartbeats(peer.output());
    // Comparing inside EXPECT_TRUE makes a failure print the two sizes and the first differing
    // offset instead of 300 KB of binary.
    EXPECT_TRUE(frames == expected) << FirstDifference(frames, expected);
}

// A listener keeps the options it was made with when the channel goes back to plaintext before
// its first peer; a large send from kListenSecured waits for room like any other send.
TEST_F(TlsTest, ListenerKeepsItsOptionsAndTheSecuredCallbackSendsMuch) {
    const std::string big = Payload(16u << 20, 5);
    server_ = MakeChannel(&serverInbox_);
    IPCPacketChannel* server = server_.get();
    // The offset of 2 keeps an errno apart from success: EPERM, which is 1, is stored as 3, and
    // even an errno of 0 becomes 2.
    std::atomic<int> sent{-1};  // -1: not yet; 1: true; else errno + 2.
    // This replaces the handler that MakeChannel installed, so it has to feed the inbox itself or
    // the waits for events below would see nothing. It holds references to locals of the test.
    server->SetListenHandler([&](IPCServerListenData1* e) {
        serverInbox_.AddEvent(e);
        if (e->type == kListenSecured) {
            // The record is already usable for sending here, before kListenAccepted is raised for
            // it.
            IPCPacket1 packet{7, 8, 9, const_cast<char*>(big.data()), big.size(), e->socket};
            sent = server->WritePacket(&packet) ? 1 : errno + 2;
        }
        return 0;
    });
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    Listen(&options);
    ASSERT_TRUE(server_->SetTls(nullptr));
    IPCTlsOptions client = pki_->Options("");
    IPCSocket1* record = Connect(&client);
    ASSERT_NE(record, nullptr) << serverInbox_.WaitEvent(kListenRejected);
    EXPECT_EQ(Identity(record), pki_->Identity("server"));
    ASSERT_TRUE(
        clientInbox_.Wait([&] { return clientInbox_.Packets().size() >= 1; }, Budget(20000)));
    EXPECT_EQ(sent.load(), 1);
    std::vector<Packet> got = clientInbox_.Packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value1, 7u);
    EXPECT_TRUE(got[0].payload == big) << got[0].payload.size();
    // kListenAccepted follows the secured callback, so the client can hold the whole packet before
    // the event is recorded.
    ASSERT_TRUE(
        serverInbox_.Wait([&] { return serverInbox_.Count(kListenAccepted) == 1; }, Budget(5000)));
    client_.reset();  // Before the handler's locals go.
    server_.reset();
}

TEST_F(TlsTest, IdleTimeoutHeartbeatsTravelEncrypted) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    Listen(&options);
    // Only the server gets the short timeout, so the heartbeats that the client counts come from
    // the server's side.
    server_->SetIdleTimeout(static_cast<int>(Budget(600).count()));
    IPCTlsOptions client = pki_->Options("");
    IPCSocket1* record = Connect(&client);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(clientInbox_.Wait(
        [&] {
            return clientInbox_.Count(kListenMessage) >= 2;  // Two heartbeats received.
        },
        Budget(5000)));
    // Every event has to be an 8-byte heartbeat, so a report of any other kind on the client fails
    // the test too. Heartbeats sent in the clear would not be valid records to the client's TLS
    // session.
    for (const auto& e : clientInbox_.Events()) {
        EXPECT_EQ(e.message, "SelectRecv Heart Test Receive: 8");
    }
    // The listener echoes, so the packet that comes back shows that data still passes both ways
    // after the heartbeats.
    IPCPacket1 packet{1, 2, 3, const_cast<char*>("alive"), 5, record};
    ASSERT_TRUE(client_->WritePacket(&packet));
    ASSERT_TRUE(clientInbox_.WaitPackets(1));
}

TEST_F(TlsTest, KeyUpdatesWhileEightThreadsSend) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    Listen(&options, false);
    // Without -quiet, s_client reads a K at the start of a line as a command. It also prints
    // session details to stdout among the data, so the frames are searched for below rather than
    // compared as one stream. Its stderr goes to the file named here.
    Child peer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-CAfile",
                pki_->Path("ca.crt"), "-verify_return_error"},
               pki_->Path("keyupdate-errors.txt"));
    ASSERT_TRUE(peer.Running());
    std::string accepted = serverInbox_.WaitEvent(kListenAccepted);
    IPCSocket1* record = nullptr;
    // WaitEvent gives only the event's text, so the record is looked up in a copy of the events.
    for (const auto& e : serverInbox_.Events()) {
        if (e.type == kListenAccepted)
            record = e.socket;
    }
    ASSERT_NE(record, nullptr);
    constexpr int kThreads = 8, kRounds = 40, kBatch = 16;
    const std::string payload(500, 'p');
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // The vector has its full size from the start, so the pointers collected below stay
            // valid.
            std::vector<IPCPacket1> packets(kBatch);
            std::vector<IPCPacket1*> pointers;
            for (auto& p : packets) {
                // The first value, 1 to 8, tells the threads' frames apart in the peer's output.
                p = IPCPacket1{static_cast<uint64_t>(t + 1),
                               0,
                               0,
                               const_cast<char*>(payload.data()),
                               payload.size(),
                               record};
                pointers.push_back(&p);
            }
            for (int r = 0; r < kRounds; ++r) {
                if (!server_->WritePackets(pointers.data(), pointers.size())) {
                    failed = true;
                    return;
                }
            }
        });
    }
    // K sends a key update and requests one in return, so the server has to change its own sending
    // keys while the writers use the same connection.
    for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(peer.Write("K\n"));
    }
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_FALSE(failed.load());
    // Takes any event text with "SelectRecv" in it as the sign of an end. Heartbeat reports
    // contain that word too, but s_client sends no heartbeats.
    auto ended = [&] {
        for (const auto& e : serverInbox_.Events()) {
            if (e.message.find("SelectRecv") != std::string::npos)
                return true;
        }
        return false;
    };
    // 8 * 40 * 16 = 5120 frames of 536 bytes each, about 2.7 MB.
    const size_t frames = kThreads * kRounds * kBatch;
    // Counts only whole, unbroken frames: one that was cut, damaged or mixed with another thread's
    // bytes does not match, and the total falls short.
    auto count = [&](const std::string& out) {
        size_t n = 0;
        for (int t = 1; t <= kThreads; ++t) {
            std::string frame = norv_test::Frame(static_cast<uint64_t>(t), 0, 0, payload);
            for (size_t at = out.find(frame); at != std::string::npos;
                 at = out.find(frame, at + 1)) {
                ++n;
            }
        }
        return n;
    };
    EXPECT_TRUE(peer.ReadUntil([&](const std::string& out) { return count(out) >= frames; },
                               Budget(20000)));
    // The wait accepts more frames than were sent; this also rules out duplicates.
    EXPECT_EQ(count(peer.output()), frames);
    EXPECT_EQ(peer.output().find(":error:"), std::string::npos);
    std::ifstream errors(pki_->Path("keyupdate-errors.txt"));
    std::string said((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    // Shows that s_client acted on the command; without this check the test could pass with no key
    // update at all.
    EXPECT_NE(said.find("KEYUPDATE"), std::string::npos) << said;
    EXPECT_EQ(said.find(":error:"), std::string::npos) << said;
    EXPECT_FALSE(ended());  // The connection never ended.
}

}  // namespace
