// Stream reassembly driven straight through ProcessReceiveData on a channel without connections.
// The records are fakes: reassembly only uses their address. Packets are observed through the
// packet callback. An end-of-connection packet of a separate fence record, fed last, shows when
// everything before it has been delivered, since dispatch keeps queue order.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Cut;
using norv_test::Expected;
using norv_test::Header;
using norv_test::Marker;
using norv_test::PacketLog;
using norv_test::PatternBytes;
using norv_test::ProbeChannel;
using norv_test::Received;

std::string FrameOf(const Expected& e) {
    return norv_test::Frame(e.value1, e.value2, e.value3, e.payload);
}

bool IsEndOfConnection(const Received& r, IPCSocket1* socket) {
    return r.value1 == 0 && r.value2 == 0 && r.value3 == 0 && r.length == 0 && r.dataNull &&
           r.socket == socket;
}

class ReassemblyTest : public ::testing::Test {
  protected:
    void SetUp() override { channel.SetPAsycPacketCallback(PacketLog::Callback); }

    // Feeds the fence and returns the packets delivered before it, since the last Drain().
    std::vector<Received> Drain() {
        channel.ProcessReceiveData(&fence, nullptr, 0);
        std::vector<Received> got;
        EXPECT_TRUE(log.WaitFor(
            [&](const std::vector<Received>& all) {
                for (size_t i = drained; i < all.size(); ++i) {
                    if (all[i].socket == &fence) {
                        got.assign(all.begin() + static_cast<std::ptrdiff_t>(drained),
                                   all.begin() + static_cast<std::ptrdiff_t>(i));
                        drained = i + 1;
                        return true;
                    }
                }
                return false;
            },
            Budget(5000)))
            << "the fence did not arrive";
        return got;
    }

    PacketLog log;  // Before the channel: the channel's dispatch thread ends first.
    ProbeChannel channel;
    IPCSocket1 fake{};
    IPCSocket1 fence{};
    size_t drained = 0;  // Packets returned by Drain() so far, the fences included.
};

// --- A table of streams, each fed in the chunks given ---------------------------------------

struct ReassemblyCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Expected> expected;
};

