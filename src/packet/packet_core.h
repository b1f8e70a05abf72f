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
#include <unordered_map>
#include <vector>

#include "channel/receive_hooks.h"
#include "channel/ref_counted.h"
#include "channel/thread.h"
#include "lock/mutex_guard.h"
#include "packet/packet_blocks.h"

namespace norv::detail {

// Frees a packet the library still owns: its payload, then the record.
void FreePacket(IPCPacket1* packet);

// Whether packet has the look of an end-of-connection packet: every field zero or null but
// socket. Only such packets can be the library's own ends (PacketCore::TakeEnd tells).
inline bool LooksLikeEnd(const IPCPacket1* packet) {
    return packet->length == 0 && packet->data == nullptr && packet->value1 == 0 &&
           packet->value2 == 0 && packet->value3 == 0;
}

// A frame too large to pass through the reassembly buffer, assembled straight into the
// payload block its packet will carry: the frame is held once. Receive thread only.
struct FrameInProgress {
    IPCPacket1* packet = nullptr;  // Header fields set; data holds `have` payload bytes.
    uint64_t have = 0;             // Payload bytes received so far.
    uint64_t capacity = 0;         // Bytes allocated at packet->data (at most length + 1).
    uint64_t* counted = nullptr;   // Where the capacity is counted (PacketCore::inProgress).

    // Grows the block to hold at least `needed` bytes (doubling, up to length + 1); false when
    // memory runs out.
    bool Reserve(uint64_t needed);
    // Counts n more payload bytes written at packet->data + have; true when the payload is
    // complete (then terminated, and the packet is the caller's to queue).
    bool Received(uint64_t n);
};

// What one queued packet counts against the queue limit: its payload, and the record and
// bookkeeping every packet costs, so that empty packets are bounded too.
constexpr uint64_t kPacketOverhead = 64;
inline uint64_t QueuedCost(const IPCPacket1* packet) {
    return packet->length + kPacketOverhead;
}

// Shared by a packet channel, its copies and its dispatch thread; freed with the last reference,
// together with every packet still queued.
struct PacketCore : RefCounted {
    PacketCore();
    ~PacketCore();
    PacketCore(const PacketCore&) = delete;
    PacketCore& operator=(const PacketCore&) = delete;

    // Appends count packets to the queue in one holding of mutex and wakes the dispatch thread
    // if it sleeps. The receive thread says so (fromReceiver), and whether it was behind its
    // peers; it takes the blocks the dispatch thread made into its stash. False, with nothing
    // queued, when the queue could not grow for want of memory.
    bool Enqueue(IPCPacket1* const* packets, size_t count, bool fromReceiver, bool behind)
        EXCLUDES(mutex);
    // Wakes the dispatch thread so that it tests its owner's flags. Takes mutex.
    void WakeDispatcher() EXCLUDES(mutex);

    // True on the receive thread that parses this core's packets. Any thread.
    bool OnReceiveThread() const {
        return hasReceiveThread.load(std::memory_order_acquire) &&
               pthread_equal(receiveThread, pthread_self());
    }
    // Receive thread only: keeps packet back for the next pause of the reading, or queues it
    // with the others at once when they reach kMaxStagedPackets or kMaxStagedBytes. Room for
    // kMaxStagedPackets is made with the core, so that staging allocates nothing while the
    // queue takes them.
    void Stage(IPCPacket1* packet);
    // Receive thread only: queues what was staged, in order. Without memory for the queue to
    // grow they stay staged, for the next pause.
    void FlushStaged(bool behind);

    // What the dispatch thread learns of a packet that MarkEnd marked.
    struct EndMark {
        IPCPacket1* packet = nullptr;
        bool held = false;    // It holds its record (ReleaseHold once it is done with).
        bool silent = false;  // Not delivered: the mark of a connection closed without an end.
    };
    // Receive thread: packet is the end-of-connection packet of its socket (or, silent, the
    // mark of EndedQuietly), about to be queued; held: it carries a hold of its record. False
    // when no memory was left to mark it: the caller must not queue it.
    bool MarkEnd(IPCPacket1* packet, bool held = false, bool silent = false) EXCLUDES(mutex);
    // Dispatch thread, for a packet that LooksLikeEnd: true when it is its connection's end
    // (MarkEnd), which it then stops being, with *mark saying what it is; false for a peer's
    // empty frame of zero values.
    bool TakeEnd(IPCPacket1* packet, EndMark* mark) EXCLUDES(mutex);
    // Frees a packet that is not delivered (the channel closes), with the hold of an end.
    void Discard(IPCPacket1* packet) EXCLUDES(mutex);

    // Receive thread only: the record whose end the loop is telling and whose hold it offers
    // (ReceiveHooks::OfferEndHold), and whether the end packet took it.
    IPCSocket1* endHoldOffered = nullptr;
    bool endHoldTaken = false;

    // Dispatch thread: cost units of delivered packets leave the queue's account; wakes the
    // receive loop of channel when it waits for the queue to go down and it now has.
    void Delivered(uint64_t cost, IPCChannel* channel);

