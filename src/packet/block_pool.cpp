// BlockPool: see block_pool.h.
#include "packet/block_pool.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "packet/packet_queue.h"
#include "platform/assert.h"
#include "platform/clock.h"

namespace norv::detail {
namespace {

// How long the receive thread waits for the dispatch thread's next blocks (see RefillStash):
// more than a group of deliveries and a wake-up take, far less than a slow callback.
constexpr int64_t kBlockWaitNanoseconds = 200 * 1000;

}  // namespace

BlockPool::BlockPool(PacketQueue* queue) : mutex_(queue->mutex), queue_(queue) {
    InitTimedCond(&given_);
    queue->SetBlocks(this);
}

BlockPool::~BlockPool() {
    {
        MutexGuard hold(mutex_);
        pool_.FreeAll();
        stash_.FreeAll();
    }
    pthread_cond_destroy(&given_);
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
    if (wanted_ && !pool_.records.empty()) {
        // The receive thread sleeps for these: one wake-up, and none while it is awake.
        wanted_ = false;
        pthread_cond_signal(&given_);
    }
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

// The dispatch thread makes blocks as fast as it delivers packets. A receive thread that reads
// faster than the application takes packets would, without blocks, allocate its own, and the
// application's frees of those on the dispatch thread would contend with it for the allocator:
// both threads then slow down (measured: 4-6 times the CPU per packet). Waiting a moment for the
// dispatch thread's next group instead costs nothing, since it is behind anyway. The wait
// sleeps (the dispatch thread wakes it when it hands blocks over) and is given up, and plain
// malloc() used, while the application holds its callback longer.
bool BlockPool::RefillStash() {
    if (poolRecords_.load(std::memory_order_acquire) == 0 && !late_) {
        // The dispatch thread gets the staged packets to work on; queueing them takes the pool.
        queue_->FlushStaged(Backlog::kBehind);
        MutexGuard hold(mutex_);
        const int64_t deadline = MonotonicNanoseconds() + kBlockWaitNanoseconds;
        while (stash_.records.empty() && pool_.records.empty()) {
            const int64_t left = deadline - MonotonicNanoseconds();
            if (left <= 0) {
                wanted_ = false;
                late_ = true;
                return false;
            }
            wanted_ = true;
            timespec until = ClockNow(kTimedCondClock);
            until.tv_nsec += static_cast<long>(left);
            if (until.tv_nsec >= kNanosecondsPerSecond) {
                until.tv_sec += 1;
                until.tv_nsec -= kNanosecondsPerSecond;
            }
            pthread_cond_timedwait(&given_, mutex_.native(), &until);
        }
        wanted_ = false;
        TakeLocked();
        return !stash_.records.empty();
    }
    if (stash_.records.empty() && poolRecords_.load(std::memory_order_acquire) != 0) {
        MutexGuard hold(mutex_);
        TakeLocked();
    }
    return !stash_.records.empty();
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
