// Addresses between two network namespaces of the test's own: IPv6 on a link (dual stack, the
// per-/64 limit), and host names through a hosts file and resolver configuration of the
// test's own, bind-mounted over /etc in a mount namespace that only the client's thread (and
// the threads it starts) sees: names of the file, a name that resolves to nothing, a resolver
// that never answers, and "localhost" with no configuration at all. Needs root and iproute2;
// skips without them.
#include <gtest/gtest.h>

#if defined(_WIN32)
namespace {

class AddressNetnsTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_SKIP() << "network and mount namespaces exist on Linux only"; }
};

TEST_F(AddressNetnsTest, IPv6BetweenNamespacesAndDualStack) {}
TEST_F(AddressNetnsTest, PerAddressLimitCountsAnIPv6PeerByItsSlash64) {}
TEST_F(AddressNetnsTest, NamesResolveThroughTheHostsFileWithinTheConnectTimeout) {}

}  // namespace
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <norv/ipc.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/netns_support.h"
#include "support/test_support.h"

namespace {

using norv_netns::Clock;
using norv_netns::NamespacePair;
using norv_netns::NamespaceThread;
using norv_netns::Notice;
using norv_netns::SideLog;
using norv_test::Budget;
using std::chrono::milliseconds;

constexpr int kClient = 0;
constexpr int kServer = 1;

// Writes text to a new file in dir; its path.
std::string WriteFile(const std::string& dir, const char* name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file != nullptr) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    return path;
}

// Runs task on a thread of its own inside network namespace ns, with files of the test's own
// bind-mounted over /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf in a mount namespace of
// that thread alone (and of the threads it starts, the library's resolver threads included).
// The namespace goes with the thread. Empty, or why the thread could not be set up.
std::string RunIsolated(const std::string& ns, const std::string& hosts,
                        const std::string& resolvConf, const std::function<void()>& task) {
    char pattern[] = "/tmp/norv-resolv-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        return std::string("mkdtemp: ") + std::strerror(errno);
    }
    const std::string dir = made;
    const std::vector<std::pair<std::string, std::string> > files = {
        {WriteFile(dir, "hosts", hosts), "/etc/hosts"},
        {WriteFile(dir, "resolv.conf", resolvConf), "/etc/resolv.conf"},
        {WriteFile(dir, "nsswitch.conf", "hosts: files dns\n"), "/etc/nsswitch.conf"},
    };
    std::string error;
    std::thread thread([&] {
        const std::string path = "/var/run/netns/" + ns;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            error = "join " + ns + ": " + std::strerror(errno);
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
        close(fd);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = std::string("mount namespace: ") + std::strerror(errno);
            return;
        }
        for (const auto& file : files) {
            if (mount(file.first.c_str(), file.second.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                error = "bind " + file.second + ": " + std::strerror(errno);
                return;
            }
        }
        task();
    });
    thread.join();
    for (const auto& file : files) {
        unlink(file.first.c_str());
    }
    rmdir(dir.c_str());
    return error;
}

class AddressNetnsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        skip_.clear();
        if (geteuid() != 0) {
            skip_ = "needs root (network and mount namespaces)";
            return;
        }
        for (const char* program : {"ip", "nft", "timeout", "sh"}) {
            if (!norv_netns::HaveProgram(program)) {
                skip_ = std::string("needs '") + program + "' (packages iproute2, nftables)";
                return;
            }
        }
        norv_netns::RemoveStaleNamespaces();
        pair_ = new NamespacePair();
        if (!pair_->error().empty()) {
            skip_ = pair_->error();
        }
    }

    static void TearDownTestSuite() {
        delete pair_;
        pair_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
        inB_ = std::make_unique<NamespaceThread>(pair_->b());
        ASSERT_EQ(inB_->error(), "");
    }

    void TearDown() override {
        if (server_) {
            server_->Close();
            inB_->Run([this] { server_.reset(); });
        }
    }

    // A server channel in B listening on host at a system-chosen port; the port.
    int StartServer(const char* host) {
        int port = -1;
        inB_->Run([&] {
            server_ = std::make_unique<norv::IPCPacketChannel>();
            server_->SetPAsycServerListenCallback(SideLog::EventCallback<kServer>);
            server_->SetPAsycPacketCallback(SideLog::PacketCallback<kServer>);
            IPCSocket1* listener = server_->CreateServer(0, host);
            if (listener != nullptr) {
                port = norv::IPCChannel::GetBoundPort(listener);
            }
        });
        return port;
    }

    // The peer texts of the server's accepted connections, in order, once there are n.
    std::vector<std::string> AcceptedPeers(size_t n) {
        std::vector<std::string> peers;
        norv_test::WaitUntil(
            [&] {
                peers.clear();
                for (const Notice& notice : serverLog_.Notices()) {
                    if (notice.type == kListenAccepted) {
                        char host[64] = {};
                        norv::IPCChannel::GetPeerAddress(notice.socket, host, sizeof host, nullptr);
                        peers.push_back(host);
                    }
                }
                return peers.size() >= n;
            },
            Budget(5000));
        return peers;
    }

    static NamespacePair* pair_;
    static std::string skip_;

    SideLog clientLog_{kClient};
    SideLog serverLog_{kServer};
    std::unique_ptr<NamespaceThread> inB_;
    std::unique_ptr<norv::IPCPacketChannel> server_;
};

NamespacePair* AddressNetnsTest::pair_ = nullptr;
std::string AddressNetnsTest::skip_;

TEST_F(AddressNetnsTest, IPv6BetweenNamespacesAndDualStack) {
    if (!pair_->ipv6_error().empty()) {
        GTEST_SKIP() << pair_->ipv6_error();
    }
    const int port = StartServer("::");
    ASSERT_GT(port, 0);
    NamespaceThread inA(pair_->a());
    ASSERT_EQ(inA.error(), "");
    inA.Run([&] {
        norv::IPCPacketChannel client;
        const std::string bracketed = std::string("[") + NamespacePair::kAddress6B + "]";
        for (const std::string& host : {bracketed, std::string(NamespacePair::kAddressB)}) {
            IPCSocket1* record = client.CreateClient(port, host.c_str());
            ASSERT_NE(record, nullptr) << host << ": " << std::strerror(errno);
            EXPECT_EQ(std::string(record->host), host);
        }
        // The system picks the source among A's two addresses of the /64.
        const std::vector<std::string> peers = AcceptedPeers(2);
        ASSERT_EQ(peers.size(), 2u);
        EXPECT_TRUE(peers[0] == NamespacePair::kAddress6A || peers[0] == NamespacePair::kAddress6A2)
            << peers[0];
        EXPECT_EQ(peers[1], NamespacePair::kAddressA);
        client.Close();
    });
}

