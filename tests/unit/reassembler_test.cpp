// The Reassembler on its own: bytes in, packets out to a sink, no socket and no thread. Every
// stream is fed in several ways (whole, cut in two at every byte, byte by byte, and read as the
// receive loop reads, straight into the block of a large frame when it offers one), and every
// way must give the same packets and refusals. The records are fakes: the reassembler only uses
// their address.
#include "packet/reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "packet/frame.h"
#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv::detail::Reassembler;
using norv::detail::ReassemblyMode;
using norv::detail::ReassemblySink;
using norv_test::Frame;
using norv_test::Header;
using norv_test::Marker;

// One delivered packet, copied.
struct Got {
    uint64_t value1;
    uint32_t value2;
    uint16_t value3;
    std::string payload;
    IPCSocket1* socket;
    bool operator==(const Got& o) const {
        return value1 == o.value1 && value2 == o.value2 && value3 == o.value3 &&
               payload == o.payload && socket == o.socket;
    }
};

void PrintTo(const Got& g, std::ostream* os) {
    *os << "{" << g.value1 << ", " << g.value2 << ", " << g.value3 << ", " << g.payload.size()
        << " bytes}";
}

struct Refusal {
    IPCSocket1* socket;
    uint64_t length;
    uint64_t most;
    bool operator==(const Refusal& o) const {
        return socket == o.socket && length == o.length && most == o.most;
    }
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << "{length " << r.length << ", most " << r.most << "}";
}

// Keeps what the reassembler gives, and checks each packet as the application receives it: a
// payload of length bytes followed by a 0, or no payload for length 0. It can be told to have
// no memory for the n-th payload block from now on.
class Sink final : public ReassemblySink {
  public:
    IPCPacket1* NewPacket() override {
        return static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
    }
    char* NewPayload(size_t size) override {
        if (failPayload_ != 0 && --failPayload_ == 0) {
            return nullptr;
        }
        return static_cast<char*>(std::malloc(size));
    }
    void Deliver(IPCPacket1* packet) override {
        EXPECT_EQ(packet->length == 0, packet->data == nullptr);
        std::string payload;
        if (packet->data != nullptr) {
            EXPECT_EQ(packet->data[packet->length], 0) << "payload not followed by a 0";
            payload.assign(packet->data, static_cast<size_t>(packet->length));
        }
        packets.push_back(
            Got{packet->value1, packet->value2, packet->value3, payload, packet->socket});
        std::free(packet->data);
        std::free(packet);
    }
    void Refuse(IPCSocket1* socket, uint64_t length, uint64_t most) override {
        refusals.push_back(Refusal{socket, length, most});
    }

    void FailPayload(int n) { failPayload_ = n; }

    std::vector<Got> packets;
    std::vector<Refusal> refusals;

  private:
    int failPayload_ = 0;
};

IPCSocket1 g_one{};
IPCSocket1 g_two{};

// The bytes of stream fed to the reassembler one chunk at a time, as cut at cuts (ascending).
void FeedCut(Reassembler& r, IPCSocket1* socket, const std::string& stream,
             const std::vector<size_t>& cuts, Sink& sink) {
    size_t at = 0;
    for (size_t cut : cuts) {
        r.Receive(socket, stream.data() + at, cut - at, sink);
        at = cut;
    }
    if (at < stream.size()) {
        r.Receive(socket, stream.data() + at, stream.size() - at, sink);
    }
}

// The bytes of stream read as the receive loop reads a connection: at most `read` bytes a
// read; where the reassembler offers the block of a large frame, the read goes straight into
// it, and the bytes it may take beyond (the next header) are handed on as an ordinary chunk.
void FeedAsReads(Reassembler& r, IPCSocket1* socket, const std::string& stream, size_t read,
                 Sink& sink) {
    size_t at = 0;
    while (at < stream.size()) {
        const size_t left = stream.size() - at;
        char* target = nullptr;
        size_t room = 0;
        size_t after = 0;
        if (r.DirectTarget(socket, &target, &room, &after)) {
            ASSERT_GT(room, 0u) << "a direct target with no room";
            size_t got = std::min({left, room + after, read});
            size_t into = std::min(got, room);
            std::memcpy(target, stream.data() + at, into);
            r.DirectReceived(socket, into, sink);
            if (got > into) {
                r.Receive(socket, stream.data() + at + into, got - into, sink);
            }
            at += got;
        } else {
            size_t got = std::min(left, read);
            r.Receive(socket, stream.data() + at, got, sink);
            at += got;
        }
    }
}

