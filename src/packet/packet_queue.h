// PacketQueue: the received packets on their way from the receive thread to the dispatch thread.
// It holds the queue under its mutex and condition variable, the cost account that bounds it
// (SetQueueLimit), the marks that tell a connection's end from an empty frame, and the receive
// thread's staging: packets parsed in one pass of the loop enter the queue together.
#ifndef NORV_PACKET_PACKET_QUEUE_H
#define NORV_PACKET_PACKET_QUEUE_H

#include <norv/ipc.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lock/mutex_guard.h"

namespace norv::detail {

class BlockPool;

// Frees a packet the library still owns: its payload, then the record.
void FreePacket(IPCPacket1* packet);

// Whether packet has the look of an end-of-connection packet: every field zero or null but
// socket. Only such packets can be the library's own ends (PacketQueue::TakeEnd tells).
inline bool LooksLikeEnd(const IPCPacket1* packet) {
    return packet->length == 0 && packet->data == nullptr && packet->value1 == 0 &&
           packet->value2 == 0 && packet->value3 == 0;
}

// What one queued packet counts against the queue limit: its payload, and the record and
// bookkeeping every packet costs, so that empty packets are bounded too.
constexpr uint64_t kPacketOverhead = 64;
inline uint64_t QueuedCost(const IPCPacket1* packet) {
    return packet->length + kPacketOverhead;
}

// Whether the receive loop, when its reading paused, was behind its peers (a read since the
// last pause filled its whole buffer) or had read all there was.
enum class Backlog : bool { kCaughtUp = false, kBehind = true };

class PacketQueue {
  public:
    PacketQueue();
    ~PacketQueue();
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // The blocks the receive thread takes each time its packets enter the queue. Set once,
    // before the queue has packets.
    void SetBlocks(BlockPool* blocks) { blocks_ = blocks; }
    // Makes the calling thread the receive thread whose packets are staged (once, before the
    // channel has connections).
    void SetReceiveThread(pthread_t thread);

    // True on the receive thread that parses this queue's packets: the one test of which path
    // a packet takes (staged or queued at once). Any thread.
    bool OnReceiveThread() const {
        return hasReceiveThread_.load(std::memory_order_acquire) &&
               pthread_equal(receiveThread_, pthread_self());
    }

    // A packet of the channel: staged on the receive thread, else queued at once (and the
    // dispatch thread woken). Any thread. Throws std::bad_alloc, with the packet still the
    // caller's, when the queue (or the staged list) could not grow for it.
    void Push(IPCPacket1* packet) EXCLUDES(mutex);
    // Receive thread only: keeps packet back for the next pause of the reading, or queues it
    // with the others at once when they reach kMaxStagedPackets or kMaxStagedBytes. Room for
    // kMaxStagedPackets is made with the queue, so that staging allocates nothing while the
    // queue takes them. Past that room (the queue could not take them for want of memory) the
    // list grows; false, with the packet still the caller's, when it cannot.
    bool Stage(IPCPacket1* packet) EXCLUDES(mutex);
    // Receive thread only: queues what was staged, in order, in one holding of mutex. Without
    // memory for the queue to grow they stay staged, for the next pause.
    void FlushStaged(Backlog backlog) EXCLUDES(mutex);

    // What the dispatch thread learns of a packet that MarkEnd marked.
    struct EndMark {
        IPCPacket1* packet = nullptr;
        bool held = false;    // It holds its record (ReleaseHold once it is done with).
        bool silent = false;  // Not delivered: the mark of a connection closed without an end.
    };
    // Receive thread: packet is the end-of-connection packet of its socket, about to be queued;
    // held: it carries a hold of its record. False when no memory was left to mark it: the
    // caller must not queue it.
    bool MarkEnd(IPCPacket1* packet, bool held) EXCLUDES(mutex);
    // Receive thread: packet is the silent mark of a connection that ended without an end
    // packet (ReceiveHooks::EndedQuietly); it holds its record. False as MarkEnd.
    bool MarkQuietEnd(IPCPacket1* packet) EXCLUDES(mutex);
    // Dispatch thread, for a packet that LooksLikeEnd: true when it is its connection's end
    // (MarkEnd), which it then stops being, with *mark saying what it is; false for a peer's
    // empty frame of zero values.
    bool TakeEnd(IPCPacket1* packet, EndMark* mark) EXCLUDES(mutex);
    // Frees a packet that is not delivered (the channel closes), with the hold of an end.
    void Discard(IPCPacket1* packet) EXCLUDES(mutex);
    // Frees every packet still queued or staged; for the last owner, when no thread is left.
    void DiscardAll() EXCLUDES(mutex);