    Mutex mutex;          // queueMutex. Guards queue, waiting, backlogged and pool. Leaf: no
                          // lock, no callback.
    pthread_cond_t cond;  // queueCond: the queue became non-empty, or the owner closes.
    // Owns each packet until the dispatch thread takes it.
    std::deque<IPCPacket1*> queue GUARDED_BY(mutex);
    bool waiting GUARDED_BY(mutex) = false;     // The dispatch thread sleeps on cond.
    // The end-of-connection packet queued for each connection whose end is not delivered yet,
    // so that the dispatch thread tells it from an empty frame that looks the same. Keyed by
    // connection: a connection ends once, so an entry left by a packet that never reached the
    // dispatch thread is replaced by the next end of that record, and the map stays as small
    // as the set of connections.
    std::unordered_map<IPCSocket1*, EndMark> ends GUARDED_BY(mutex);
    bool backlogged GUARDED_BY(mutex) = false;  // The receive thread read a full buffer since it
                                                // queued the packets before the last ones.
    // !queue.empty(), written under mutex and readable without it: the dispatch thread watches
    // it for a moment before it sleeps (see DoRecv).
    std::atomic<bool> queued{false};
    std::map<IPCSocket1*, RecvBuffer> buffers;  // Receive thread only.
    // Receive thread only: the large frames in progress, by connection, and the bytes their
    // blocks take (counted against the queue limit with the queued packets; see Admits).
    std::unordered_map<IPCSocket1*, FrameInProgress> frames;
    uint64_t inProgress = 0;
    // Receive thread only: set by ParsePacketData when the frame it was given was refused for
    // want of memory, so that the parse of that connection's bytes stops there.
    bool frameRefused = false;
    // Receive thread only: forgets the frame at it (its packet is the caller's).
    void DropFrame(std::unordered_map<IPCSocket1*, FrameInProgress>::iterator it) {
        inProgress -= it->second.capacity;
        frames.erase(it);
    }

    // The receive thread whose PushPacket calls stage (set once by the constructor, before the
    // channel has connections).
    pthread_t receiveThread{};
    std::atomic<bool> hasReceiveThread{false};

    // Receive thread only: packets parsed but not queued yet. They enter the queue together, in
    // order, in one holding of mutex, when the receive loop's reading pauses, before it raises
    // an event, or once they reach the bounds below.
    std::vector<IPCPacket1*> staged;
    uint64_t stagedBytes = 0;  // Receive thread only: the payload bytes of staged.
    static constexpr size_t kMaxStagedPackets = 256;
    static constexpr uint64_t kMaxStagedBytes = 64 * 1024;

    // Settings shared by copies; read by the receive thread at each pass and each header.
    static constexpr uint64_t kDefaultQueueLimit = 64ull * 1024 * 1024;
    std::atomic<uint64_t> queueLimit{kDefaultQueueLimit};  // Cost units; 0 = none.
    std::atomic<uint64_t> maxPacketSize{0};                // Announced payload; 0 = none.

    // The cost (QueuedCost) of the packets queued and not yet delivered: added by Enqueue,
    // taken off by the dispatch thread. readsWaiting is set by the receive thread while its
    // reads wait for the queue to go down to half the limit; the dispatch thread clears it and
    // wakes the loop when it has.
    std::atomic<uint64_t> queuedCost{0};
    std::atomic<bool> readsWaiting{false};

    // Blocks the dispatch thread made, guarded by mutex (see packet/packet_blocks.h); the
    // receive thread moves what fits into its stash each time it queues packets.
    PacketBlocks pool GUARDED_BY(mutex);
    // pool.records.size(), written under mutex and readable without it: the receive thread
    // watches it while it waits for blocks (see RefillStash).
    std::atomic<size_t> poolRecords{0};
    // Set by the receive thread while it waits for blocks, cleared when the dispatch thread
    // hands blocks over: a dispatch thread that watches its queue hands its spare over at once
    // rather than when its watch ends (see DoRecv).
    std::atomic<bool> blocksWanted{false};
    PacketBlocks stash;        // Receive thread only: where its next packets come from.
    bool blocksLate = false;   // Receive thread only: its last wait for blocks ran out.
    const bool spinForBlocks;  // Wait for blocks on the CPU (the process has CPUs to spare).

    // Dispatch thread, mutex held: hands the blocks of spare that fit over to the pool.
    void GiveBlocksLocked(PacketBlocks& spare) REQUIRES(mutex);
    // Receive thread, mutex held: moves the pool's blocks that fit into the stash.
    void TakeBlocksLocked() REQUIRES(mutex);

    // Receive thread only: a zeroed packet record, and a payload block of size bytes; from the
    // stash when it has one, else from malloc. Null when memory runs out.
    IPCPacket1* NewRecord();
    char* NewPayload(size_t size);

  private:
    // Receive thread only: the stash ran out of records. True once it has some again.
    bool RefillStash();
};

// Owned by one IPCPacketChannel object: its dispatch thread, and the hooks its receive loop
// calls (the loop is the IPCChannel part's own).
struct PacketThreads final : ReceiveHooks {
    PacketCore* core = nullptr;                 // The core the dispatch thread serves (referenced).
    const IPCPacketChannel* channel = nullptr;  // The object that owns these threads.
    std::atomic<bool> stop{false};
    JoinableThread dispatch;
    bool holding = false;  // Receive thread only: its reads wait for the queue to go down.

    ~PacketThreads() { Unref(core); }

    void ReadingPaused(bool behind) override { core->FlushStaged(behind); }
    bool ReadsHeld() override;
    size_t ChunkLimit() override;
    bool DirectTarget(IPCSocket1* record, char** at, size_t* room, size_t* after) override;
    void DirectReceived(IPCSocket1* record, size_t n) override;
    void OfferEndHold(IPCSocket1* record) override;
    bool TookEndHold(IPCSocket1* record) override;
    void EndedQuietly(IPCSocket1* record, bool mark) override;
    bool Admits(IPCSocket1* record) override;

  private:
    // Receive thread only: whether the channel's own parser takes the reads (no class derived
    // from the packet channel may see them), asked once through ChunkLimit.
    bool wholeReads_ = false;
};

}  // namespace norv::detail

#endif  // NORV_PACKET_PACKET_CORE_H