void PrintTo(const ReassemblyCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Garbage(size_t size) {
    // Bytes that contain no 'k', so nothing in them can begin a marker.
    std::string out = PatternBytes(size, size);
    for (char& c : out) {
        if (c == 'k') {
            c = 'j';
        }
    }
    return out;
}

std::vector<ReassemblyCase> Cases() {
    const Expected small{1, 2, 3, "abcd"};
    const Expected ten{4, 5, 6, "0123456789"};
    const Expected hundred{7, 8, 9, PatternBytes(100, 100)};
    const Expected empty{10, 11, 12, ""};
    const Expected zeros{13, 14, 15, std::string(100, '\0')};
    const std::string f4 = FrameOf(small);
    const std::string f10 = FrameOf(ten);
    const std::string f100 = FrameOf(hundred);
    const Expected inner{21, 22, 23, "inner"};
    const Expected outer{24, 25, 26, FrameOf(inner)};
    const Expected markerInside{27, 28, 29, "abc" + FrameOf(small) + Marker() + "xyz"};
    const Expected allBits{UINT64_MAX, UINT32_MAX, 0xFFFF, std::string("\0\xff\0", 3)};
    const Expected large{30, 31, 32, PatternBytes(30, 10000)};
    const std::string fLarge = FrameOf(large);

    std::vector<std::string> largeChunks;
    for (size_t at = 0; at < fLarge.size(); at += 4096) {
        largeChunks.push_back(fLarge.substr(at, 4096));
    }

    return {
        {"WholeFrame", {f4}, {small}},
        {"SplitInPayload", Cut(f100, {50}), {hundred}},
        {"SplitInHeader", Cut(f10, {20}), {ten}},
        {"FirstChunkShorterThanMarker", Cut(f4, {10}), {small}},
        {"SplitInMarkerThreeTimes", Cut(f4, {1, 5, 13}), {small}},
        {"SplitAfterMarker", Cut(f4, {14}), {small}},
        {"SplitAfterHeader", Cut(f4, {36}), {small}},
        {"SeveralFramesInOneChunk", {f4 + FrameOf(empty) + f10}, {small, empty, ten}},
        {"FrameAndPartOfNext", Cut(f4 + f10, {f4.size() + 20}), {small, ten}},
        {"EmptyPayloadGivesNullData", {FrameOf(empty)}, {empty}},
        {"ZeroValuesAndNoPayload", {FrameOf({0, 0, 0, ""})}, {{0, 0, 0, ""}}},
        {"PayloadOfZeroBytes", {FrameOf(zeros)}, {zeros}},
        {"EveryBitSet", {FrameOf(allBits)}, {allBits}},
        {"FrameLongerThanOneRead", largeChunks, {large}},
        // A chunk that begins with the marker continues the frame in progress.
        {"FrameInsidePayloadStaysPayload", Cut(FrameOf(outer), {36}), {outer}},
        {"MarkerAtStartOfLaterChunks",
         Cut(FrameOf(markerInside), {36 + 3, 36 + 3 + f4.size()}),
         {markerInside}},
        {"FrameInsidePayloadThenFrame", Cut(FrameOf(outer) + f4, {36, 36 + 14}), {outer, small}},
        // Bytes that cannot start a frame are skipped up to the next marker.
        {"GarbageBeforeFrame", {"12345" + f4}, {small}},
        {"GarbageChunkThenGarbageAndFrame", {Garbage(100), "xyz" + f4}, {small}},
        {"GarbageSplitAcrossChunks", Cut(Garbage(50) + f4, {10, 20, 30, 50 + 20}), {small}},
        {"GarbageEndingInPartOfMarker", Cut("junk" + f4, {4 + 5}), {small}},
        {"GarbageEndingInThirteenMarkerBytes", Cut(Garbage(40) + f4, {40 + 13}), {small}},
        {"FalseStartOfMarkerDropped", {"junk" + Marker().substr(0, 10), "!!", f4}, {small}},
        {"NearMissMarkerSkipped", {Marker().substr(0, 13) + "\x07" + f10}, {ten}},
        {"OverlappingMarkerStart", {"kComm" + f4}, {small}},
        {"GarbageBetweenFrames", {f4 + "trailing junk", Garbage(60) + f10}, {small, ten}},
    };
}

class ReassemblyTableTest : public ReassemblyTest,
                            public ::testing::WithParamInterface<ReassemblyCase> {};

TEST_P(ReassemblyTableTest, DeliversTheFramedPackets) {
    const ReassemblyCase& c = GetParam();
    channel.Feed(&fake, c.chunks);
    // Every case ends on a frame boundary: nothing may stay pending.
    EXPECT_EQ(channel.PendingSize(&fake), 0u);
    EXPECT_EQ(channel.PendingExpected(&fake), 0u);
    std::vector<Received> got = Drain();
    EXPECT_EQ(norv_test::Compare(c.expected, got), "");
    for (const Received& r : got) {
        EXPECT_EQ(r.socket, &fake);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReassemblyTableTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ReassemblyCase>& info) {
                             return std::string(info.param.name);
                         });

// --- Every cut of one stream ----------------------------------------------------------------

// Two frames, the first with a marker and a whole frame inside its payload.
std::vector<Expected> CutStream() {
    return {{1, 2, 3, "ab" + Marker() + "cd" + norv_test::Frame(5, 5, 5, "e")},
            {4, 5, 6, ""},
            {UINT64_MAX, 7, 0xFFFF, "z"}};
}

std::string Concat(const std::vector<Expected>& packets) {
    std::string out;
    for (const Expected& e : packets) {
        out += FrameOf(e);
    }
    return out;
}

TEST_F(ReassemblyTest, SplitAtEveryPositionIntoTwoChunks) {
    const std::vector<Expected> packets = CutStream();
    const std::string stream = Concat(packets);
    std::vector<Expected> expected;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        channel.Feed(&fake, Cut(stream, {cut}));
        ASSERT_EQ(channel.PendingSize(&fake), 0u) << "cut at " << cut;
        expected.insert(expected.end(), packets.begin(), packets.end());
    }
    EXPECT_EQ(norv_test::Compare(expected, Drain()), "");
}

TEST_F(ReassemblyTest, SplitIntoSingleBytes) {
    const std::vector<Expected> packets = CutStream();
    const std::string stream = Concat(packets);
    for (size_t i = 0; i < stream.size(); ++i) {
        channel.Feed(&fake, stream.substr(i, 1));
    }
    EXPECT_EQ(channel.PendingSize(&fake), 0u);
    EXPECT_EQ(norv_test::Compare(packets, Drain()), "");
}

