// What a failed allocation does while the library takes data in or sends it: the process goes
// on, and the failure is told. On the receive side the frame is refused and its connection ends
// with "SelectRecv end: out of memory"; the channel goes on serving its other connections. A
// writer returns false with ENOMEM and sends nothing of the batch.
#include <gtest/gtest.h>
#include <norv/ipc.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oom/alloc_failure.h"
#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Allocator;
using norv_test::Budget;
using norv_test::Event;
using norv_test::EventLog;
using norv_test::Frame;
using norv_test::PacketLog;
using norv_test::PlainClient;
using norv_test::Received;

const char kEndText[] = "SelectRecv end: out of memory";

// One received frame whose memory is made to fail: what is sent, which allocation fails, and
// the refusal text that comes before the end ("" when there is none).
struct ReceiveCase {
    const char* name;
    Allocator allocator;
    size_t size;          // Bytes of the allocation that fails (0: the next one of any size).
    std::string bytes;    // Sent by the peer once the failure is armed.
    std::string refused;  // The kind 4 text before the end.
};

void PrintTo(const ReceiveCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<ReceiveCase> ReceiveCases() {
    return {
        // A small frame's payload block: malloc(length + 1).
        {"SmallFramePayload", Allocator::kMalloc, 3001, Frame(7, 8, 9, std::string(3000, 'p')),
         "Packet refused: no memory for length 3000"},
        // The first block of a large frame, which the chunk does not hold whole: 128 KiB.
        {"LargeFrameBlock", Allocator::kMalloc, 128 * 1024,
         Frame(7, 8, 9, std::string(200000, 'q')), "Packet refused: no memory for length 200000"},
        // The connection's buffer, which keeps the start of a header until the rest arrives.
        {"ParserBuffer", Allocator::kNew, 0, Frame(7, 8, 9, "payload").substr(0, 20), ""},
    };
}

class ReceiveOutOfMemoryTest : public ::testing::TestWithParam<ReceiveCase> {
  protected:
    void SetUp() override {
        NORV_TEST_SKIP_WITHOUT_NEW_FAILURES();
        // The logs run on the library's threads (the accept thread's "accepting" event may
        // come late on a loaded machine): their own allocations must not take the failure
        // armed for the receive thread's.
        server.SetPAsycServerListenCallback([](IPCServerListenData1* event) {
            norv_test::ExemptFromFailures exempt;
            return EventLog::Callback(event);
        });
        server.SetPAsycPacketCallback([](IPCPacket1* packet) {
            norv_test::ExemptFromFailures exempt;
            return PacketLog::Callback(packet);
        });
        IPCSocket1* listening = server.CreateServer(0, "127.0.0.1");
        ASSERT_NE(listening, nullptr);
        port = norv_test::BoundPort(listening);
    }

    void TearDown() override { norv_test::ClearAllocationFailure(); }

    // A peer whose first frame was delivered: the server serves its record, and has its
    // reassembly entry.
    std::unique_ptr<PlainClient> Connected(uint64_t value1, IPCSocket1** record) {
        auto peer = std::make_unique<PlainClient>(port);
        EXPECT_GE(peer->fd(), 0);
        EXPECT_TRUE(peer->Send(Frame(value1, 0, 0, "first")));
        EXPECT_TRUE(packets.WaitFor(
            [&](const std::vector<Received>& all) {
                for (const Received& r : all) {
                    if (r.value1 == value1) {
                        *record = r.socket;
                        return true;
                    }
                }
                return false;
            },
            Budget(5000)));
        return peer;
    }

    EventLog events;
    PacketLog packets;
    norv::IPCPacketChannel server;
    int port = 0;
};

TEST_P(ReceiveOutOfMemoryTest, TheFrameIsRefusedAndItsConnectionEnds) {
    const ReceiveCase& c = GetParam();
    if (c.allocator == Allocator::kMalloc && !norv_test::MallocFailuresAvailable()) {
        GTEST_SKIP() << "malloc is the sanitizer's own in this build";
    }
    IPCSocket1* record = nullptr;
    std::unique_ptr<PlainClient> peer = Connected(1, &record);
    ASSERT_NE(record, nullptr);

    // Made before the failure is armed: from here until the receive thread's allocation fails,
    // this thread allocates nothing.
    const std::function<bool(const std::vector<Event>&)> ended =
        [&](const std::vector<Event>& all) {
            for (const Event& e : all) {
                if (e.socket == record && e.message == kEndText) {
                    return true;
                }
            }
            return false;
        };
    const size_t failuresBefore = norv_test::InjectedFailures();
    norv_test::FailAllocation(c.allocator, 1, c.size);
    peer->Send(c.bytes);  // May fail: the server ends the connection before it has read all.
    ASSERT_TRUE(events.WaitFor(ended, Budget(10000))) << "no \"" << kEndText << "\"";
    EXPECT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);

    // The refusal's text, then the end's, for that connection alone.
    std::vector<std::string> texts;
    for (const Event& e : events.Events()) {
        if (e.socket == record && e.type == kListenMessage) {
            texts.push_back(e.message);
        }
    }
    std::vector<std::string> expected;
    if (!c.refused.empty()) {
        expected.push_back(c.refused);
    }
    expected.push_back(kEndText);
    EXPECT_EQ(texts, expected);

    // The peer sees the end, the application the end-of-connection packet, and nothing of the
    // refused frame arrives.
    EXPECT_TRUE(peer->WaitForEof(Budget(10000)));
    ASSERT_TRUE(packets.WaitFor(
        [&](const std::vector<Received>& all) {
            return !all.empty() && all.back().socket == record && all.back().dataNull &&
                   all.back().length == 0;
        },
        Budget(5000)));
    for (const Received& r : packets.Packets()) {
        EXPECT_NE(r.value1, 7u) << "a part of the refused frame was delivered";
    }

    // The channel goes on serving: a new connection's frames arrive.
    IPCSocket1* next = nullptr;
    std::unique_ptr<PlainClient> other = Connected(2, &next);
    EXPECT_NE(next, nullptr);
    EXPECT_NE(next, record);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReceiveOutOfMemoryTest, ::testing::ValuesIn(ReceiveCases()),
                         [](const ::testing::TestParamInfo<ReceiveCase>& info) {
                             return std::string(info.param.name);
                         });

