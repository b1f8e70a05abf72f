// Lingering close (SetLinger): every clean end of a connection that this side makes lets the
// peer receive every byte of every send that gave true, then the end, also when the peer still
// sends after the end was made. A reset there (the descriptor closed with unread bytes, or
// bytes arriving on a socket shut for reading) throws away what the peer had not read yet.
// A cut (part of a frame went out, or the peer's frame was refused) and a linger that runs out
// before the peer read what was sent end with a reset instead: the peer sees an error, never a
// short frame followed by a clean end. SetLinger(-1) lingers until the peer's end.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

constexpr size_t kPayload = 16 * 1024;
constexpr int kFrames = 20;
const std::string kPoke(8, '\x16');  // The peer's 8 bytes: its heartbeat will do.

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool HasText(const std::vector<Event>& events, const std::string& text) {
    for (const Event& e : events) {
        if (e.type == kListenMessage && e.message == text) {
            return true;
        }
    }
    return false;
}

// What the peer read until its connection ended.
struct PeerRead {
    std::string bytes;
    bool eof = false;  // recv() gave 0: the end, not a reset.
    int error = 0;     // errno of a failed recv() (ECONNRESET: the reset that loses data).
};

// Reads until the end or an error, at most budget.
PeerRead ReadToEnd(int fd, std::chrono::milliseconds budget) {
    PeerRead read;
    Clock::time_point until = Clock::now() + budget;
    char buffer[64 * 1024];
    while (Clock::now() < until) {
        short revents = 0;
        int ready = sock::PollOne(fd, POLLIN, 50, &revents);
        if (ready <= 0) {
            continue;
        }
        ssize_t n = sock::ReceiveBytes(fd, buffer, sizeof buffer);
        if (n > 0) {
            read.bytes.append(buffer, static_cast<size_t>(n));
        } else {
            read.eof = n == 0;
            read.error = n < 0 ? errno : 0;
            break;
        }
    }
    return read;
}

// The frames at the front of bytes (heartbeat messages between them skipped), as payloads by
// value1; *rest gets the number of bytes left over that do not make a whole frame.
std::vector<std::string> WholeFrames(const std::string& bytes, size_t* rest) {
    std::vector<std::string> payloads;
    size_t at = 0;
    for (;;) {
        if (bytes.compare(at, kPoke.size(), kPoke) == 0) {
            at += kPoke.size();
            continue;
        }
        if (bytes.size() - at < 36) {
            break;
        }
        uint64_t length;
        std::memcpy(&length, bytes.data() + at + 28, sizeof length);
        if (bytes.size() - at - 36 < length) {
            break;
        }
        payloads.push_back(bytes.substr(at + 36, static_cast<size_t>(length)));
        at += 36 + static_cast<size_t>(length);
    }
    *rest = bytes.size() - at;
    return payloads;
}

// A packet channel's client connection to a plain peer whose receive buffer is small, so that
// most of what the channel sends waits in its own send buffer (which is made large, so that no
// send blocks) until the peer reads. Logs first: the channel goes before them.
struct Connection {
    explicit Connection(int sendBuffer) : channel(new norv::IPCPacketChannel) {
        sock::SetIntOption(listener.fd(), SOL_SOCKET, SO_RCVBUF, 4096);  // Inherited.
        channel->SetPAsycServerListenCallback(EventLog::Callback);
        channel->SetPAsycPacketCallback(PacketLog::Callback);
        record = channel->CreateClient(listener.port(), "127.0.0.1");
        if (record != nullptr) {
            sock::SetIntOption(record->fd, SOL_SOCKET, SO_SNDBUF, sendBuffer);
            peer = std::make_unique<PlainClient>(listener.Accept(Budget(5000)), true);
        }
    }
    bool ok() const { return record != nullptr && peer != nullptr && peer->fd() >= 0; }

    // Sends frame i; true when WritePacket gave true.
    bool Write(int i) {
        std::string payload = norv_test::PatternBytes(static_cast<uint64_t>(i), kPayload);
        IPCPacket1 packet{static_cast<uint64_t>(i), 2, 3, &payload[0], payload.size(), record};
        return channel->WritePacket(&packet);
    }

