// BlockPool: memory for received packets, made ahead on the dispatch thread for the receive
// thread (see packet/packet_blocks.h for why). It is the speed code alone: with kEnabled false
// every packet is plain malloc(), the dispatch thread makes nothing ahead, and the packets are
// the same.
//
//   dispatch thread:  Made(spare, ...) after each group of deliveries tops its spare set up (a
//                     set of its own, apart from the receive thread's memory);
//                     Give(spare)/GiveLocked(spare) hands it over to the pool.
//   receive thread:   NewPacket()/NewPayload() take from its stash; the stash is refilled
//                     from the pool each time its packets enter the queue (TakeLocked); when
//                     it runs dry it hands its staged packets on and, without blocks back,
//                     allocates its own: it never waits for the dispatch thread.
//
// The pool is guarded by the packet queue's mutex, so that handing blocks over costs no lock of
// its own: the receive thread takes them while it queues packets, the dispatch thread gives
// them while it takes its batch.
#ifndef NORV_PACKET_BLOCK_POOL_H
#define NORV_PACKET_BLOCK_POOL_H

#include <norv/ipc.h>

#include <atomic>
#include <cstddef>

#include "lock/mutex_guard.h"
#include "lock/thread_annotations.h"
#include "packet/packet_blocks.h"

namespace norv::detail {

class PacketQueue;

class BlockPool {
  public:
    // Blocks made ahead at all; false measures and runs the plain malloc() path.
    static constexpr bool kEnabled = true;

    // The pool hands over under queue's mutex; the receive thread's refill flushes its staged
    // packets there.
    explicit BlockPool(PacketQueue* queue);
    // Frees every block left; for the last owner, when no thread is left.
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // Tells the analysis that held, which the caller holds, is the pool's mutex (the queue's).
    void Holding(const Mutex& held) const ASSERT_CAPABILITY(mutex_);

    // Receive thread only: a zeroed packet record, and a payload block of size bytes; from the
    // stash when it has one, else from malloc. Null when memory runs out.
    IPCPacket1* NewPacket();
    char* NewPayload(size_t size);
    // Receive thread only: the stash itself (for a test that fills it).
    PacketBlocks& Stash() { return stash_; }
    // Receive thread, mutex held: moves the pool's blocks that fit into the stash.
    void TakeLocked() REQUIRES(mutex_);

    // Dispatch thread: after delivered packets of which the last sameSize had payload blocks of
    // blockSize bytes, tops its spare set up for as many.
    static void Made(PacketBlocks& spare, size_t delivered, size_t blockSize, size_t sameSize);
    // Dispatch thread: hands its spare set over to the pool, taking mutex / with it held.
    void Give(PacketBlocks& spare) EXCLUDES(mutex_);
    void GiveLocked(PacketBlocks& spare) REQUIRES(mutex_);

  private:
    // Receive thread only: the stash ran out of records. True once it has some again.
    bool RefillStash();

    Mutex& mutex_;        // The packet queue's mutex.
    PacketQueue* queue_;  // Whose staged packets a refill hands on first.
    PacketBlocks pool_ GUARDED_BY(mutex_);
    // pool_.records.size(), written under mutex_ and readable without it: the receive thread
    // looks at it before it takes mutex_ for blocks.
    std::atomic<size_t> poolRecords_{0};
    PacketBlocks stash_;  // Receive thread only: where its next packets come from.
    bool late_ = false;   // Receive thread only: it ran dry and found no blocks since.
};

}  // namespace norv::detail

#endif  // NORV_PACKET_BLOCK_POOL_H
