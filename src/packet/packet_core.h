// The state behind an IPCPacketChannel: the packet queue and reassembly buffers that copies
// share (PacketCore), and the dispatch thread that belongs to the object that started it.
#ifndef NORV_PACKET_PACKET_CORE_H
#define NORV_PACKET_PACKET_CORE_H

#include <norv/ipc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <vector>

#include "channel/ref_counted.h"
#include "channel/thread.h"

namespace norv::detail {

// Frees a packet the library still owns: its payload, then the record.
void FreePacket(IPCPacket1* packet);

// Memory for packets that the dispatch thread allocates ahead for the receive thread. Packets are
// freed by the application on the dispatch thread; when the receive thread allocates them, every
// free contends with its next allocations for the allocator's lock. Blocks made on the dispatch
// thread mostly reuse the blocks that were just freed there, without contention. Each block is
// an ordinary malloc() block, so a packet made from one is freed with free() like any other.
struct PacketBlocks {
    std::vector<IPCPacket1*> records;  // Uninitialised packet records.
    std::vector<char*> payloads;       // Blocks of payloadSize bytes each.
    size_t payloadSize = 0;

    // Largest number of records (and of payload blocks) kept, largest payload block pooled, and
    // most payload bytes kept: enough for a receive pass over many busy connections.
    static constexpr size_t kMaxBlocks = 256;
    static constexpr size_t kMaxPayloadSize = 4096 + 1;
    static constexpr size_t kMaxPayloadBytes = 256 * 1024;

    // Payload blocks of size bytes kept at most.
    static size_t MaxPayloads(size_t size) {
        return size == 0 ? kMaxBlocks : std::min(kMaxBlocks, kMaxPayloadBytes / size);
    }

    bool Empty() const { return records.empty() && payloads.empty(); }
    // Tops records up to `records` and payload blocks of `size` bytes up to `payloads` (at most
    // kMaxBlocks records and MaxPayloads(size) blocks); blocks of another size are freed first.
    // Stops quietly when memory runs out.
    void Fill(size_t recordCount, size_t size, size_t payloadCount);
    // Moves records and payload blocks of `from` into this one, up to the limits above;
    // payload blocks only when they have this one's size or this one has none.
    void TakeInto(PacketBlocks& from);
    void FreeAll();
};

// Shared by a packet channel, its copies and its dispatch thread; freed with the last reference,
// together with every packet still queued.
struct PacketCore : RefCounted {
    PacketCore();
    ~PacketCore();
    PacketCore(const PacketCore&) = delete;
    PacketCore& operator=(const PacketCore&) = delete;

    // Appends count packets to the queue in one holding of mutex and wakes the dispatch thread
    // if it sleeps. The receive thread passes backlog (whether it was behind its peers), and
    // takes the blocks the dispatch thread made into its stash; other threads pass null.
    void Enqueue(IPCPacket1* const* packets, size_t count, const bool* backlog);
    // Wakes the dispatch thread so that it tests its owner's flags. Takes mutex.
    void WakeDispatcher();

    pthread_mutex_t mutex;  // queueMutex. Guards queue, waiting, backlogged and pool. Leaf: no
                            // lock, no callback.
    pthread_cond_t cond;    // queueCond: the queue became non-empty, or the owner closes.
    std::deque<IPCPacket1*> queue;  // Owns each packet until the dispatch thread takes it.
    bool waiting = false;           // The dispatch thread sleeps on cond.
    bool backlogged = false;        // The receive thread read a full buffer since it queued
                                    // the packets before the last ones.
    // !queue.empty(), written under mutex and readable without it: the dispatch thread watches
    // it for a moment before it sleeps (see DoRecv).
    std::atomic<bool> queued{false};
    std::map<IPCSocket1*, RecvBuffer> buffers;  // Receive thread only.

    // Settings shared by copies; read by the receive thread at each header and each pass.
    std::atomic<uint64_t> queueLimit{kDefaultQueueLimit};  // Payload bytes; 0 = none.
    std::atomic<uint64_t> maxPacketSize{0};                // Announced payload; 0 = none.
    static constexpr uint64_t kDefaultQueueLimit = 64ull * 1024 * 1024;

    // Receive thread only: packets parsed but not queued yet. They enter the queue together, in
    // order, in one holding of mutex, when the receive loop runs its deferred work (or when the
    // chunk ends, outside the loop); see StagedPackets.
    std::vector<IPCPacket1*> staged;
    uint64_t stagedBytes = 0;  // Receive thread only: the payload bytes of staged.

    // Blocks the dispatch thread made, guarded by mutex; the receive thread moves what fits
    // into its stash each time it queues packets.
    PacketBlocks pool;
    PacketBlocks stash;  // Receive thread only: where its next packets come from.

    // Receive thread only: a zeroed packet record, and a payload block of size bytes; from the
    // stash when it has one, else from malloc. Null when memory runs out.
    IPCPacket1* NewRecord();
    char* NewPayload(size_t size);
};

// Stages the packets that PushPacket receives while it lives. When it ends on a thread with an
// open receive pass, the pass queues them with its deferred work (at the latest once 256
// packets or 64 KiB wait); otherwise they are queued at once. One lock and at most one signal
// per group instead of per packet. Delivery order is unchanged.
class StagedPackets {
  public:
    explicit StagedPackets(PacketCore* core);
    ~StagedPackets();
    StagedPackets(const StagedPackets&) = delete;
    StagedPackets& operator=(const StagedPackets&) = delete;

    // True when the calling thread stages packets for core: inside a StagedPackets, or while
    // its open receive pass holds staged packets of core. A PushPacket from any other thread
    // queues at once.
    static bool Staging(const PacketCore* core);

  private:
    PacketCore* const core_;
    PacketCore* const outer_;  // What the thread staged for before (nested stagings).
};

// Owned by one IPCPacketChannel object.
struct PacketThreads {
    PacketCore* core = nullptr;  // The core the dispatch thread serves (referenced).
    std::atomic<bool> stop{false};
    JoinableThread dispatch;

    ~PacketThreads() { Unref(core); }
};

}  // namespace norv::detail

#endif  // NORV_PACKET_PACKET_CORE_H
