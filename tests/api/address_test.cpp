// Every address the endpoints take, through the public calls: IPv6 loopback and dual stack,
// "localhost", Unix socket files (mode, stale files, removal at Close) and abstract names, the
// peer's credentials, the filter's IPv6 and uid rules, and a client started before its server.
// Loopback and Unix sockets only; names of the resolver's are in the netns suite.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/channel_fixture.h"
#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Event;
using norv_test::EventLog;
using norv_test::RecordingChannel;

#if !defined(_WIN32)

// A directory of the test's own for socket files, removed with what is left in it.
class SocketDir {
  public:
    SocketDir() {
        char pattern[] = "/tmp/norv-addr-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~SocketDir() {
        for (const char* name : {"s.sock", "t.sock"}) {
            unlink((path_ + "/" + name).c_str());
        }
        rmdir(path_.c_str());
    }
    std::string Host(const char* name) const { return "unix:" + path_ + "/" + name; }
    std::string Path(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

int ModeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)
               ? static_cast<int>(info.st_mode & 07777)
               : -1;
}

#endif

// A server channel and a client channel with the event log; the bytes each side received.
class AddressTest : public ::testing::Test {
  protected:
    // Listens on host, connects to connectHost and checks that bytes pass both ways. The
    // accepted record, or null (with the test failed).
    IPCSocket1* Exchange(const char* host, const char* connectHost) {
        // "localhost" tries 127.0.0.1 first. The families number their ports apart, so an
        // IPv6 listener's port may be another test's IPv4 listener's too, and that one would
        // take the connection: the IPv4 port is held bound (not listening) for the test, so
        // that the first try is refused as on an idle machine.
        const bool holdIPv4 =
            std::strcmp(connectHost, "localhost") == 0 && std::strchr(host, ':') != nullptr;
        int port = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            listener_ = server_.CreateServer(0, host);
            if (listener_ == nullptr) {
                ADD_FAILURE() << "CreateServer(" << host << "): " << std::strerror(errno);
                return nullptr;
            }
            port = norv::IPCChannel::GetBoundPort(listener_);
            if (!holdIPv4 || HoldIPv4Port(port)) {
                break;
            }
            server_.CloseServer();  // Taken on IPv4: another port.
        }
        client_record_ = client_.CreateClient(port, connectHost);
        if (client_record_ == nullptr) {
            ADD_FAILURE() << "CreateClient(" << connectHost << "): " << std::strerror(errno);
            return nullptr;
        }
        EXPECT_STREQ(client_record_->host, connectHost);
        Event accepted{};
        if (!log_.WaitFor(
                [&](const std::vector<Event>& events) {
                    for (const Event& e : events) {
                        if (e.type == kListenAccepted) {
                            accepted = e;
                            return true;
                        }
                    }
                    return false;
                },
                Budget(5000))) {
            ADD_FAILURE() << "no kListenAccepted";
            return nullptr;
        }
        char ping[] = "ping";
        char pong[] = "pong!";
        EXPECT_TRUE(client_.WriteData(client_record_, ping, 4));
        EXPECT_TRUE(server_.WriteData(accepted.socket, pong, 5));
        EXPECT_TRUE(server_.log().WaitForBytes(accepted.socket, 4, Budget(5000)));
        EXPECT_TRUE(client_.log().WaitForBytes(client_record_, 5, Budget(5000)));
        EXPECT_EQ(server_.log().Bytes(accepted.socket), "ping");
        EXPECT_EQ(client_.log().Bytes(client_record_), "pong!");
        return accepted.socket;
    }

    // Binds 127.0.0.1:port without listening, until the test ends; false if it is taken.
    bool HoldIPv4Port(int port) {
#if defined(_WIN32)
        (void)port;
        return true;
#else
        held_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (held_ >= 0 &&
            bind(held_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return true;
        }
        if (held_ >= 0) {
            close(held_);
            held_ = -1;
        }
        return false;
#endif
    }

    void TearDown() override {
#if !defined(_WIN32)
        if (held_ >= 0) {
            close(held_);
        }
#endif
    }

    static std::string PeerText(IPCSocket1* record, int* port = nullptr) {
        char host[128] = {};
        if (norv::IPCChannel::GetPeerAddress(record, host, sizeof host, port) != 0) {
            return std::string("error ") + std::strerror(errno);
        }
        return host;
    }

    void SetUp() override {
        server_.SetPAsycServerListenCallback(EventLog::Callback);
        client_.SetPAsycServerListenCallback(EventLog::Callback);
    }

    EventLog log_;
    RecordingChannel server_;
    RecordingChannel client_;
    IPCSocket1* listener_ = nullptr;
    IPCSocket1* client_record_ = nullptr;
    int held_ = -1;  // The IPv4 port HoldIPv4Port keeps bound, or -1.
};

