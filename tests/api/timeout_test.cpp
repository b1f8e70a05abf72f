// The send timeout and the connect timeout (SetSendTimeout, SetConnectTimeout), on loopback:
// a send into a peer that never reads, a send that cannot get its connection's lock, Close()
// freeing a blocked send, and connects into a listener that never accepts (a black hole).
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/channel_fixture.h"
#include "support/packet_fixture.h"
#include "support/sockets.h"
#include "support/test_support.h"
namespace {

namespace sock = norv_test::sock;
using Clock = std::chrono::steady_clock;
using norv_test::Budget;
using norv_test::Event;
using norv_test::EventLog;
using norv_test::PacketLog;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::WaitUntil;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// True when thread tid of this process is asleep ('S' in /proc): a sender blocked in send() or
// poll(), a connect waiting in poll().
bool Asleep(long tid) {
    return norv_test::ThreadState(tid) == 'S';
}

void ShrinkBuffers(int fd) {
    int size = 4096;
    sock::SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, size);
    sock::SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, size);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Texts of kListenMessage events that begin with prefix.
std::vector<Event> Texts(EventLog& log, const std::string& prefix) {
    std::vector<Event> found;
    for (const Event& e : log.Events()) {
        if (e.type == kListenMessage && StartsWith(e.message, prefix)) {
            found.push_back(e);
        }
    }
    return found;
}

bool WaitForText(EventLog& log, const std::string& prefix, std::chrono::milliseconds budget) {
    return log.WaitFor(
        [&](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.type == kListenMessage && StartsWith(e.message, prefix)) {
                    return true;
                }
            }
            return false;
        },
        budget);
}

// A packet client connected to a plain peer that never reads, both sides' buffers shrunk so
// that a send of a few MB fills them at once. Logs first: the channel goes before them.
struct StuckConnection {
    StuckConnection() {
        ShrinkBuffers(listener.fd());  // Inherited by the accepted socket.
        channel.SetPAsycServerListenCallback(EventLog::Callback);
        channel.SetPAsycPacketCallback(PacketLog::Callback);
        record = channel.CreateClient(listener.port(), "127.0.0.1");
        if (record != nullptr) {
            ShrinkBuffers(record->fd);
            peer = std::make_unique<PlainClient>(listener.Accept(Budget(5000)), true);
        }
    }
    bool ok() const { return record != nullptr && peer != nullptr && peer->fd() >= 0; }

    EventLog log;
    PacketLog packets;
    PlainListener listener;
    norv::IPCPacketChannel channel;
    IPCSocket1* record = nullptr;
    std::unique_ptr<PlainClient> peer;
};

constexpr size_t kBig = 4 * 1024 * 1024;

// Every writer, each with kBig payload bytes on the connection.
struct Writer {
    const char* name;
    std::function<bool(norv::IPCPacketChannel&, IPCSocket1*, std::string&)> write;
};

const Writer kWriters[] = {
    {"WriteData",
     [](norv::IPCPacketChannel& c, IPCSocket1* s, std::string& data) {
         return c.WriteData(s, &data[0], static_cast<int>(data.size()));
     }},
    {"WritePacket",
     [](norv::IPCPacketChannel& c, IPCSocket1* s, std::string& data) {
         IPCPacket1 p{1, 2, 3, &data[0], data.size(), s};
         return c.WritePacket(&p);
     }},
    {"WritePacketBody",
     [](norv::IPCPacketChannel& c, IPCSocket1* s, std::string& data) {
         IPCPacket1 p{1, 2, 3, &data[0], data.size(), s};
         return c.WritePacketBody(&p);
     }},
    {"WritePackets",
     [](norv::IPCPacketChannel& c, IPCSocket1* s, std::string& data) {
         IPCPacket1 a{1, 2, 3, &data[0], data.size() / 2, s};
         IPCPacket1 b{4, 5, 6, &data[data.size() / 2], data.size() / 2, s};
         IPCPacket1* both[] = {&a, &b};
         return c.WritePackets(both, 2);
     }},
};

void PrintTo(const Writer& writer, std::ostream* out) {
    *out << writer.name;
}

class SendTimeoutTest : public ::testing::TestWithParam<Writer> {};

