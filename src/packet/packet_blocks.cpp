// PacketBlocks: the sets of packet memory the dispatch thread makes ahead (see packet_blocks.h).
#include "packet/packet_blocks.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace norv::detail {

PacketBlocks::PacketBlocks() noexcept {
    try {
        records.reserve(kMaxBlocks);
        payloads.reserve(kMaxBlocks);
    } catch (const std::bad_alloc&) {
        // The lists keep the room they got; TopUp and TakeFrom stay within it.
    }
}

void PacketBlocks::TopUp(size_t recordCount, size_t size, size_t payloadCount) {
    // Capping at the capacity means push_back never reallocates, so it cannot throw and leak the
    // block just allocated.
    recordCount = std::min({recordCount, kMaxBlocks, records.capacity()});
    while (records.size() < recordCount) {
        void* block = std::malloc(sizeof(IPCPacket1));
        if (block == nullptr) {
            return;
        }
        records.push_back(static_cast<IPCPacket1*>(block));
    }
    // Size 0 stands for packets without a payload: the blocks already held, and their blockSize,
    // stay as they are.
    if (size == 0 || size > kMaxBlockSize) {
        return;
    }
    if (size != blockSize) {
        for (char* block : payloads) {
            std::free(block);
        }
        payloads.clear();
        blockSize = size;
    }
    // For 4097-byte blocks the byte limit decides: 262144 / 4097 gives 63 blocks, not 256.
    payloadCount = std::min({payloadCount, MaxPayloads(size), payloads.capacity()});
    while (payloads.size() < payloadCount) {
        char* block = static_cast<char*>(std::malloc(size));
        if (block == nullptr) {
            return;
        }
        payloads.push_back(block);
    }
}

void PacketBlocks::TakeFrom(PacketBlocks& from) {
    size_t room = std::min(kMaxBlocks, records.capacity()) - records.size();
    size_t moved = std::min(room, from.records.size());
    // Blocks leave from the tail, so nothing in the source list shifts; the resize drops only the
    // pointers, whose blocks now belong to this set.
    records.insert(records.end(), from.records.end() - moved, from.records.end());
    from.records.resize(from.records.size() - moved);
    if (payloads.empty() && !from.payloads.empty()) {
        // Swapping hands over the whole list without copying; blockSize must go with it, since it
        // describes every block in the list.
        payloads.swap(from.payloads);
        std::swap(blockSize, from.blockSize);
    } else if (blockSize == from.blockSize) {
        size_t most = std::min(MaxPayloads(blockSize), payloads.capacity());
        room = most - std::min(most, payloads.size());
        moved = std::min(room, from.payloads.size());
        payloads.insert(payloads.end(), from.payloads.end() - moved, from.payloads.end());
        from.payloads.resize(from.payloads.size() - moved);
    }
}

// The lists keep their capacity and blockSize keeps its value, so the set can be filled again
// afterwards.
void PacketBlocks::FreeAll() {
    for (IPCPacket1* block : records) {
        std::free(block);
    }
    for (char* block : payloads) {
        std::free(block);
    }
    records.clear();
    payloads.clear();
}

}  // namespace norv::detail