// The address forms of one exchange, and what GetPeerAddress says on each side.
struct ExchangeCase {
    const char* name;
    const char* listen;
    const char* connect;
    const char* acceptedPeer;  // GetPeerAddress of the accepted record.
    const char* clientPeer;    // GetPeerAddress of the client record.
};

void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ExchangeTest : public AddressTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, CarriesBytesAndNamesThePeers) {
    const ExchangeCase& c = GetParam();
    IPCSocket1* accepted = Exchange(c.listen, c.connect);
    ASSERT_NE(accepted, nullptr);
    EXPECT_STREQ(listener_->host, c.listen);
    int peerPort = 0;
    EXPECT_EQ(PeerText(accepted, &peerPort), c.acceptedPeer);
    EXPECT_EQ(peerPort, norv::IPCChannel::GetBoundPort(client_record_));
    EXPECT_EQ(PeerText(client_record_, &peerPort), c.clientPeer);
    EXPECT_EQ(peerPort, norv::IPCChannel::GetBoundPort(listener_));
}

const ExchangeCase kExchanges[] = {
    {"IPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"IPv6", "::1", "::1", "::1", "::1"},
    {"IPv6Bracketed", "[::1]", "[::1]", "::1", "::1"},
    // "::" takes both families; an IPv4 peer is named in its IPv4 form, not ::ffff:.
    {"DualStackIPv4Peer", "::", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"DualStackIPv6Peer", "::", "::1", "::1", "::1"},
    // "localhost" needs no resolver: 127.0.0.1, then ::1.
    {"LocalhostToIPv4", "127.0.0.1", "localhost", "127.0.0.1", "127.0.0.1"},
    {"LocalhostToIPv6", "::1", "localhost", "::1", "::1"},
    {"LocalhostServer", "localhost", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
};

INSTANTIATE_TEST_SUITE_P(Forms, ExchangeTest, ::testing::ValuesIn(kExchanges));

TEST_F(AddressTest, FilterTakesIPv6RulesAndNamesIPv6PeersInBrackets) {
    ASSERT_TRUE(server_.SetPeerFilter("127.0.0.1, 2001:db8::/32"));
    listener_ = server_.CreateServer(0, "::");
    ASSERT_NE(listener_, nullptr);
    const int port = norv::IPCChannel::GetBoundPort(listener_);
    // A mapped IPv4 peer matches the IPv4 rule.
    IPCSocket1* v4 = client_.CreateClient(port, "127.0.0.1");
    ASSERT_NE(v4, nullptr);
    ASSERT_TRUE(log_.WaitFor(
        [](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.type == kListenAccepted) {
                    return true;
                }
            }
            return false;
        },
        Budget(5000)));
    IPCSocket1* v6 = client_.CreateClient(port, "::1");
    ASSERT_NE(v6, nullptr);
    // The client's port cannot be asked once the refusal ended its connection: any number.
    const std::string head = "rejected [::1]:";
    const std::string tail = ": not allowed by the peer filter";
    std::string seen;
    EXPECT_TRUE(log_.WaitFor(
        [&](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.type == kListenRejected) {
                    seen = e.message;
                    return true;
                }
            }
            return false;
        },
        Budget(5000)));
    ASSERT_GT(seen.size(), head.size() + tail.size()) << seen;
    EXPECT_EQ(seen.substr(0, head.size()), head) << seen;
    EXPECT_EQ(seen.substr(seen.size() - tail.size()), tail) << seen;
    const std::string number = seen.substr(head.size(), seen.size() - head.size() - tail.size());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << seen;
    EXPECT_GT(std::atoi(number.c_str()), 0) << seen;
    EXPECT_TRUE(client_.log().WaitForEnd(v6, Budget(5000)));

    ASSERT_FALSE(server_.SetPeerFilter("::1/64"));  // Bits past the prefix.
    ASSERT_TRUE(server_.SetPeerFilter("::1"));
    IPCSocket1* again = client_.CreateClient(port, "[::1]");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(log_.WaitFor(
        [](const std::vector<Event>& events) {
            size_t accepted = 0;
            for (const Event& e : events) {
                accepted += e.type == kListenAccepted;
            }
            return accepted == 2;
        },
        Budget(5000)));
}

