// What the TLS settings hold against a peer that does not play fair: the key exchange groups a
// listener accepts (openssl s_client offering each, and a captured finite-field hello replayed
// on many connections), an identity that a chosen subject cannot forge and that outlives the
// connection, encrypted keys with and without their password (and never a prompt), a verifying
// server's trust anchors, and the per-thread reason of a refused SetTls.
#include <gtest/gtest.h>
#include <norv/ipc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The listen events of one channel, recorded by its listen handler.
class Events {
  public:
    void Add(IPCServerListenData1* e) {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back({e->type, e->socket, e->tick, e->message ? e->message : ""});
    }
    std::vector<norv_test::Event> All() {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    std::vector<norv_test::Event> OfType(int type) {
        std::vector<norv_test::Event> found;
        for (const auto& e : All()) {
            if (e.type == type) {
                found.push_back(e);
            }
        }
        return found;
    }
    bool WaitCount(int type, size_t n) {
        return norv_test::WaitUntil([&] { return OfType(type).size() >= n; }, Budget(10000));
    }
    // The end-of-connection packets the dispatch thread delivered.
    void AddEnd() {
        std::lock_guard<std::mutex> hold(mutex_);
        ++ends_;
    }
    bool WaitEnds(size_t n) {
        return norv_test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(mutex_);
                return ends_ >= n;
            },
            Budget(10000));
    }

  private:
    std::mutex mutex_;
    std::vector<norv_test::Event> events_;
    size_t ends_ = 0;
};

std::unique_ptr<IPCPacketChannel> MakeChannel(Events* events) {
    auto channel = std::make_unique<IPCPacketChannel>();
    channel->SetListenHandler([events](IPCServerListenData1* e) {
        events->Add(e);
        return 0;
    });
    channel->SetPacketHandler([events](IPCPacket1* p) {
        if (p->data == nullptr && p->length == 0 && p->value1 == 0 && p->value2 == 0 &&
            p->value3 == 0) {
            events->AddEnd();
        }
        std::free(p->data);
        std::free(p);
        return 0;
    });
    return channel;
}

// The reason text of the calling thread's last SetTls.
std::string LastErrorText() {
    char text[512];
    norv::IPCChannel::GetLastErrorText(text, sizeof text);
    return text;
}

class TlsConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        pki_ = TestPki::Get(&reason);
        if (pki_ == nullptr) {
            GTEST_SKIP() << reason;
        }
    }
    // server_ listens on 127.0.0.1 with options; fills listener_ and port_.
    void Listen(const IPCTlsOptions& options) {
        server_ = MakeChannel(&serverEvents_);
        ASSERT_TRUE(server_->SetTls(&options)) << LastErrorText();
        listener_ = server_->CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener_, nullptr);
        port_ = norv::IPCChannel::GetBoundPort(listener_);
    }
    IPCSocket1* Connect(const IPCTlsOptions& options) {
        if (!client_) {
            client_ = MakeChannel(&clientEvents_);
        }
        EXPECT_TRUE(client_->SetTls(&options)) << LastErrorText();
        client_->SetConnectTimeout(static_cast<int>(Budget(5000).count()));
        return client_->CreateClient(port_, "127.0.0.1");
    }
    // openssl s_client against port_ with the extra arguments; its whole output once it ended
    // (stdin closed at once: it handshakes, prints and leaves).
    std::string RunClient(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{
            "openssl",    "s_client", "-connect",           "127.0.0.1:" + std::to_string(port_),
            "-brief",     "-CAfile",  pki_->Path("ca.crt"), "-verify_return_error",
            "-verify_ip", "127.0.0.1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Child peer(argv);
        EXPECT_TRUE(peer.Running());
        peer.CloseInput();
        EXPECT_GE(peer.Wait(Budget(10000)), 0) << "s_client did not end";
        return peer.output();
    }
    // A leaf certificate name.crt / name.key signed by ca with the given -subj text.
    bool MakeLeaf(const std::string& name, const std::string& subject, std::string* reason) {
        return pki_->Run(
                   "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-keyout " +
                       name + ".key -subj '" + subject + "' -out " + name + ".csr",
                   reason) &&
               pki_->Run("openssl x509 -req -in " + name +
                             ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 -out " + name +
                             ".crt",
                         reason);
    }

    const TestPki* pki_ = nullptr;
    Events serverEvents_;
    Events clientEvents_;
    // Clients before servers: the channels go in reverse order of declaration.
    std::unique_ptr<IPCPacketChannel> server_;
    std::unique_ptr<IPCPacketChannel> client_;
    IPCSocket1* listener_ = nullptr;
    int port_ = 0;
};