// The same bytes, cut at random and interleaved with a second connection's stream, give the
// same packets on each connection.
TEST_F(ReassemblyTest, RandomCutsGiveTheSamePackets) {
    const std::vector<Expected> packetsA = {
        {1, 1, 1, ""},
        {2, 2, 2, PatternBytes(2, 100)},
        {3, 3, 3, Marker() + norv_test::Frame(9, 9, 9, "inner") + Marker().substr(0, 7)},
        {4, 4, 4, PatternBytes(4, 5000)},
        {UINT64_MAX, UINT32_MAX, 0xFFFF, std::string(3, '\0')},
    };
    const std::vector<Expected> packetsB = {
        {5, 5, 5, "b"},
        {6, 6, 6, Marker()},
        {7, 7, 7, PatternBytes(7, 300)},
    };
    // Garbage between frames is skipped the same way however it is cut, a partial marker
    // right before a real one included.
    const std::string streamA = "junk" + FrameOf(packetsA[0]) + FrameOf(packetsA[1]) + "kComm" +
                                FrameOf(packetsA[2]) + FrameOf(packetsA[3]) + Garbage(70) +
                                FrameOf(packetsA[4]);
    const std::string streamB = Concat(packetsB);

    std::mt19937 gen(20240611);
    IPCSocket1 other{};
    auto randomCuts = [&gen](const std::string& bytes) {
        std::uniform_int_distribution<size_t> count(0, 30);
        std::uniform_int_distribution<size_t> at(1, bytes.size() - 1);
        std::vector<size_t> cuts;
        for (size_t n = count(gen); n > 0; --n) {
            cuts.push_back(at(gen));
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        return Cut(bytes, cuts);
    };

    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> a = randomCuts(streamA);
        std::vector<std::string> b = randomCuts(streamB);
        size_t ia = 0;
        size_t ib = 0;
        while (ia < a.size() || ib < b.size()) {
            bool takeA = ib == b.size() || (ia < a.size() && (gen() & 1) != 0);
            if (takeA) {
                channel.Feed(&fake, a[ia++]);
            } else {
                channel.Feed(&other, b[ib++]);
            }
        }
        ASSERT_EQ(channel.PendingSize(&fake), 0u) << "round " << round;
        ASSERT_EQ(channel.PendingSize(&other), 0u) << "round " << round;
    }

    std::vector<Received> gotA;
    std::vector<Received> gotB;
    for (const Received& r : Drain()) {
        (r.socket == &fake ? gotA : gotB).push_back(r);
    }
    std::vector<Expected> expectedA;
    std::vector<Expected> expectedB;
    for (int round = 0; round < kRounds; ++round) {
        expectedA.insert(expectedA.end(), packetsA.begin(), packetsA.end());
        expectedB.insert(expectedB.end(), packetsB.begin(), packetsB.end());
    }
    EXPECT_EQ(norv_test::Compare(expectedA, gotA), "");
    EXPECT_EQ(norv_test::Compare(expectedB, gotB), "");
}

// --- Memory held for a connection -----------------------------------------------------------

TEST_F(ReassemblyTest, HugeAnnouncedLengthAllocatesOnlyWhatArrived) {
    const uint64_t announced = uint64_t{1} << 60;
    channel.Feed(&fake, Header(1, 2, 3, announced) + std::string(1000, 'x'));
    // A large frame goes straight into its packet's block, which grows with what arrives: the
    // connection's buffer holds nothing, and nothing of 2^60 bytes is allocated ahead.
    EXPECT_EQ(channel.PendingExpected(&fake), 36 + announced);
    EXPECT_EQ(channel.PendingSize(&fake), 0u);
    EXPECT_LT(channel.PendingCapacity(&fake), 64u * 1024);

    const std::string chunk(4096, 'y');
    for (int i = 0; i < 32; ++i) {
        channel.Feed(&fake, chunk);
    }
    EXPECT_EQ(channel.PendingSize(&fake), 0u);
    EXPECT_EQ(channel.PendingExpected(&fake), 36 + announced);

    // The frame never completes; the end of the connection drops it with its entry, and the
    // record's next stream starts clean.
    channel.ProcessReceiveData(&fake, nullptr, 0);
    EXPECT_FALSE(channel.HasBuffer(&fake));
    std::vector<Received> ended = Drain();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(IsEndOfConnection(ended[0], &fake));
    channel.Feed(&fake, norv_test::Frame(4, 5, 6, "next"));
    EXPECT_EQ(norv_test::Compare({{4, 5, 6, "next"}}, Drain()), "");
}