// A send that cut its frame gives false on time and ends the connection as if the peer had
// closed it: text, end-of-connection packet, the peer sees the end.
TEST_P(SendTimeoutTest, CutSendEndsTheConnection) {
    StuckConnection c;
    ASSERT_TRUE(c.ok());
    c.channel.SetSendTimeout(200);
    std::string data(kBig, 'x');
    auto start = Clock::now();
    bool sent = GetParam().write(c.channel, c.record, data);
    long took = MsSince(start);
    std::printf("[ timeout ] %s of %zu bytes gave up after %ld ms (timeout 200 ms)\n",
                GetParam().name, data.size(), took);
    EXPECT_FALSE(sent);
    EXPECT_GE(took, 190);
    EXPECT_LE(took, Budget(2000).count());

    std::vector<Event> texts = Texts(c.log, "send timeout: ");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].socket, c.record);
    EXPECT_FALSE(StartsWith(texts[0].message, "send timeout: 0 of")) << texts[0].message;

    ASSERT_TRUE(c.packets.WaitForCount(1, Budget(5000)));
    norv_test::Received end = c.packets.Packets()[0];
    EXPECT_EQ(end.socket, c.record);
    EXPECT_EQ(end.value1, 0u);
    EXPECT_EQ(end.length, 0u);
    EXPECT_TRUE(end.dataNull);
    EXPECT_TRUE(WaitForText(c.log, "SelectRecv end: send timeout", Budget(5000)));
    EXPECT_EQ(c.log.CountText("SelectRecv recv: readed: 0,code: 0"), 0u);
    EXPECT_TRUE(c.peer->WaitForEof(Budget(5000)));
    EXPECT_EQ(__atomic_load_n(&c.record->closed, __ATOMIC_ACQUIRE), 1);
    // Later sends on the ended connection fail at once.
    std::string small(8, 'y');
    EXPECT_FALSE(GetParam().write(c.channel, c.record, small));
}

INSTANTIATE_TEST_SUITE_P(Writers, SendTimeoutTest, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             return std::string(info.param.name);
                         });

// A send that could not take its connection's lock in time sends nothing and leaves the
// connection usable.
TEST(SendTimeoutLockTest, HeldLockGivesFalseAndKeepsTheConnection) {
    EventLog log;
    PacketLog packets;
    PlainListener listener;
    norv::IPCPacketChannel channel;
    channel.SetPAsycServerListenCallback(EventLog::Callback);
    channel.SetPAsycPacketCallback(PacketLog::Callback);
    IPCSocket1* record = channel.CreateClient(listener.port(), "127.0.0.1");
    ASSERT_NE(record, nullptr);
    PlainClient peer(listener.Accept(Budget(5000)), true);
    ASSERT_GE(peer.fd(), 0);
    channel.SetSendTimeout(200);

    std::atomic<bool> locked{false}, release{false};
    std::thread holder([&] {
        norv::IPCLock::GLock(record);
        locked.store(true);
        WaitUntil([&] { return release.load(); }, Budget(10000));
        norv::IPCLock::GUnLock(record);
    });
    ASSERT_TRUE(WaitUntil([&] { return locked.load(); }, Budget(5000)));
    char first[] = "first";
    IPCPacket1 packet{7, 8, 9, first, 5, record};
    auto start = Clock::now();
    bool sent = channel.WritePacket(&packet);
    long took = MsSince(start);
    release.store(true);
    holder.join();
    std::printf(
        "[ timeout ] WritePacket behind a held lock gave up after %ld ms (timeout 200 ms)\n", took);
    EXPECT_FALSE(sent);
    EXPECT_GE(took, 190);
    EXPECT_LE(took, Budget(2000).count());
    EXPECT_EQ(log.CountText("send timeout: 0 of 41 bytes sent"), 1u);

    char second[] = "second";
    packet = IPCPacket1{};
    packet.value1 = 10;
    packet.value2 = 11;
    packet.value3 = 12;
    packet.data = second;
    packet.length = 6;
    packet.socket = record;
    EXPECT_TRUE(channel.WritePacket(&packet));
    std::string frame = norv_test::Frame(10, 11, 12, "second");
    EXPECT_EQ(peer.ReadExactly(frame.size(), Budget(5000)), frame);
    EXPECT_EQ(norv_test::Pending(peer.fd()), 0u) << "nothing of the first packet went out";
    EXPECT_EQ(packets.Count(), 0u) << "the connection did not end";
    EXPECT_EQ(__atomic_load_n(&record->closed, __ATOMIC_ACQUIRE), 0);
}

// Close() frees a send blocked on a full buffer at once, with or without a timeout.
class CloseFreesSendTest : public ::testing::TestWithParam<int> {};

TEST_P(CloseFreesSendTest, BlockedSendReturnsAtOnce) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows shows no thread's state to the test (Linux reads /proc), so it "
                    "cannot see the call blocked; the Linux build checks this";
#endif
    StuckConnection c;
    ASSERT_TRUE(c.ok());
    c.channel.SetSendTimeout(GetParam());
    std::string data(kBig, 'x');
    std::atomic<bool> returned{false};
    std::atomic<bool> result{true};
    std::atomic<long> tid{0};
    std::thread sender([&] {
        tid.store(norv_test::CurrentThreadId());
        IPCPacket1 p{1, 2, 3, &data[0], data.size(), c.record};
        result.store(c.channel.WritePacket(&p));
        returned.store(true);
    });
    // The buffers hold a few KB: once bytes reached the peer and the sender sleeps, it is
    // blocked on the full buffer.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return tid.load() != 0 && norv_test::Pending(c.peer->fd()) > 0 && Asleep(tid.load());
        },
        Budget(5000)));
    EXPECT_FALSE(returned.load());
    auto start = Clock::now();
    c.channel.Close();
    bool freed = WaitUntil([&] { return returned.load(); }, Budget(1000));
    long took = MsSince(start);
    sender.join();
    std::printf("[ timeout ] Close() freed a blocked send (timeout %d ms) in %ld ms\n", GetParam(),
                took);
    EXPECT_TRUE(freed);
    EXPECT_FALSE(result.load());
    EXPECT_TRUE(Texts(c.log, "send timeout: ").empty());
}

