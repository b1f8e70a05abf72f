// TLS handshakes and verification (SetTls): names checked for host names and Unix sockets,
// mutual TLS and its failures with their verify codes on both sides, plaintext peers on either
// side, the handshake timeout, a certificate reload, pinning through kListenSecured, refused
// options, and handshakes that a close or a full connection limit ends.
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

// The certificate's DNS name checked for a host name given to CreateClient, and TLS over a Unix
// socket, which has no address to check: the name comes from serverName.
TEST_F(TlsTest, HostNamesAndUnixSocketsAreCheckedByName) {
    struct Case {
        const char* listen;
        const char* connect;
        const char* serverName;
        const char* peer;  // How kListenSecured names the client.
    };
    const std::string unixHost = "unix:@norv-tls-" + std::to_string(getpid());
    const Case cases[] = {
        {"127.0.0.1", "localhost", "", "127.0.0.1:"},
        {unixHost.c_str(), unixHost.c_str(), "localhost", "unix:uid="},
    };
    for (const Case& c : cases) {
        host_ = c.listen;
        connectHost_ = c.connect;
        IPCTlsOptions serverOptions = pki_->Options("server", norv::kTlsVerifyOptional);
        Listen(&serverOptions);
        IPCTlsOptions clientOptions = pki_->Options("");
        clientOptions.serverName = c.serverName;
        IPCSocket1* record = Connect(&clientOptions);
        ASSERT_NE(record, nullptr) << c.connect << ": " << std::strerror(errno);
        EXPECT_EQ(Identity(record), pki_->Identity("server"));
        const std::string secured = serverInbox_.WaitEvent(kListenSecured);
        EXPECT_NE(secured.find(std::string(" peer ") + c.peer), std::string::npos) << secured;
        IPCPacket1 packet{5, 6, 7, const_cast<char*>("ping"), 4, record};
        ASSERT_TRUE(client_->WritePacket(&packet));
        ASSERT_TRUE(clientInbox_.WaitPackets(1));
        EXPECT_EQ(clientInbox_.Packets().back().payload, "ping");
        // The channels go first: their threads may still report.
        client_.reset();
        server_.reset();
        clientInbox_.Clear();
        serverInbox_.Clear();
    }
    // A Unix socket without serverName has nothing to check the certificate against.
    host_ = connectHost_ = unixHost;
    IPCTlsOptions serverOptions = pki_->Options("server", norv::kTlsVerifyOptional);
    Listen(&serverOptions);
    IPCTlsOptions unnamed = pki_->Options("");
    EXPECT_EQ(Connect(&unnamed), nullptr);
}

