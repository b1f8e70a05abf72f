// Accept errors: with no descriptor left, accept() fails with EMFILE. The accept loop raises
// "AcceptLoop accept error: 24" at most once a second while it lasts, accepts each waiting
// connection it cannot serve with the descriptor it keeps in reserve and closes it at once (the
// peer sees the end instead of waiting in the backlog), never spins, and serves again once
// descriptors are free. Run in a child process, whose descriptor limit is lowered: never the
// test process's own.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/packet_fixture.h"
#include "support/sockets.h"
#include "support/test_support.h"
namespace {

#if !defined(_WIN32) && GTEST_HAS_DEATH_TEST

namespace sock = norv_test::sock;
using Clock = std::chrono::steady_clock;
using norv_test::Budget;
using norv_test::EventLog;
using norv_test::PacketLog;
using norv_test::PlainClient;

[[noreturn]] void Verdict(bool ok, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", ok ? "passed" : "FAILED", what.c_str());
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

// True when the peer's socket sees the end (EOF or a reset) within budget.
bool SeesEnd(int fd, std::chrono::milliseconds budget) {
    Clock::time_point until = Clock::now() + budget;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char byte;
        ssize_t n = recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
    return false;
}

constexpr int kPeers = 8;

void ServerOutOfDescriptors() {
    EventLog log;
    PacketLog packets;
    norv::IPCPacketChannel server;
    server.SetPAsycServerListenCallback(EventLog::Callback);
    server.SetPAsycPacketCallback(PacketLog::Callback);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr) {
        Verdict(false, "listen");
    }
    int port = norv::IPCChannel::GetBoundPort(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The peers' sockets exist before the limit falls; connecting takes no descriptor.
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(sock::OpenTcpSocket(false));
    }
    // The lowest free descriptor number becomes the limit: no descriptor can be made now.
    int lowest = dup(0);
    close(lowest);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
        Verdict(false, "setrlimit");
    }
    Clock::time_point start = Clock::now();
    for (int fd : peers) {
        if (sock::ConnectSocketTo(fd, address) != 0) {
            Verdict(false, "connect");
        }
    }
    int ended = 0;
    for (int fd : peers) {
        ended += SeesEnd(fd, Budget(1000)) ? 1 : 0;
    }
    // While the shortage lasts past a second, the report comes again.
    bool again = log.WaitFor(
        [](const std::vector<norv_test::Event>& events) {
            size_t n = 0;
            for (const norv_test::Event& e : events) {
                n += e.message == "AcceptLoop accept error: 24" ? 1 : 0;
            }
            return n >= 2;
        },
        Budget(3000));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    size_t reports = log.CountText("AcceptLoop accept error: 24");
    size_t accepting = log.Count(kListenAccepting);

    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : peers) {
        close(fd);
    }
    // Descriptors are free again: the next peer is served.
    PlainClient good(port);
    good.Send(norv_test::Frame(5, 6, 7, "served"));
    bool served = packets.WaitForCount(1, Budget(5000));

    std::string what = "ended " + std::to_string(ended) + " of " + std::to_string(kPeers) +
                       ", reports " + std::to_string(reports) + " in " + std::to_string(seconds) +
                       " s, accept calls " + std::to_string(accepting) + ", served " +
                       std::to_string(served);
    // The accept thread may wait in accept() with a descriptor it took before the limit fell:
    // the first peer may then be accepted and served as usual.
    Verdict(ended >= kPeers - 1 && again && reports <= static_cast<size_t>(seconds) + 1 &&
                // No spin: a shed per peer and a try every 100 ms meanwhile, not millions.
                accepting <= static_cast<size_t>(4 * kPeers + 15 * seconds + 10) && served,
            what);
}

TEST(AcceptErrorTest, OutOfDescriptorsIsReportedAndWaitingPeersSeeTheEnd) {
#if defined(__SANITIZE_ADDRESS__)
    // A false report, not a fault of the library. The asan preset adds UndefinedBehaviorSanitizer,
    // whose vptr check, on a type pair it has not cached yet, tests whether the vtable is readable
    // by writing it into a pipe it opens for the purpose. With fewer than two descriptors free,
    // pipe2() fails with EMFILE and the check reports "invalid vptr" ("<memory cannot be
    // printed>") on a live, fully built object. Seen here: in 14 of 77 runs the receive loop's
    // ReadingPaused() call of ReceiveHooks::ReadingPaused was reported just after the limit fell,
    // while the server and its hooks were alive (they are installed at the end of the constructor
    // and removed only after the receive thread has ended), and strace showed that thread's pipe2()
    // calls failing with EMFILE just before. The same child with two descriptors or more to spare
    // gave no report in 26 runs; a ten-line program making one vptr-checked call on a valid
    // object gets the same report with zero or one descriptor free, and none with two. The check
    // cannot be switched off for the child alone: it is compiled into the library, and a
    // "vptr_check:*" suppression is not consulted when the object's type cannot be read, which
    // fails the same way.
    GTEST_SKIP() << "false report: UndefinedBehaviorSanitizer's vptr check opens a pipe to read "
                    "the vtable, and with no descriptor left it fails (EMFILE) and reports a live "
                    "object's vptr as invalid";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ServerOutOfDescriptors(), ::testing::ExitedWithCode(0), "passed");
}

#else

TEST(AcceptErrorTest, OutOfDescriptorsIsReportedAndWaitingPeersSeeTheEnd) {
    GTEST_SKIP() << "lowers the descriptor limit (RLIMIT_NOFILE) of a child process, which "
                    "Windows has neither of";
}

#endif

}  // namespace