    size_t EndPackets() {
        size_t ends = 0;
        for (const norv_test::Received& r : packets.Packets()) {
            ends += r.socket == record && r.dataNull && r.length == 0 && r.value1 == 0 ? 1 : 0;
        }
        return ends;
    }

    EventLog log;
    PacketLog packets;
    PlainListener listener;
    std::unique_ptr<norv::IPCPacketChannel> channel;
    IPCSocket1* record = nullptr;
    std::unique_ptr<PlainClient> peer;
};

// One kind of end that this side makes.
struct LocalEnd {
    const char* name;
    int sendBuffer;                          // SO_SNDBUF of the channel's socket.
    std::function<void(Connection&)> setup;  // Before the frames are written.
    bool writeUntilFalse;                    // Write until a send gives false (at most 2000).
    std::function<void(Connection&)> end;    // Makes the end (on the test thread).
    const char* text;                        // The end text, or null when none is raised.
    size_t endPackets;                       // End-of-connection packets delivered.
};

void PrintTo(const LocalEnd& end, std::ostream* out) {
    *out << end.name;
}

const LocalEnd kLocalEnds[] = {
    {"CloseClientRecord", 1 << 20, nullptr, false,
     [](Connection& c) { c.channel->CloseClient(c.record); }, "SelectRecv end: closed", 0},
    {"CloseClientAll", 1 << 20, nullptr, false, [](Connection& c) { c.channel->CloseClient(); },
     "SelectRecv end: closed", 1},
    {"Close", 1 << 20, nullptr, false, [](Connection& c) { c.channel->Close(); }, nullptr, 0},
    {"Destructor", 1 << 20, nullptr, false, [](Connection& c) { c.channel.reset(); }, nullptr, 0},
    // The timeout is set once every frame was written: the peer is silent from the start, so
    // set before, it would end the connection during the writes on a machine slow enough that
    // they take longer than the timeout.
    {"IdleTimeout", 1 << 20, nullptr, false, [](Connection& c) { c.channel->SetIdleTimeout(300); },
     "SelectRecv end: idle timeout", 1},
};

class LocalEndTest : public ::testing::TestWithParam<LocalEnd> {};