// One case of a handshake that must fail, both sides' view of it.
struct RefusalCase {
    const char* name;
    const char* serverCert;
    int serverVerify;
    const char* clientCert;  // "" for none.
    const char* serverName;  // "" for the address.
    int clientErrno;
    const char* clientText;  // In the second kListenMessage of CreateClient.
    const char* serverText;  // In the server's kListenRejected; "" when none is expected.
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class TlsRefusalTest : public TlsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TlsRefusalTest, FailsWithTheReasonOnBothSides) {
    const RefusalCase& c = GetParam();
    IPCTlsOptions serverOptions = pki_->Options(c.serverCert, c.serverVerify);
    Listen(&serverOptions);
    IPCTlsOptions clientOptions = pki_->Options(c.clientCert);
    clientOptions.serverName = c.serverName;
    int code = 0;
    EXPECT_EQ(Connect(&clientOptions, &code), nullptr);
    EXPECT_EQ(code, c.clientErrno);
    std::vector<std::string> texts;
    for (const auto& e : clientInbox_.Events()) {
        if (e.type == kListenMessage) {
            texts.push_back(e.message);
        }
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "connect error: " + std::to_string(c.clientErrno));
    EXPECT_NE(texts[1].find(c.clientText), std::string::npos) << texts[1];
    if (*c.serverText != '\0') {
        std::string rejected = serverInbox_.WaitEvent(kListenRejected);
        EXPECT_NE(rejected.find(c.serverText), std::string::npos) << rejected;
    }
    EXPECT_EQ(serverInbox_.Count(kListenAccepted), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusalTest,
    ::testing::Values(
        RefusalCase{"NoClientCertificate", "server", 2, "", "", EACCES, "alert 116",
                    "peer did not return a certificate"},
        RefusalCase{"ClientOfAnotherCa", "server", 2, "other", "", EACCES, "alert 48",
                    "certificate verify failed: unable to get local issuer certificate (20)"},
        RefusalCase{"ExpiredClient", "server", 1, "expired", "", EACCES, "alert 45",
                    "certificate verify failed: certificate has expired (10)"},
        RefusalCase{"ExpiredServer", "expired", 0, "client", "", EACCES,
                    "certificate verify failed: certificate has expired (10)", "rejected"},
        RefusalCase{"ServerAddressMismatch", "elsewhere", 0, "client", "", EACCES,
                    "certificate verify failed: IP address mismatch (64)", "rejected"},
        RefusalCase{"ServerNameMismatch", "server", 0, "client", "elsewhere.test", EACCES,
                    "certificate verify failed: hostname mismatch (62)", "rejected"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(TlsTest, MutualTlsWithNamesAndOptionalClients) {
    // Optional: a client without certificate comes in; one with a certificate shows it.
    IPCTlsOptions serverOptions = pki_->Options("server", norv::kTlsVerifyOptional);
    Listen(&serverOptions);
    IPCTlsOptions anonymous = pki_->Options("");
    IPCSocket1* first = Connect(&anonymous);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Identity(first), pki_->Identity("server"));
    IPCTlsOptions named = pki_->Options("client");
    named.serverName = "localhost";
    IPCSocket1* second = Connect(&named);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(
        serverInbox_.Wait([&] { return serverInbox_.Count(kListenAccepted) == 2; }, Budget(5000)));
    std::vector<IPCSocket1*> accepted;
    for (const auto& e : serverInbox_.Events()) {
        if (e.type == kListenAccepted)
            accepted.push_back(e.socket);
    }
    EXPECT_EQ(Identity(accepted[0]), "error " + std::to_string(ENOENT));
    EXPECT_EQ(Identity(accepted[1]), pki_->Identity("client"));
    char small[8];
    EXPECT_EQ(norv::IPCChannel::GetPeerIdentity(accepted[1], small, sizeof small), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(norv::IPCChannel::GetPeerIdentity(listener_, small, sizeof small), -1);
    EXPECT_EQ(errno, ENOTCONN);

    // Both ways, over both connections.
    IPCPacket1 packet{5, 6, 7, const_cast<char*>("ping"), 4, second};
    ASSERT_TRUE(client_->WritePacket(&packet));
    ASSERT_TRUE(clientInbox_.WaitPackets(1));
    EXPECT_EQ(clientInbox_.Packets()[0].payload, "ping");
    EXPECT_EQ(clientInbox_.Packets()[0].socket, second);

    // The identity stays with the record once the connection ended.
    client_->CloseClient(second);
    EXPECT_EQ(Identity(second), pki_->Identity("server"));
}

TEST_F(TlsTest, PlaintextPeersOnATlsPortAreRefusedAtOnce) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    Listen(&options);
    const std::string firsts[] = {norv_test::Frame(1, 2, 3, "x"), std::string(8, '\x16')};
    for (const std::string& bytes : firsts) {
        PlainClient peer(port_);
        ASSERT_GE(peer.fd(), 0);
        ASSERT_TRUE(peer.Send(bytes));
        EXPECT_TRUE(peer.WaitForEof(Budget(2000)));
    }
    ASSERT_TRUE(
        serverInbox_.Wait([&] { return serverInbox_.Count(kListenRejected) == 2; }, Budget(5000)));
    for (const auto& e : serverInbox_.Events()) {
        if (e.type == kListenRejected) {
            EXPECT_NE(e.message.find("plaintext peer"), std::string::npos) << e.message;
            EXPECT_EQ(e.socket, listener_);
        }
    }
    EXPECT_EQ(serverInbox_.Count(kListenAccepted), 0u);
}

TEST_F(TlsTest, TlsClientOnAPlaintextPortFails) {
    Listen(nullptr, false);
    IPCTlsOptions options = pki_->Options("client");
    client_ = MakeChannel(&clientInbox_);
    ASSERT_TRUE(client_->SetTls(&options));
    // A silent plaintext server: the handshake runs out of time.
    client_->SetConnectTimeout(300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_->CreateClient(port_, "127.0.0.1"), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(300) + Budget(1000));
    // One that sends (its heartbeat, here): not TLS.
    server_->SetIdleTimeout(300);
    client_->SetConnectTimeout(static_cast<int>(Budget(5000).count()));
    EXPECT_EQ(client_->CreateClient(port_, "127.0.0.1"), nullptr);
    EXPECT_EQ(errno, EPROTO);
    auto events = clientInbox_.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].message, "connect error: " + std::to_string(ETIMEDOUT));
    EXPECT_EQ(events[1].message, "TLS handshake timeout");
    EXPECT_EQ(events[2].message, "connect error: " + std::to_string(EPROTO));
    EXPECT_NE(events[3].message.find("TLS handshake failed: "), std::string::npos);
}

TEST_F(TlsTest, SilentPeerIsRefusedAtTheHandshakeTimeout) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    server_ = MakeChannel(&serverInbox_);
    server_->SetHandshakeTimeout(300);
    Listen(&options);
    auto start = std::chrono::steady_clock::now();
    PlainClient silent(port_);
    PlainClient partial(port_);
    ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x00", 4)));
    EXPECT_TRUE(silent.WaitForEof(Budget(3000)));
    EXPECT_TRUE(partial.WaitForEof(Budget(3000)));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    ASSERT_TRUE(
        serverInbox_.Wait([&] { return serverInbox_.Count(kListenRejected) == 2; }, Budget(3000)));
    for (const auto& e : serverInbox_.Events()) {
        if (e.type == kListenRejected) {
            EXPECT_NE(e.message.find("handshake timeout (300 ms)"), std::string::npos);
        }
    }
}

