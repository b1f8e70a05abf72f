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
#include <random>
#include <string>
#include <vector>

#include "packet/frame.h"
#include "packet/frame_order.h"
#include "packet/packet_core.h"
#include "packet/packet_hooks.h"
#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv::detail::FrameInProgress;
using norv::detail::FrameOrder;
using norv::detail::PacketCore;
using norv::detail::PacketHooks;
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
    ReassemblyMode mode =
        entry != r.Streams().end() ? Reassembler::ModeOf(entry->second) : ReassemblyMode::kSeek;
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
            EXPECT_STREQ(NameOf(Reassembler::ModeOf(r.Streams().at(&g_one))),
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

// --- The order in which the queue limit serves frames in progress ---------------------------

// Frames for the order alone: a packet that gives the length, and the bytes received.
struct OrderedFrames {
    explicit OrderedFrames(size_t n) : packets(n), frames(n) {
        for (size_t i = 0; i < n; ++i) {
            frames[i].packet = &packets[i];
        }
    }
    std::vector<IPCPacket1> packets;
    std::vector<FrameInProgress> frames;
};

// One step on the order and the frame it must then serve first (-1: none).
struct OrderStep {
    char op;  // 'i': frame enters with length a and b bytes; 'a': frame gets a more; 'e': leaves.
    int frame;
    uint64_t a;
    uint64_t b;
    int first;
};

// The frame that lacks the fewest bytes comes first, and of frames that lack as many the one
// that entered first; bytes received move a frame forward, and a frame leaving, first or not,
// leaves the others in order.
TEST(FrameOrderTest, TheFrameThatLacksFewestBytesComesFirstThenTheEarliest) {
    const std::vector<OrderStep> steps = {
        {'i', 0, 1000, 0, 0},      // 0 lacks 1000.
        {'i', 1, 500, 0, 1},       // 1 lacks 500.
        {'i', 2, 800, 300, 1},     // 2 lacks 500 too, but entered after 1.
        {'a', 0, 600, 0, 0},       // 0 lacks 400.
        {'i', 3, 10000, 9999, 3},  // 3 lacks 1.
        {'e', 3, 0, 0, 0},         // The first leaves.
        {'a', 2, 100, 0, 0},       // 2 lacks 400, as 0, which entered first.
        {'a', 2, 1, 0, 2},         // 2 lacks 399.
        {'e', 1, 0, 0, 2},         // One that is not first leaves.
        {'e', 2, 0, 0, 0},         // The first leaves.
        {'e', 0, 0, 0, -1},        // The last one leaves.
        {'i', 1, 50, 0, 1},        // The order serves again after it was empty.
    };
    OrderedFrames f(4);
    FrameOrder order;
    for (size_t i = 0; i < steps.size(); ++i) {
        const OrderStep& step = steps[i];
        FrameInProgress* frame = &f.frames[static_cast<size_t>(step.frame)];
        if (step.op == 'i') {
            f.packets[static_cast<size_t>(step.frame)].length = step.a;
            frame->have = step.b;
            ASSERT_TRUE(order.Insert(frame));
        } else if (step.op == 'a') {
            frame->have += step.a;
            order.Advanced(frame);
        } else {
            order.Erase(frame);
            EXPECT_FALSE(order.Holds(frame)) << "step " << i;
        }
        const FrameInProgress* want =
            step.first < 0 ? nullptr : &f.frames[static_cast<size_t>(step.first)];
        EXPECT_EQ(order.First(), want) << "after step " << i;
    }
}

// Many frames entering, receiving bytes and leaving at random: the first is always the one a
// search of every frame finds, and every frame still in the order is where it says it is.
TEST(FrameOrderTest, RandomStepsKeepTheFirstThatASearchFinds) {
    constexpr size_t kFrames = 64;
    constexpr int kSteps = 20000;
    OrderedFrames f(kFrames);
    std::vector<bool> in(kFrames, false);
    std::vector<uint64_t> entered(kFrames, 0);
    uint64_t entries = 0;
    FrameOrder order;
    std::mt19937_64 random(28);
    for (int step = 0; step < kSteps; ++step) {
        const size_t i = static_cast<size_t>(random() % kFrames);
        FrameInProgress& frame = f.frames[i];
        if (!in[i]) {
            // Few distinct lengths, so that ties are common.
            f.packets[i].length = 1 + random() % 64;
            frame.have = random() % f.packets[i].length;
            ASSERT_TRUE(order.Insert(&frame));
            in[i] = true;
            entered[i] = entries++;
        } else if (frame.Lacks() > 1 && random() % 3 != 0) {
            frame.have += 1 + random() % (frame.Lacks() - 1);
            order.Advanced(&frame);
        } else {
            order.Erase(&frame);
            in[i] = false;
        }
        const FrameInProgress* best = nullptr;
        size_t count = 0;
        for (size_t k = 0; k < kFrames; ++k) {
            if (!in[k]) {
                continue;
            }
            ++count;
            ASSERT_TRUE(order.Holds(&f.frames[k])) << "frame " << k << " at step " << step;
            if (best == nullptr || f.frames[k].Lacks() < best->Lacks() ||
                (f.frames[k].Lacks() == best->Lacks() &&
                 entered[k] < entered[static_cast<size_t>(best - f.frames.data())])) {
                best = &f.frames[k];
            }
        }
        ASSERT_EQ(order.Size(), count) << "at step " << step;
        ASSERT_EQ(order.First(), best) << "at step " << step;
    }
}

// The reassembler's frames take part in the order as their bytes arrive, through the
// connection's buffer and straight into the blocks, and leave it when they complete or end.
TEST(ReassemblerTest, ClosestFollowsTheBytesOfEveryFrame) {
    Reassembler r;
    Sink sink;
    IPCSocket1 three{};
    const std::string one = Frame(1, 0, 0, Pattern(100000, 21));
    const std::string two = Frame(2, 0, 0, Pattern(60000, 22));
    const std::string big = Frame(3, 0, 0, Pattern(300000, 23));
    EXPECT_EQ(r.Closest(), nullptr);
    r.Receive(&g_one, one.data(), 20036, sink);  // Lacks 80000.
    EXPECT_EQ(r.Closest(), &g_one);
    r.Receive(&g_two, two.data(), 36, sink);  // The header alone: lacks 60000.
    EXPECT_EQ(r.Closest(), &g_two);
    r.Receive(&g_one, one.data() + 20036, 30000, sink);  // Lacks 50000.
    EXPECT_EQ(r.Closest(), &g_one);
    r.Receive(&g_two, two.data() + 36, 20000, sink);  // Lacks 40000.
    EXPECT_EQ(r.Closest(), &g_two);
    r.Receive(&three, big.data(), 290036, sink);  // Lacks 10000.
    EXPECT_EQ(r.Closest(), &three);
    char* at = nullptr;
    size_t room = 0;
    size_t after = 0;
    ASSERT_TRUE(r.DirectTarget(&g_one, &at, &room, &after));
    ASSERT_GE(room, size_t{45000});
    std::memcpy(at, one.data() + 50036, 45000);
    r.DirectReceived(&g_one, 45000, sink);  // Lacks 5000.
    EXPECT_EQ(r.Closest(), &g_one);
    r.End(&g_one);
    EXPECT_EQ(r.Closest(), &three);
    r.Receive(&three, big.data() + 290036, big.size() - 290036, sink);  // Complete.
    EXPECT_EQ(r.Closest(), &g_two);
    EXPECT_EQ(sink.packets.size(), 1u);
    r.End(&g_two);
    EXPECT_EQ(r.Closest(), nullptr);
    EXPECT_FALSE(r.HasFramesInProgress());
}

// --- The fair rule over the queue limit -----------------------------------------------------

// What the packet channel's receive hooks answer for four connections: a staller one byte short
// of a frame larger than the limits below, a frame that lacks 256 KiB, one that lacks 824 KiB,
// and a connection with no frame in progress.
struct AdmitCase {
    const char* name;
    uint64_t limit;
    std::vector<bool> admitted;  // Per connection, in the order above.
    bool all;                    // AdmitsAllPaused: every paused connection may be read.
};

void PrintTo(const AdmitCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueLimitRuleTest : public ::testing::TestWithParam<AdmitCase> {
  protected:
    void SetUp() override {
        hooks.Serve(&core);
        Feed(0, 6 << 20, (6 << 20) - 1);
        Feed(1, (256 + 200) << 10, 200 << 10);
        Feed(2, 1 << 20, 200 << 10);
        ASSERT_GT(core.reassembler.InProgressBytes(), uint64_t{6} << 20);
    }
    // Connection i's frame announces length payload bytes, of which have arrive.
    void Feed(size_t i, uint64_t length, uint64_t have) {
        const std::string start =
            Header(i, 0, 0, length) + std::string(static_cast<size_t>(have), 'f');
        core.reassembler.Receive(&records[i], start.data(), start.size(), sink);
        ASSERT_TRUE(core.reassembler.HasFrameInProgress(&records[i]));
    }

    PacketCore core;
    PacketHooks hooks{nullptr};
    Sink sink;
    IPCSocket1 records[4] = {};
};

TEST_P(QueueLimitRuleTest, ReadsWhatIsWithinTheLimitWithinReachOrServedFirst) {
    const AdmitCase& c = GetParam();
    core.queue.SetLimit(c.limit);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(hooks.Admits(&records[i]), c.admitted[i]) << "connection " << i;
    }
    IPCSocket1* first = &records[3];
    EXPECT_EQ(hooks.AdmitsAllPaused(&first), c.all);
    EXPECT_EQ(first, c.all ? nullptr : &records[0]) << "the one paused connection read again";
}

// Over a limit of 4 MiB the reach is 256 KiB; over 2 MiB, 128 KiB.
INSTANTIATE_TEST_SUITE_P(Limits, QueueLimitRuleTest,
                         ::testing::Values(AdmitCase{"Over4MiB", 4 << 20, {1, 1, 0, 1}, false},
                                           AdmitCase{"Over2MiB", 2 << 20, {1, 0, 0, 1}, false},
                                           AdmitCase{"Under16MiB", 16 << 20, {1, 1, 1, 1}, true},
                                           AdmitCase{"NoLimit", 0, {1, 1, 1, 1}, true}),
                         [](const ::testing::TestParamInfo<AdmitCase>& info) {
                             return std::string(info.param.name);
                         });

// The frame served first passes on when it completes, and a larger limit (a larger reach) has
// every paused connection asked again once; a smaller one does not.
TEST_F(QueueLimitRuleTest, TheFrameServedFirstPassesOnAndANewLimitAsksEveryoneAgain) {
    core.queue.SetLimit(256 << 10);  // Reach: 16 KiB.
    EXPECT_FALSE(hooks.Admits(&records[1]));
    EXPECT_FALSE(hooks.Admits(&records[2]));
    IPCSocket1* first = nullptr;
    EXPECT_FALSE(hooks.AdmitsAllPaused(&first));
    EXPECT_EQ(first, &records[0]);

    // The staller's last byte: its packet goes, and the frame that lacks the fewest of the
    // others is served first. Both frames left are still over the limit.
    core.reassembler.Receive(&records[0], "f", 1, sink);
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_FALSE(hooks.AdmitsAllPaused(&first));
    EXPECT_EQ(first, &records[1]);
    EXPECT_TRUE(hooks.Admits(&records[1]));
    EXPECT_FALSE(hooks.Admits(&records[2]));

    core.queue.SetLimit(300 << 10);
    EXPECT_TRUE(hooks.AdmitsAllPaused(&first)) << "a larger limit";
    EXPECT_FALSE(hooks.Admits(&records[2]));
    EXPECT_FALSE(hooks.AdmitsAllPaused(&first)) << "asked again under the same limit";
    EXPECT_EQ(first, &records[1]);
    core.queue.SetLimit(200 << 10);
    EXPECT_FALSE(hooks.AdmitsAllPaused(&first)) << "a smaller limit";
    EXPECT_EQ(first, &records[1]);
}

}  // namespace
