// The packet writers' bytes on the wire, read by a plain socket on the other end. After each
// write a 4-byte sentinel goes out through WriteData; reading exactly the expected bytes plus
// the sentinel shows that the writer sent neither more nor fewer bytes than expected.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Header;
using norv_test::PacketLog;
using norv_test::PatternBytes;

bool SameRecord(const IPCPacket1& a, const IPCPacket1& b) {
    return a.value1 == b.value1 && a.value2 == b.value2 && a.value3 == b.value3 &&
           a.data == b.data && a.length == b.length && a.socket == b.socket;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// A packet channel connected to a plain socket. By default the channel is the client; with
// serverSide the channel listens and the plain socket connects.
class WireTest : public ::testing::Test {
  protected:
    void Connect(bool serverSide) {
        if (serverSide) {
            channel.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
            IPCSocket1* listener = channel.CreateServer(0, "127.0.0.1");
            ASSERT_NE(listener, nullptr);
            peer = std::make_unique<norv_test::PlainClient>(norv_test::BoundPort(listener));
            ASSERT_GE(peer->fd(), 0);
            ASSERT_TRUE(events.WaitFor(
                [this](const std::vector<norv_test::Event>& all) {
                    for (const norv_test::Event& e : all) {
                        if (e.type == kListenAccepted) {
                            connection = e.socket;
                            return true;
                        }
                    }
                    return false;
                },
                Budget(5000)));
        } else {
            connection = channel.CreateClient(listener.port(), "127.0.0.1");
            ASSERT_NE(connection, nullptr);
            int fd = listener.Accept(Budget(5000));
            ASSERT_GE(fd, 0);
            peer = std::make_unique<norv_test::PlainClient>(fd, true);
        }
    }

    // Runs write on another thread (a large frame may not fit the socket buffers), then the
    // sentinel, and returns the size bytes that arrived before the sentinel. Fails when the
    // sentinel does not follow them at once.
    std::string WriteAndRead(const std::function<bool()>& write, size_t size) {
        bool wrote = false;
        bool sentinel = false;
        std::thread writer([&] {
            wrote = write();
            sentinel = norv_test::WriteSentinel(channel, connection);
        });
        std::string failure;
        std::string got = norv_test::ReadUntilSentinel(*peer, size, Budget(10000), &failure);
        writer.join();
        EXPECT_TRUE(wrote);
        EXPECT_TRUE(sentinel);
        EXPECT_TRUE(failure.empty()) << "the write sent a different number of bytes; " << failure;
        return got;
    }

    IPCPacket1 Packet(uint64_t value1, uint32_t value2, uint16_t value3, const char* data,
                      uint64_t length) {
        IPCPacket1 p{};
        p.value1 = value1;
        p.value2 = value2;
        p.value3 = value3;
        p.data = const_cast<char*>(data);
        p.length = length;
        p.socket = connection;
        return p;
    }

    norv_test::EventLog events;
    norv_test::PlainListener listener;
    std::unique_ptr<norv_test::PlainClient> peer;
    norv::IPCPacketChannel channel;
    IPCSocket1* connection = nullptr;
};

const std::string kReferenceFrame(
    "\x6B\x43\x6F\x6D\x6D\x61\x6E\x64\x01\x02\x03\x04\x05\x06"
    "\x01\x00\x00\x00\x00\x00\x00\x00"
    "\x02\x00\x00\x00"
    "\x03\x00"
    "\x02\x00\x00\x00\x00\x00\x00\x00"
    "\x68\x69",
    38);

class ReferenceFrameTest : public WireTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReferenceFrameTest, WritePacketSendsTheExactFrame) {
    ASSERT_NO_FATAL_FAILURE(Connect(GetParam()));
    IPCPacket1 packet = Packet(1, 2, 3, "\x68\x69", 2);
    const IPCPacket1 before = packet;
    std::string got = WriteAndRead([&] { return channel.WritePacket(&packet); }, 38);
    EXPECT_EQ(Hex(got), Hex(kReferenceFrame));
    EXPECT_TRUE(SameRecord(packet, before));
}

INSTANTIATE_TEST_SUITE_P(BothSides, ReferenceFrameTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ChannelServer" : "ChannelClient");
                         });

TEST_F(WireTest, WritePacketWithoutPayloadSendsTheHeaderOnly) {
    ASSERT_NO_FATAL_FAILURE(Connect(false));
    IPCPacket1 packet = Packet(UINT64_MAX, UINT32_MAX, 0xFFFF, nullptr, 0);
    const IPCPacket1 before = packet;
    std::string got = WriteAndRead([&] { return channel.WritePacket(&packet); }, 36);
    EXPECT_EQ(Hex(got), Hex(Header(UINT64_MAX, UINT32_MAX, 0xFFFF, 0)));
    EXPECT_TRUE(SameRecord(packet, before));
}

TEST_F(WireTest, WritePacketLargerThanSocketBuffersArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(Connect(false));
    const std::string payload = PatternBytes(3, 3 * 1024 * 1024 + 7);
    IPCPacket1 packet = Packet(5, 6, 7, payload.data(), payload.size());
    std::string got =
        WriteAndRead([&] { return channel.WritePacket(&packet); }, 36 + payload.size());
    EXPECT_TRUE(got == norv_test::Frame(5, 6, 7, payload));
}

