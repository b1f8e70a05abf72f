// PacketQueue: see packet_queue.h.
#include "packet/packet_queue.h"

#include <cstdlib>
#include <new>

#include "channel/channel_core.h"
#include "channel/record.h"
#include "channel/stats.h"
#include "packet/block_pool.h"
#include "platform/assert.h"

namespace norv::detail {

void FreePacket(IPCPacket1* packet) {
    std::free(packet->data);
    std::free(packet);
}

PacketQueue::PacketQueue() {
    staged_.reserve(kMaxStagedPackets);
    pthread_cond_init(&cond, nullptr);
}

PacketQueue::~PacketQueue() {
    pthread_cond_destroy(&cond);
}

void PacketQueue::SetReceiveThread(pthread_t thread) {
    receiveThread_ = thread;
    hasReceiveThread_.store(true, std::memory_order_release);
}

void PacketQueue::DiscardAll() {
    // At destruction, when nothing else refers to the queue. The ends give their holds back.
    std::deque<IPCPacket1*> left;
    {
        MutexGuard hold(mutex);
        left.swap(queue);
    }
    for (IPCPacket1* packet : left) {
        Discard(packet);
    }
    for (IPCPacket1* packet : staged_) {
        Discard(packet);
    }
    staged_.clear();
}

void PacketQueue::Push(IPCPacket1* packet) {
    if (OnReceiveThread()) {
        if (!Stage(packet)) {
            throw std::bad_alloc();  // The packet stays the caller's.
        }
        return;
    }
    if (!Enqueue(&packet, 1, nullptr)) {
        throw std::bad_alloc();  // The packet stays the caller's.
    }
}

bool PacketQueue::Enqueue(IPCPacket1* const* packets, size_t count, const Backlog* backlog) {
    uint64_t cost = 0;
    for (size_t i = 0; i < count; ++i) {
        cost += QueuedCost(packets[i]);
    }
    // Counted before the packets can be delivered, so that the dispatch thread never takes off
    // more than was added.
    const uint64_t held = cost_.fetch_add(cost, std::memory_order_seq_cst) + cost;
    if (highWater != nullptr) {
        RaiseHighWater(highWater, held);
    }
    bool wake;
    {
        MutexGuard hold(mutex);
        try {
            if (backlog == nullptr) {
                handQueued.insert(packets, packets + count);
            }
            // At the end of a deque the insert leaves the queue as it was when it throws.
            queue.insert(queue.end(), packets, packets + count);
        } catch (const std::bad_alloc&) {
            for (size_t i = 0; backlog == nullptr && i < count; ++i) {
                handQueued.erase(packets[i]);
            }
            cost_.fetch_sub(cost, std::memory_order_seq_cst);
            return false;
        }
        queued.store(true, std::memory_order_release);
        // The dispatch thread only sleeps on an empty queue, so one signal per sleep is enough.
        wake = waiting;
        waiting = false;
        if (backlog != nullptr) {
            blocks_->Holding(mutex);
            blocks_->TakeLocked();
        }
    }
    // Signalled once the mutex is free, so that the woken thread does not block on it at once.
    if (wake) {
        pthread_cond_signal(&cond);
    }
    return true;
}

bool PacketQueue::Stage(IPCPacket1* packet) {
    NORV_ASSERT(OnReceiveThread(), "staging: receive thread only");
    try {
        // Grows only past the room made for it, once a flush failed for want of memory; the
        // list is left as it was when it cannot.
        staged_.push_back(packet);
    } catch (const std::bad_alloc&) {
        return false;
    }
    stagedBytes_ += packet->length;
    // A long run of ready bytes still hands packets on in bounded groups.
    if (staged_.size() >= kMaxStagedPackets || stagedBytes_ >= kMaxStagedBytes) {
        FlushStaged(Backlog::kBehind);
    }
    return true;
}

void PacketQueue::FlushStaged(Backlog backlog) {
    if (staged_.empty()) {
        return;
    }
    NORV_ASSERT(OnReceiveThread(), "flushing the staged packets: receive thread only");
    if (!Enqueue(staged_.data(), staged_.size(), &backlog)) {
        return;
    }
    staged_.clear();
    stagedBytes_ = 0;
}

bool PacketQueue::MarkEnd(IPCPacket1* packet, bool held) {
    return Mark(EndMark{packet, held, false});
}

bool PacketQueue::MarkQuietEnd(IPCPacket1* packet) {
    return Mark(EndMark{packet, true, true});
}

bool PacketQueue::Mark(const EndMark& next) {
    MutexGuard hold(mutex);
    auto entry = ends_.end();
    try {
        entry = ends_.try_emplace(next.packet->socket).first;
    } catch (const std::bad_alloc&) {
        return false;
    }
    EndMark& mark = entry->second;
    bool held = next.held;
    if (mark.packet != nullptr && mark.held) {
        // Only a fake record of a test can end twice with its end undelivered; a record of the
        // library ends once, and holds it until the dispatch thread has taken that end.
        held = false;
    }
    mark = EndMark{next.packet, held, next.silent};
    return true;
}

bool PacketQueue::TakeEnd(IPCPacket1* packet, EndMark* mark) {
    MutexGuard hold(mutex);
    auto it = ends_.find(packet->socket);
    if (it == ends_.end() || it->second.packet != packet) {
        return false;
    }
    *mark = it->second;
    ends_.erase(it);
    return true;
}

void PacketQueue::Discard(IPCPacket1* packet) {
    IPCSocket1* socket = packet->socket;
    EndMark mark;
    const bool end = LooksLikeEnd(packet) && TakeEnd(packet, &mark);
    FreePacket(packet);
    if (end && mark.held) {
        ReleaseHold(socket);
    }
}

void PacketQueue::WakeDispatcher() {
    MutexGuard hold(mutex);
    pthread_cond_broadcast(&cond);
}

bool PacketQueue::HoldsReads(bool held) {
    const uint64_t limit = limit_.load(std::memory_order_relaxed);
    if (limit == 0) {
        return false;
    }
    const uint64_t low = limit / 2;
    uint64_t cost = cost_.load(std::memory_order_seq_cst);
    if (!held && cost <= limit) {
        return false;
    }
    if (cost <= low) {
        return false;
    }
    // Asks the dispatch thread for a wake-up, then looks again: a delivery between the first
    // look and the request would otherwise be missed (the loop would wait its full second).
    readsWaiting_.store(true, std::memory_order_seq_cst);
    if (cost_.load(std::memory_order_seq_cst) <= low) {
        readsWaiting_.store(false, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void PacketQueue::Delivered(uint64_t cost, IPCChannel* channel) {
    uint64_t left = cost_.fetch_sub(cost, std::memory_order_seq_cst) - cost;
    // Pairs with HoldsReads: it sets readsWaiting_, then looks at the cost again.
    if (readsWaiting_.load(std::memory_order_seq_cst) &&
        left <= limit_.load(std::memory_order_relaxed) / 2 &&
        readsWaiting_.exchange(false, std::memory_order_seq_cst)) {
        ChannelThreads::WakeReceiveLoop(channel);
    }
}

}  // namespace norv::detail
