// WritePackets: a batch of packets on one connection, read back by a plain socket on the other
// end. After each batch a 4-byte sentinel goes out through WriteData; reading exactly the
// expected bytes plus the sentinel shows that the batch sent neither more nor fewer bytes.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/packet_fixture.h"
#include "support/test_support.h"

#if !defined(IOV_MAX)
// Windows has no such limit; 1024 is the most parts the library's one WSASend takes there.
#define IOV_MAX 1024
#endif

namespace {

using norv_test::Budget;
using norv_test::Frame;
using norv_test::PatternBytes;

// A packet channel with client connections to plain sockets, one plain peer per connection.
class WritePacketsTest : public ::testing::Test {
  protected:
    void Connect(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            IPCSocket1* connection = channel.CreateClient(listener.port(), "127.0.0.1");
            ASSERT_NE(connection, nullptr);
            int fd = listener.Accept(Budget(5000));
            ASSERT_GE(fd, 0);
            connections.push_back(connection);
            peers.push_back(std::make_unique<norv_test::PlainClient>(fd, true));
        }
    }

    bool Sentinel(size_t index) { return norv_test::WriteSentinel(channel, connections[index]); }

    // Reads size bytes and the sentinel from peer index; the size bytes, or "" with a failure
    // when the sentinel does not follow them at once.
    std::string ReadUntilSentinel(size_t index, size_t size) {
        std::string failure;
        std::string got =
            norv_test::ReadUntilSentinel(*peers[index], size, Budget(10000), &failure);
        if (!failure.empty()) {
            ADD_FAILURE() << "peer " << index << " " << failure;
        }
        return got;
    }

    norv_test::PlainListener listener;
    norv::IPCPacketChannel channel;
    std::vector<IPCSocket1*> connections;
    std::vector<std::unique_ptr<norv_test::PlainClient>> peers;
};