// Connects a plain IPv6 socket from source to B's address; the descriptor (-1 on failure).
int ConnectFrom(const char* source, int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    inet_pton(AF_INET6, source, &from.sin6_addr);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, NamespacePair::kAddress6B, &to.sin6_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(AddressNetnsTest, PerAddressLimitCountsAnIPv6PeerByItsSlash64) {
    if (!pair_->ipv6_error().empty()) {
        GTEST_SKIP() << pair_->ipv6_error();
    }
    const int port = StartServer(NamespacePair::kAddress6B);
    ASSERT_GT(port, 0);
    inB_->Run([&] { server_->SetConnectionLimits(0, 1); });
    NamespaceThread inA(pair_->a());
    ASSERT_EQ(inA.error(), "");
    int first = -1;
    int second = -1;
    inA.Run([&] {
        first = ConnectFrom(NamespacePair::kAddress6A, port);
        second = ConnectFrom(NamespacePair::kAddress6A2, port);
    });
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    getsockname(second, reinterpret_cast<sockaddr*>(&local), &length);
    // The second address of the same /64 counts as the same peer.
    const std::string expected = std::string("rejected [") + NamespacePair::kAddress6A2 +
                                 "]:" + std::to_string(ntohs(local.sin6_port)) +
                                 ": connection limit per address reached (1)";
    EXPECT_TRUE(serverLog_.WaitNotice(
        [&](const Notice& n) { return n.type == kListenRejected && n.message == expected; },
        Budget(5000), nullptr))
        << expected;
    close(first);
    close(second);
}

TEST_F(AddressNetnsTest, NamesResolveThroughTheHostsFileWithinTheConnectTimeout) {
    const int port = StartServer("0.0.0.0");
    ASSERT_GT(port, 0);
    // A name server in A that reads the questions and never answers them.
    NamespaceThread inA(pair_->a());
    ASSERT_EQ(inA.error(), "");
    int silent = -1;
    inA.Run([&] {
        silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, NamespacePair::kAddressA, &address.sin_addr);
        if (bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(silent);
            silent = -1;
        }
    });
    ASSERT_GE(silent, 0) << std::strerror(errno);
    const std::string hosts = std::string(NamespacePair::kAddressB) + " server.norv.test\n";
    const std::string hanging =
        std::string("nameserver ") + NamespacePair::kAddressA + "\noptions timeout:30 attempts:1\n";
    std::string error = RunIsolated(pair_->a(), hosts, hanging, [&] {
        norv::IPCPacketChannel client;
        client.SetPAsycServerListenCallback(SideLog::EventCallback<kClient>);
        const int timeoutMs = 400;
        client.SetConnectTimeout(timeoutMs);
        IPCSocket1* record = client.CreateClient(port, "server.norv.test");
        ASSERT_NE(record, nullptr) << std::strerror(errno);
        EXPECT_STREQ(record->host, "server.norv.test");
        EXPECT_EQ(AcceptedPeers(1), std::vector<std::string>{NamespacePair::kAddressA});
        // The resolver waits 30 s for an answer; the call gives up with the timeout.
        const auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(client.CreateClient(port, "unknown.norv.test"), nullptr);
        EXPECT_EQ(errno, ETIMEDOUT);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, milliseconds(timeoutMs));
        EXPECT_LT(took, milliseconds(timeoutMs) + Budget(2000));
        EXPECT_TRUE(
            clientLog_.WaitNotice([](const Notice& n) { return n.message == "connect error: 110"; },
                                  Budget(1000), nullptr));
        client.Close();
    });
    ASSERT_EQ(error, "");
    close(silent);

    // No name server at all (nothing listens on port 53): a name outside the hosts file
    // resolves to nothing at once, and "localhost" needs neither file.
    error = RunIsolated(pair_->b(), "", "", [&] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int code = getaddrinfo("nothing.norv.test", nullptr, &hints, &found);
        ASSERT_NE(code, 0);
        const std::string expected =
            std::string("connect error: resolve nothing.norv.test: ") + gai_strerror(code);
        norv::IPCPacketChannel client;
        client.SetPAsycServerListenCallback(SideLog::EventCallback<kClient>);
        client.SetConnectTimeout(static_cast<int>(Budget(10000).count()));
        errno = 0;
        EXPECT_EQ(client.CreateClient(port, "nothing.norv.test"), nullptr);
        EXPECT_EQ(errno, EHOSTUNREACH);
        EXPECT_TRUE(clientLog_.WaitNotice([&](const Notice& n) { return n.message == expected; },
                                          Budget(1000), nullptr))
            << expected;
        errno = 0;
        EXPECT_EQ(client.CreateServer(0, "nothing.norv.test"), nullptr);
        EXPECT_EQ(errno, EHOSTUNREACH);
        // The server in B listens on every IPv4 address, loopback included.
        EXPECT_NE(client.CreateClient(port, "localhost"), nullptr) << std::strerror(errno);
        client.Close();
    });
    ASSERT_EQ(error, "");
}

}  // namespace
#endif
