// What a writer does when its connection's send queue is full (SetSendQueuePolicy) and the
// writer that never waits (TryWritePacket), on loopback against a plain peer that reads only
// when told: a refused frame leaves nothing of itself in the stream, the connection goes on
// (drop) or ends with its own text (end), and neither waits for room.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/packet_fixture.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace {

namespace sock = norv_test::sock;
using norv_test::Budget;
using norv_test::Event;
using norv_test::EventLog;
using norv_test::PlainClient;
using norv_test::PlainListener;

constexpr uint64_t kQueue = 64 * 1024;
constexpr size_t kPayload = 1000;
// Long beside any run: a writer that waited for room would give ETIMEDOUT after it, not the
// errno of the policy.
constexpr int kSendTimeoutMs = 30000;

void ShrinkBuffers(int fd) {
    sock::SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, 4096);
    sock::SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, 4096);
}

// A packet client whose plain peer reads only when told, both sides' buffers shrunk so that the
// queue fills at once. The end handler counts the connection's end. Log first: the channel
// goes before it.
struct StalledPeer {
    StalledPeer() {
        ShrinkBuffers(listener.fd());  // Inherited by the accepted socket.
        channel.SetPAsycServerListenCallback(EventLog::Callback);
        channel.SetEndHandler([this](IPCSocket1*) { ends.fetch_add(1); });
        channel.SetSendQueue(kQueue);
        channel.SetSendTimeout(kSendTimeoutMs);
        record = channel.CreateClient(listener.port(), "127.0.0.1");
        if (record != nullptr) {
            ShrinkBuffers(record->fd);
            peer = std::make_unique<PlainClient>(listener.Accept(Budget(5000)), true);
        }
    }
    bool ok() const { return record != nullptr && peer != nullptr && peer->fd() >= 0; }

    EventLog log;
    std::atomic<int> ends{0};
    PlainListener listener;
    norv::IPCPacketChannel channel;
    IPCSocket1* record = nullptr;
    std::unique_ptr<PlainClient> peer;
};

// How a case writes its frames.
enum class Writer { kWritePacket, kWriteData, kTryWritePacket };

bool WriteOne(StalledPeer& c, Writer writer, uint32_t seq, std::string* frame) {
    std::string data = norv_test::PatternBytes(seq, kPayload);
    *frame = norv_test::Frame(1, seq, 0, data);
    switch (writer) {
        case Writer::kWritePacket: {
            IPCPacket1 p{1, 0, seq, &data[0], data.size(), c.record};
            return c.channel.WritePacket(&p);
        }
        case Writer::kWriteData:
            return c.channel.WriteData(c.record, &(*frame)[0], static_cast<int>(frame->size()));
        case Writer::kTryWritePacket:
            return c.channel.TryWritePacket(c.record, data.data(), data.size(), 1, seq);
    }
    return false;
}

// Writes frames until one gives false (the frames that gave true, and that one's errno).
std::vector<std::string> Fill(StalledPeer& c, Writer writer, int* error) {
    std::vector<std::string> frames;
    for (uint32_t seq = 0; seq < 100000; ++seq) {
        std::string frame;
        if (!WriteOne(c, writer, seq, &frame)) {
            *error = errno;
            return frames;
        }
        frames.push_back(frame);
    }
    *error = 0;
    return frames;
}

std::string Joined(const std::vector<std::string>& frames) {
    std::string all;
    for (const std::string& f : frames) {
        all += f;
    }
    return all;
}

struct FullCase {
    const char* name;
    int policy;  // Set with SetSendQueuePolicy (after norv::kSendQueueDrop, for the odd value).
    Writer writer;
    int error;  // errno of the write that found the queue full.
    bool ends;  // The connection ends.
};

std::ostream& operator<<(std::ostream& out, const FullCase& c) {
    return out << c.name;
}

class SendQueuePolicyTest : public ::testing::TestWithParam<FullCase> {};