TEST_F(TlsTest, ReloadedCertificateServesTheNextHandshakes) {
    IPCTlsOptions first = pki_->Options("server", norv::kTlsVerifyNone);
    Listen(&first);
    IPCTlsOptions client = pki_->Options("");
    IPCSocket1* before = Connect(&client);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(Identity(before), pki_->Identity("server"));
    IPCTlsOptions second = pki_->Options("elsewhere", norv::kTlsVerifyNone);
    ASSERT_TRUE(server_->SetTls(&second));
    client.serverName = "elsewhere.test";
    IPCSocket1* after = Connect(&client);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(Identity(after), pki_->Identity("elsewhere"));
    // The connection made before keeps working.
    IPCPacket1 packet{1, 2, 3, const_cast<char*>("still"), 5, before};
    ASSERT_TRUE(client_->WritePacket(&packet));
    ASSERT_TRUE(clientInbox_.WaitPackets(1));
    // A bad reload keeps the options in force.
    IPCTlsOptions bad = pki_->Options("server");
    bad.keyFile = pki_->Path("client.key");
    EXPECT_FALSE(server_->SetTls(&bad));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(Connect(&client), nullptr);
    // Plaintext for later listeners: this one keeps the options it had.
    ASSERT_TRUE(server_->SetTls(nullptr));
    IPCSocket1* last = Connect(&client);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(Identity(last), pki_->Identity("elsewhere"));
}

TEST_F(TlsTest, ListenCallbackPinsAFingerprint) {
    const std::string wanted = pki_->Identity("client");
    server_ = MakeChannel(&serverInbox_);
    std::atomic<int> refused{0};
    IPCPacketChannel* server = server_.get();
    server->SetListenHandler([&](IPCServerListenData1* e) {
        serverInbox_.AddEvent(e);
        if (e->type != kListenSecured) {
            return 0;
        }
        char text[512];
        bool pinned =
            norv::IPCChannel::GetPeerIdentity(e->socket, text, sizeof text) == 0 && wanted == text;
        refused += pinned ? 0 : 1;
        return pinned ? 0 : 1;
    });
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyOptional);
    Listen(&options);
    IPCTlsOptions anonymous = pki_->Options("");
    int code = 0;
    EXPECT_EQ(Connect(&anonymous, &code), nullptr);
    EXPECT_EQ(code, EACCES);
    std::string rejected = serverInbox_.WaitEvent(kListenRejected);
    EXPECT_NE(rejected.find("refused by the listen callback"), std::string::npos) << rejected;
    IPCTlsOptions pinned = pki_->Options("client");
    EXPECT_NE(Connect(&pinned), nullptr);
    EXPECT_EQ(refused.load(), 1);
    client_.reset();  // Before the handler's locals go.
    server_.reset();
}

