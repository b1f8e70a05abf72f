// BlockPool: see block_pool.h.
#include "packet/block_pool.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "packet/packet_queue.h"
#include "platform/assert.h"

namespace norv::detail {

BlockPool::BlockPool(PacketQueue* queue) : mutex_(queue->mutex), queue_(queue) {
    queue->SetBlocks(this);
}

BlockPool::~BlockPool() {
    MutexGuard hold(mutex_);
    pool_.FreeAll();
    stash_.FreeAll();
}

void BlockPool::Holding(const Mutex& held) const {
    NORV_ASSERT(&held == &mutex_, "the block pool is guarded by its queue's mutex");
    (void)held;
}

void BlockPool::GiveLocked(PacketBlocks& spare) {
    if (!kEnabled) {
        return;
    }
    pool_.TakeFrom(spare);
    poolRecords_.store(pool_.records.size(), std::memory_order_release);
}

void BlockPool::Give(PacketBlocks& spare) {
    MutexGuard hold(mutex_);
    GiveLocked(spare);
}

void BlockPool::TakeLocked() {
    if (!kEnabled) {
        return;
    }
    size_t before = pool_.records.size();
    stash_.TakeFrom(pool_);
    poolRecords_.store(pool_.records.size(), std::memory_order_release);
    if (pool_.records.size() != before) {
        late_ = false;  // The dispatch thread keeps up again.
    }
}

void BlockPool::Made(PacketBlocks& spare, size_t delivered, size_t blockSize, size_t sameSize) {
    if (kEnabled) {
        spare.TopUp(delivered, blockSize, sameSize);
    }
}

IPCPacket1* BlockPool::NewPacket() {
    void* block;
    if (kEnabled && (!stash_.records.empty() || RefillStash())) {
        block = stash_.records.back();
        stash_.records.pop_back();
    } else {
        block = std::malloc(sizeof(IPCPacket1));
        if (block == nullptr) {
            return nullptr;
        }
    }
    std::memset(block, 0, sizeof(IPCPacket1));
    return static_cast<IPCPacket1*>(block);
}

// The dispatch thread makes blocks as fast as it delivers packets. A receive thread that runs
// dry (it reads faster than the application takes packets) hands its staged packets on at once,
// so that the dispatch thread has them to work on and makes blocks for them, takes back what the
// pool has in the same holding of the mutex, and otherwise allocates its own until blocks come
// back, rather than waiting for the dispatch thread: a wait, on the CPU or asleep, ties the two
// threads together and took more than it saved (measured on 3 CPUs, 64 B packets through a send
// queue: 4.6M packets/s waiting asleep up to 200 us, 8.9M allocating, 7.2M waiting on the CPU).
bool BlockPool::RefillStash() {
    if (!late_ && poolRecords_.load(std::memory_order_acquire) == 0) {
        // Queueing the staged packets takes the pool's blocks too (TakeLocked).
        queue_->FlushStaged(Backlog::kBehind);
    }
    if (stash_.records.empty() && poolRecords_.load(std::memory_order_acquire) != 0) {
        MutexGuard hold(mutex_);
        TakeLocked();
    }
    // Until the pool gives blocks again (TakeLocked), the stash's next runs dry cost no flush.
    late_ = stash_.records.empty();
    return !late_;
}

char* BlockPool::NewPayload(size_t size) {
    if (kEnabled && size == stash_.blockSize && !stash_.payloads.empty()) {
        char* block = stash_.payloads.back();
        stash_.payloads.pop_back();
        return block;
    }
    return static_cast<char*>(std::malloc(size));
}

}  // namespace norv::detail