// What a stream gives: its packets and refusals, and the mode its connection is left in.
struct Outcome {
    std::vector<Got> packets;
    std::vector<Refusal> refusals;
    ReassemblyMode mode;
    bool betweenFrames;
};

const char* NameOf(ReassemblyMode mode) {
    switch (mode) {
        case ReassemblyMode::kSeek:
            return "seek";
        case ReassemblyMode::kBuffered:
            return "buffered";
        case ReassemblyMode::kDirect:
            return "direct";
        case ReassemblyMode::kRefused:
            return "refused";
    }
    return "?";
}

// One way of feeding a stream to a new reassembler.
struct Feeding {
    std::string name;
    std::function<void(Reassembler&, IPCSocket1*, const std::string&, Sink&)> feed;
};

std::vector<Feeding> Feedings(const std::string& stream) {
    std::vector<Feeding> ways;
    ways.push_back({"whole", [](Reassembler& r, IPCSocket1* s, const std::string& b, Sink& k) {
                        FeedCut(r, s, b, {}, k);
                    }});
    ways.push_back(
        {"byte by byte", [](Reassembler& r, IPCSocket1* s, const std::string& b, Sink& k) {
             std::vector<size_t> cuts;
             for (size_t i = 1; i < b.size(); ++i) {
                 cuts.push_back(i);
             }
             FeedCut(r, s, b, cuts, k);
         }});
    // Cut in two at every byte: short streams only, it is quadratic.
    if (stream.size() <= 600) {
        for (size_t cut = 1; cut < stream.size(); ++cut) {
            ways.push_back({"cut at " + std::to_string(cut),
                            [cut](Reassembler& r, IPCSocket1* s, const std::string& b, Sink& k) {
                                FeedCut(r, s, b, {cut}, k);
                            }});
        }
    }
    for (size_t read : {size_t{7}, size_t{4096}, size_t{64 * 1024}}) {
        ways.push_back({"reads of " + std::to_string(read),
                        [read](Reassembler& r, IPCSocket1* s, const std::string& b, Sink& k) {
                            FeedAsReads(r, s, b, read, k);
                        }});
    }
    return ways;
}

Outcome FeedNew(const Feeding& way, const std::string& stream, uint64_t maxPacketSize) {
    Reassembler r;
    r.SetMaxPacketSize(maxPacketSize);
    Sink sink;
    way.feed(r, &g_one, stream, sink);
    auto entry = r.Streams().find(&g_one);
    EXPECT_NE(entry, r.Streams().end()) << "no entry for a connection that sent bytes";
    ReassemblyMode mode = entry != r.Streams().end() ? entry->second.mode : ReassemblyMode::kSeek;
    // The direct mode, and it alone, has a frame in progress.
    EXPECT_EQ(r.HasFrameInProgress(&g_one), mode == ReassemblyMode::kDirect);
    Outcome out{sink.packets, sink.refusals, mode, r.BetweenFrames(&g_one)};
    r.End(&g_one);
    EXPECT_TRUE(r.BetweenFrames(&g_one));
    EXPECT_FALSE(r.HasFrameInProgress(&g_one));
    EXPECT_EQ(r.InProgressBytes(), 0u);
    return out;
}

std::string Pattern(size_t size, uint32_t seed) {
    return norv_test::PatternBytes(seed, size);
}

Got Packet(uint64_t v1, uint32_t v2, uint16_t v3, const std::string& payload) {
    return Got{v1, v2, v3, payload, &g_one};
}

