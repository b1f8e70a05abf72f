// Arbitrary bytes, cut into chunks and reads in several ways, through the Reassembler.
// Checks, besides the sanitizers' findings:
//   - every packet is a frame of the input: a 36-byte header carrying the packet's values and
//     length, directly followed by its payload; the packets' frames come in input order and do
//     not overlap;
//   - the same bytes cut four ways (chunk sizes from the input's first 8 bytes, 4096-byte
//     chunks, single bytes, and the reads of the receive loop, straight into the block of a
//     large frame, of sizes from the same seed) give the same packets and the same refusals;
//     the seed's top bit sets a limit on the announced length (its next 16 bits);
//   - the bytes held for the connection stay bounded by the bytes fed, and its entry is gone
//     once the connection ends.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "packet/frame.h"

namespace {

using norv_fuzz::Fail;
using norv_fuzz::Harness;
using norv_fuzz::Packet;
using norv_fuzz::Refusal;

IPCSocket1 g_connection{};  // Only a key and a tag to the reassembler.

// How one way of feeding went.
struct Outcome {
    std::vector<Packet> packets;
    std::vector<Refusal> refusals;
    bool operator==(const Outcome& o) const {
        return packets == o.packets && refusals == o.refusals;
    }
};

template <typename FeedFn>
Outcome Run(uint64_t maxPacketSize, FeedFn feed) {
    Harness harness(maxPacketSize);
    feed(harness);
    harness.End(&g_connection);
    return Outcome{harness.TakePackets(), harness.TakeRefusals()};
}

// Each packet's frame must occur at or after the end of the previous one; taking the earliest
// occurrence each time finds a placement whenever one exists.
void CheckFramedInInput(const std::string& stream, const std::vector<Packet>& packets) {
    size_t cursor = 0;
    for (const Packet& p : packets) {
        if (p.socket != &g_connection) {
            Fail("packet of another connection");
        }
        char head[norv::detail::kHeaderSize];
        norv::detail::EncodeHeader(
            norv::detail::FrameHeader{p.value1, p.value2, p.value3, p.payload.size()}, head);
        std::string frame(head, sizeof head);
        frame += p.payload;
        size_t at = stream.find(frame, cursor);
        if (at == std::string::npos) {
            Fail("packet is not a frame of the input after the previous packet");
        }
        cursor = at + frame.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t seed = 0;
    size_t skip = size < 8 ? size : 8;
    std::memcpy(&seed, data, skip);
    std::string stream(reinterpret_cast<const char*>(data) + skip, size - skip);
    const uint64_t limit = (seed >> 63) != 0 ? (seed >> 47) & 0xFFFF : 0;
    const std::vector<size_t> cuts = norv_fuzz::RandomCuts(seed, stream.size());

    Outcome byRandom = Run(limit, [&](Harness& h) { h.Feed(&g_connection, stream, cuts); });
    CheckFramedInInput(stream, byRandom.packets);
    if (byRandom.refusals.size() > 1) {
        Fail("more than one refusal: a refused connection parses nothing more");
    }
    for (const Refusal& r : byRandom.refusals) {
        if (r.socket != &g_connection || r.most != limit || r.length <= limit) {
            Fail("a refusal that the limit does not explain");
        }
    }
    Outcome byFull = Run(limit, [&](Harness& h) { h.Feed(&g_connection, stream, {}); });
    if (!(byFull == byRandom)) {
        Fail("4096-byte chunks and random chunks give different packets");
    }
    Outcome byByte = Run(limit, [&](Harness& h) {
        h.Feed(&g_connection, stream, std::vector<size_t>(stream.size(), 1));
    });
    if (!(byByte == byRandom)) {
        Fail("single bytes and random chunks give different packets");
    }
    Outcome byReads = Run(limit, [&](Harness& h) { h.Read(&g_connection, stream, cuts); });
    if (!(byReads == byRandom)) {
        Fail("the receive loop's reads and random chunks give different packets");
    }
    return 0;
}