INSTANTIATE_TEST_SUITE_P(Timeouts, CloseFreesSendTest, ::testing::Values(0, 60000));

// A loopback listener that never accepts, its backlog 0 filled, so that a further connect stays
// in progress: its SYNs are dropped.
class BlackHole {
  public:
    BlackHole() {
        listener_ = norv::IPCChannel::GetNewSocket();
        if (norv::IPCChannel::BindNativePort(listener_, 0, "127.0.0.1") != 0 ||
            sock::ListenSocket(listener_, 0) != 0) {
            return;
        }
        port_ = norv_test::BoundPort(listener_);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        for (int i = 0; i < 64 && !ready_; ++i) {
            int fd = sock::OpenTcpSocket(true);
            if (sock::ConnectSocketTo(fd, address) != 0 && errno != EINPROGRESS) {
                sock::CloseSocket(fd);
                return;
            }
            if (sock::PollOne(fd, POLLOUT, 100, nullptr) == 0) {
                ready_ = true;  // This one stays in progress: the hole is there.
                sock::CloseSocket(fd);
            } else {
                fillers_.push_back(fd);
            }
        }
    }
    ~BlackHole() {
        for (int fd : fillers_) {
            sock::CloseSocket(fd);
        }
        sock::CloseSocket(listener_);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    size_t fillers() const { return fillers_.size(); }

  private:
    int listener_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::vector<int> fillers_;
};

TEST(ConnectTimeoutTest, BlackHoleGivesNullAfterTheTimeout) {
    BlackHole hole;
    if (!hole.ready()) {
        GTEST_SKIP() << "connects to a full backlog-0 listener complete here: no black hole";
    }
    EventLog log;
    norv::IPCPacketChannel channel;
    channel.SetPAsycServerListenCallback(EventLog::Callback);
    channel.SetConnectTimeout(300);
    int fds = norv_test::OpenDescriptorCount();
    auto start = Clock::now();
    IPCSocket1* record = channel.CreateClient(hole.port(), "127.0.0.1");
    int code = errno;
    long took = MsSince(start);
    std::printf(
        "[ timeout ] black-holed connect (%zu fillers) gave up after %ld ms (timeout "
        "300 ms)\n",
        hole.fillers(), took);
    EXPECT_EQ(record, nullptr);
    EXPECT_GE(took, 290);
    EXPECT_LE(took, Budget(1300).count());
    EXPECT_EQ(log.CountText("connect error: " + std::to_string(ETIMEDOUT)), 1u);
    EXPECT_EQ(code, ETIMEDOUT);
    EXPECT_EQ(log.Count(kListenMessage), 1u);
    EXPECT_EQ(norv_test::OpenDescriptorCount(), fds);
}

// Close() from another thread ends a connect in progress within a second, whatever the timeout.
class ConnectCloseTest : public ::testing::TestWithParam<int> {};

TEST_P(ConnectCloseTest, CloseEndsAWaitingConnect) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows shows no thread's state to the test (Linux reads /proc), so it "
                    "cannot see the call blocked; the Linux build checks this";
#endif
    BlackHole hole;
    if (!hole.ready()) {
        GTEST_SKIP() << "connects to a full backlog-0 listener complete here: no black hole";
    }
    EventLog log;
    norv::IPCPacketChannel channel;
    channel.SetPAsycServerListenCallback(EventLog::Callback);
    channel.SetConnectTimeout(GetParam());
    std::atomic<bool> returned{false};
    std::atomic<long> tid{0};
    IPCSocket1* record = reinterpret_cast<IPCSocket1*>(1);
    int code = 0;
    std::thread connecting([&] {
        tid.store(norv_test::CurrentThreadId());
        record = channel.CreateClient(hole.port(), "127.0.0.1");
        code = errno;
        returned.store(true);
    });
    // The connect's SYNs are dropped: once the thread sleeps, it waits for the connect.
    ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0 && Asleep(tid.load()); }, Budget(5000)));
    EXPECT_FALSE(returned.load());
    auto start = Clock::now();
    channel.Close();
    bool ended = WaitUntil([&] { return returned.load(); }, Budget(1000));
    long took = MsSince(start);
    connecting.join();
    std::printf("[ timeout ] Close() ended a waiting connect (timeout %d ms) in %ld ms\n",
                GetParam(), took);
    EXPECT_TRUE(ended);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(log.CountText("connect error: " + std::to_string(ECANCELED)), 1u);
    EXPECT_EQ(code, ECANCELED);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ConnectCloseTest, ::testing::Values(0, 60000));

}  // namespace