// A peer that kListenSecured sends to through the send queue and then refuses never enters the
// set: its queue ends with it, so that the channel's send thread and its descriptors go with
// the channel.
TEST_F(TlsTest, RefusedPeerSentToFromTheSecuredCallbackLeavesNothingOpen) {
    IPCTlsOptions client = pki_->Options("");
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    norv_test::StartHandshakePool(*pki_);
    const int before = norv_test::OpenDescriptorCount();
    server_ = MakeChannel(&serverInbox_);
    IPCPacketChannel* server = server_.get();
    std::atomic<int> queued{0};
    server->SetSendQueue(1 << 20);
    server->SetListenHandler([&](IPCServerListenData1* e) {
        serverInbox_.AddEvent(e);
        if (e->type != kListenSecured) {
            return 0;
        }
        IPCPacket1 packet{1, 2, 3, const_cast<char*>("refused"), 7, e->socket};
        queued += server->WritePacket(&packet) ? 1 : 0;
        return 1;
    });
    Listen(&options);
    // The client may see the handshake end before the refusal (the frame follows its last
    // flight): its connection then ends at once.
    Connect(&client);
    std::string rejected = serverInbox_.WaitEvent(kListenRejected);
    EXPECT_NE(rejected.find("refused by the listen callback"), std::string::npos) << rejected;
    EXPECT_EQ(queued.load(), 1);
    client_.reset();
    server_.reset();
    EXPECT_TRUE(norv_test::WaitUntil([&] { return norv_test::OpenDescriptorCount() <= before; },
                                     Budget(5000)))
        << norv_test::OpenDescriptorCount() << " open, " << before << " before";
}

