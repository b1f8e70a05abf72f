// Random packets framed as WritePacket frames them (the library's header encoder, then the
// payload), cut into random chunks, and read as the receive loop reads (straight into the block
// of a large frame), reassembled: the same packets come back, in order, both ways.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "packet/frame.h"

namespace {

using norv_fuzz::Fail;
using norv_fuzz::Harness;
using norv_fuzz::Packet;

IPCSocket1 g_connection{};  // Only a key and a tag to the reassembler.

// Payloads up to this size: beyond the 16 KiB from which a frame that a chunk does not hold
// whole is assembled straight in its block.
constexpr size_t kMostPayload = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    uint64_t seed = input.ConsumeIntegral<uint64_t>();
    std::vector<Packet> sent;
    std::string stream;
    while (input.remaining_bytes() > 0 && sent.size() < 256) {
        Packet p;
        p.value1 = input.ConsumeIntegral<uint64_t>();
        p.value2 = input.ConsumeIntegral<uint32_t>();
        p.value3 = input.ConsumeIntegral<uint16_t>();
        p.payload = input.ConsumeRandomLengthString(kMostPayload);
        p.socket = &g_connection;
        char head[norv::detail::kHeaderSize];
        norv::detail::EncodeHeader(
            norv::detail::FrameHeader{p.value1, p.value2, p.value3, p.payload.size()}, head);
        stream.append(head, sizeof head);
        stream += p.payload;
        sent.push_back(std::move(p));
    }

    const std::vector<size_t> cuts = norv_fuzz::RandomCuts(seed, stream.size());
    Harness chunks;
    chunks.Feed(&g_connection, stream, cuts);
    chunks.End(&g_connection);
    if (!(chunks.TakePackets() == sent) || !chunks.TakeRefusals().empty()) {
        Fail("packets framed and reassembled from chunks differ from the packets sent");
    }
    // Reads of the chunks' sizes, and of 64 KiB (the loop's own): a large frame's block then
    // takes whole reads, with the next header behind.
    for (const std::vector<size_t>& sizes : {cuts, std::vector<size_t>{}}) {
        Harness reads;
        reads.Read(&g_connection, stream, sizes);
        reads.End(&g_connection);
        if (!(reads.TakePackets() == sent) || !reads.TakeRefusals().empty()) {
            Fail("packets framed and reassembled from reads differ from the packets sent");
        }
    }
    return 0;
}