// Lengths near 2^64, in checked arithmetic: over SetMaxPacketSize every one is refused (a text
// names it, and nothing after it is parsed); without a limit its frame stays in progress and
// takes what follows, as any frame whose end has not arrived. None is skipped.
TEST_F(ReassemblyTest, LengthsNearTwoToThe64AreRefusedOrStayInProgress) {
    norv_test::EventLog events;
    channel.SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    const uint64_t lengths[] = {(uint64_t{1} << 20) + 1, uint64_t{1} << 63, UINT64_MAX - 37,
                                UINT64_MAX - 36,         UINT64_MAX - 35,   UINT64_MAX - 20,
                                UINT64_MAX - 1,          UINT64_MAX};
    const std::string next = norv_test::Frame(4, 5, 6, "next");
    for (uint64_t length : lengths) {
        IPCSocket1 limited{};
        channel.SetMaxPacketSize(uint64_t{1} << 20);
        channel.Feed(&limited, Header(1, 2, 3, length) + next);
        channel.Feed(&limited, next);
        const std::string text =
            "Packet refused: length " + std::to_string(length) + " is over the limit 1048576";
        EXPECT_EQ(events.CountText(text), 1u) << text;
        channel.ProcessReceiveData(&limited, nullptr, 0);

        // Behind a frame, cut inside the header.
        IPCSocket1 open{};
        channel.SetMaxPacketSize(0);
        const std::string before = norv_test::Frame(7, 8, 9, "before");
        channel.Feed(&open, Cut(before + Header(1, 2, 3, length) + next,
                                {before.size() + 20, before.size() + 36 + 5}));
        channel.Feed(&open, next);
        EXPECT_TRUE(channel.HasBuffer(&open)) << length;
        EXPECT_EQ(channel.PendingSize(&open), 0u) << "a frame in progress, not bytes held";
        channel.ProcessReceiveData(&open, nullptr, 0);
        std::vector<Received> got = Drain();
        ASSERT_EQ(got.size(), 3u) << length;
        EXPECT_TRUE(IsEndOfConnection(got[0], &limited)) << length;
        EXPECT_EQ(norv_test::Compare({{7, 8, 9, "before"}}, {got[1]}), "") << length;
        EXPECT_TRUE(IsEndOfConnection(got[2], &open)) << length;
    }
    // One refusal per length, and none without a limit.
    EXPECT_EQ(events.Count(kListenMessage), sizeof lengths / sizeof lengths[0]);
}

TEST_F(ReassemblyTest, GarbageKeepsAtMostAPossibleMarkerStart) {
    const std::string noMarker = Garbage(4096);
    for (int i = 0; i < 16; ++i) {
        channel.Feed(&fake, noMarker);
        ASSERT_EQ(channel.PendingSize(&fake), 0u);
    }
    // A run of 'k' is a possible marker start only in its last byte.
    channel.Feed(&fake, std::string(200, 'k'));
    EXPECT_EQ(channel.PendingSize(&fake), 1u);
    channel.Feed(&fake, Garbage(100) + Marker().substr(0, 13));
    EXPECT_EQ(channel.PendingSize(&fake), 13u);
    EXPECT_EQ(channel.PendingExpected(&fake), 0u);
    const std::string frame = norv_test::Frame(1, 2, 3, "after");
    channel.Feed(&fake, frame.substr(13));
    EXPECT_EQ(norv_test::Compare({{1, 2, 3, "after"}}, Drain()), "");
}

// A derived class that keeps its own buffer and expected gets each frame from ParseBufData once
// its buffer holds the frame whole, a large one included, and the frames behind it as usual.
TEST_F(ReassemblyTest, ParseBufDataOnTheCallersBufferTakesLargeFramesWhole) {
    const std::string payload = PatternBytes(7, 40000);
    const std::string stream =
        norv_test::Frame(1, 2, 3, payload) + norv_test::Frame(4, 5, 6, "after");
    std::string bytes;
    uint64_t expected = 0;
    for (size_t offset = 0; offset < stream.size(); offset += 1000) {
        bytes.append(stream, offset, 1000);
        channel.ParseBufData(&fake, bytes, &expected);
    }
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(expected, 0u);
    EXPECT_FALSE(channel.HasBuffer(&fake)) << "the channel's own entries are not touched";
    EXPECT_EQ(norv_test::Compare({{1, 2, 3, payload}, {4, 5, 6, "after"}}, Drain()), "");
}

TEST_F(ReassemblyTest, EndOfConnectionErasesEntryAndGivesZeroPacket) {
    IPCSocket1 silent{};
    // A connection that never sent data gets no entry at its end.
    channel.ProcessReceiveData(&silent, nullptr, 0);
    EXPECT_FALSE(channel.HasBuffer(&silent));

    const std::string frame = norv_test::Frame(7, 8, 9, PatternBytes(1, 500));
    channel.Feed(&fake, frame.substr(0, 100));
    EXPECT_TRUE(channel.HasBuffer(&fake));
    channel.ProcessReceiveData(&fake, nullptr, 0);
    EXPECT_FALSE(channel.HasBuffer(&fake));

    std::vector<Received> got = Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(IsEndOfConnection(got[0], &silent));
    EXPECT_TRUE(IsEndOfConnection(got[1], &fake));  // The pending bytes are never delivered.
}

}  // namespace
