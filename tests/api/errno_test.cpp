// errno after every failing call: one table of cases over a small fixture (a listening server, a
// client connection to it, a closed channel). The listen callback overwrites errno on every
// event, so each case also proves that the call sets errno after raising its events. The connect
// timeout and a Close() during a connect are checked in timeout_test.cpp, where the black-holed
// listener lives.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

#if defined(_WIN32)
constexpr int kNoSocketCode = ENOTSOCK;
#else
constexpr int kNoSocketCode = EBADF;
#endif

using norv_test::Budget;
using norv_test::WaitUntil;

class ErrnoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Any event (a failed connect's text, a send timeout's) leaves errno wrong on purpose.
        auto clobber = [](IPCServerListenData1*) {
            errno = EIO;
            return 0;
        };
        server_.SetListenHandler(clobber);
        client_.SetListenHandler(clobber);
        listener_ = server_.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listener_, nullptr);
        port_ = norv::IPCChannel::GetBoundPort(listener_);
        connection_ = client_.CreateClient(port_, "127.0.0.1");
        ASSERT_NE(connection_, nullptr);
        closed_.Close();
        // A bound socket that does not listen: connects to its port are refused, and no other
        // socket can take the port while the test runs.
        refusing_ = norv::IPCChannel::GetNewSocket();
        ASSERT_EQ(norv::IPCChannel::BindNativePort(refusing_, 0, "127.0.0.1"), 0);
        refusingPort_ = norv_test::BoundPort(refusing_);
    }
    void TearDown() override { norv_test::CloseSocket(refusing_); }

    // A record whose descriptor the library has closed: a second connection, closed by the
    // client and waited for until the receive loop released it.
    IPCSocket1* ReleasedConnection() {
        IPCSocket1* record = client_.CreateClient(port_, "127.0.0.1");
        if (record == nullptr) {
            return nullptr;
        }
        client_.CloseClient(record);
        bool released = WaitUntil(
            [&] { return norv::IPCChannel::GetBoundPort(record) == -1 && errno == EBADF; },
            Budget(5000));
        return released ? record : nullptr;
    }

    norv::IPCPacketChannel server_;
    norv::IPCPacketChannel client_;
    norv::IPCPacketChannel closed_;
    norv::IPCPacketChannel other_;
    IPCSocket1* listener_ = nullptr;
    IPCSocket1* connection_ = nullptr;
    int port_ = 0;
    int refusing_ = -1;
    int refusingPort_ = 0;
};

IPCPacket1 PacketOn(IPCSocket1* socket) {
    IPCPacket1 packet{};
    packet.value1 = 7;
    packet.data = const_cast<char*>("abc");
    packet.length = 3;
    packet.socket = socket;
    return packet;
}

