// Memory for received packets, made ahead on the dispatch thread for the receive thread.
//
// The application frees every packet on the dispatch thread (in its callback). When the receive
// thread allocated them, each of those frees goes back to the receive thread's allocator arena
// and contends with its next allocations for the arena's lock. Blocks allocated on the dispatch
// thread instead mostly reuse the blocks that were just freed there, without contention. Each
// block is an ordinary malloc() block, so a packet made from one is freed with free() like any
// other.
//
// The dispatch thread tops a set of its own up after every group of packets it delivers and
// hands it into the pool under the queue's mutex; the receive thread moves the pool into its
// stash whenever it queues packets, and makes its packets from the stash.
#ifndef NORV_PACKET_PACKET_BLOCKS_H
#define NORV_PACKET_PACKET_BLOCKS_H

#include <norv/ipc.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace norv::detail {

// A set of uninitialised packet records and of payload blocks of one size. Not thread-safe: each
// set belongs to one thread, or to whoever holds the mutex that guards it.
struct PacketBlocks {
    std::vector<IPCPacket1*> records;  // Uninitialised packet records.
    std::vector<char*> payloads;       // Payload blocks of blockSize bytes each.
    size_t blockSize = 0;              // Bytes of every block in payloads (payload length + 1).

    // Largest number of records (and of payload blocks) kept, largest payload block kept, and
    // most payload bytes kept: enough for a receive pass over many busy connections, and for
    // the packets one read gives (a 64 KiB read of 64-byte packets makes 655): with fewer the
    // receive thread ran dry in most reads and allocated half of its packets itself, which the
    // dispatch thread then frees into the receive thread's arena (64 B packets on 2 CPUs: 9.2M
    // a second with 256, 10.1M with 1024; through a send queue 8.0M and 8.9M).
    static constexpr size_t kMaxBlocks = 1024;
    static constexpr size_t kMaxBlockSize = 4096 + 1;
    static constexpr size_t kMaxPayloadBytes = 256 * 1024;

    // Payload blocks of size bytes kept at most.
    // The lists get room for kMaxBlocks each here, and never grow past the room they have:
    // TopUp and TakeFrom allocate no list memory (they run inside the threads' loops, where a
    // failed allocation must not throw). Without memory for the room, the set keeps nothing.
    PacketBlocks() noexcept;

    static size_t MaxPayloads(size_t size) {
        return size == 0 ? kMaxBlocks : std::min(kMaxBlocks, kMaxPayloadBytes / size);
    }

    bool Empty() const { return records.empty() && payloads.empty(); }
    // Allocates records until there are recordCount, and payload blocks of size bytes until there
    // are payloadCount (at most kMaxBlocks records and MaxPayloads(size) blocks, and no more than
    // the lists have room for; none larger than kMaxBlockSize); blocks of another size are freed
    // first. Stops quietly when memory runs out.
    void TopUp(size_t recordCount, size_t size, size_t payloadCount);
    // Moves records and payload blocks of `from` into this set, up to the limits and the room
    // above; payload blocks only when they have this set's size or this set has none. What does
    // not fit stays in from.
    void TakeFrom(PacketBlocks& from);
    void FreeAll();
};

}  // namespace norv::detail

#endif  // NORV_PACKET_PACKET_BLOCKS_H