// The peer reads nothing until the end was made, then sends 8 bytes, then reads: every frame
// that gave true arrives whole, then the end (not a reset).
TEST_P(LocalEndTest, PeerThatStillSendsReceivesEverySentFrameThenTheEnd) {
    const LocalEnd& kind = GetParam();
    Connection c(kind.sendBuffer);
    ASSERT_TRUE(c.ok());
    if (kind.setup) {
        kind.setup(c);
    }
    int sent = 0;
    for (int i = 0; i < (kind.writeUntilFalse ? 2000 : kFrames); ++i) {
        if (!c.Write(i)) {
            break;
        }
        ++sent;
    }
    ASSERT_GT(sent, 0);
    if (!kind.writeUntilFalse) {
        ASSERT_EQ(sent, kFrames);
    }
    IPCSocket1* record = c.record;
    // The peer waits for the end (the library has shut the record), pokes, then reads; on a
    // thread of its own, since the destructor waits for it.
    PeerRead read;
    bool ended = false;
    std::thread peer([&] {
        ended =
            WaitUntil([&] { return norv::IPCChannel::GetBoundPort(record) == -1; }, Budget(5000));
        c.peer->Send(kPoke);
        read = ReadToEnd(c.peer->fd(), Budget(5000));
        c.peer->Close();
    });
    if (kind.end) {
        kind.end(c);
    }
    peer.join();
    ASSERT_TRUE(ended);

    size_t rest = 0;
    std::vector<std::string> frames = WholeFrames(read.bytes, &rest);
    EXPECT_TRUE(read.eof) << "recv error " << read.error << " after " << frames.size() << " of "
                          << sent << " frames";
    ASSERT_EQ(frames.size(), static_cast<size_t>(sent));
    for (int i = 0; i < sent; ++i) {
        EXPECT_EQ(frames[i], norv_test::PatternBytes(static_cast<uint64_t>(i), kPayload))
            << "frame " << i;
    }
    if (!kind.writeUntilFalse) {
        EXPECT_EQ(rest, 0u);
    }
    if (kind.text != nullptr) {
        EXPECT_TRUE(c.log.WaitFor(
            [&](const std::vector<Event>& events) { return HasText(events, kind.text); },
            Budget(5000)));
        EXPECT_EQ(c.log.CountText("SelectRecv recv: readed: 0,code: 0"), 0u)
            << "this side made the end, not the peer";
    }
    if (kind.endPackets != 0) {
        EXPECT_TRUE(c.packets.WaitForCount(1, Budget(5000)));
    }
    c.channel.reset();
    EXPECT_EQ(c.EndPackets(), kind.endPackets);
    // Nothing the peer sent after the end was delivered.
    for (const norv_test::Received& r : c.packets.Packets()) {
        EXPECT_TRUE(r.dataNull) << "delivered " << r.length << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, LocalEndTest, ::testing::ValuesIn(kLocalEnds),
                         [](const ::testing::TestParamInfo<LocalEnd>& info) {
                             return std::string(info.param.name);
                         });

// The cuts: ends that leave a frame unfinished, with the peer (a send that timed out after
// part of its frame went out, a send queue cut off by Close()'s deadline) or with this side
// (the peer's frame refused).
const LocalEnd kCuts[] = {
    {"SendTimeoutCut", 64 * 1024, [](Connection& c) { c.channel->SetSendTimeout(200); }, true,
     nullptr, "SelectRecv end: send timeout", 1},
    {"RefusedFrame", 1 << 20, [](Connection& c) { c.channel->SetMaxPacketSize(1024); }, false,
     [](Connection& c) { ASSERT_TRUE(c.peer->Send(norv_test::Header(1, 2, 3, 1 << 20))); },
     "SelectRecv end: packet refused", 1},
    // A full send queue that Close() cannot write within its linger: the send thread stops
    // in the middle of a frame.
    {"SendQueueCutByClose", 64 * 1024,
     [](Connection& c) {
         c.channel->SetSendQueue(1 << 20);
         c.channel->SetSendTimeout(100);
         c.channel->SetLinger(300);
     },
     true, [](Connection& c) { c.channel->Close(); }, nullptr, 0},
    // The same cut by CloseClient(record), after which the connection would linger long enough
    // for the peer to read the short frame and a clean end.
    {"SendQueueCutByCloseClient", 64 * 1024,
     [](Connection& c) {
         c.channel->SetSendQueue(1 << 20);
         c.channel->SetSendTimeout(100);
         c.channel->SetLinger(300);
     },
     true, [](Connection& c) { c.channel->CloseClient(c.record); }, "SelectRecv end: closed", 0},
};

class CutTest : public ::testing::TestWithParam<LocalEnd> {};

// The peer reads nothing until the end was made, then reads: whole frames, in order, as they
// were sent, perhaps the beginning of one more, then a reset, never the end of the stream.
TEST_P(CutTest, PeerSeesWholeFramesThenAResetNeverACleanEnd) {
#if defined(_WIN32)
    GTEST_SKIP() << "Winsock cannot reset a connection and keep its socket: the reset goes out "
                    "only with the close, after a shutdown that may send the end first; the "
                    "Linux build checks this";
#endif
    const LocalEnd& kind = GetParam();
    Connection c(kind.sendBuffer);
    ASSERT_TRUE(c.ok());
    kind.setup(c);
    int sent = 0;
    for (int i = 0; i < (kind.writeUntilFalse ? 2000 : kFrames); ++i) {
        if (!c.Write(i)) {
            break;
        }
        ++sent;
    }
    ASSERT_GT(sent, 0);
    IPCSocket1* record = c.record;
    PeerRead read;
    bool ended = false;
    // The peer waits until the end was made (the record is shut, and the end text raised:
    // CloseClient(record) marks the record at once and its queue is cut only later), then reads.
    std::thread peer([&] {
        ended = WaitUntil(
            [&] {
                return norv::IPCChannel::GetBoundPort(record) == -1 &&
                       (kind.text == nullptr || HasText(c.log.Events(), kind.text));
            },
            Budget(5000));
        read = ReadToEnd(c.peer->fd(), Budget(5000));
        c.peer->Close();
    });
    if (kind.end) {
        kind.end(c);
    }
    peer.join();
    ASSERT_TRUE(ended);

    size_t rest = 0;
    std::vector<std::string> frames = WholeFrames(read.bytes, &rest);
    EXPECT_FALSE(read.eof) << "a clean end after " << frames.size() << " of " << sent
                           << " frames and " << rest << " bytes of the next";
    EXPECT_EQ(read.error, ECONNRESET);
    ASSERT_LE(frames.size(), static_cast<size_t>(sent));
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], norv_test::PatternBytes(i, kPayload)) << "frame " << i;
    }
    if (kind.text != nullptr) {
        EXPECT_TRUE(c.log.WaitFor(
            [&](const std::vector<Event>& events) { return HasText(events, kind.text); },
            Budget(5000)));
    }
    if (kind.endPackets != 0) {
        EXPECT_TRUE(c.packets.WaitForCount(1, Budget(5000)));
    }
    c.channel.reset();
    EXPECT_EQ(c.EndPackets(), kind.endPackets);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutTest, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<LocalEnd>& info) {
                             return std::string(info.param.name);
                         });

