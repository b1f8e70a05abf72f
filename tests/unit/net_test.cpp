// The socket calls of the platform layer against their contracts, on 127.0.0.1: the end of a
// stream after either side's shutdown, an accept ended by its listener's shutdown, a
// non-blocking connect, sends that must not wait or go to a reset peer, the look at waiting
// input, and the wake pipe. The same checks run on Windows, where the calls translate Winsock.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "support/test_support.h"

namespace {

namespace net = norv::detail::net;
using norv_test::Budget;

int Ms(std::chrono::milliseconds budget) {
    return static_cast<int>(budget.count());
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket bound to 127.0.0.1 with a port of the system's choice (-1 on failure); *address
// gets the address it is bound to.
int BoundSocket(sockaddr_in* address) {
    int fd = net::OpenTcpSocket(false);
    *address = Loopback(0);
    if (fd < 0 || net::BindSocket(fd, *address) != 0 || net::LocalAddress(fd, address) != 0) {
        if (fd >= 0) {
            net::CloseSocket(fd);
        }
        return -1;
    }
    return fd;
}

// A listener on 127.0.0.1 and one connection to it: client and server are its two ends.
class NetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_ = BoundSocket(&address_);
        ASSERT_GE(listener_, 0);
        ASSERT_EQ(net::ListenSocket(listener_, 16), 0);
        client_ = net::OpenTcpSocket(false);
        ASSERT_GE(client_, 0);
        ASSERT_EQ(net::ConnectSocketTo(client_, address_), 0) << net::ErrorText(errno);
        sockaddr_in peer{};
        server_ = net::AcceptConnection(listener_, &peer, nullptr, nullptr);
        ASSERT_GE(server_, 0) << net::ErrorText(errno);
        sockaddr_in local{};
        ASSERT_EQ(net::LocalAddress(client_, &local), 0);
        EXPECT_EQ(peer.sin_port, local.sin_port);
    }

    void TearDown() override {
        for (int fd : {server_, client_, listener_}) {
            if (fd >= 0) {
                net::CloseSocket(fd);
            }
        }
    }

    // Waits up to budget for fd to become readable; true when it did.
    static bool Readable(int fd, std::chrono::milliseconds budget) {
        return net::PollOne(fd, net::kPollIn, Ms(budget), nullptr) > 0;
    }

    sockaddr_in address_{};
    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
};

