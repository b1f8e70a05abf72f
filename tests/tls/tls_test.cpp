// TLS on the channels (SetTls): the library against openssl s_client and s_server byte for
// byte, mutual TLS and its failures with their verify codes, plaintext peers on either side,
// the handshake timeout, a certificate reload and pinning through kListenSecured, key updates
// while several threads send, and the queue limit's hold over a secured connection.
#include <gtest/gtest.h>
#include <norv/ipc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "tls/tls_support.h"

namespace {

using norv::IPCPacketChannel;
using norv::IPCTlsOptions;
using norv_test::Budget;
using norv_test::Child;
using norv_test::PlainClient;
using norv_test::TestPki;

struct Packet {
    IPCSocket1* socket;
    uint64_t value1;
    std::string payload;
};

// The frames of a byte stream a channel's client connection sent, without the 8-byte
// heartbeats (0x16 each) between them: the connection sends one after every heartbeat period
// in which it sent nothing (30 s by default), which a test on a loaded machine may well span.
// Bytes after the last whole frame are kept as they are.
std::string WithoutHeartbeats(const std::string& stream) {
    static const std::string kHeartbeat(8, '\x16');
    constexpr size_t kHeader = 36;
    std::string frames;
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.compare(at, kHeartbeat.size(), kHeartbeat) == 0) {
            at += kHeartbeat.size();
            continue;
        }
        uint64_t length = 0;
        if (stream.size() - at >= kHeader) {
            std::memcpy(&length, stream.data() + at + 28, sizeof length);
        }
        if (stream.size() - at < kHeader || stream.size() - at - kHeader < length) {
            frames.append(stream, at, std::string::npos);
            break;
        }
        frames.append(stream, at, kHeader + static_cast<size_t>(length));
        at += kHeader + static_cast<size_t>(length);
    }
    return frames;
}

// Where got differs from want, for a failure message that shows it.
std::string FirstDifference(const std::string& got, const std::string& want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           "; first difference at byte " + std::to_string(at);
}

// What one channel received and raised: its packet and listen handlers feed it.
class Inbox {
  public:
    void AddPacket(IPCPacket1* p) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (p->data != nullptr || p->value1 != 0) {
            packets_.push_back(Packet{p->socket, p->value1, std::string(p->data, p->length)});
        }
        changed_.notify_all();
    }
    void AddEvent(IPCServerListenData1* e) {
        if (std::getenv("NORV_TLS_TRACE") != nullptr) {
            std::fprintf(stderr, "event %d %s\n", e->type, e->message ? e->message : "");
        }
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        events_.push_back(
            norv_test::Event{e->type, e->socket, e->tick, e->message != nullptr ? e->message : ""});
        changed_.notify_all();
    }
    bool Wait(const std::function<bool()>& done, std::chrono::milliseconds budget) {
        std::unique_lock<std::recursive_mutex> hold(mutex_);
        return changed_.wait_for(hold, budget, done);
    }
    bool WaitPackets(size_t n) {
        return Wait([&] { return packets_.size() >= n; }, Budget(10000));
    }
    // Forgets what arrived so far, for a test that runs several cases in turn.
    void Clear() {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        packets_.clear();
        events_.clear();
    }
    // The first event of type, waited for; its text.
    std::string WaitEvent(int type) {
        std::string text = "(none)";
        Wait(
            [&] {
                for (const auto& e : events_) {
                    if (e.type == type) {
                        text = e.message;
                        return true;
                    }
                }
                return false;
            },
            Budget(10000));
        return text;
    }
    size_t Count(int type) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        size_t n = 0;
        for (const auto& e : events_) {
            n += e.type == type;
        }
        return n;
    }
    std::vector<norv_test::Event> Events() {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        return events_;
    }
    std::vector<Packet> Packets() {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        return packets_;
    }

  private:
    // Recursive: Wait's predicates may count.
    std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Packet> packets_;
    std::vector<norv_test::Event> events_;
};