// The writer that finds the queue full gives the policy's errno at once, with nothing of its
// frame queued and no send timeout text: the peer reads exactly the frames that gave true, whole.
// Under the drop policy (and for TryWritePacket, whatever the policy) the connection goes on
// and a later frame arrives behind them; under the end policy it ends with "SelectRecv end: send
// queue full", once, its end-of-connection notification follows, and later writes fail.
TEST_P(SendQueuePolicyTest, FullQueue) {
    const FullCase& param = GetParam();
    StalledPeer c;
    ASSERT_TRUE(c.ok());
    c.channel.SetSendQueuePolicy(norv::kSendQueueDrop);
    c.channel.SetSendQueuePolicy(param.policy);
    int error = 0;
    std::vector<std::string> frames = Fill(c, param.writer, &error);
    EXPECT_EQ(error, param.error);
    ASSERT_FALSE(frames.empty());
    std::printf("[ policy  ] %zu frames queued or sent before the refusal\n", frames.size());
    EXPECT_EQ(c.log.CountText("send timeout: 0 of 1036 bytes sent"), 0u);

    const std::string expected = Joined(frames);
    if (!param.ends) {
        // The connection goes on: what gave true arrives, then what is written once there is
        // room again.
        std::string got = c.peer->ReadExactly(expected.size(), Budget(10000));
        EXPECT_TRUE(got == expected) << "the stream differs from the frames that gave true ("
                                     << got.size() << " of " << expected.size() << " bytes)";
        std::string frame;
        ASSERT_TRUE(norv_test::WaitUntil(
            [&] { return WriteOne(c, param.writer, 1u << 30, &frame); }, Budget(10000)));
        EXPECT_TRUE(c.peer->ReadExactly(frame.size(), Budget(10000)) == frame);
        EXPECT_EQ(c.log.CountText("SelectRecv end: send queue full"), 0u);
        EXPECT_EQ(c.ends.load(), 0);
        return;
    }
    ASSERT_TRUE(c.log.WaitFor(
        [](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.message == "SelectRecv end: send queue full") {
                    return true;
                }
            }
            return false;
        },
        Budget(10000)));
    EXPECT_TRUE(norv_test::WaitUntil([&] { return c.ends.load() == 1; }, Budget(10000)));
    std::string frame;
    EXPECT_FALSE(WriteOne(c, param.writer, 1u << 30, &frame));
    // The peer gets a prefix of what gave true (the frames still queued were dropped), then the
    // end.
    std::string got = c.peer->ReadExactly(expected.size(), Budget(10000));
    EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << "a byte the writers never gave";
    EXPECT_LT(got.size(), expected.size());
    EXPECT_TRUE(c.peer->WaitForEof(Budget(10000)));
    EXPECT_EQ(c.log.CountText("SelectRecv end: send queue full"), 1u);
    EXPECT_EQ(c.ends.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, SendQueuePolicyTest,
    ::testing::Values(
        FullCase{"DropWritePacket", norv::kSendQueueDrop, Writer::kWritePacket, EAGAIN, false},
        FullCase{"DropWriteData", norv::kSendQueueDrop, Writer::kWriteData, EAGAIN, false},
        FullCase{"DropKeptOverAnOddValue", 99, Writer::kWritePacket, EAGAIN, false},
        FullCase{"TryUnderWait", norv::kSendQueueWait, Writer::kTryWritePacket, EAGAIN, false},
        FullCase{"TryUnderEnd", norv::kSendQueueEnd, Writer::kTryWritePacket, EAGAIN, false},
        FullCase{"EndWritePacket", norv::kSendQueueEnd, Writer::kWritePacket, EPIPE, true},
        FullCase{"EndWriteData", norv::kSendQueueEnd, Writer::kWriteData, EPIPE, true}),
    [](const ::testing::TestParamInfo<FullCase>& info) { return std::string(info.param.name); });

// TryWritePacket serves only a channel with a send queue; its frame is WritePacket's, byte for
// byte, values and an empty payload included.
TEST(TryWritePacketTest, FrameAndRefusals) {
    StalledPeer c;
    ASSERT_TRUE(c.ok());
    errno = 0;
    EXPECT_FALSE(c.channel.TryWritePacket(nullptr, "x", 1));
    EXPECT_EQ(errno, EINVAL);

    c.channel.SetSendQueue(0);
    errno = 0;
    EXPECT_FALSE(c.channel.TryWritePacket(c.record, "x", 1));
    EXPECT_EQ(errno, ENOTSUP);

    c.channel.SetSendQueue(kQueue);
    const std::string big = norv_test::PatternBytes(7, 20000);  // Past the on-stack frame.
    ASSERT_TRUE(c.channel.TryWritePacket(c.record, "hi", 2, 1, 2, 3));
    ASSERT_TRUE(c.channel.TryWritePacket(c.record, nullptr, 0, UINT64_MAX, UINT32_MAX, 65535));
    ASSERT_TRUE(c.channel.TryWritePacket(c.record, big.data(), big.size(), 9));
    const std::string expected = norv_test::Frame(1, 2, 3, "hi") +
                                 norv_test::Frame(UINT64_MAX, UINT32_MAX, 65535, "") +
                                 norv_test::Frame(9, 0, 0, big);
    EXPECT_TRUE(c.peer->ReadExactly(expected.size(), Budget(10000)) == expected);
}

}  // namespace