#if !defined(_WIN32)

TEST_F(AddressTest, UnixSocketFileCarriesBytesWithModeAndCredentialsAndGoesAtClose) {
    SocketDir dir;
    const std::string host = dir.Host("s.sock");
    IPCSocket1* accepted = Exchange(host.c_str(), host.c_str());
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(ModeOf(dir.Path("s.sock")), 0600);
    EXPECT_EQ(listener_->port, 0);
    EXPECT_EQ(client_record_->port, 0);
    // The client's peer is the listener's file; the accepted peer has no name.
    int port = -1;
    EXPECT_EQ(PeerText(client_record_, &port), dir.Path("s.sock"));
    EXPECT_EQ(port, 0);
    EXPECT_EQ(PeerText(accepted), "");
    for (IPCSocket1* record : {accepted, client_record_}) {
        int pid = 0;
        int uid = -1;
        int gid = -1;
        ASSERT_EQ(norv::IPCChannel::GetPeerCredentials(record, &pid, &uid, &gid), 0);
        EXPECT_EQ(pid, static_cast<int>(getpid()));
        EXPECT_EQ(uid, static_cast<int>(getuid()));
        EXPECT_EQ(gid, static_cast<int>(getgid()));
    }
    errno = 0;
    EXPECT_EQ(norv::IPCChannel::GetPeerCredentials(listener_, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOTCONN);
    server_.Close();
    EXPECT_FALSE(Exists(dir.Path("s.sock")));
}

TEST_F(AddressTest, UnixSocketModeAndCloseServerRemoval) {
    SocketDir dir;
    const std::string host = dir.Host("s.sock");
    server_.SetUnixSocketMode(0660);
    listener_ = server_.CreateServer(0, host.c_str());
    ASSERT_NE(listener_, nullptr);
    EXPECT_EQ(ModeOf(dir.Path("s.sock")), 0660);
    server_.CloseServer();
    EXPECT_FALSE(Exists(dir.Path("s.sock")));
    // And the channel listens there again.
    ASSERT_NE(server_.CreateServer(0, host.c_str()), nullptr);
    EXPECT_EQ(ModeOf(dir.Path("s.sock")), 0660);
}

TEST_F(AddressTest, StaleSocketFileIsReplacedButALiveOneOrAnotherFileIsNot) {
    SocketDir dir;
    const std::string path = dir.Path("s.sock");
    const std::string host = dir.Host("s.sock");
    {
        // A socket file nobody listens on any more, as a killed server leaves it.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
        ASSERT_TRUE(Exists(path));
    }
    ASSERT_NE(Exchange(host.c_str(), host.c_str()), nullptr);

    // A live listener keeps its file: a second server is refused and the first goes on.
    RecordingChannel second;
    errno = 0;
    EXPECT_EQ(second.CreateServer(0, host.c_str()), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
    IPCSocket1* more = client_.CreateClient(0, host.c_str());
    EXPECT_NE(more, nullptr);
    second.Close();
    EXPECT_TRUE(Exists(path));

    // Something that is not a socket is never removed.
    const std::string other = dir.Path("t.sock");
    std::FILE* file = std::fopen(other.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    errno = 0;
    EXPECT_EQ(second.CreateServer(0, dir.Host("t.sock").c_str()), nullptr);
    RecordingChannel third;
    errno = 0;
    EXPECT_EQ(third.CreateServer(0, dir.Host("t.sock").c_str()), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_TRUE(Exists(other));
}

TEST_F(AddressTest, AbstractUnixSocketCarriesBytes) {
    const std::string host = "unix:@norv-addr-test-" + std::to_string(getpid());
    ASSERT_NE(Exchange(host.c_str(), host.c_str()), nullptr);
    EXPECT_EQ(PeerText(client_record_), "@norv-addr-test-" + std::to_string(getpid()));
    // The name is the listener's alone while it listens.
    RecordingChannel second;
    EXPECT_EQ(second.CreateServer(0, host.c_str()), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
}

TEST_F(AddressTest, FilterLetsUnixPeersInByUidAndGid) {
    const std::string host = "unix:@norv-addr-filter-" + std::to_string(getpid());
    ASSERT_TRUE(server_.SetPeerFilter(("uid:" + std::to_string(getuid() + 1)).c_str()));
    listener_ = server_.CreateServer(0, host.c_str());
    ASSERT_NE(listener_, nullptr);
    IPCSocket1* refused = client_.CreateClient(0, host.c_str());
    ASSERT_NE(refused, nullptr);
    const std::string expected = "rejected unix:uid=" + std::to_string(getuid()) +
                                 ",pid=" + std::to_string(getpid()) +
                                 ":0: not allowed by the peer filter";
    EXPECT_TRUE(log_.WaitFor(
        [&](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.type == kListenRejected && e.message == expected) {
                    return true;
                }
            }
            return false;
        },
        Budget(5000)))
        << expected;
    EXPECT_TRUE(client_.log().WaitForEnd(refused, Budget(5000)));

    for (const std::string& rule :
         {"uid:" + std::to_string(getuid()), "10.0.0.1, gid:" + std::to_string(getgid())}) {
        ASSERT_TRUE(server_.SetPeerFilter(rule.c_str()));
        ASSERT_NE(client_.CreateClient(0, host.c_str()), nullptr);
    }
    EXPECT_TRUE(log_.WaitFor(
        [](const std::vector<Event>& events) {
            size_t accepted = 0;
            for (const Event& e : events) {
                accepted += e.type == kListenAccepted;
            }
            return accepted == 2;
        },
        Budget(5000)));
}

TEST_F(AddressTest, PerAddressLimitCountsUnixPeersByUid) {
    const std::string host = "unix:@norv-addr-limit-" + std::to_string(getpid());
    server_.SetConnectionLimits(0, 1);
    listener_ = server_.CreateServer(0, host.c_str());
    ASSERT_NE(listener_, nullptr);
    ASSERT_NE(client_.CreateClient(0, host.c_str()), nullptr);
    ASSERT_NE(client_.CreateClient(0, host.c_str()), nullptr);
    EXPECT_TRUE(log_.WaitFor(
        [](const std::vector<Event>& events) {
            size_t accepted = 0;
            size_t rejected = 0;
            for (const Event& e : events) {
                accepted += e.type == kListenAccepted;
                rejected +=
                    e.type == kListenRejected &&
                    e.message.find("connection limit per address reached (1)") != std::string::npos;
            }
            return accepted == 1 && rejected == 1;
        },
        Budget(5000)));
}

TEST(UnixPacketTest, PacketsAndIdleTimeoutHeartbeatsWorkOverAUnixSocket) {
    norv_test::PacketLog packets;
    EventLog log;
    norv::IPCPacketChannel server;
    norv::IPCPacketChannel client;
    server.SetPAsycPacketCallback(norv_test::PacketLog::Callback);
    client.SetPAsycPacketCallback(norv_test::PacketLog::Callback);
    // The heartbeats every third of the idle timeout keep the quiet connection up.
    server.SetIdleTimeout(1000);
    client.SetIdleTimeout(1000);
    server.SetSendQueue(1 << 20);
    const std::string host = "unix:@norv-addr-packet-" + std::to_string(getpid());
    ASSERT_NE(server.CreateServer(0, host.c_str()), nullptr);
    IPCSocket1* record = client.CreateClient(0, host.c_str());
    ASSERT_NE(record, nullptr);
    IPCPacket1 packet{};
    packet.value1 = 7;
    std::string payload(100000, 'u');
    packet.data = payload.data();
    packet.length = payload.size();
    packet.socket = record;
    ASSERT_TRUE(client.WritePacket(&packet));
    ASSERT_TRUE(packets.WaitForCount(1, Budget(5000)));
    EXPECT_EQ(packets.Packets()[0].payload, payload);
    // Quiet for two and a half idle timeouts: the heartbeats keep it, then one more packet
    // goes through.
    const auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    EXPECT_FALSE(packets.WaitFor(
        [](const std::vector<norv_test::Received>& all) { return all.size() > 1; },
        std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil -
                                                              std::chrono::steady_clock::now())));
    packet.value1 = 8;
    ASSERT_TRUE(client.WritePacket(&packet));
    ASSERT_TRUE(packets.WaitForCount(2, Budget(5000)));
    EXPECT_EQ(packets.Packets()[1].value1, 8u);
}

// With SetReconnect and a connect timeout, CreateClient waits for a server that comes later:
// refused by a TCP port nobody listens on, or finding no Unix socket file yet.
TEST_F(AddressTest, ClientStartedBeforeItsServerConnectsOnceItListens) {
    SocketDir dir;
    const int port = norv_test::PortBelowEphemeralRange();
    ASSERT_GT(port, 0);
    struct Case {
        std::string host;
        int port;
    };
    const Case cases[] = {{dir.Host("s.sock"), 0}, {"127.0.0.1", port}};
    client_.SetReconnect(10, 50);
    client_.SetConnectTimeout(static_cast<int>(Budget(20000).count()));
    for (const Case& c : cases) {
        std::atomic<long> tid{0};
        std::atomic<bool> returned{false};
        IPCSocket1* made = nullptr;
        std::thread early([&] {
            tid = norv_test::CurrentThreadId();
            made = client_.CreateClient(c.port, c.host.c_str());
            returned = true;
        });
        // The client sleeps between its failed tries before the server is there.
        EXPECT_TRUE(norv_test::WaitUntil(
            [&] { return returned || (tid != 0 && norv_test::ThreadState(tid) == 'S'); },
            Budget(5000)));
        EXPECT_FALSE(returned.load()) << c.host;
        RecordingChannel server;
        ASSERT_NE(server.CreateServer(c.port, c.host.c_str()), nullptr) << c.host;
        early.join();
        ASSERT_NE(made, nullptr) << c.host;
        char ping[] = "ping";
        EXPECT_TRUE(client_.WriteData(made, ping, 4));
        client_.CloseClient(made);
    }
    // The failed tries raised nothing.
    for (const Event& e : log_.Events()) {
        EXPECT_EQ(e.message.rfind("connect error", 0), std::string::npos) << e.message;
    }
}

#else

TEST_F(AddressTest, UnixSocketsAreRefusedWithENOTSUPOnWindows) {
    for (const char* host : {"unix:C:/norv.sock", "unix:@norv"}) {
        errno = 0;
        EXPECT_EQ(server_.CreateServer(0, host), nullptr);
        EXPECT_EQ(errno, ENOTSUP);
        errno = 0;
        EXPECT_EQ(client_.CreateClient(0, host), nullptr);
        EXPECT_EQ(errno, ENOTSUP);
    }
    EXPECT_EQ(log_.CountText("connect error: " + std::to_string(ENOTSUP)), 2u);
}

#endif

TEST_F(AddressTest, WithoutReconnectOrTimeoutOnlyTheFirstTryCounts) {
    // A port where nothing listens: refused at once, whatever SetReconnect says when no
    // connect timeout is set, and without SetReconnect whatever the timeout.
    const int port = norv_test::PortBelowEphemeralRange();
    struct Setting {
        int reconnect;
        int timeout;
    };
    for (const Setting& s : {Setting{10, 0}, Setting{0, 60000}}) {
        client_.SetReconnect(s.reconnect, s.reconnect);
        client_.SetConnectTimeout(s.timeout);
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(client_.CreateClient(port, "127.0.0.1"), nullptr);
        EXPECT_EQ(errno, ECONNREFUSED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, Budget(30000));
    }
}

}  // namespace
