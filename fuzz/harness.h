// What the fuzz targets share: a Reassembler driven directly, with a sink that keeps its packets
// and refusals, fed either as chunks or as the receive loop reads a connection (straight into
// the block of a large frame when the reassembler offers one).
#ifndef NORV_FUZZ_HARNESS_H
#define NORV_FUZZ_HARNESS_H

#include <norv/ipc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packet/reassembler.h"

namespace norv_fuzz {

// One packet the reassembler delivered, copied; the record itself is freed.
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

// One frame the reassembler refused (most 0: no memory).
struct Refusal {
    IPCSocket1* socket;
    uint64_t length;
    uint64_t most;
    bool operator==(const Refusal& o) const {
        return socket == o.socket && length == o.length && most == o.most;
    }
};

// A reassembler and its sink. Every call is synchronous: an input's packets are all there when
// its last chunk returns.
class Harness {
  public:
    explicit Harness(uint64_t maxPacketSize = 0);

    // The bytes as chunks of the given sizes (each 1..4096; the last chunk takes the rest).
    // Checks after each chunk that the bytes held for the connection stay bounded by what was
    // fed; aborts otherwise.
    void Feed(IPCSocket1* socket, const std::string& bytes, const std::vector<size_t>& sizes);
    // The bytes as reads of at most the given sizes (the last size repeats; 64 KiB when none),
    // each straight into the block of a large frame in progress when the reassembler offers
    // it, with the bytes beyond its payload handed on as an ordinary chunk. Same checks.
    void Read(IPCSocket1* socket, const std::string& bytes, const std::vector<size_t>& sizes);
    // Ends the connection (as the receive loop does); its entry must go.
    void End(IPCSocket1* socket);

    // The packets and refusals since the last call, in order; aborts on a malformed record.
    std::vector<Packet> TakePackets();
    std::vector<Refusal> TakeRefusals();

  private:
    class Sink final : public norv::detail::ReassemblySink {
      public:
        ~Sink();
        IPCPacket1* NewPacket() override;
        char* NewPayload(size_t size) override;
        void Deliver(IPCPacket1* packet) override;
        void Refuse(IPCSocket1* socket, uint64_t length, uint64_t most) override;

        std::vector<Packet> packets;
        std::vector<Refusal> refusals;
    };

    // The bounds on what a connection holds once fed bytes of its stream.
    void CheckHeld(IPCSocket1* socket, size_t fed) const;

    norv::detail::Reassembler reassembler_;
    Sink sink_;
};

// Chunk sizes 1..4096 from a seed (splitmix64), enough to cover total bytes.
std::vector<size_t> RandomCuts(uint64_t seed, size_t total);

// Prints what failed and aborts, so that libFuzzer saves the input.
[[noreturn]] void Fail(const char* what);

}  // namespace norv_fuzz

#endif  // NORV_FUZZ_HARNESS_H