// A packet channel whose handlers feed an inbox; echo sends every packet back.
std::unique_ptr<IPCPacketChannel> MakeChannel(Inbox* inbox, bool echo = false) {
    auto channel = std::make_unique<IPCPacketChannel>();
    IPCPacketChannel* self = channel.get();
    channel->SetListenHandler([inbox](IPCServerListenData1* e) {
        inbox->AddEvent(e);
        return 0;
    });
    channel->SetPacketHandler([inbox, echo, self](IPCPacket1* p) {
        inbox->AddPacket(p);
        if (echo && p->data != nullptr) {
            self->WritePacket(p);
        }
        std::free(p->data);
        std::free(p);
        return 0;
    });
    return channel;
}

std::string Payload(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        pki_ = TestPki::Get(&reason);
        if (pki_ == nullptr) {
            GTEST_SKIP() << reason;
        }
    }

    // Makes server_ (unless the test made it) listen with options on host (127.0.0.1 unless
    // set); fills listener_ and port_.
    void Listen(const IPCTlsOptions* options, bool echo = true) {
        if (!server_) {
            server_ = MakeChannel(&serverInbox_, echo);
        }
        ASSERT_TRUE(server_->SetTls(options));
        listener_ = server_->CreateServer(0, host_.c_str());
        ASSERT_NE(listener_, nullptr);
        port_ = norv::IPCChannel::GetBoundPort(listener_);
    }
    IPCSocket1* Connect(const IPCTlsOptions* options, int* code = nullptr) {
        if (!client_) {
            client_ = MakeChannel(&clientInbox_);
        }
        EXPECT_TRUE(client_->SetTls(options));
        client_->SetConnectTimeout(static_cast<int>(Budget(5000).count()));
        errno = 0;
        IPCSocket1* record = client_->CreateClient(port_, connectHost_.c_str());
        if (code != nullptr) {
            *code = errno;
        }
        return record;
    }
    static std::string Identity(IPCSocket1* record) {
        char text[512];
        if (norv::IPCChannel::GetPeerIdentity(record, text, sizeof text) != 0) {
            return "error " + std::to_string(errno);
        }
        return text;
    }

    const TestPki* pki_ = nullptr;
    Inbox serverInbox_;
    Inbox clientInbox_;
    // Clients before servers: the channels go in reverse order of declaration.
    std::unique_ptr<IPCPacketChannel> server_;
    std::unique_ptr<IPCPacketChannel> client_;
    IPCSocket1* listener_ = nullptr;
    int port_ = 0;
    std::string host_ = "127.0.0.1";         // Where Listen listens,
    std::string connectHost_ = "127.0.0.1";  // and where Connect connects.
};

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

TEST_F(TlsTest, ServerExchangesFramesWithOpensslClient) {
    IPCTlsOptions options = pki_->Options("server");
    Listen(&options);
    Child peer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-quiet",
                "-verify_return_error", "-verify_ip", "127.0.0.1", "-CAfile", pki_->Path("ca.crt"),
                "-cert", pki_->Path("client.crt"), "-key", pki_->Path("client.key")},
               false);
    ASSERT_TRUE(peer.Running());
    const std::string frames = norv_test::Frame(1, 2, 3, "hello") +
                               norv_test::Frame(4, 5, 6, Payload(70000, 1)) +
                               norv_test::Frame(7, 8, 9, "");
    ASSERT_TRUE(peer.Write(frames));
    // The echo comes back byte for byte (the empty packet is delivered, and echoed, too).
    ASSERT_TRUE(peer.ReadUntil(
        [&](const std::string& out) { return out.size() >= frames.size() - 36; }, Budget(10000)));
    EXPECT_EQ(peer.output(), frames.substr(0, frames.size() - 36));
    auto packets = serverInbox_.Packets();
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload, "hello");
    EXPECT_EQ(packets[1].payload, Payload(70000, 1));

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
    ASSERT_GT(acceptedAt, securedAt);
    EXPECT_EQ(Identity(events[acceptedAt].socket), pki_->Identity("client"));
    EXPECT_EQ(events[acceptedAt].socket, events[securedAt].socket);
}