// Bytes that arrive while a connection lingers are read and dropped, never delivered, and the
// peer's end closes the descriptor at once.
TEST(LingerTest, BytesSentAfterTheEndAreDroppedAndThePeersEndClosesAtOnce) {
    Connection c(1 << 20);
    ASSERT_TRUE(c.ok());
    c.channel->SetLinger(60000);
    c.channel->CloseClient();
    ASSERT_TRUE(c.packets.WaitForCount(1, Budget(5000)));
    // A whole frame and more, in pieces: none of it is delivered.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(c.peer->Send(norv_test::Frame(7, 7, 7, std::string(1000, 'x'))));
    }
    EXPECT_TRUE(c.peer->WaitForEof(Budget(5000)));
    c.peer->Close();
    // Closed on the peer's end, long before the linger: GetBoundPort says EBADF once the
    // library has closed the descriptor.
    EXPECT_TRUE(
        WaitUntil([&] { return norv::IPCChannel::GetBoundPort(c.record) == -1 && errno == EBADF; },
                  Budget(5000)));
    std::vector<norv_test::Received> packets = c.packets.Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].dataNull);
}

// A peer that neither reads nor ends: the linger bounds how long the descriptor stays open,
// and how long the destructor waits for it; with 0 it is closed at once.
TEST(LingerTest, ThePeerThatNeverEndsIsClosedAfterTheLinger) {
    for (int linger : {0, 300}) {
        Connection c(1 << 20);
        ASSERT_TRUE(c.ok());
        c.channel->SetLinger(linger);
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(c.Write(i));
        }
        Clock::time_point start = Clock::now();
        c.channel->CloseClient(c.record);
        auto closed = [&] {
            return norv::IPCChannel::GetBoundPort(c.record) == -1 && errno == EBADF;
        };
        ASSERT_TRUE(WaitUntil(closed, Budget(5000))) << "linger " << linger;
        long took = MsSince(start);
        EXPECT_GE(took, linger - 20) << "linger " << linger;
        EXPECT_LE(took, linger + Budget(1000).count()) << "linger " << linger;
    }
    // The destructor, with a connection that lingers for the whole time.
    Connection c(1 << 20);
    ASSERT_TRUE(c.ok());
    c.channel->SetLinger(300);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(c.Write(i));
    }
    Clock::time_point start = Clock::now();
    c.channel.reset();
    long took = MsSince(start);
    EXPECT_GE(took, 280);
    EXPECT_LE(took, 300 + Budget(1000).count());
}