// WritePacketHeader's length field is (length >> 32) + (length & 0xFFFF); only the low part of
// the payload follows the header.
struct HeaderCase {
    const char* name;
    uint64_t length;
    uint64_t lengthField;
    size_t payloadSent;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class WritePacketHeaderTest : public WireTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(WritePacketHeaderTest, SendsTheSplitLengthField) {
    const HeaderCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(false));
    // Room for any low part; the writer must read no more than the low part of it.
    const std::string data = PatternBytes(c.length, 65535);
    IPCPacket1 packet = Packet(0x1122334455667788u, 0x99AABBCCu, 0xDDEE, data.data(), c.length);
    const IPCPacket1 before = packet;
    const std::string expected =
        Header(packet.value1, packet.value2, packet.value3, c.lengthField) +
        data.substr(0, c.payloadSent);

    std::string got =
        WriteAndRead([&] { return channel.WritePacketHeader(&packet); }, expected.size());
    EXPECT_TRUE(got == expected) << "header " << Hex(got.substr(0, 36)) << ", first difference at "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                        got.begin();
    EXPECT_TRUE(SameRecord(packet, before));

    if (c.length < 65536) {
        // Below 65536 the header writer and the whole-frame writer send the same bytes.
        std::string whole =
            WriteAndRead([&] { return channel.WritePacket(&packet); }, expected.size());
        EXPECT_TRUE(whole == got);
        EXPECT_TRUE(SameRecord(packet, before));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, WritePacketHeaderTest,
    ::testing::Values(HeaderCase{"Zero", 0, 0, 0}, HeaderCase{"Two", 2, 2, 2},
                      // Frames up to this size go out from one buffer, larger ones gathered.
                      HeaderCase{"FourKiB", 4096, 4096, 4096},
                      HeaderCase{"FourKiBPlusOne", 4097, 4097, 4097},
                      HeaderCase{"LargestLowPart", 65535, 65535, 65535},
                      HeaderCase{"Exactly65536", 65536, 0, 0}, HeaderCase{"Is65546", 65546, 10, 10},
                      HeaderCase{"BitsSixteenToThirtyOneTakeNoPart", 0xFFFF0005u, 5, 5},
                      HeaderCase{"FiveTimesTwoToThe32Plus3", 5 * (uint64_t{1} << 32) + 3, 8, 3},
                      HeaderCase{"EveryBitSet", UINT64_MAX, uint64_t{0xFFFFFFFF} + 0xFFFF, 0xFFFF}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST_F(WireTest, WritePacketBodySendsExactlyThePayload) {
    ASSERT_NO_FATAL_FAILURE(Connect(false));
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{70000}}) {
        const std::string data = PatternBytes(size, size);
        IPCPacket1 packet = Packet(1, 2, 3, size == 0 ? nullptr : data.data(), size);
        const IPCPacket1 before = packet;
        std::string got = WriteAndRead([&] { return channel.WritePacketBody(&packet); }, size);
        EXPECT_TRUE(got == data) << "size " << size;
        EXPECT_TRUE(SameRecord(packet, before));
    }
}

TEST_F(WireTest, WritersRefuseANullConnection) {
    IPCPacket1 packet{};
    packet.data = const_cast<char*>("abc");
    packet.length = 3;
    EXPECT_FALSE(channel.WritePacket(&packet));
    EXPECT_FALSE(channel.WritePacketHeader(&packet));
    EXPECT_FALSE(channel.WritePacketBody(&packet));
}

// A header announcing 5 x 2^32 + 3 bytes carries a length field of 8 and 3 payload bytes; a
// packet channel peer takes the next 5 bytes of the stream, sent alone, as the rest of the frame.
TEST(PacketWriteTest, HeaderAndBodyMakeOneFrameAtAPacketPeer) {
    PacketLog log;
    norv::IPCPacketChannel server;
    server.SetPAsycPacketCallback(PacketLog::Callback);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    norv::IPCPacketChannel client;
    IPCSocket1* connection = client.CreateClient(norv_test::BoundPort(listener), "127.0.0.1");
    ASSERT_NE(connection, nullptr);

    IPCPacket1 head{};
    head.value1 = 11;
    head.value2 = 12;
    head.value3 = 13;
    head.data = const_cast<char*>("abcXXXXX");  // Only the first 3 bytes may be read.
    head.length = 5 * (uint64_t{1} << 32) + 3;
    head.socket = connection;
    IPCPacket1 body{};
    body.data = const_cast<char*>("defgh");
    body.length = 5;
    body.socket = connection;
    IPCPacket1 next{};
    next.value1 = 14;
    next.data = const_cast<char*>("next");
    next.length = 4;
    next.socket = connection;

    ASSERT_TRUE(client.WritePacketHeader(&head));
    ASSERT_TRUE(client.WritePacketBody(&body));
    ASSERT_TRUE(client.WritePacket(&next));
    ASSERT_TRUE(log.WaitForCount(2, Budget(5000)));
    EXPECT_EQ(norv_test::Compare({{11, 12, 13, "abcdefgh"}, {14, 0, 0, "next"}}, log.Packets()),
              "");
}

}  // namespace
