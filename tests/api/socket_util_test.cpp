// The socket utilities: GetNewSocket, GetSocket, GetFreeNativePort (network byte order) and
// BindNativePort.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#if !defined(_WIN32)
#include <fcntl.h>
#endif

#include <fstream>
#include <vector>

#include "support/channel_fixture.h"
#include "support/sockets.h"
#include "support/test_support.h"
namespace {

using norv::IPCChannel;
using norv_test::PlainClient;
using norv_test::PlainListener;

class SocketUtilTest : public norv_test::LoopbackTest {};

TEST_F(SocketUtilTest, GetNewSocketGivesAnIpv4StreamSocketClosedOnExec) {
    int sock = IPCChannel::GetNewSocket();
    ASSERT_GE(sock, 0);
    int type = 0;
    ASSERT_EQ(norv_test::sock::GetIntOption(sock, SOL_SOCKET, SO_TYPE, &type), 0);
    EXPECT_EQ(type, SOCK_STREAM);
#if defined(_WIN32)
    // Windows has no SO_DOMAIN; close-on-exec is a handle that no child inherits.
    DWORD flags = 0;
    ASSERT_TRUE(
        GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(sock)), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
#else
    int domain = 0;
    ASSERT_EQ(norv_test::sock::GetIntOption(sock, SOL_SOCKET, SO_DOMAIN, &domain), 0);
    EXPECT_EQ(domain, AF_INET);
    EXPECT_EQ(fcntl(sock, F_GETFD), FD_CLOEXEC);
#endif
    norv_test::CloseSocket(sock);
}

TEST_F(SocketUtilTest, GetSocketGivesTheRecordsDescriptor) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<PlainClient> clients;
    IPCSocket1* accepted = ConnectPlain(&clients);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(server_->GetSocket(nullptr), -1);
    EXPECT_EQ(server_->GetSocket(listener_), listener_->fd);
    EXPECT_EQ(norv_test::BoundPort(server_->GetSocket(listener_)), port_);
    EXPECT_EQ(norv_test::PeerPort(server_->GetSocket(accepted)),
              norv_test::LocalPort(clients[0].fd()));
}

TEST_F(SocketUtilTest, FreePortComesInNetworkByteOrder) {
    int low = 1;
    int high = 65535;
#if !defined(_WIN32)
    // Windows keeps its ephemeral range in no file; there any port passes this part.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    ASSERT_TRUE(range >> low >> high);
#endif
    for (int i = 0; i < 5; ++i) {
        int raw = IPCChannel::GetFreeNativePort();
        ASSERT_GE(raw, 1);
        ASSERT_LE(raw, 65535);
        // The system chooses from its ephemeral range; only ntohs of the result is in it.
        int port = ntohs(static_cast<uint16_t>(raw));
        EXPECT_GE(port, low) << "raw " << raw;
        EXPECT_LE(port, high) << "raw " << raw;
    }
    // ntohs of the result is a port that can be bound (unless another process took it first).
    bool bound = false;
    for (int attempt = 0; attempt < 10 && !bound; ++attempt) {
        int sock = IPCChannel::GetNewSocket();
        int port = ntohs(static_cast<uint16_t>(IPCChannel::GetFreeNativePort()));
        bound = IPCChannel::BindNativePort(sock, port, "127.0.0.1") == 0 &&
                norv_test::BoundPort(sock) == port;
        norv_test::CloseSocket(sock);
    }
    EXPECT_TRUE(bound);
}

TEST_F(SocketUtilTest, BindNativePortBindsOrFails) {
    int sock = IPCChannel::GetNewSocket();
    ASSERT_GE(sock, 0);
    EXPECT_EQ(IPCChannel::BindNativePort(sock, 0, "127.0.0.1"), 0);
    EXPECT_GT(norv_test::BoundPort(sock), 0);
    EXPECT_EQ(IPCChannel::BindNativePort(sock, 0, "127.0.0.1"), -1) << "already bound";
    norv_test::CloseSocket(sock);

    PlainListener taken;
    sock = IPCChannel::GetNewSocket();
    EXPECT_EQ(IPCChannel::BindNativePort(sock, taken.port(), "127.0.0.1"), -1);
    // A failed bind leaves the descriptor open and usable.
    EXPECT_EQ(IPCChannel::BindNativePort(sock, 0, "127.0.0.1"), 0);
    norv_test::CloseSocket(sock);

    EXPECT_EQ(IPCChannel::BindNativePort(-1, 0, "127.0.0.1"), -1);
}

}  // namespace