// A peer that reads only after the linger ran out: the close resets the connection, so that the
// peer, which holds part of what was sent, sees an error rather than a stream that stops.
TEST(LingerTest, ALingerThatRunsOutBeforeThePeerReadEndsWithAReset) {
#if defined(_WIN32)
    GTEST_SKIP() << "Winsock does not tell how much the peer has not acknowledged, so a linger "
                    "that runs out closes in order there; the Linux build checks this";
#endif
    Connection c(1 << 20);
    ASSERT_TRUE(c.ok());
    c.channel->SetLinger(300);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(c.Write(i));
    }
    c.channel->CloseClient(c.record);
    ASSERT_TRUE(
        WaitUntil([&] { return norv::IPCChannel::GetBoundPort(c.record) == -1 && errno == EBADF; },
                  Budget(5000)));
    PeerRead read = ReadToEnd(c.peer->fd(), Budget(5000));
    size_t rest = 0;
    std::vector<std::string> frames = WholeFrames(read.bytes, &rest);
    EXPECT_FALSE(read.eof) << "a clean end after " << frames.size() << " frames and " << rest
                           << " bytes";
    EXPECT_EQ(read.error, ECONNRESET);
    EXPECT_LT(frames.size(), static_cast<size_t>(kFrames));
}

// SetLinger(-1): no limit. A peer that holds off reading past the default linger, then sends,
// then reads, still receives every frame that gave true, then the end; the descriptor is
// closed on its end.
TEST(LingerTest, WithoutALimitAPeerThatReadsLateReceivesEverythingThenTheEnd) {
    Connection c(1 << 20);
    ASSERT_TRUE(c.ok());
    c.channel->SetLinger(-1);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(c.Write(i));
    }
    c.channel->CloseClient(c.record);
    // The peer's own pace: it does not read for 1.5 s, past the default linger of 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    errno = 0;
    EXPECT_EQ(norv::IPCChannel::GetBoundPort(c.record), -1);
    EXPECT_EQ(errno, ENOTCONN) << "the descriptor was closed before the peer's end";
    ASSERT_TRUE(c.peer->Send(kPoke));
    PeerRead read = ReadToEnd(c.peer->fd(), Budget(5000));
    size_t rest = 0;
    std::vector<std::string> frames = WholeFrames(read.bytes, &rest);
    EXPECT_TRUE(read.eof) << "recv error " << read.error;
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(frames[i], norv_test::PatternBytes(static_cast<uint64_t>(i), kPayload));
    }
    EXPECT_EQ(rest, 0u);
    c.peer->Close();
    EXPECT_TRUE(
        WaitUntil([&] { return norv::IPCChannel::GetBoundPort(c.record) == -1 && errno == EBADF; },
                  Budget(5000)));
}

// SetLinger(-1) with the idle timeout: a peer that neither reads nor ends is closed once it
// sent nothing for the idle timeout, and the destructor does not wait for it any longer.
TEST(LingerTest, WithoutALimitTheIdleTimeoutEndsASilentPeer) {
    Connection c(1 << 20);
    ASSERT_TRUE(c.ok());
    c.channel->SetLinger(-1);
    c.channel->SetIdleTimeout(300);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(c.Write(i));
    }
    Clock::time_point start = Clock::now();
    c.channel->CloseClient(c.record);
    ASSERT_TRUE(
        WaitUntil([&] { return norv::IPCChannel::GetBoundPort(c.record) == -1 && errno == EBADF; },
                  Budget(5000)));
    EXPECT_GE(MsSince(start), 280);
    // Close() with the connection lingering without a limit: the idle timeout ends it too.
    Connection d(1 << 20);
    ASSERT_TRUE(d.ok());
    d.channel->SetLinger(-1);
    d.channel->SetIdleTimeout(300);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(d.Write(i));
    }
    start = Clock::now();
    d.channel.reset();
    EXPECT_GE(MsSince(start), 280);
    EXPECT_LE(MsSince(start), 300 + Budget(2000).count());
}

}  // namespace
