// What both fuzz targets share: one packet channel per process whose reassembly is driven
// directly, and the packets it queues taken back out in order.
#ifndef NORV_FUZZ_HARNESS_H
#define NORV_FUZZ_HARNESS_H

#include <norv/ipc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norv_fuzz {

// One packet taken from the queue, copied; the record itself is freed.
struct Packet {
    uint64_t value1;
    uint32_t value2;
    uint16_t value3;
    std::string payload;
    IPCSocket1* socket;
    bool operator==(const Packet& o) const {
        return value1 == o.value1 && value2 == o.value2 && value3 == o.value3 &&
               payload == o.payload && socket == o.socket;
    }
};

// A packet channel with no thread of its own: a copy of a channel that was made once and then
// destroyed (which joined its receive and dispatch threads). It shares that channel's queue
// and reassembly buffers, and nothing takes packets from the queue but Drain(), so every call
// is synchronous and an input's packets are all there when its last chunk returns.
class Reassembler : public norv::IPCPacketChannel {
  public:
    // The process's one instance.
    static Reassembler& Get();

    // ProcessReceiveData over bytes cut into chunks of the given sizes (each 1..4096; the
    // last chunk takes the rest). Checks after each chunk that the bytes held for the
    // connection stay bounded by what was fed; aborts otherwise.
    void Feed(IPCSocket1* socket, const std::string& bytes, const std::vector<size_t>& sizes);
    // Ends the connection (as the receive loop does); its buffer entry must go.
    void End(IPCSocket1* socket);
    // Every queued packet in order; frees them. Aborts on a malformed record.
    std::vector<Packet> Drain();

  private:
    explicit Reassembler(const norv::IPCPacketChannel& source) : IPCPacketChannel(source) {}
};

// Chunk sizes 1..4096 from a seed (splitmix64), enough to cover total bytes.
std::vector<size_t> RandomCuts(uint64_t seed, size_t total);

// Prints what failed and aborts, so that libFuzzer saves the input.
[[noreturn]] void Fail(const char* what);

}  // namespace norv_fuzz

#endif  // NORV_FUZZ_HARNESS_H
