// The end of a secured connection on the wire, both ways, against Python's ssl module: every
// end this side makes reaches the peer as close_notify (a clean end, not Python's "EOF occurred
// in violation of protocol"), a peer's close_notify is answered with ours, and a peer's FIN
// without one is a truncation: the text "SelectRecv TLS: truncated (no close_notify)", distinct
// from the clean end's, and the end of the connection after it, on a raw channel and a client.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tls/tls_support.h"

namespace {

using norv_test::Budget;
using norv_test::Child;
using norv_test::TestPki;

constexpr const char* kTruncated = "SelectRecv TLS: truncated (no close_notify)";
constexpr const char* kCleanEnd = "SelectRecv TLS: the peer ended the TLS session (close_notify)";

// The Python peer. Client modes connect to argv[2]; "serve" listens and prints its port.
//   read:     prints "ready", then how the stream ended: "clean" (close_notify), "truncated"
//             or "reset".
//   send:     sends the frame of argv[3] (hex) first, then as read.
//   cut:      sends "hello", then a FIN without close_notify; prints "cut".
//   unwrap:   sends "hello", then close_notify, and prints "unwrapped" once ours came back.
//   serve:    accepts one client, sends "hello", then a FIN without close_notify.
//   garbage:  sends "hello", then a record that fails its integrity check on the raw socket;
//             prints "sent".
constexpr const char* kPeer = R"(
import socket, ssl, sys
mode = sys.argv[1]
def out(text):
    print(text, flush=True)
if mode == "serve":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    out("port %d" % listener.getsockname()[1])
    raw, _ = listener.accept()
    s = context.wrap_socket(raw, server_side=True)
    s.sendall(b"hello")
    s.shutdown(socket.SHUT_WR)  # The ssl object is dropped first: no close_notify.
    raw.recv(1)
    out("cut")
    sys.exit(0)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
s = context.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[2]))),
                        suppress_ragged_eofs=False)  # A FIN without close_notify raises.
if mode in ("read", "send"):
    if mode == "send":
        s.sendall(bytes.fromhex(sys.argv[3]))
    out("ready")
    try:
        while s.recv(4096):
            pass
        out("clean")
    except ssl.SSLEOFError:
        out("truncated")
    except ConnectionResetError:
        out("reset")
elif mode == "cut":
    s.sendall(b"hello")
    s.shutdown(socket.SHUT_WR)
    out("cut")
    s.recv(1)  # The ssl object is gone: a plain read, until the end of the connection.
elif mode == "unwrap":
    s.sendall(b"hello")
    s.unwrap()
    out("unwrapped")
elif mode == "garbage":
    import os
    s.sendall(b"hello")
    os.write(s.fileno(), bytes([0x17, 0x03, 0x03, 0x00, 0x20]) + bytes(32))
    out("sent")
    s.recv(1)
)";

bool HavePython() {
    static const bool have = std::system("python3 -c 'import ssl' >/dev/null 2>&1") == 0;
    return have;
}

// A raw channel that logs, in order, its listen events' texts and its ProcessReceiveData calls.
class LoggingChannel : public norv::IPCChannel {
  public:
    LoggingChannel() {
        SetListenHandler([this](IPCServerListenData1* e) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (e->type == kListenAccepted) {
                accepted_ = e->socket;
            }
            log_.push_back(e->message != nullptr ? e->message : "");
            changed_.notify_all();
            return 0;
        });
    }
    ~LoggingChannel() override { StopThreads(); }

    void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) override {
        std::lock_guard<std::mutex> hold(mutex_);
        log_.push_back(data == nullptr ? "<end " + std::to_string(len) + ">"
                                       : "<data " + std::string(data, len) + ">");
        (void)socket;
        changed_.notify_all();
    }

    // Waits until the log holds text; its index, or -1.
    int WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> hold(mutex_);
        int at = -1;
        changed_.wait_for(hold, Budget(10000), [&] {
            for (size_t i = 0; i < log_.size(); ++i) {
                if (log_[i] == text) {
                    at = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return at;
    }
    IPCSocket1* WaitAccepted() {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, Budget(10000), [&] { return accepted_ != nullptr; });
        return accepted_;
    }
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t n = 0;
        for (const std::string& line : log_) {
            n += line == text;
        }
        return n;
    }
    std::string Dump() {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string all;
        for (const std::string& line : log_) {
            all += line + "\n";
        }
        return all;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
    IPCSocket1* accepted_ = nullptr;
};

class CloseNotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        pki_ = TestPki::Get(&reason);
        if (pki_ == nullptr) {
            GTEST_SKIP() << reason;
        }
        if (!HavePython()) {
            GTEST_SKIP() << "python3 with ssl is missing";
        }
    }
    void Listen() {
        server_ = std::make_unique<LoggingChannel>();
        norv::IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
        ASSERT_TRUE(server_->SetTls(&options));
        IPCSocket1* listener = server_->CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener, nullptr);
        port_ = norv::IPCChannel::GetBoundPort(listener);
    }
    std::unique_ptr<Child> Peer(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"python3", "-c", kPeer};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv);
    }
    static bool Says(Child& peer, const std::string& word) {
        return peer.ReadUntil(
            [&](const std::string& out) { return out.find(word) != std::string::npos; },
            Budget(10000));
    }

    const TestPki* pki_ = nullptr;
    std::unique_ptr<LoggingChannel> server_;
    int port_ = 0;
};