// WritePackets of a batch larger than its stack room takes two arrays from the heap; without
// either, it sends nothing and says so. The same batch goes out whole afterwards.
struct BatchCase {
    const char* name;
    size_t size;  // Bytes of the operator new[] that fails.
};

void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr size_t kBatch = 65;  // One more than the batch the stack takes.

class WritePacketsOutOfMemoryTest : public ::testing::TestWithParam<BatchCase> {
  protected:
    void SetUp() override { NORV_TEST_SKIP_WITHOUT_NEW_FAILURES(); }
    void TearDown() override { norv_test::ClearAllocationFailure(); }
};

TEST_P(WritePacketsOutOfMemoryTest, NothingIsSentAndFalseWithEnomem) {
    norv_test::PlainListener listener;
    norv::IPCPacketChannel channel;
    IPCSocket1* connection = channel.CreateClient(listener.port(), "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    PlainClient peer(listener.Accept(Budget(5000)), true);
    ASSERT_GE(peer.fd(), 0);

    std::vector<IPCPacket1> packets(kBatch);
    std::vector<IPCPacket1*> batch;
    std::string payload = "batched";
    std::string wire;
    for (size_t i = 0; i < kBatch; ++i) {
        packets[i] = IPCPacket1{};
        packets[i].socket = connection;
        packets[i].value1 = i;
        packets[i].data = &payload[0];
        packets[i].length = payload.size();
        batch.push_back(&packets[i]);
        wire += Frame(i, 0, 0, payload);
    }

    const size_t failuresBefore = norv_test::InjectedFailures();
    norv_test::FailAllocation(Allocator::kNew, 1, GetParam().size);
    errno = 0;
    EXPECT_FALSE(channel.WritePackets(batch.data(), batch.size()));
    EXPECT_EQ(errno, ENOMEM);
    ASSERT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);

    // Nothing of the failed batch went out: the peer reads the retried batch, then the sentinel.
    ASSERT_TRUE(channel.WritePackets(batch.data(), batch.size()));
    ASSERT_TRUE(norv_test::WriteSentinel(channel, connection));
    std::string failure;
    EXPECT_EQ(norv_test::ReadUntilSentinel(peer, wire.size(), Budget(10000), &failure), wire)
        << failure;
}

