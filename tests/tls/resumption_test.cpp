// Session resumption (IPCTlsOptions::resumption) in both roles, against Python's ssl module,
// which says whether a handshake resumed: a library server's ticket resumes the next
// connection of a client that offers it, a library client offers the ticket of the server it
// connects to again, and with resumption off on either side every handshake is full.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tls/tls_support.h"

namespace {

using norv_test::Budget;
using norv_test::Child;
using norv_test::TestPki;

// client PORT FRAMEHEX [CERT KEY]: two connections; on each, sends the frame and reads its echo
// (which
//   also brings the server's ticket in), then the second offers the first one's session.
//   Prints "reused 0" and "reused 1|0".
// serve CERT KEY FRAMEHEX: prints its port, then for each of two connections whether it
//   resumed ("reused 0|1"), sends the frame on it and waits for its end.
constexpr const char* kPeer = R"(
import socket, ssl, sys
def out(text):
    print(text, flush=True)
if sys.argv[1] == "client":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    frame = bytes.fromhex(sys.argv[3])
    if len(sys.argv) > 5:
        context.load_cert_chain(sys.argv[4], sys.argv[5])
    session = None
    for round in range(2):
        raw = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
        s = context.wrap_socket(raw, session=session)
        s.sendall(frame)
        got = b""
        while len(got) < len(frame):
            got += s.recv(65536)
        out("reused %d" % int(s.session_reused))
        session = s.session
        s.close()
else:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(2)
    out("port %d" % listener.getsockname()[1])
    for round in range(2):
        raw, _ = listener.accept()
        s = context.wrap_socket(raw, server_side=True)
        out("reused %d" % int(s.session_reused))
        s.sendall(bytes.fromhex(sys.argv[4]))
        try:
            s.recv(1)
        except (ssl.SSLError, OSError):
            pass
        s.close()
)";

std::string Hex(const std::string& bytes) {
    std::string hex;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

class ResumptionTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        std::string reason;
        pki_ = TestPki::Get(&reason);
        if (pki_ == nullptr) {
            GTEST_SKIP() << reason;
        }
        if (std::system("python3 -c 'import ssl' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "python3 with ssl is missing";
        }
    }
    std::unique_ptr<Child> Peer(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"python3", "-c", kPeer};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv);
    }
    // Whether the peer printed both rounds; then *second is the second round's "reused" digit.
    static bool Rounds(Child& peer, char* first, char* second) {
        const bool both = peer.ReadUntil(
            [](const std::string& out) {
                size_t at = out.find("reused ");
                return at != std::string::npos &&
                       out.find("reused ", at + 1) != std::string::npos &&
                       out.size() > out.find("reused ", at + 1) + 7;
            },
            Budget(20000));
        if (both) {
            const std::string& out = peer.output();
            size_t at = out.find("reused ");
            *first = out[at + 7];
            *second = out[out.find("reused ", at + 1) + 7];
        }
        return both;
    }

    const TestPki* pki_ = nullptr;
};

// The library serves, without and with client certificates; GetParam(): its resumption
// setting. A resumed connection keeps the client's identity from its first handshake.
TEST_P(ResumptionTest, ServerTicketResumesTheNextConnection) {
    for (int verify : {norv::kTlsVerifyNone, norv::kTlsVerifyRequired}) {
        SCOPED_TRACE(verify);
        norv_test::EventLog log;
        norv::IPCPacketChannel server;
        norv::IPCPacketChannel* self = &server;
        server.SetPacketHandler([self](IPCPacket1* p) {
            if (p->data != nullptr) {
                self->WritePacket(p);
            }
            std::free(p->data);
            std::free(p);
            return 0;
        });
        server.SetPAsycServerListenCallback(&norv_test::EventLog::Callback);
        norv::IPCTlsOptions options = pki_->Options("server", verify);
        options.resumption = GetParam();
        ASSERT_TRUE(server.SetTls(&options));
        IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener, nullptr);
        std::vector<std::string> args{"client",
                                      std::to_string(norv::IPCChannel::GetBoundPort(listener)),
                                      Hex(norv_test::Frame(1, 2, 3, "resume"))};
        if (verify != norv::kTlsVerifyNone) {
            args.push_back(pki_->Path("client.crt"));
            args.push_back(pki_->Path("client.key"));
        }
        auto peer = Peer(args);
        char first = '?';
        char second = '?';
        ASSERT_TRUE(Rounds(*peer, &first, &second)) << peer->output();
        EXPECT_EQ(first, '0');
        EXPECT_EQ(second, GetParam() ? '1' : '0') << peer->output();
        std::vector<std::string> secured;
        for (const norv_test::Event& e : log.Events()) {
            if (e.type == kListenSecured) {
                secured.push_back(e.message);
            }
        }
        ASSERT_EQ(secured.size(), 2u);
        if (verify != norv::kTlsVerifyNone) {
            EXPECT_NE(secured[1].find(pki_->Identity("client")), std::string::npos) << secured[1];
        }
    }
}

// The library connects twice to one server; GetParam(): its resumption setting.
TEST_P(ResumptionTest, ClientOffersTheTicketOfTheServerItConnectsTo) {
    auto peer = Peer({"serve", pki_->Path("server.crt"), pki_->Path("server.key"),
                      Hex(norv_test::Frame(1, 2, 3, "hello"))});
    ASSERT_TRUE(peer->ReadUntil(
        [](const std::string& out) { return out.find('\n') != std::string::npos; }, Budget(10000)))
        << peer->output();
    const int port = std::atoi(peer->output().c_str() + peer->output().find("port ") + 5);
    norv::IPCPacketChannel client;
    // The server's frame comes after its ticket: once it is delivered, the ticket was taken.
    std::atomic<int> packets{0};
    client.SetPacketHandler([&](IPCPacket1* p) {
        packets += p->data != nullptr ? 1 : 0;
        std::free(p->data);
        std::free(p);
        return 0;
    });
    norv::IPCTlsOptions options = pki_->Options("", norv::kTlsVerifyNone);
    options.resumption = GetParam();
    ASSERT_TRUE(client.SetTls(&options));
    client.SetHeartbeatInterval(0);
    for (int round = 0; round < 2; ++round) {
        IPCSocket1* record = client.CreateClient(port, "127.0.0.1");
        ASSERT_NE(record, nullptr) << round;
        ASSERT_TRUE(norv_test::WaitUntil([&] { return packets.load() > round; }, Budget(10000)))
            << peer->output();
        client.CloseClient(record);
    }
    char first = '?';
    char second = '?';
    ASSERT_TRUE(Rounds(*peer, &first, &second)) << peer->output();
    EXPECT_EQ(first, '0');
    EXPECT_EQ(second, GetParam() ? '1' : '0') << peer->output();
}

INSTANTIATE_TEST_SUITE_P(Resumption, ResumptionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "On" : "Off");
                         });

}  // namespace
