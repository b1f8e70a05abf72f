// Random packets framed as WritePacket frames them (the library's header encoder, then the
// payload), cut into random chunks and reassembled: the same packets come back, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "packet/frame.h"

namespace {

using norv_fuzz::Fail;
using norv_fuzz::Packet;
using norv_fuzz::Reassembler;

IPCSocket1 g_connection{};  // Only a key and a tag to the reassembly: never sent on.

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
        p.payload = input.ConsumeRandomLengthString(8192);
        p.socket = &g_connection;
        char head[norv::detail::kHeaderSize];
        norv::detail::EncodeHeader(
            norv::detail::FrameHeader{p.value1, p.value2, p.value3, p.payload.size()}, head);
        stream.append(head, sizeof head);
        stream += p.payload;
        sent.push_back(std::move(p));
    }

    Reassembler& channel = Reassembler::Get();
    channel.Feed(&g_connection, stream, norv_fuzz::RandomCuts(seed, stream.size()));
    channel.End(&g_connection);
    std::vector<Packet> received = channel.Drain();
    sent.push_back(Packet{0, 0, 0, "", &g_connection});  // The end of the connection.
    if (!(received == sent)) {
        Fail("packets framed and reassembled differ from the packets sent");
    }
    return 0;
}