TEST_F(ErrnoTest, EveryFailingCallSaysWhy) {
    struct Case {
        const char* name;
        std::function<bool()> fails;  // Runs the call; true when it reported failure.
        std::set<int> codes;          // The values errno may then hold.
    };
    char buffer[4] = {};
    const std::vector<Case> cases = {
        {"CreateServer host not dotted",
         [&] { return other_.CreateServer(0, "local host") == nullptr; },
         {EINVAL}},
        {"CreateServer host null",
         [&] { return other_.CreateServer(0, nullptr) == nullptr; },
         {EINVAL}},
        {"CreateServer port 65536",
         [&] { return other_.CreateServer(65536, "127.0.0.1") == nullptr; },
         {EINVAL}},
        {"CreateServer port in use",
         [&] { return other_.CreateServer(port_, "127.0.0.1") == nullptr; },
         {EADDRINUSE}},
        {"CreateServer address not local",
         [&] { return other_.CreateServer(0, "192.0.2.1") == nullptr; },
         {EADDRNOTAVAIL}},
        {"CreateServer already listening",
         [&] { return server_.CreateServer(0, "127.0.0.1") == nullptr; },
         {EALREADY}},
        {"CreateServer closed channel",
         [&] { return closed_.CreateServer(0, "127.0.0.1") == nullptr; },
         {EBADF}},
        {"CreateClient host not dotted",
         [&] { return client_.CreateClient(port_, "local host") == nullptr; },
         {EINVAL}},
        {"CreateClient port -1",
         [&] { return client_.CreateClient(-1, "127.0.0.1") == nullptr; },
         {EINVAL}},
        {"CreateClient refused",
         [&] { return client_.CreateClient(refusingPort_, "127.0.0.1") == nullptr; },
         {ECONNREFUSED}},
        {"CreateClient closed channel",
         [&] { return closed_.CreateClient(port_, "127.0.0.1") == nullptr; },
         {EBADF}},
        {"WriteData null record", [&] { return !client_.WriteData(nullptr, buffer, 1); }, {EINVAL}},
        {"WriteData negative length",
         [&] { return !client_.WriteData(connection_, buffer, -1); },
         {EINVAL}},
        {"WritePacket null", [&] { return !client_.WritePacket(nullptr); }, {EINVAL}},
        {"WritePacket no connection",
         [&] {
             IPCPacket1 p = PacketOn(nullptr);
             return !client_.WritePacket(&p);
         },
         {EINVAL}},
        {"WritePacketHeader null", [&] { return !client_.WritePacketHeader(nullptr); }, {EINVAL}},
        {"WritePacketBody no connection",
         [&] {
             IPCPacket1 p = PacketOn(nullptr);
             return !client_.WritePacketBody(&p);
         },
         {EINVAL}},
        {"WritePackets null array", [&] { return !client_.WritePackets(nullptr, 1); }, {EINVAL}},
        {"WritePackets null entry",
         [&] {
             IPCPacket1 p = PacketOn(connection_);
             IPCPacket1* batch[] = {&p, nullptr};
             return !client_.WritePackets(batch, 2);
         },
         {EINVAL}},
        {"WritePackets two connections",
         [&] {
             IPCPacket1 a = PacketOn(connection_);
             IPCPacket1 b = PacketOn(listener_);
             IPCPacket1* batch[] = {&a, &b};
             return !client_.WritePackets(batch, 2);
         },
         {EINVAL}},
        {"GetSocket null", [&] { return client_.GetSocket(nullptr) == -1; }, {EINVAL}},
        {"BindNativePort port 70000",
         [&] { return norv::IPCChannel::BindNativePort(refusing_, 70000, "127.0.0.1") == -1; },
         {EINVAL}},
        {"BindNativePort bad host",
         [&] { return norv::IPCChannel::BindNativePort(refusing_, 0, "localhost") == -1; },
         {EINVAL}},
        // bind()'s own word: Winsock calls -1 no socket, where Linux calls it no descriptor.
        {"BindNativePort bad descriptor",
         [&] { return norv::IPCChannel::BindNativePort(-1, 0, "127.0.0.1") == -1; },
         {kNoSocketCode}},
        {"BindNativePort bound already",
         [&] { return norv::IPCChannel::BindNativePort(refusing_, 0, "127.0.0.1") == -1; },
         {EINVAL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        ASSERT_TRUE(c.fails());
        int code = errno;
        EXPECT_EQ(c.codes.count(code), 1u)
            << "errno " << code << " (" << std::strerror(code) << ")";
    }
}

// Sends on connections that ended: EBADF once the library closed the descriptor, the system's
// word while the descriptor is still open but shut or reset.
TEST_F(ErrnoTest, SendsOnEndedConnectionsSayHow) {
    IPCSocket1* released = ReleasedConnection();
    ASSERT_NE(released, nullptr);
    char byte = 'x';
    IPCPacket1 packet = PacketOn(released);
    IPCPacket1* batch[] = {&packet};
    struct Case {
        const char* name;
        std::function<bool()> fails;
    };
    const Case onReleased[] = {
        {"WriteData", [&] { return !client_.WriteData(released, &byte, 1); }},
        {"WritePacket", [&] { return !client_.WritePacket(&packet); }},
        {"WritePacketHeader", [&] { return !client_.WritePacketHeader(&packet); }},
        {"WritePacketBody", [&] { return !client_.WritePacketBody(&packet); }},
        {"WritePackets", [&] { return !client_.WritePackets(batch, 1); }},
    };
    for (const Case& c : onReleased) {
        SCOPED_TRACE(c.name);
        errno = 0;
        ASSERT_TRUE(c.fails());
        EXPECT_EQ(errno, EBADF) << std::strerror(errno);
    }

    // Shut by CloseClient: the descriptor stays open until the receive loop closes it, so the
    // send meets either the shut socket or the closed record.
    client_.CloseClient(connection_);
    errno = 0;
    EXPECT_FALSE(client_.WriteData(connection_, &byte, 1));
    EXPECT_TRUE(errno == EPIPE || errno == EBADF) << std::strerror(errno);
}

// A send that cannot take the connection's lock within the send timeout gives ETIMEDOUT, after
// raising its text (whose callback here sets errno to EIO).
TEST_F(ErrnoTest, SendTimeoutGivesETIMEDOUT) {
    client_.SetSendTimeout(50);
    char byte = 'x';
    IPCPacket1 packet = PacketOn(connection_);
    IPCPacket1* batch[] = {&packet};
    struct Case {
        const char* name;
        std::function<bool()> fails;
    };
    const Case cases[] = {
        {"WriteData", [&] { return !client_.WriteData(connection_, &byte, 1); }},
        {"WritePacket", [&] { return !client_.WritePacket(&packet); }},
        {"WritePackets", [&] { return !client_.WritePackets(batch, 1); }},
    };
    // Holding the record's address lock keeps every send on it waiting.
    norv::IPCLock::GLock(connection_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        bool failed = c.fails();
        int code = errno;
        EXPECT_TRUE(failed);
        EXPECT_EQ(code, ETIMEDOUT) << std::strerror(code);
    }
    norv::IPCLock::GUnLock(connection_);
    EXPECT_TRUE(client_.WriteData(connection_, &byte, 1)) << "nothing went out: still usable";
}

// Out of descriptors: the socket utilities give -1 with the system's EMFILE.
TEST(ErrnoLimitTest, SocketUtilitiesGiveTheSystemsErrno) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no descriptor limit (RLIMIT_NOFILE) to lower, so EMFILE cannot "
                    "be brought about; the Linux build checks it";
#else
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill the table up to a low limit, so that the next socket() fails.
    std::vector<int> fillers;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(norv_test::OpenDescriptorCount() + 4);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int i = 0; i < 64; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        fillers.push_back(fd);
    }
    errno = 0;
    int socketResult = norv::IPCChannel::GetNewSocket();
    int socketCode = errno;
    errno = 0;
    int portResult = norv::IPCChannel::GetFreeNativePort();
    int portCode = errno;
    for (int fd : fillers) {
        close(fd);
    }
    if (socketResult >= 0) {
        close(socketResult);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(socketResult, -1);
    EXPECT_EQ(socketCode, EMFILE);
    EXPECT_EQ(portResult, -1);
    EXPECT_EQ(portCode, EMFILE) << "kept across the line printed";
#endif
}

}  // namespace