// A stream, the limit it is read under, and what it must give however it is fed.
struct StreamCase {
    const char* name;
    std::string stream;
    uint64_t maxPacketSize;
    std::vector<Got> packets;
    std::vector<Refusal> refusals;
    ReassemblyMode mode;  // The connection's mode once the stream is fed.
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<StreamCase> StreamCases() {
    const std::string small = "hello";
    const std::string marker = Marker();
    // A payload that holds a whole frame: it is payload, not a frame.
    const std::string nested = "ab" + Frame(9, 9, 9, "inner") + marker + "cd";
    const std::string large = Pattern(100000, 1);
    const std::string larger = Pattern(70000, 2);
    std::vector<StreamCase> cases = {
        {"OneFrame", Frame(1, 2, 3, small), 0, {Packet(1, 2, 3, small)}, {}, ReassemblyMode::kSeek},
        {"EmptyPayload", Frame(4, 5, 6, ""), 0, {Packet(4, 5, 6, "")}, {}, ReassemblyMode::kSeek},
        {"SeveralFrames",
         Frame(1, 0, 0, "a") + Frame(2, 0, 0, "") + Frame(3, 0, 0, Pattern(300, 3)),
         0,
         {Packet(1, 0, 0, "a"), Packet(2, 0, 0, ""), Packet(3, 0, 0, Pattern(300, 3))},
         {},
         ReassemblyMode::kSeek},
        {"GarbageBeforeAndBetween",
         "garbage" + Frame(1, 0, 0, "x") + std::string("kComman\x01", 8) + marker.substr(0, 13) +
             Frame(2, 0, 0, "y") + "tail",
         0,
         {Packet(1, 0, 0, "x"), Packet(2, 0, 0, "y")},
         {},
         ReassemblyMode::kSeek},
        {"MarkerAndFrameInsidePayload",
         Frame(5, 0, 0, nested) + Frame(6, 0, 0, marker),
         0,
         {Packet(5, 0, 0, nested), Packet(6, 0, 0, marker)},
         {},
         ReassemblyMode::kSeek},
        {"PartialFrameAtTheEnd",
         Frame(1, 0, 0, "x") + Frame(2, 0, 0, "never").substr(0, 40),
         0,
         {Packet(1, 0, 0, "x")},
         {},
         ReassemblyMode::kBuffered},
        {"LargeFrames",
         Frame(7, 0, 0, large) + Frame(8, 0, 0, "between") + Frame(9, 0, 0, larger) +
             Frame(10, 0, 0, larger),
         0,
         {Packet(7, 0, 0, large), Packet(8, 0, 0, "between"), Packet(9, 0, 0, larger),
          Packet(10, 0, 0, larger)},
         {},
         ReassemblyMode::kSeek},
        {"LargeFrameCutShort",
         Frame(7, 0, 0, large).substr(0, 50000),
         0,
         {},
         {},
         ReassemblyMode::kDirect},
        {"OverTheLimit",
         Frame(1, 0, 0, "ok") + Frame(2, 0, 0, Pattern(2000, 4)) + Frame(3, 0, 0, "no"),
         1000,
         {Packet(1, 0, 0, "ok")},
         {Refusal{&g_one, 2000, 1000}},
         ReassemblyMode::kRefused},
        {"AtTheLimit",
         Frame(1, 0, 0, Pattern(1000, 5)),
         1000,
         {Packet(1, 0, 0, Pattern(1000, 5))},
         {},
         ReassemblyMode::kSeek},
    };
    // Lengths whose frame (36 + length) does not fit in 64 bits, and the largest that does: a
    // frame that can never complete takes every later byte, the next frame's included, and none
    // of it is delivered; under a limit it is refused.
    for (uint64_t length : {UINT64_MAX, UINT64_MAX - 35, UINT64_MAX - 36}) {
        std::string stream = Header(1, 2, 3, length) + Frame(4, 0, 0, "swallowed");
        cases.push_back({"NeverCompletes", stream, 0, {}, {}, ReassemblyMode::kDirect});
        cases.push_back({"NeverCompletesUnderALimit",
                         stream,
                         1 << 20,
                         {},
                         {Refusal{&g_one, length, 1 << 20}},
                         ReassemblyMode::kRefused});
    }
    return cases;
}

class ReassemblerStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReassemblerStreamTest, EveryWayOfFeedingGivesTheSamePackets) {
    const StreamCase& c = GetParam();
    for (const Feeding& way : Feedings(c.stream)) {
        SCOPED_TRACE(way.name);
        Outcome out = FeedNew(way, c.stream, c.maxPacketSize);
        EXPECT_EQ(out.packets, c.packets);
        EXPECT_EQ(out.refusals, c.refusals);
        EXPECT_STREQ(NameOf(out.mode), NameOf(c.mode));
        // Between frames: seeking, with no byte of a frame held.
        EXPECT_EQ(out.betweenFrames, c.mode == ReassemblyMode::kSeek);
        if (HasFailure()) {
            break;  // One way's report is enough.
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReassemblerStreamTest, ::testing::ValuesIn(StreamCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

// A large frame that a chunk does not hold whole goes straight into its own block: the block
// grows with what arrived, not with what was announced, and the reads it offers end where the
// payload ends, with room behind for the next header.
TEST(ReassemblerTest, LargeFrameOffersItsBlockAsTheReadTarget) {
    Reassembler r;
    Sink sink;
    const std::string payload = Pattern(1 << 20, 6);
    const std::string frame = Frame(1, 2, 3, payload);
    char* target = nullptr;
    size_t room = 0;
    size_t after = 0;
    EXPECT_FALSE(r.DirectTarget(&g_one, &target, &room, &after)) << "no frame in progress yet";
    r.Receive(&g_one, frame.data(), 1000, sink);
    ASSERT_TRUE(r.HasFrameInProgress(&g_one));
    EXPECT_EQ(r.Closest(), &g_one);
    EXPECT_FALSE(r.BetweenFrames(&g_one));
    EXPECT_LE(r.InProgressBytes(), 256u * 1024) << "memory follows the bytes that arrived";

    size_t at = 1000;
    size_t reads = 0;
    while (at < frame.size() && reads < 1000) {
        ASSERT_TRUE(r.DirectTarget(&g_one, &target, &room, &after));
        ASSERT_LE(at + room, frame.size()) << "the target reaches past the payload";
        const bool last = at + room == frame.size();
        EXPECT_EQ(after, last ? norv::detail::kHeaderSize : 0u);
        std::memcpy(target, frame.data() + at, room);
        r.DirectReceived(&g_one, room, sink);
        at += room;
        ++reads;
    }
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], Packet(1, 2, 3, payload));
    EXPECT_FALSE(r.HasFrameInProgress(&g_one));
    EXPECT_EQ(r.InProgressBytes(), 0u);
    EXPECT_TRUE(r.BetweenFrames(&g_one));
}

// Connections have their own state: interleaved chunks of two streams give each its packets,
// and the frame closest to complete is the one that lacks the fewest bytes.
TEST(ReassemblerTest, EachConnectionKeepsItsOwnState) {
    Reassembler r;
    Sink sink;
    const std::string one = Frame(1, 0, 0, Pattern(40000, 7)) + Frame(2, 0, 0, "one");
    const std::string two = Frame(3, 0, 0, Pattern(30000, 8)) + Frame(4, 0, 0, "two");
    r.Receive(&g_one, one.data(), 100, sink);
    r.Receive(&g_two, two.data(), 100, sink);
    EXPECT_EQ(r.Closest(), &g_two);
    r.Receive(&g_one, one.data() + 100, 20000, sink);
    EXPECT_EQ(r.Closest(), &g_one);
    r.Receive(&g_two, two.data() + 100, two.size() - 100, sink);
    r.Receive(&g_one, one.data() + 20100, one.size() - 20100, sink);
    std::vector<Got> expected = {
        Got{3, 0, 0, Pattern(30000, 8), &g_two}, Got{4, 0, 0, "two", &g_two},
        Got{1, 0, 0, Pattern(40000, 7), &g_one}, Got{2, 0, 0, "one", &g_one}};
    EXPECT_EQ(sink.packets, expected);
}

// The end of a connection drops what it held, a large frame in progress included (the address
// sanitizer reports a block left behind), and a later stream on the same record starts clean.
TEST(ReassemblerTest, EndMidFrameDropsItAndTheNextStreamStartsClean) {
    const std::vector<std::string> cutShort = {
        Frame(1, 0, 0, "small").substr(0, 20),
        Frame(1, 0, 0, "small").substr(0, 40),
        Frame(1, 0, 0, Pattern(50000, 9)).substr(0, 30000),
        Header(1, 0, 0, UINT64_MAX) + "more",
    };
    for (const std::string& start : cutShort) {
        Reassembler r;
        Sink sink;
        r.Receive(&g_one, start.data(), start.size(), sink);
        r.End(&g_one);
        EXPECT_TRUE(r.BetweenFrames(&g_one));
        EXPECT_EQ(r.Streams().count(&g_one), 0u);
        EXPECT_EQ(r.InProgressBytes(), 0u);
        const std::string next = Frame(2, 0, 0, "fresh");
        r.Receive(&g_one, next.data(), next.size(), sink);
        ASSERT_EQ(sink.packets.size(), 1u);
        EXPECT_EQ(sink.packets[0], Packet(2, 0, 0, "fresh"));
    }
    // The reassembler's destructor frees a frame still in progress.
    Reassembler r;
    Sink sink;
    const std::string start = Frame(1, 0, 0, Pattern(50000, 10)).substr(0, 30000);
    r.Receive(&g_two, start.data(), start.size(), sink);
    EXPECT_TRUE(r.HasFrameInProgress(&g_two));
}

// No memory for a frame's payload: the frame is refused (most 0) and nothing more of that
// connection is parsed; the frames before it were delivered.
TEST(ReassemblerTest, NoMemoryForAFrameRefusesIt) {
    Reassembler r;
    Sink sink;
    const std::string stream =
        Frame(1, 0, 0, "before") + Frame(2, 0, 0, "lost") + Frame(3, 0, 0, "after");
    sink.FailPayload(2);
    r.Receive(&g_one, stream.data(), stream.size(), sink);
    EXPECT_EQ(sink.packets, std::vector<Got>{Packet(1, 0, 0, "before")});
    EXPECT_EQ(sink.refusals, (std::vector<Refusal>{Refusal{&g_one, 4, 0}}));
    const std::string later = Frame(4, 0, 0, "dropped");
    r.Receive(&g_one, later.data(), later.size(), sink);
    EXPECT_EQ(sink.packets.size(), 1u);
}

// The same refusal wherever the stream is cut: also when the chunk that completes the refused
// frame in the buffer carries the next frames, or ends exactly where the refused frame ends.
// Nothing after the refused frame is delivered, and no byte past a chunk is read.
TEST(ReassemblerTest, NoMemoryForABufferedFrameRefusesItWhereverTheStreamIsCut) {
    const std::string stream =
        Frame(1, 0, 0, "before") + Frame(2, 0, 0, "lost") + Frame(3, 0, 0, "after");
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Reassembler r;
        Sink sink;
        sink.FailPayload(2);
        // Each chunk in a buffer of its own, so that reading past its end is caught under ASan.
        std::vector<char> first(stream.begin(), stream.begin() + static_cast<long>(cut));
        std::vector<char> second(stream.begin() + static_cast<long>(cut), stream.end());
        r.Receive(&g_one, first.data(), first.size(), sink);
        r.Receive(&g_one, second.data(), second.size(), sink);
        EXPECT_EQ(sink.packets, std::vector<Got>{Packet(1, 0, 0, "before")});
        EXPECT_EQ(sink.refusals, (std::vector<Refusal>{Refusal{&g_one, 4, 0}}));
    }
}

// A connection whose bytes could not be taken in for want of memory is abandoned: what it
// held goes (a large frame's block included), and, refused, every later byte of it too.
TEST(ReassemblerTest, AbandonDropsWhatIsPendingAndRefusesWhenAsked) {
    const std::vector<std::string> pending = {
        Frame(1, 0, 0, "small").substr(0, 40),
        Frame(1, 0, 0, Pattern(50000, 13)).substr(0, 30000),
    };
    for (const std::string& start : pending) {
        for (bool refuse : {false, true}) {
            SCOPED_TRACE(std::to_string(start.size()) + (refuse ? " refused" : " kept"));
            Reassembler r;
            Sink sink;
            r.Receive(&g_one, start.data(), start.size(), sink);
            r.Abandon(&g_one, refuse);
            EXPECT_FALSE(r.HasFrameInProgress(&g_one));
            EXPECT_EQ(r.InProgressBytes(), 0u);
            ASSERT_EQ(r.Streams().count(&g_one), 1u);
            EXPECT_TRUE(r.Streams().at(&g_one).bytes.empty());
            EXPECT_STREQ(NameOf(r.Streams().at(&g_one).mode),
                         NameOf(refuse ? ReassemblyMode::kRefused : ReassemblyMode::kSeek));
            const std::string next = Frame(2, 0, 0, "after");
            r.Receive(&g_one, next.data(), next.size(), sink);
            EXPECT_EQ(sink.packets.size(), refuse ? 0u : 1u);
            EXPECT_TRUE(sink.refusals.empty()) << "abandoning tells nothing itself";
        }
    }
}

// A caller with its own buffer: whole frames leave it, the tail stays with *expected telling
// the frame at its front; a refused frame leaves *expected at UINT64_MAX.
TEST(ReassemblerTest, ParseBufferTakesWholeFramesFromTheCallersBuffer) {
    Reassembler r;
    Sink sink;
    const std::string tail = Frame(3, 0, 0, "tail");
    std::string bytes = "xx" + Frame(1, 0, 0, "one") + Frame(2, 0, 0, "two") + tail.substr(0, 38);
    uint64_t expected = 0;
    r.ParseBuffer(&g_one, bytes, &expected, sink);
    EXPECT_EQ(sink.packets, (std::vector<Got>{Packet(1, 0, 0, "one"), Packet(2, 0, 0, "two")}));
    EXPECT_EQ(bytes, tail.substr(0, 38));
    EXPECT_EQ(expected, tail.size());
    bytes += tail.substr(38);
    r.ParseBuffer(&g_one, bytes, &expected, sink);
    EXPECT_EQ(sink.packets.back(), Packet(3, 0, 0, "tail"));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(expected, 0u);

    // A large frame stays in the caller's buffer until it is whole: no block of its own, which
    // the caller's later calls would never reach.
    const std::string large = Frame(5, 0, 0, Pattern(20000, 12));
    bytes = large.substr(0, 10000);
    r.ParseBuffer(&g_one, bytes, &expected, sink);
    EXPECT_EQ(bytes.size(), 10000u);
    EXPECT_EQ(expected, large.size());
    EXPECT_FALSE(r.HasFrameInProgress(&g_one));
    bytes += large.substr(10000);
    r.ParseBuffer(&g_one, bytes, &expected, sink);
    EXPECT_EQ(sink.packets.back(), Packet(5, 0, 0, Pattern(20000, 12)));
    EXPECT_TRUE(bytes.empty());

    r.SetMaxPacketSize(10);
    bytes = Frame(4, 0, 0, Pattern(11, 11));
    r.ParseBuffer(&g_one, bytes, &expected, sink);
    EXPECT_EQ(expected, UINT64_MAX);
    EXPECT_EQ(sink.refusals, (std::vector<Refusal>{Refusal{&g_one, 11, 10}}));
}

}  // namespace
