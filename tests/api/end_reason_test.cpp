// Why a connection ended, as the three-argument end handler is told: a table of the ways a
// connection ends (its peer, this side's limits, this side's close) and the reason and error
// each one gives.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Frame;
using norv_test::PlainClient;
using norv_test::WaitUntil;

// A listening packet channel that keeps its one accepted connection and the end its end
// handler was told of.
struct Server {
    Server() {
        channel.SetListenHandler([this](IPCServerListenData1* event) {
            if (event->type == kListenAccepted) {
                accepted.store(event->socket);
            }
            return 0;
        });
        channel.SetEndHandler([this](IPCSocket1* socket, norv::IPCEndReason why, int code) {
            std::lock_guard<std::mutex> hold(mutex);
            ended = socket;
            reason = why;
            error = code;
        });
    }
    bool Ended() {
        std::lock_guard<std::mutex> hold(mutex);
        return ended != nullptr;
    }
    bool WaitForEnd() {
        return WaitUntil([this] { return Ended(); }, Budget(10000));
    }

    norv::IPCPacketChannel channel;
    std::atomic<IPCSocket1*> accepted{nullptr};
    std::mutex mutex;
    IPCSocket1* ended = nullptr;
    int reason = 0;
    int error = -1;
};

// Writes 1 MiB packets to the accepted connection (whose peer reads nothing) until the
// connection has ended; at most 256 of them. A write that gave up before any of its frame went
// out ends nothing, so the next one is tried.
void WriteUntilEnded(Server* server) {
    const std::string payload(1 << 20, 'x');
    for (int i = 0; i < 256 && !server->Ended(); ++i) {
        server->channel.WritePacket(server->accepted.load(), payload.data(), payload.size());
    }
}

struct EndCase {
    const char* name;
    std::function<void(norv::IPCPacketChannel*)> set;  // Settings before the connection.
    std::function<void(Server*, PlainClient*)> end;    // What ends it.
    norv::IPCEndReason reason;
    int error;
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class EndReasonTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndReasonTest, TheEndHandlerIsToldWhy) {
    const EndCase& c = GetParam();
#if defined(_WIN32)
    if (c.reason == norv::kEndPeerReset) {
        GTEST_SKIP() << "wine hands a peer's reset to recv() as the orderly end of its stream";
    }
#endif
    Server server;
    if (c.set) {
        c.set(&server.channel);
    }
    IPCSocket1* listener = server.channel.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    PlainClient peer(norv::IPCChannel::GetBoundPort(listener));
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() != nullptr; }, Budget(5000)));
    c.end(&server, &peer);
    ASSERT_TRUE(server.WaitForEnd());
    std::lock_guard<std::mutex> hold(server.mutex);
    EXPECT_EQ(server.ended, server.accepted.load());
    EXPECT_EQ(server.reason, c.reason);
    EXPECT_EQ(server.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EndReasonTest,
    ::testing::Values(
        EndCase{"PeerCloses", nullptr, [](Server*, PlainClient* peer) { peer->Close(); },
                norv::kEndPeerClosed, 0},
        EndCase{"PeerResets", nullptr, [](Server*, PlainClient* peer) { peer->Reset(); },
                norv::kEndPeerReset, ECONNRESET},
        EndCase{"PeerFallsSilent", [](norv::IPCPacketChannel* c) { c->SetIdleTimeout(300); },
                [](Server*, PlainClient*) {}, norv::kEndIdleTimeout, ETIMEDOUT},
        EndCase{"FrameTooLarge", [](norv::IPCPacketChannel* c) { c->SetMaxPacketSize(16); },
                [](Server*, PlainClient* peer) {
                    ASSERT_TRUE(peer->Send(Frame(1, 0, 0, std::string(64, 'x'))));
                },
                norv::kEndFrameRefused, 0},
        EndCase{"CloseClientHere", nullptr,
                [](Server* server, PlainClient*) { server->channel.CloseClient(); },
                norv::kEndClosedHere, 0},
        EndCase{"SendTimesOutMidFrame", [](norv::IPCPacketChannel* c) { c->SetSendTimeout(200); },
                [](Server* server, PlainClient*) { WriteUntilEnded(server); },
                norv::kEndSendTimeout, ETIMEDOUT},
        EndCase{"SendQueueFullEnds",
                [](norv::IPCPacketChannel* c) {
                    c->SetSendQueue(1 << 20);
                    c->SetSendQueuePolicy(norv::kSendQueueEnd);
                },
                [](Server* server, PlainClient*) { WriteUntilEnded(server); },
                norv::kEndSendQueueFull, ENOBUFS}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