INSTANTIATE_TEST_SUITE_P(HeapArrays, WritePacketsOutOfMemoryTest,
                         ::testing::Values(BatchCase{"Headers", kBatch * 36},
                                           BatchCase{"GatherList", 2 * kBatch * sizeof(iovec)}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                             return std::string(info.param.name);
                         });

// A queued frame (SetSendQueue) on a channel whose send thread has not listed a record yet: the
// n-th allocation of 8 bytes after the frame is handed in fails. The first is the writer's room
// on the send thread's list: the write gives false with ENOMEM and nothing of it is queued. The
// next ones are the send thread's own lists, when it takes the record: it tries again shortly,
// and the frame goes out.
struct QueuedCase {
    const char* name;
    size_t n;
    size_t payload;  // From 64 KiB on, a frame is sent by its writer when the queue is empty.
    bool written;    // What the write gives.
};

void PrintTo(const QueuedCase& c, std::ostream* os) {
    *os << c.name;
}

class QueuedWriteOutOfMemoryTest : public ::testing::TestWithParam<QueuedCase> {
  protected:
    void SetUp() override { NORV_TEST_SKIP_WITHOUT_NEW_FAILURES(); }
    void TearDown() override { norv_test::ClearAllocationFailure(); }
};

TEST_P(QueuedWriteOutOfMemoryTest, FailsWholeOrGoesOutWhole) {
    const QueuedCase& c = GetParam();
    norv_test::PlainListener listener;
    PacketLog packets;
    norv::IPCPacketChannel channel;
    channel.SetPAsycPacketCallback(PacketLog::Callback);
    channel.SetSendQueue(1024 * 1024);
    IPCSocket1* connection = channel.CreateClient(listener.port(), "127.0.0.1");
    ASSERT_NE(connection, nullptr);
    PlainClient peer(listener.Accept(Budget(5000)), true);
    ASSERT_GE(peer.fd(), 0);
    // A frame delivered from a second connection, made after the first: the channel's threads
    // serve both and are idle from here on, so that the allocations counted are those of the
    // write. (A frame on the first would make its next write a reply, sent by its writer.)
    IPCSocket1* second = channel.CreateClient(listener.port(), "127.0.0.1");
    ASSERT_NE(second, nullptr);
    PlainClient secondPeer(listener.Accept(Budget(5000)), true);
    ASSERT_TRUE(secondPeer.Send(Frame(1, 0, 0, "ready")));
    ASSERT_TRUE(packets.WaitForCount(1, Budget(5000)));

    std::string payload(c.payload, 'w');
    IPCPacket1 packet{};
    packet.socket = connection;
    packet.value1 = 5;
    packet.data = &payload[0];
    packet.length = payload.size();
    const std::string frame = Frame(5, 0, 0, payload);

    const size_t failuresBefore = norv_test::InjectedFailures();
    norv_test::FailAllocation(Allocator::kNew, c.n, sizeof(void*));
    errno = 0;
    const bool written = channel.WritePacket(&packet);
    const int error = errno;
    std::string wire;
    if (written) {
        wire = frame;
    } else {
        EXPECT_EQ(error, ENOMEM);
    }
    EXPECT_EQ(written, c.written);
    ASSERT_TRUE(channel.WritePacket(&packet));
    wire += frame;
    ASSERT_TRUE(norv_test::WriteSentinel(channel, connection));
    std::string failure;
    EXPECT_EQ(norv_test::ReadUntilSentinel(peer, wire.size(), Budget(10000), &failure), wire)
        << failure;
    // The write itself, or the send thread once it took the record, met the failure.
    EXPECT_EQ(norv_test::InjectedFailures(), failuresBefore + 1);
}

INSTANTIATE_TEST_SUITE_P(SendThreadLists, QueuedWriteOutOfMemoryTest,
                         ::testing::Values(QueuedCase{"WritersRoom", 1, 100, false},
                                           QueuedCase{"DirectWritersRoom", 1, 70000, false},
                                           QueuedCase{"ThreadsWork", 2, 100, true},
                                           QueuedCase{"ThreadsWaiting", 3, 100, true},
                                           QueuedCase{"ThreadsAgain", 4, 100, true}),
                         [](const ::testing::TestParamInfo<QueuedCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