TEST_F(NetTest, BytesThenTheEndArriveAfterShutdownSendAndReadsEndAfterShutdownHere) {
    ASSERT_EQ(net::SendBytes(client_, "abc", 3, false), 3);
    net::ShutdownSend(client_);
    std::string got;
    char buffer[16];
    ssize_t n = 1;
    for (int i = 0; i < 8 && n > 0 && Readable(server_, Budget(2000)); ++i) {
        n = net::ReceiveBytes(server_, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(n, 0) << "the end of the stream, not an error";
    // The write side of the client is shut; its read side still takes the server's bytes.
    ASSERT_EQ(net::SendBytes(server_, "d", 1, false), 1);
    ASSERT_TRUE(Readable(client_, Budget(2000)));
    EXPECT_EQ(net::ReceiveBytes(client_, buffer, sizeof buffer), 1);
    // Shut down on this side: reads give the end of the stream at once.
    net::ShutdownSocket(client_);
    EXPECT_EQ(net::ReceiveBytes(client_, buffer, sizeof buffer), 0);
}

TEST_F(NetTest, AcceptWaitingOnAListenerEndsWithEinvalWhenTheListenerIsShutDown) {
    std::promise<std::pair<int, int>> result;
    std::future<std::pair<int, int>> done = result.get_future();
    std::thread waiter([&] {
        sockaddr_in peer{};
        int fd = net::AcceptConnection(listener_, &peer, nullptr, nullptr);
        int code = errno;
        result.set_value({fd, code});
    });
    net::ShutdownSocket(listener_);
    const bool ended = done.wait_for(Budget(5000)) == std::future_status::ready;
    int extra = -1;
    if (!ended) {
        // A connection ends the wait that the shutdown did not.
        extra = net::OpenTcpSocket(false);
        net::ConnectSocketTo(extra, address_);
    }
    waiter.join();
    std::pair<int, int> outcome = done.get();
    if (extra >= 0) {
        net::CloseSocket(extra);
    }
    if (outcome.first >= 0) {
        net::CloseSocket(outcome.first);
    }
    ASSERT_TRUE(ended) << "the shutdown did not end the accept";
    EXPECT_EQ(outcome.first, -1);
    EXPECT_EQ(outcome.second, EINVAL) << net::ErrorText(outcome.second);
}

// To the listener, and to a port bound without listening, which refuses the connection.
TEST_F(NetTest, NonBlockingConnectCompletesThroughPollAndSoError) {
    sockaddr_in refusing{};
    int bound = BoundSocket(&refusing);
    ASSERT_GE(bound, 0);
    const struct {
        const char* name;
        sockaddr_in to;
        int error;
    } cases[] = {{"listener", address_, 0}, {"bound, not listening", refusing, ECONNREFUSED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = net::OpenTcpSocket(true);
        ASSERT_GE(fd, 0);
        int error = 0;
        if (net::ConnectSocketTo(fd, c.to) != 0) {
            error = errno;
        }
        if (error == EINPROGRESS) {
            short revents = 0;
            EXPECT_GT(net::PollOne(fd, net::kPollOut, Ms(Budget(5000)), &revents), 0);
            EXPECT_EQ(net::GetIntOption(fd, SOL_SOCKET, SO_ERROR, &error), 0);
        }
        EXPECT_EQ(error, c.error) << net::ErrorText(error);
        net::CloseSocket(fd);
    }
    net::CloseSocket(bound);
}

TEST_F(NetTest, SendWithoutWaitingStopsWithEwouldblockOnAFullSocket) {
    net::SetIntOption(client_, SOL_SOCKET, SO_SNDBUF, 4096);
    net::SetIntOption(server_, SOL_SOCKET, SO_RCVBUF, 4096);
    const std::string chunk(64 * 1024, 'x');
    ssize_t n = 0;
    size_t sent = 0;
    // The buffers hold some hundred KiB at most; the bound is far beyond that.
    for (int i = 0; i < 4096 && n >= 0; ++i) {
        n = net::SendBytes(client_, chunk.data(), chunk.size(), true);
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    ASSERT_EQ(n, -1) << sent << " bytes went without a full socket";
    EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN) << net::ErrorText(errno);
    EXPECT_GT(sent, 0u);
}

// The peer closes with unread bytes (a reset); sends fail once it arrives, and none raises
// SIGPIPE, which would end the test program.
TEST_F(NetTest, SendToAResetPeerFailsWithoutASignal) {
    ASSERT_EQ(net::SendBytes(client_, "unread", 6, false), 6);
    ASSERT_TRUE(Readable(server_, Budget(2000)));
    net::CloseSocket(server_);
    server_ = -1;
    ssize_t n = 0;
    int code = 0;
    auto until = std::chrono::steady_clock::now() + Budget(5000);
    for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < until; ++i) {
        n = net::SendBytes(client_, "x", 1, false);
        if (n < 0) {
            code = errno;
            break;
        }
        // The reset makes the socket readable: a bounded wait for it between the sends.
        net::PollOne(client_, net::kPollIn, 10, nullptr);
    }
    ASSERT_EQ(n, -1);
    EXPECT_TRUE(code == EPIPE || code == ECONNRESET || code == ECONNABORTED)
        << net::ErrorText(code);
}

TEST_F(NetTest, HasInputSeesBytesAndTheEndWithoutTakingThem) {
    EXPECT_FALSE(net::HasInput(server_));
    ASSERT_EQ(net::SendBytes(client_, "z", 1, false), 1);
    ASSERT_TRUE(Readable(server_, Budget(2000)));
    EXPECT_TRUE(net::HasInput(server_));
    EXPECT_TRUE(net::HasInput(server_)) << "the first look took the byte";
    char buffer[8] = {};
    ASSERT_EQ(net::ReceiveBytes(server_, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_FALSE(net::HasInput(server_));
    net::ShutdownSend(client_);
    ASSERT_TRUE(Readable(server_, Budget(2000)));
    EXPECT_TRUE(net::HasInput(server_)) << "the end of the stream counts as input";
}

// More signals than the pipe holds never block the signaller, and one drain takes them all.
TEST(NetWakePipeTest, SignalsMakeItReadableUntilDrainedAndNeverBlock) {
    int readFd = -1;
    int writeFd = -1;
    ASSERT_TRUE(net::OpenWakePipe(&readFd, &writeFd)) << net::ErrorText(errno);
    EXPECT_EQ(net::PollOne(readFd, net::kPollIn, 0, nullptr), 0);
    net::SignalWakePipe(writeFd);
    EXPECT_EQ(net::PollOne(readFd, net::kPollIn, Ms(Budget(2000)), nullptr), 1);
    // A Linux pipe holds 65536 bytes; the socket of Windows some hundred datagrams.
#if defined(_WIN32)
    constexpr int kSignals = 2000;
#else
    constexpr int kSignals = 70000;
#endif
    for (int i = 0; i < kSignals; ++i) {
        net::SignalWakePipe(writeFd);
    }
    net::DrainWakePipe(readFd);
    EXPECT_EQ(net::PollOne(readFd, net::kPollIn, 0, nullptr), 0);
    net::SignalWakePipe(writeFd);
    EXPECT_EQ(net::PollOne(readFd, net::kPollIn, Ms(Budget(2000)), nullptr), 1);
    net::CloseWakePipe(readFd, writeFd);
}

}  // namespace