// Each way this side ends a connection; the peer reads close_notify every time.
struct EndCase {
    const char* name;
    void (*end)(norv::IPCChannel* channel, IPCSocket1* record);
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class CloseNotifyEndTest : public CloseNotifyTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CloseNotifyEndTest, PeerReadsACleanEnd) {
    Listen();
    auto peer = Peer({"read", std::to_string(port_)});
    ASSERT_TRUE(Says(*peer, "ready")) << peer->output();
    IPCSocket1* record = server_->WaitAccepted();
    ASSERT_NE(record, nullptr);
    GetParam().end(server_.get(), record);
    ASSERT_TRUE(peer->ReadUntil(
        [](const std::string& out) {
            return out.find("clean") != std::string::npos ||
                   out.find("truncated") != std::string::npos;
        },
        Budget(10000)))
        << peer->output();
    EXPECT_NE(peer->output().find("clean"), std::string::npos) << peer->output();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CloseNotifyEndTest,
    ::testing::Values(
        EndCase{"CloseClientRecord", [](norv::IPCChannel* c, IPCSocket1* r) { c->CloseClient(r); }},
        EndCase{"CloseClientAll", [](norv::IPCChannel* c, IPCSocket1*) { c->CloseClient(); }},
        EndCase{"Close", [](norv::IPCChannel* c, IPCSocket1*) { c->Close(); }},
        EndCase{"CloseWithLinger",
                [](norv::IPCChannel* c, IPCSocket1*) {
                    c->SetLinger(2000);
                    c->Close();
                }}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A cut (here a frame over the packet size limit) ends with a reset, and no close_notify
// before it: the peer never reads a clean end.
TEST_F(CloseNotifyTest, ACutIsNoCleanEnd) {
    norv::IPCPacketChannel server;
    server.SetMaxPacketSize(8);
    norv::IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
    ASSERT_TRUE(server.SetTls(&options));
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    std::string frame = norv_test::Frame(1, 2, 3, std::string(100, 'x'));
    std::string hex;
    char two[3];
    for (unsigned char c : frame) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    auto peer = Peer({"send", std::to_string(norv::IPCChannel::GetBoundPort(listener)), hex});
    ASSERT_TRUE(peer->ReadUntil(
        [](const std::string& out) {
            return out.find("clean") != std::string::npos ||
                   out.find("truncated") != std::string::npos ||
                   out.find("reset") != std::string::npos;
        },
        Budget(10000)))
        << peer->output();
    EXPECT_EQ(peer->output().find("clean"), std::string::npos) << peer->output();
}

// A FIN without close_notify: the data before it is delivered, then the truncation, then the
// end of the connection, which the raw channel's ProcessReceiveData hears once.
TEST_F(CloseNotifyTest, PeerFinWithoutCloseNotifyIsATruncation) {
    Listen();
    auto peer = Peer({"cut", std::to_string(port_)});
    const int truncated = server_->WaitFor(kTruncated);
    ASSERT_GE(truncated, 0) << server_->Dump() << peer->output();
    const int data = server_->WaitFor("<data hello>");
    const int end = server_->WaitFor("<end 0>");
    EXPECT_LT(data, truncated) << server_->Dump();
    EXPECT_LT(truncated, end) << server_->Dump();
    EXPECT_EQ(server_->Count("<end 0>"), 1u) << server_->Dump();
    EXPECT_EQ(server_->Count(kCleanEnd), 0u) << server_->Dump();
}

// The peer's close_notify is the clean end, and ours answers it.
TEST_F(CloseNotifyTest, PeerCloseNotifyIsACleanEndAndAnswered) {
    Listen();
    auto peer = Peer({"unwrap", std::to_string(port_)});
    ASSERT_TRUE(Says(*peer, "unwrapped")) << peer->output();
    const int clean = server_->WaitFor(kCleanEnd);
    ASSERT_GE(clean, 0) << server_->Dump();
    EXPECT_LT(server_->WaitFor("<data hello>"), clean);
    EXPECT_LT(clean, server_->WaitFor("<end 0>")) << server_->Dump();
    EXPECT_EQ(server_->Count(kTruncated), 0u) << server_->Dump();
}

// The client side: a server that cuts the stream is a truncation for a client channel too.
TEST_F(CloseNotifyTest, ClientSeesTheServersTruncation) {
    auto peer = Peer({"serve", pki_->Path("server.crt"), pki_->Path("server.key")});
    ASSERT_TRUE(Says(*peer, "port ")) << peer->output();
    const std::string& out = peer->output();
    const int port = std::atoi(out.c_str() + out.find("port ") + 5);
    LoggingChannel client;
    norv::IPCTlsOptions options = pki_->Options("", norv::kTlsVerifyNone);
    ASSERT_TRUE(client.SetTls(&options));
    client.SetHeartbeatInterval(0);
    ASSERT_NE(client.CreateClient(port, "127.0.0.1"), nullptr);
    const int truncated = client.WaitFor(kTruncated);
    ASSERT_GE(truncated, 0) << client.Dump();
    EXPECT_LT(client.WaitFor("<data hello>"), truncated) << client.Dump();
    EXPECT_LT(truncated, client.WaitFor("<end 0>")) << client.Dump();
}

// How a secured connection's stream ended, as the end handler is told: the peer's
// close_notify is its orderly end, a FIN without one a truncation, a record that fails its
// check a TLS error.
struct TlsEndCase {
    const char* mode;
    norv::IPCEndReason reason;
};

TEST_F(CloseNotifyTest, TheEndHandlerIsToldHowTheSessionEnded) {
    const TlsEndCase cases[] = {
        {"unwrap", norv::kEndPeerClosed},
        {"cut", norv::kEndTlsTruncated},
        {"garbage", norv::kEndTlsError},
    };
    for (const TlsEndCase& c : cases) {
        SCOPED_TRACE(c.mode);
        std::mutex mutex;
        std::condition_variable changed;
        int reason = 0;
        norv::IPCPacketChannel server;
        server.SetEndHandler([&](IPCSocket1*, norv::IPCEndReason why, int) {
            std::lock_guard<std::mutex> hold(mutex);
            reason = why;
            changed.notify_all();
        });
        norv::IPCTlsOptions options = pki_->Options("server", norv::kTlsVerifyNone);
        ASSERT_TRUE(server.SetTls(&options));
        IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener, nullptr);
        auto peer = Peer({c.mode, std::to_string(norv::IPCChannel::GetBoundPort(listener))});
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(changed.wait_for(hold, Budget(10000), [&] { return reason != 0; }))
            << peer->output();
        EXPECT_EQ(reason, c.reason) << peer->output();
    }
}

// Library to library: a CloseClient on one side is the clean end on the other.
TEST_F(CloseNotifyTest, LibraryPeersEndCleanly) {
    Listen();
    LoggingChannel client;
    norv::IPCTlsOptions options = pki_->Options("", norv::kTlsVerifyNone);
    ASSERT_TRUE(client.SetTls(&options));
    client.SetHeartbeatInterval(0);
    IPCSocket1* record = client.CreateClient(port_, "127.0.0.1");
    ASSERT_NE(record, nullptr);
    ASSERT_NE(server_->WaitAccepted(), nullptr);
    client.CloseClient(record);
    ASSERT_GE(server_->WaitFor(kCleanEnd), 0) << server_->Dump();
    EXPECT_EQ(server_->Count(kTruncated), 0u) << server_->Dump();
}

}  // namespace
