// Arbitrary bytes, cut into chunks in several ways, through the packet channel's reassembly.
// Checks, besides the sanitizers' findings:
//   - every packet is a frame of the input: a 36-byte header carrying the packet's values and
//     length, directly followed by its payload; the packets' frames come in input order and do
//     not overlap;
//   - the same bytes cut three ways (chunk sizes from the input's first 8 bytes, 4096-byte
//     chunks as the receive loop reads them, single bytes) give the same packets;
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
using norv_fuzz::Packet;
using norv_fuzz::Reassembler;

IPCSocket1 g_connection{};  // Only a key and a tag to the reassembly: never sent on.

std::vector<Packet> Run(const std::string& stream, const std::vector<size_t>& sizes) {
    Reassembler& channel = Reassembler::Get();
    channel.Feed(&g_connection, stream, sizes);
    channel.End(&g_connection);
    std::vector<Packet> packets = channel.Drain();
    // The end of the connection is the last record queued, and only once.
    const Packet end{0, 0, 0, "", &g_connection};
    if (packets.empty() || !(packets.back() == end)) {
        Fail("end of connection missing");
    }
    packets.pop_back();
    return packets;
}

// Each packet's frame must occur at or after the end of the previous one; taking the earliest
// occurrence each time finds a placement whenever one exists.
void CheckFramedInInput(const std::string& stream, const std::vector<Packet>& packets) {
    size_t cursor = 0;
    for (const Packet& p : packets) {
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

    std::vector<Packet> byRandom = Run(stream, norv_fuzz::RandomCuts(seed, stream.size()));
    CheckFramedInInput(stream, byRandom);
    std::vector<Packet> byFull = Run(stream, {});
    if (!(byFull == byRandom)) {
        Fail("4096-byte chunks and random chunks give different packets");
    }
    std::vector<Packet> byByte = Run(stream, std::vector<size_t>(stream.size(), 1));
    if (!(byByte == byRandom)) {
        Fail("single bytes and random chunks give different packets");
    }
    return 0;
}