    // Wakes the dispatch thread so that it tests its owner's flags. Takes mutex.
    void WakeDispatcher() EXCLUDES(mutex);

    // The cost account. Limit(): cost units, 0 = none; Cost(): the cost of the packets queued
    // and not yet delivered.
    void SetLimit(uint64_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
    uint64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
    uint64_t Cost() const { return cost_.load(std::memory_order_relaxed); }
    // Receive thread: whether its reads wait for the queue to go down, given whether they did
    // (held). Held once the cost exceeds the limit, until it is down to half of it: reading
    // resumes with room for a good run of packets rather than one at a time. While held, the
    // dispatch thread wakes the loop once it has worked the queue down.
    bool HoldsReads(bool held);
    // Receive thread: its reads wait for the account (a frame in progress was not admitted);
    // the dispatch thread wakes the loop once the queue is down to half the limit.
    void WaitForRoom() { readsWaiting_.store(true, std::memory_order_seq_cst); }
    // Dispatch thread: cost units of delivered packets leave the account; wakes the receive
    // loop of channel when it waits for the queue to go down and it now has.
    void Delivered(uint64_t cost, IPCChannel* channel);

    Mutex mutex;          // queueMutex. Guards queue, waiting, ends and the block pool's
                          // hand-over set (see BlockPool). Leaf: no lock, no callback.
    pthread_cond_t cond;  // queueCond: the queue became non-empty, or the owner closes.
    // Owns each packet until the dispatch thread takes it.
    std::deque<IPCPacket1*> queue GUARDED_BY(mutex);
    bool waiting GUARDED_BY(mutex) = false;  // The dispatch thread sleeps on cond.
    // !queue.empty(), written under mutex and readable without it: a dispatch thread with a busy
    // poll (SetBusyPoll) watches it before it sleeps.
    std::atomic<bool> queued{false};
    // The packets in queue that came from another thread than the receive thread (a test or a
    // derived class driving the parser by hand): their records need not be the library's, so
    // the dispatch thread leaves their counters alone. Taken with the packets.
    std::unordered_set<IPCPacket1*> handQueued GUARDED_BY(mutex);
    // Raised to the most cost the queue held (GetChannelStats); set once, before the queue has
    // packets, to a mark of the channel's core; null: none kept.
    std::atomic<uint64_t>* highWater = nullptr;

    // As many as the dispatch thread's blocks (PacketBlocks::kMaxBlocks): the stash refills
    // when the staged packets enter the queue.
    static constexpr size_t kMaxStagedPackets = 1024;
    static constexpr uint64_t kMaxStagedBytes = 64 * 1024;
    static constexpr uint64_t kDefaultLimit = 64ull * 1024 * 1024;

  private:
    // Appends count packets to the queue in one holding of mutex and wakes the dispatch thread
    // if it sleeps. From the receive thread (backlog given), it also takes the blocks the
    // dispatch thread made. False, with nothing queued, when the queue could not grow for want
    // of memory.
    bool Enqueue(IPCPacket1* const* packets, size_t count, const Backlog* backlog) EXCLUDES(mutex);
    bool Mark(const EndMark& mark) EXCLUDES(mutex);

    // The end-of-connection packet queued for each connection whose end is not delivered yet,
    // so that the dispatch thread tells it from an empty frame that looks the same. Keyed by
    // connection: a connection ends once, so an entry left by a packet that never reached the
    // dispatch thread is replaced by the next end of that record, and the map stays as small
    // as the set of connections.
    std::unordered_map<IPCSocket1*, EndMark> ends_ GUARDED_BY(mutex);

    BlockPool* blocks_ = nullptr;

    // The receive thread whose pushes are staged.
    pthread_t receiveThread_{};
    std::atomic<bool> hasReceiveThread_{false};

    // Receive thread only: packets parsed but not queued yet. They enter the queue together, in
    // order, in one holding of mutex, when the receive loop's reading pauses, before it raises
    // an event, or once they reach the bounds above.
    std::vector<IPCPacket1*> staged_;
    uint64_t stagedBytes_ = 0;

    std::atomic<uint64_t> limit_{kDefaultLimit};
    // The cost (QueuedCost) of the packets queued and not yet delivered: added by Enqueue,
    // taken off by the dispatch thread. readsWaiting_ is set by the receive thread while its
    // reads wait for the queue to go down to half the limit; the dispatch thread clears it and
    // wakes the loop when it has.
    std::atomic<uint64_t> cost_{0};
    std::atomic<bool> readsWaiting_{false};
};

}  // namespace norv::detail

#endif  // NORV_PACKET_PACKET_QUEUE_H