TEST_F(TlsTest, SetTlsRefusesBadOptions) {
    auto channel = MakeChannel(&serverInbox_);
    struct Bad {
        const char* what;
        IPCTlsOptions options;
        int code;
        std::string text;  // The whole GetLastErrorText, or its start when it ends in "*".
    };
    std::vector<Bad> bad;
    IPCTlsOptions o = pki_->Options("server");
    o.certificateFile = pki_->Path("missing.crt");
    bad.push_back({"missing certificate", o, ENOENT,
                   "certificate file " + pki_->Path("missing.crt") + ": no such file"});
    o = pki_->Options("server");
    o.keyFile = pki_->Path("missing.key");
    bad.push_back(
        {"missing key", o, ENOENT, "key file " + pki_->Path("missing.key") + ": no such file"});
    o = pki_->Options("server");
    o.caFile = pki_->Path("missing-ca.crt");
    bad.push_back({"missing CA file", o, ENOENT,
                   "CA file " + pki_->Path("missing-ca.crt") + ": no such file"});
    o = pki_->Options("server");
    o.keyFile = pki_->Path("client.key");
    bad.push_back({"key of another certificate", o, EINVAL, "key does not match the certificate"});
    o = pki_->Options("server");
    o.certificateFile = pki_->Path("server.key");
    bad.push_back({"certificate file that is a key", o, EINVAL,
                   "certificate file " + pki_->Path("server.key") + ": not a PEM certificate*"});
    o = pki_->Options("server");
    o.keyFile = pki_->Path("server.crt");
    bad.push_back({"key file that is a certificate", o, EINVAL,
                   "key file " + pki_->Path("server.crt") + ": not a PEM private key*"});
    o = pki_->Options("server");
    o.certificateFile.clear();
    bad.push_back({"key without certificate", o, EINVAL, "keyFile without certificateFile"});
    o = pki_->Options("server");
    o.keyFile.clear();
    bad.push_back({"certificate without key", o, EINVAL, "certificateFile without keyFile"});
    o = pki_->Options("server");
    o.caFile = pki_->Path("server.key");
    bad.push_back({"CA file that holds no certificate", o, EINVAL,
                   "CA file " + pki_->Path("server.key") + ": no PEM certificate in it*"});
    o = pki_->Options("server");
    o.verifyPeer = 3;
    bad.push_back({"verify value", o, EINVAL,
                   "verifyPeer 3: not kTlsVerifyNone, kTlsVerifyOptional or kTlsVerifyRequired"});
    // A server that checks its clients against the system's store would let in anyone with a
    // certificate of any public CA: it has to say so ("system").
    for (int verify : {norv::kTlsVerifyOptional, norv::kTlsVerifyRequired}) {
        o = pki_->Options("server", verify);
        o.caFile.clear();
        bad.push_back({"verifying server without caFile", o, EINVAL,
                       "options with a certificate that verify peers need a caFile*"});
    }
    o = pki_->Options("server");
    o.groups = "X25519:no-such-group";
    bad.push_back({"unknown group", o, EINVAL,
                   "groups \"X25519:no-such-group\": not a list of groups OpenSSL knows"});
    for (const Bad& b : bad) {
        errno = 0;
        EXPECT_FALSE(channel->SetTls(&b.options)) << b.what;
        EXPECT_EQ(errno, b.code) << b.what;
        char text[512];
        int length = norv::IPCChannel::GetLastErrorText(text, sizeof text);
        EXPECT_EQ(length, static_cast<int>(std::strlen(text))) << b.what;
        if (b.text.back() == '*') {
            EXPECT_EQ(std::string(text).substr(0, b.text.size() - 1),
                      b.text.substr(0, b.text.size() - 1))
                << b.what << ": " << text;
        } else {
            EXPECT_EQ(text, b.text) << b.what;
        }
    }
    // TLS without a certificate of its own can connect, but not listen.
    IPCTlsOptions clientOnly = pki_->Options("");
    ASSERT_TRUE(channel->SetTls(&clientOnly));
    EXPECT_EQ(channel->CreateServer(0, "127.0.0.1"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(channel->SetTls(nullptr));
    EXPECT_NE(channel->CreateServer(0, "127.0.0.1"), nullptr);
}

// Close() ends the handshakes in progress within 100 ms, whatever their deadline.
TEST_F(TlsTest, CloseEndsHandshakesInProgress) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    Listen(&options);
    PlainClient silent(port_);
    ASSERT_GE(silent.fd(), 0);
    // Its options were set: the accept thread has handed it to the handshake thread.
    ASSERT_TRUE(serverInbox_.Wait(
        [&] {
            for (const auto& e : serverInbox_.Events()) {
                if (e.message == "Set ioctlsocket : FIONBIO ON")
                    return true;
            }
            return false;
        },
        Budget(5000)));
    auto start = std::chrono::steady_clock::now();
    server_->Close();
    EXPECT_TRUE(silent.WaitForEof(Budget(2000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              Budget(100) + std::chrono::milliseconds(50));
    EXPECT_EQ(serverInbox_.Count(kListenRejected), 0u);
}

// A TLS listener whose connection limit is taken by handshakes in progress refuses a new client
// with the end of the stream, not a reset, although its ClientHello arrived before the refusal.
TEST_F(TlsTest, ClientRefusedByAFullConnectionLimitSeesTheEndNotAReset) {
    // Each accept() waits until the test let it through, so that the client's first flight is
    // there before its connection is accepted. Shared with the accept thread's handler.
    auto gate = std::make_shared<norv_test::AcceptGate>();
    server_ = std::make_unique<IPCPacketChannel>();
    Inbox* inbox = &serverInbox_;
    server_->SetListenHandler([inbox, gate](IPCServerListenData1* e) {
        inbox->AddEvent(e);
        if (e->type == kListenAccepting) {
            gate->Pass(Budget(5000));
        }
        return 0;
    });
    server_->SetConnectionLimits(1, 0);
    IPCTlsOptions options = pki_->Options("server");
    Listen(&options);
    // A silent client: its handshake stays in progress and holds the one place.
    norv_test::PlainClient pending(port_);
    ASSERT_GE(pending.fd(), 0);
    gate->Open();
    ASSERT_TRUE(
        serverInbox_.Wait([&] { return serverInbox_.Count(kListenAccepting) == 2; }, Budget(5000)));
    norv_test::PlainClient refused(port_);
    ASSERT_GE(refused.fd(), 0);
    // A ClientHello's record header (handshake, TLS 1.0, 512 bytes) and its 512 bytes.
    std::string hello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    hello.resize(517, 'h');
    ASSERT_TRUE(refused.Send(hello));
    gate->Open();
    std::string rejected = serverInbox_.WaitEvent(kListenRejected);
    EXPECT_NE(rejected.find("connection limit reached (1)"), std::string::npos) << rejected;
    EXPECT_EQ(refused.ReadUntilEnd(Budget(5000)), 0)
        << "the refused client saw an error (ECONNRESET is " << ECONNRESET << "), not the end";
    gate->Release();
}

}  // namespace