// ---- Key exchange groups ----------------------------------------------------------------------

struct GroupCase {
    const char* name;
    const char* serverGroups;         // IPCTlsOptions::groups.
    std::vector<std::string> client;  // s_client's arguments: what it offers.
    const char* key;                  // In "Server Temp Key: ..."; "" when refused.
};

void PrintTo(const GroupCase& c, std::ostream* os) {
    *os << c.name;
}

class TlsGroupTest : public TlsConfigTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(TlsGroupTest, ListenerAcceptsOnlyItsGroups) {
    const GroupCase& c = GetParam();
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    options.groups = c.serverGroups;
    Listen(options);
    const std::string out = RunClient(c.client);
    if (*c.key != '\0') {
        EXPECT_NE(out.find(std::string("Server Temp Key: ") + c.key), std::string::npos) << out;
        EXPECT_TRUE(serverEvents_.WaitCount(kListenAccepted, 1));
    } else {
        EXPECT_EQ(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
        ASSERT_TRUE(serverEvents_.WaitCount(kListenRejected, 1));
        EXPECT_TRUE(serverEvents_.OfType(kListenAccepted).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, TlsGroupTest,
    ::testing::Values(
        GroupCase{"DefaultTakesX25519", nullptr, {"-groups", "X25519"}, "X25519"},
        // TLS 1.2 lets the server choose among the client's groups: its own order wins.
        GroupCase{
            "Tls12PrefersX25519", nullptr, {"-tls1_2", "-groups", "P-384:P-256:X25519"}, "X25519"},
        GroupCase{"DefaultTakesP256", nullptr, {"-groups", "P-256"}, "ECDH, prime256v1"},
        GroupCase{"DefaultTakesP384", nullptr, {"-groups", "P-384"}, "ECDH, secp384r1"},
        GroupCase{"EmptyIsTheDefault", "", {"-groups", "X25519"}, "X25519"},
        GroupCase{"DefaultRefusesFfdhe8192", nullptr, {"-groups", "ffdhe8192"}, ""},
        GroupCase{"DefaultRefusesEveryFiniteField",
                  nullptr,
                  {"-groups", "ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192"},
                  ""},
        GroupCase{"DefaultRefusesP521", nullptr, {"-groups", "P-521"}, ""},
        GroupCase{"DefaultRefusesX448", nullptr, {"-groups", "X448"}, ""},
        GroupCase{"Tls12DefaultRefusesFfdhe", nullptr, {"-tls1_2", "-groups", "ffdhe2048"}, ""},
        GroupCase{
            "Tls12DefaultTakesP256", nullptr, {"-tls1_2", "-groups", "P-256"}, "ECDH, prime256v1"},
        GroupCase{"FiniteFieldWhenNamed", "ffdhe2048", {"-groups", "ffdhe2048"}, "DH, 2048 bits"},
        GroupCase{"NamedListOnly", "P-256", {"-groups", "X25519:P-384"}, ""}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

// The attack of a costly group without the cost to the attacker: one ClientHello that offers
// only ffdhe8192, captured once and sent again on many connections at once. The default
// groups refuse each at once with an alert (nothing computed), and a real client still gets
// in meanwhile; only a listener that names ffdhe8192 answers the same bytes with a ServerHello.
TEST_F(TlsConfigTest, ReplayedFiniteFieldHelloIsRefusedByTheDefaultGroups) {
    std::string hello;
    {
        norv_test::PlainListener capture;
        Child peer(
            {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(capture.port()),
             "-tls1_3", "-groups", "ffdhe8192", "-quiet"},
            false);
        ASSERT_TRUE(peer.Running());
        PlainClient accepted(capture.Accept(Budget(10000)), true);
        ASSERT_GE(accepted.fd(), 0);
        const std::string header = accepted.ReadExactly(5, Budget(10000));
        ASSERT_EQ(header.size(), 5u);
        ASSERT_EQ(header[0], 0x16) << "not a handshake record";
        const size_t length =
            (static_cast<unsigned char>(header[3]) << 8) | static_cast<unsigned char>(header[4]);
        hello = header + accepted.ReadExactly(length, Budget(10000));
        ASSERT_EQ(hello.size(), 5 + length);
    }
    Listen(pki_->Options("server", norv::kTlsVerifyNone));
    constexpr size_t kReplays = 50;
    std::vector<std::unique_ptr<PlainClient>> replays;
    for (size_t i = 0; i < kReplays; ++i) {
        replays.push_back(std::make_unique<PlainClient>(port_));
        ASSERT_GE(replays.back()->fd(), 0);
        ASSERT_TRUE(replays.back()->Send(hello));
    }
    // A real client while the replays are in: it gets in.
    IPCSocket1* real = Connect(pki_->Options(""));
    EXPECT_NE(real, nullptr);
    for (auto& replay : replays) {
        const std::string answer = replay->ReadExactly(7, Budget(10000));
        ASSERT_EQ(answer.size(), 7u);
        EXPECT_EQ(answer[0], 0x15) << "an alert record";
        EXPECT_EQ(answer[5], 2) << "fatal";
        EXPECT_TRUE(replay->WaitForEof(Budget(10000)));
    }
    ASSERT_TRUE(serverEvents_.WaitCount(kListenRejected, kReplays));
    for (const auto& e : serverEvents_.OfType(kListenRejected)) {
        EXPECT_NE(e.message.find("no suitable key share"), std::string::npos) << e.message;
    }
    EXPECT_TRUE(serverEvents_.WaitCount(kListenAccepted, 1));

    // Named, the group is served: the same bytes get a ServerHello.
    client_.reset();
    IPCTlsOptions named = pki_->Options("server", norv::kTlsVerifyNone);
    named.groups = "ffdhe8192";
    Listen(named);
    PlainClient replay(port_);
    ASSERT_TRUE(replay.Send(hello));
    const std::string answer = replay.ReadExactly(1, Budget(20000));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0], 0x16) << "a handshake record";
}

// ---- The peer's identity ----------------------------------------------------------------------

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// A certificate from the trusted CA whose subject carries ";sha256=<the victim's fingerprint>",
// a control character and enough length to be cut in the kListenSecured text: the identity
// still begins with its own fingerprint, whole, and the subject's ";" is escaped.
TEST_F(TlsConfigTest, ForgedSubjectCannotPassForAnotherFingerprint) {
    const std::string victim = pki_->Fingerprint("client");
    const std::string filler(60, 'o');
    std::string reason;
    ASSERT_TRUE(MakeLeaf("forged",
                         "/L=x;sha256=" + victim + "/OU=" + filler + "/OU=" + filler +
                             "/OU=" + filler + "/CN=forged\x01" + "end",
                         &reason))
        << reason;
    const std::string own = pki_->Fingerprint("forged");
    ASSERT_EQ(own.size(), 64u);
    ASSERT_NE(own, victim);
    Listen(pki_->Options("server", norv::kTlsVerifyRequired));
    IPCSocket1* record = Connect(pki_->Options("forged"));
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(serverEvents_.WaitCount(kListenAccepted, 1));
    IPCSocket1* accepted = serverEvents_.OfType(kListenAccepted)[0].socket;

    char text[1024];
    ASSERT_EQ(norv::IPCChannel::GetPeerIdentity(accepted, text, sizeof text), 0);
    const std::string identity = text;
    EXPECT_EQ(identity, pki_->Identity("forged"));
    EXPECT_EQ(identity.substr(0, 7 + 64 + 9), "sha256=" + own + ";subject=");
    EXPECT_EQ(identity.find(';'), 71u) << "the first ';' ends the fingerprint";
    EXPECT_NE(identity.find("L=x\\;sha256=" + victim), std::string::npos) << identity;
    EXPECT_NE(identity.find("CN=forged\\01end"), std::string::npos) << identity;
    for (char ch : identity) {
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << static_cast<int>(ch);
    }
    unsigned char digest[32];
    ASSERT_EQ(norv::IPCChannel::GetPeerFingerprint(accepted, digest), 0);
    EXPECT_EQ(std::vector<unsigned char>(digest, digest + 32), FromHex(own));

    // The event's text is cut, but after the whole fingerprint.
    const std::string secured = serverEvents_.OfType(kListenSecured)[0].message;
    EXPECT_LT(secured.size(), identity.size());
    const size_t at = secured.find("sha256=");
    ASSERT_NE(at, std::string::npos) << secured;
    EXPECT_EQ(secured.substr(at, 7 + 64 + 1), "sha256=" + own + ";") << secured;
}

// The identity belongs to the record, not to the connection: it reads the same once the peer
// has closed and the server's loop ended the connection; plaintext and listening records have
// none.
TEST_F(TlsConfigTest, IdentityOutlivesTheConnection) {
    Listen(pki_->Options("server", norv::kTlsVerifyOptional));
    IPCSocket1* named = Connect(pki_->Options("client"));
    ASSERT_NE(named, nullptr);
    IPCSocket1* anonymous = Connect(pki_->Options(""));
    ASSERT_NE(anonymous, nullptr);
    ASSERT_TRUE(serverEvents_.WaitCount(kListenAccepted, 2));
    const auto accepted = serverEvents_.OfType(kListenAccepted);
    client_.reset();  // Both connections end from the client's side.
    ASSERT_TRUE(serverEvents_.WaitEnds(2));

    char text[512];
    ASSERT_EQ(norv::IPCChannel::GetPeerIdentity(accepted[0].socket, text, sizeof text), 0);
    EXPECT_EQ(text, pki_->Identity("client"));
    unsigned char digest[32];
    ASSERT_EQ(norv::IPCChannel::GetPeerFingerprint(accepted[0].socket, digest), 0);
    EXPECT_EQ(std::vector<unsigned char>(digest, digest + 32),
              FromHex(pki_->Fingerprint("client")));
    EXPECT_EQ(norv::IPCChannel::GetPeerFingerprint(accepted[1].socket, digest), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(norv::IPCChannel::GetPeerIdentity(accepted[1].socket, text, sizeof text), -1);
    EXPECT_EQ(errno, ENOENT);

    struct Bad {
        const char* what;
        IPCSocket1* record;
        unsigned char* digest;
        int code;
    };
    auto plain = MakeChannel(&clientEvents_);
    IPCSocket1* plainListener = plain->CreateServer(0, "127.0.0.1");
    ASSERT_NE(plainListener, nullptr);
    const Bad bad[] = {{"null record", nullptr, digest, EINVAL},
                       {"null digest", accepted[0].socket, nullptr, EINVAL},
                       {"TLS listener", listener_, digest, ENOTCONN},
                       {"plaintext listener", plainListener, digest, ENOTCONN}};
    for (const Bad& b : bad) {
        errno = 0;
        EXPECT_EQ(norv::IPCChannel::GetPeerFingerprint(b.record, b.digest), -1) << b.what;
        EXPECT_EQ(errno, b.code) << b.what;
    }
}

// ---- Keys, trust anchors, reasons -------------------------------------------------------------

// Whatever the calls in between write to this process's stdout and stderr (OpenSSL's prompt
// for a pass phrase would go there or to the terminal).
class CapturedOutput {
  public:
    CapturedOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        if (file_ != nullptr) {
            dup2(fileno(file_), 1);
            dup2(fileno(file_), 2);
        }
    }
    ~CapturedOutput() {
        Restore();
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    // Puts stdout and stderr back; what was written meanwhile.
    std::string Restore() {
        if (savedOut_ < 0) {
            return text_;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
        savedOut_ = savedErr_ = -1;
        if (file_ != nullptr) {
            std::rewind(file_);
            char buffer[512];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
                text_.append(buffer, n);
            }
        }
        return text_;
    }

  private:
    std::FILE* file_ = nullptr;
    int savedOut_ = -1;
    int savedErr_ = -1;
    std::string text_;
};

// The server key encrypted two ways (PKCS#8 and OpenSSL's older PEM encryption): served with
// its password; refused without it (EINVAL) and with a wrong one (EKEYREJECTED), each with its
// reason and without a word to the terminal.
TEST_F(TlsConfigTest, EncryptedKeyWithAndWithoutItsPassword) {
    std::string reason;
    ASSERT_TRUE(
        pki_->Run("openssl pkey -in server.key -aes256 -passout pass:s3cret "
                  "-out server-pkcs8.key",
                  &reason))
        << reason;
    ASSERT_TRUE(
        pki_->Run("openssl ec -in server.key -aes256 -passout pass:s3cret "
                  "-out server-legacy.key",
                  &reason))
        << reason;
    for (const char* file : {"server-pkcs8.key", "server-legacy.key"}) {
        SCOPED_TRACE(file);
        IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
        options.keyFile = pki_->Path(file);
        auto channel = MakeChannel(&serverEvents_);
        struct Attempt {
            const char* password;
            int code;
            std::string text;
        };
        const Attempt refused[] = {
            {nullptr, EINVAL,
             "key file " + options.keyFile + ": the key is encrypted and no keyPassword is given"},
            {"wrong", EKEYREJECTED,
             "key file " + options.keyFile + ": keyPassword does not decrypt the key"},
            {"", EKEYREJECTED,
             "key file " + options.keyFile + ": keyPassword does not decrypt the key"}};
        for (const Attempt& a : refused) {
            options.keyPassword = a.password;
            CapturedOutput output;
            errno = 0;
            const bool set = channel->SetTls(&options);
            const int code = errno;
            const std::string text = LastErrorText();
            EXPECT_EQ(output.Restore(), "");
            EXPECT_FALSE(set);
            EXPECT_EQ(code, a.code);
            EXPECT_EQ(text, a.text);
        }
        {
            // An encrypted key where trust anchors belong is no certificate, and no prompt.
            IPCTlsOptions misplaced = pki_->Options("server");
            misplaced.caFile = options.keyFile;
            CapturedOutput output;
            EXPECT_FALSE(channel->SetTls(&misplaced));
            const int code = errno;
            EXPECT_EQ(output.Restore(), "");
            EXPECT_EQ(code, EINVAL);
        }
        // The password is read during the call only: a buffer that changes afterwards changes
        // nothing.
        char password[] = "s3cret";
        options.keyPassword = password;
        ASSERT_TRUE(channel->SetTls(&options)) << LastErrorText();
        EXPECT_EQ(LastErrorText(), "");
        std::memset(password, 'x', sizeof password - 1);
        server_ = std::move(channel);
        listener_ = server_->CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener_, nullptr);
        port_ = norv::IPCChannel::GetBoundPort(listener_);
        IPCSocket1* record = Connect(pki_->Options(""));
        ASSERT_NE(record, nullptr);
        char identity[512];
        ASSERT_EQ(norv::IPCChannel::GetPeerIdentity(record, identity, sizeof identity), 0);
        EXPECT_EQ(identity, pki_->Identity("server"));
        client_.reset();
        server_.reset();
    }
}

// "system" is the system's store, named: a verifying server may use it, and it does not trust
// the suite's private CA; a client with its own certificate needs the word too.
TEST_F(TlsConfigTest, SystemStoreOnlyWhenNamed) {
    IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyRequired);
    options.caFile = "system";
    Listen(options);
    IPCSocket1* record = Connect(pki_->Options("client"));
    EXPECT_EQ(record, nullptr);
    ASSERT_TRUE(serverEvents_.WaitCount(kListenRejected, 1));
    const std::string rejected = serverEvents_.OfType(kListenRejected)[0].message;
    EXPECT_NE(rejected.find("certificate verify failed"), std::string::npos) << rejected;

    auto channel = MakeChannel(&clientEvents_);
    IPCTlsOptions client = pki_->Options("client");
    client.caFile.clear();
    EXPECT_FALSE(channel->SetTls(&client));
    EXPECT_EQ(errno, EINVAL);
    client.caFile = "system";
    EXPECT_TRUE(channel->SetTls(&client)) << LastErrorText();
    client = pki_->Options("");  // Without a certificate of its own: empty is the system's.
    client.caFile.clear();
    EXPECT_TRUE(channel->SetTls(&client)) << LastErrorText();
}

// Each thread has its own reason; a SetTls that succeeds empties its thread's; a short buffer
// gets the text cut and the whole length back.
TEST_F(TlsConfigTest, LastErrorTextIsPerThreadAndCut) {
    auto channel = MakeChannel(&serverEvents_);
    IPCTlsOptions missing = pki_->Options("server");
    missing.certificateFile = pki_->Path("missing.crt");
    const std::string expected = "certificate file " + missing.certificateFile + ": no such file";
    ASSERT_FALSE(channel->SetTls(&missing));
    std::string other = "(not run)";
    std::thread([&] {
        other = LastErrorText();
        IPCTlsOptions good = pki_->Options("server");
        EXPECT_TRUE(channel->SetTls(&good));
    }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(LastErrorText(), expected);

    char small[8];
    EXPECT_EQ(norv::IPCChannel::GetLastErrorText(small, sizeof small),
              static_cast<int>(expected.size()));
    EXPECT_STREQ(small, expected.substr(0, 7).c_str());
    EXPECT_EQ(norv::IPCChannel::GetLastErrorText(nullptr, 0), static_cast<int>(expected.size()));

    IPCTlsOptions good = pki_->Options("server");
    ASSERT_TRUE(channel->SetTls(&good));
    EXPECT_EQ(LastErrorText(), "");
}

}  // namespace