TEST_F(TlsTest, ClientExchangesFramesWithOpensslServer) {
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
    IPCPacket1 packet{21, 23, 22, big.data(), big.size(), record};
    ASSERT_TRUE(client_->WritePacket(&packet));
    const std::string expected = norv_test::Frame(21, 22, 23, big);
    ASSERT_TRUE(peer.ReadUntil(
        [&](const std::string& out) { return WithoutHeartbeats(out).size() >= expected.size(); },
        Budget(10000)));
    const std::string frames = WithoutHeartbeats(peer.output());
    EXPECT_TRUE(frames == expected) << FirstDifference(frames, expected);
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

// A listener keeps the options it was made with when the channel goes back to plaintext before
// its first peer; a large send from kListenSecured waits for room like any other send.
TEST_F(TlsTest, ListenerKeepsItsOptionsAndTheSecuredCallbackSendsMuch) {
    const std::string big = Payload(16u << 20, 5);
    server_ = MakeChannel(&serverInbox_);
    IPCPacketChannel* server = server_.get();
    std::atomic<int> sent{-1};  // -1: not yet; 1: true; else errno + 2.
    server->SetListenHandler([&](IPCServerListenData1* e) {
        serverInbox_.AddEvent(e);
        if (e->type == kListenSecured) {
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
    ASSERT_TRUE(
        serverInbox_.Wait([&] { return serverInbox_.Count(kListenAccepted) == 1; }, Budget(5000)));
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

TEST_F(TlsTest, IdleTimeoutHeartbeatsTravelEncrypted) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    Listen(&options);
    server_->SetIdleTimeout(static_cast<int>(Budget(600).count()));
    IPCTlsOptions client = pki_->Options("");
    IPCSocket1* record = Connect(&client);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(clientInbox_.Wait(
        [&] {
            return clientInbox_.Count(kListenMessage) >= 2;  // Two heartbeats received.
        },
        Budget(5000)));
    for (const auto& e : clientInbox_.Events()) {
        EXPECT_EQ(e.message, "SelectRecv Heart Test Receive: 8");
    }
    IPCPacket1 packet{1, 2, 3, const_cast<char*>("alive"), 5, record};
    ASSERT_TRUE(client_->WritePacket(&packet));
    ASSERT_TRUE(clientInbox_.WaitPackets(1));
}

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

TEST_F(TlsTest, KeyUpdatesWhileEightThreadsSend) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    Listen(&options, false);
    Child peer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-CAfile",
                pki_->Path("ca.crt"), "-verify_return_error"},
               pki_->Path("keyupdate-errors.txt"));
    ASSERT_TRUE(peer.Running());
    std::string accepted = serverInbox_.WaitEvent(kListenAccepted);
    IPCSocket1* record = nullptr;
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
            std::vector<IPCPacket1> packets(kBatch);
            std::vector<IPCPacket1*> pointers;
            for (auto& p : packets) {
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
    for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(peer.Write("K\n"));
    }
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_FALSE(failed.load());
    auto ended = [&] {
        for (const auto& e : serverInbox_.Events()) {
            if (e.message.find("SelectRecv") != std::string::npos)
                return true;
        }
        return false;
    };
    const size_t frames = kThreads * kRounds * kBatch;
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
    EXPECT_EQ(count(peer.output()), frames);
    EXPECT_EQ(peer.output().find(":error:"), std::string::npos);
    std::ifstream errors(pki_->Path("keyupdate-errors.txt"));
    std::string said((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("KEYUPDATE"), std::string::npos) << said;
    EXPECT_EQ(said.find(":error:"), std::string::npos) << said;
    EXPECT_FALSE(ended());  // The connection never ended.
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