// A batch: payload sizes of its packets in order.
struct BatchCase {
    const char* name;
    std::vector<size_t> sizes;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<size_t> Sizes(size_t count, size_t (*size)(size_t)) {
    std::vector<size_t> sizes;
    for (size_t i = 0; i < count; ++i) {
        sizes.push_back(size(i));
    }
    return sizes;
}

class BatchWireTest : public WritePacketsTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchWireTest, SendsTheFramesOfConsecutiveWritePacketCalls) {
    const BatchCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(1));
    std::vector<std::string> payloads;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        payloads.push_back(PatternBytes(i, c.sizes[i]));
    }
    std::vector<IPCPacket1> packets(c.sizes.size());
    std::vector<IPCPacket1*> pointers;
    std::string expected;
    for (size_t i = 0; i < packets.size(); ++i) {
        IPCPacket1& p = packets[i];
        p = IPCPacket1{};
        p.value1 = 0x0102030405060708u + i;
        p.value2 = static_cast<uint32_t>(0xA0B0C0D0u ^ i);
        p.value3 = static_cast<uint16_t>(i * 7);
        p.data = payloads[i].empty() ? nullptr : &payloads[i][0];
        p.length = payloads[i].size();
        p.socket = connections[0];
        pointers.push_back(&p);
        expected += Frame(p.value1, p.value2, p.value3, payloads[i]);
    }
    const std::vector<IPCPacket1> before = packets;

    // The batch may exceed the socket buffers: the peer reads while the writer sends.
    bool wrote = false;
    bool sentinel = false;
    std::thread writer([&] {
        wrote = channel.WritePackets(pointers.data(), pointers.size());
        sentinel = Sentinel(0);
    });
    std::string got = ReadUntilSentinel(0, expected.size());
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(sentinel);
    EXPECT_TRUE(got == expected) << "first difference at "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                        got.begin();
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(std::memcmp(&packets[i], &before[i], sizeof(IPCPacket1)), 0) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, BatchWireTest,
    ::testing::Values(
        BatchCase{"Empty", {}}, BatchCase{"One", {2}}, BatchCase{"HeadersOnly", {0, 0, 0}},
        BatchCase{"MixedSizes", {1, 0, 4096, 13, 0, 65536 + 3}},
        // More gather entries than one sendmsg() takes: the send goes on where it stopped.
        BatchCase{"BeyondIovMax", Sizes(IOV_MAX / 2 + 100, [](size_t i) { return i % 5; })},
        // Larger than the socket buffers, with sends that stop inside an entry.
        BatchCase{"BeyondIovMaxAndSocketBuffers",
                  Sizes(IOV_MAX, [](size_t i) { return 4000 + i % 97; })}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

TEST_F(WritePacketsTest, RefusedBatchesSendNothing) {
    ASSERT_NO_FATAL_FAILURE(Connect(2));
    char payload[] = "abc";
    IPCPacket1 onFirst{};
    onFirst.data = payload;
    onFirst.length = 3;
    onFirst.socket = connections[0];
    IPCPacket1 onSecond = onFirst;
    onSecond.socket = connections[1];
    IPCPacket1 noSocket = onFirst;
    noSocket.socket = nullptr;

    struct Refused {
        const char* name;
        std::vector<IPCPacket1*> packets;
    };
    const std::vector<Refused> cases = {
        {"second connection last", {&onFirst, &onFirst, &onSecond}},
        {"second connection first", {&onSecond, &onFirst}},
        {"null packet inside", {&onFirst, nullptr, &onFirst}},
        {"null packet first", {nullptr, &onFirst}},
        {"no connection", {&noSocket, &noSocket}},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(channel.WritePackets(c.packets.data(), c.packets.size()));
    }
    EXPECT_FALSE(channel.WritePackets(nullptr, 1));
    EXPECT_TRUE(channel.WritePackets(nullptr, 0));

    // Nothing came before the sentinels on either connection.
    ASSERT_TRUE(Sentinel(0));
    ASSERT_TRUE(Sentinel(1));
    EXPECT_EQ(ReadUntilSentinel(0, 0), "");
    EXPECT_EQ(ReadUntilSentinel(1, 0), "");
}

TEST_F(WritePacketsTest, ConcurrentBatchesOnOneConnectionNeverInterleave) {
    ASSERT_NO_FATAL_FAILURE(Connect(1));
    constexpr int kThreads = 8;
    constexpr int kBatches = 40;
    constexpr int kPerBatch = 16;
    // Payload sizes differ within a batch, so a frame cut by another batch cannot parse back.
    auto sizeOf = [](int k) { return static_cast<size_t>(1 + k * 37); };
    size_t total = 0;
    for (int k = 0; k < kPerBatch; ++k) {
        total += 36 + sizeOf(k);
    }
    total *= kThreads * kBatches;

    std::vector<std::thread> writers;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            std::vector<std::string> payloads;
            for (int k = 0; k < kPerBatch; ++k) {
                payloads.push_back(std::string(sizeOf(k), static_cast<char>('a' + t)));
            }
            std::vector<IPCPacket1> packets(kPerBatch);
            std::vector<IPCPacket1*> pointers;
            for (int k = 0; k < kPerBatch; ++k) {
                packets[k] = IPCPacket1{};
                packets[k].value2 = static_cast<uint32_t>(t);
                packets[k].value3 = static_cast<uint16_t>(k);
                packets[k].data = &payloads[k][0];
                packets[k].length = payloads[k].size();
                packets[k].socket = connections[0];
                pointers.push_back(&packets[k]);
            }
            for (int b = 0; b < kBatches; ++b) {
                for (IPCPacket1& p : packets) {
                    p.value1 = static_cast<uint64_t>(b);
                }
                if (!channel.WritePackets(pointers.data(), pointers.size())) {
                    ++failures[t];
                }
            }
        });
    }
    std::string got = peers[0]->ReadExactly(total, Budget(20000));
    for (std::thread& w : writers) {
        w.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    ASSERT_EQ(got.size(), total);

    // Every run of kPerBatch frames is one whole batch of one thread, in order; every batch of
    // every thread comes once, in the thread's order.
    std::vector<int> nextBatch(kThreads, 0);
    size_t offset = 0;
    while (offset < got.size()) {
        std::string head = got.substr(offset, 36);
        uint64_t batch = 0;
        uint32_t thread = 0;
        std::memcpy(&batch, head.data() + 14, 8);
        std::memcpy(&thread, head.data() + 22, 4);
        ASSERT_LT(thread, static_cast<uint32_t>(kThreads)) << "at byte " << offset;
        ASSERT_EQ(batch, static_cast<uint64_t>(nextBatch[thread])) << "at byte " << offset;
        for (int k = 0; k < kPerBatch; ++k) {
            std::string expected = Frame(batch, thread, static_cast<uint16_t>(k),
                                         std::string(sizeOf(k), static_cast<char>('a' + thread)));
            ASSERT_EQ(got.compare(offset, expected.size(), expected), 0)
                << "thread " << thread << " batch " << batch << " packet " << k << " at byte "
                << offset;
            offset += expected.size();
        }
        ++nextBatch[thread];
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(nextBatch[t], kBatches) << "thread " << t;
    }
}

}  // namespace
