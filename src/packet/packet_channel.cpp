// IPCPacketChannel: construction, copies, closing and destruction, and the packet queue.
#include <norv/ipc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "channel/channel_core.h"
#include "channel/record.h"
#include "channel/watch.h"
#include "lock/mutex_guard.h"
#include "packet/packet_core.h"
#include "packet/packet_slot.h"

namespace norv {

using detail::ChannelThreads;
using detail::MutexGuard;
using detail::PacketCore;
using detail::PacketThreads;

const char* const IPCPacketChannel::kCommandHeader = "kCommand";
const unsigned int IPCPacketChannel::kCommandDataMinLength = 36;
const unsigned int IPCPacketChannel::kCommandDataLengthOffset = 28;

namespace detail {
namespace {

// How long the receive thread waits for the dispatch thread's next blocks (see RefillStash):
// more than a group of deliveries and a wake-up take, far less than a slow callback.
constexpr long kBlockWaitNanoseconds = 200 * 1000;

}  // namespace

void FreePacket(IPCPacket1* packet) {
    std::free(packet->data);
    std::free(packet);
}

}  // namespace detail

void PacketFree::operator()(IPCPacket1* packet) const {
    if (packet != nullptr) {
        detail::FreePacket(packet);
    }
}

namespace detail {

PacketCore::PacketCore() : spinForBlocks(WatchingPays()) {
    staged.reserve(kMaxStagedPackets);
    pthread_cond_init(&cond, nullptr);
}

void PacketCore::GiveBlocksLocked(PacketBlocks& spare) {
    pool.TakeFrom(spare);
    poolRecords.store(pool.records.size(), std::memory_order_release);
    blocksWanted.store(false, std::memory_order_relaxed);
}

void PacketCore::TakeBlocksLocked() {
    size_t before = pool.records.size();
    stash.TakeFrom(pool);
    poolRecords.store(pool.records.size(), std::memory_order_release);
    if (pool.records.size() != before) {
        blocksLate = false;  // The dispatch thread keeps up again.
    }
}

IPCPacket1* PacketCore::NewRecord() {
    void* block;
    if (!stash.records.empty() || RefillStash()) {
        block = stash.records.back();
        stash.records.pop_back();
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
// dispatch thread's next group instead costs nothing, since it is behind anyway; the wait is
// given up, and plain malloc() used, while the application holds its callback longer.
bool PacketCore::RefillStash() {
    if (poolRecords.load(std::memory_order_acquire) == 0 && !blocksLate) {
        // The dispatch thread gets the staged packets to work on; queueing them takes the pool.
        FlushStaged(true);
        // A dispatch thread watching its queue, with blocks in hand, hands them over now.
        blocksWanted.store(true, std::memory_order_relaxed);
        const timespec start = MonotonicNow();
        while (stash.records.empty() && poolRecords.load(std::memory_order_acquire) == 0) {
            if (NanosecondsBetween(start, MonotonicNow()) > kBlockWaitNanoseconds) {
                blocksLate = true;
                return false;
            }
            if (spinForBlocks) {
                CpuRelax();
            } else {
                sched_yield();
            }
        }
    }
    if (stash.records.empty() && poolRecords.load(std::memory_order_acquire) != 0) {
        MutexGuard hold(mutex);
        TakeBlocksLocked();
    }
    return !stash.records.empty();
}

char* PacketCore::NewPayload(size_t size) {
    if (size == stash.blockSize && !stash.payloads.empty()) {
        char* block = stash.payloads.back();
        stash.payloads.pop_back();
        return block;
    }
    return static_cast<char*>(std::malloc(size));
}

PacketCore::~PacketCore() {
    // Not guarded any more: nothing else refers to the core. The ends give their holds back.
    std::deque<IPCPacket1*> left;
    {
        MutexGuard hold(mutex);
        left.swap(queue);
    }
    for (IPCPacket1* packet : left) {
        Discard(packet);
    }
    for (IPCPacket1* packet : staged) {
        Discard(packet);
    }
    for (auto& entry : frames) {
        FreePacket(entry.second.packet);
    }
    pool.FreeAll();
    stash.FreeAll();
    pthread_cond_destroy(&cond);
}

bool PacketCore::Enqueue(IPCPacket1* const* packets, size_t count, bool fromReceiver, bool behind) {
    uint64_t cost = 0;
    for (size_t i = 0; i < count; ++i) {
        cost += QueuedCost(packets[i]);
    }
    // Counted before the packets can be delivered, so that the dispatch thread never takes off
    // more than was added.
    queuedCost.fetch_add(cost, std::memory_order_seq_cst);
    bool wake;
    {
        MutexGuard hold(mutex);
        try {
            // At the end of a deque the insert leaves the queue as it was when it throws.
            queue.insert(queue.end(), packets, packets + count);
        } catch (const std::bad_alloc&) {
            queuedCost.fetch_sub(cost, std::memory_order_seq_cst);
            return false;
        }
        queued.store(true, std::memory_order_release);
        // The dispatch thread only sleeps on an empty queue, so one signal per sleep is enough.
        wake = waiting;
        waiting = false;
        if (fromReceiver) {
            backlogged = behind;
            TakeBlocksLocked();
        }
    }
    // Signalled once the mutex is free, so that the woken thread does not block on it at once.
    if (wake) {
        pthread_cond_signal(&cond);
    }
    return true;
}

void PacketCore::Stage(IPCPacket1* packet) {
    staged.push_back(packet);
    stagedBytes += packet->length;
    // A long run of ready bytes still hands packets on in bounded groups.
    if (staged.size() >= kMaxStagedPackets || stagedBytes >= kMaxStagedBytes) {
        FlushStaged(true);
    }
}

void PacketCore::FlushStaged(bool behind) {
    if (staged.empty()) {
        return;
    }
    if (!Enqueue(staged.data(), staged.size(), true, behind)) {
        return;
    }
    staged.clear();
    stagedBytes = 0;
}

bool PacketCore::MarkEnd(IPCPacket1* packet, bool held, bool silent) {
    MutexGuard hold(mutex);
    auto entry = ends.end();
    try {
        entry = ends.try_emplace(packet->socket).first;
    } catch (const std::bad_alloc&) {
        return false;
    }
    EndMark& mark = entry->second;
    if (mark.packet != nullptr && mark.held) {
        // Only a fake record of a test can end twice with its end undelivered; a record of the
        // library ends once, and holds it until the dispatch thread has taken that end.
        held = false;
    }
    mark = EndMark{packet, held, silent};
    return true;
}

bool PacketCore::TakeEnd(IPCPacket1* packet, EndMark* mark) {
    MutexGuard hold(mutex);
    auto it = ends.find(packet->socket);
    if (it == ends.end() || it->second.packet != packet) {
        return false;
    }
    *mark = it->second;
    ends.erase(it);
    return true;
}

void PacketCore::Discard(IPCPacket1* packet) {
    IPCSocket1* socket = packet->socket;
    EndMark mark;
    const bool end = LooksLikeEnd(packet) && TakeEnd(packet, &mark);
    FreePacket(packet);
    if (end && mark.held) {
        ReleaseHold(socket);
    }
}

void PacketCore::Delivered(uint64_t cost, IPCChannel* channel) {
    uint64_t left = queuedCost.fetch_sub(cost, std::memory_order_seq_cst) - cost;
    // Pairs with ReadsHeld: it sets readsWaiting, then looks at queuedCost again.
    if (readsWaiting.load(std::memory_order_seq_cst) &&
        left <= queueLimit.load(std::memory_order_relaxed) / 2 &&
        readsWaiting.exchange(false, std::memory_order_seq_cst)) {
        ChannelThreads::WakeReceiveLoop(channel);
    }
}

bool PacketThreads::ReadsHeld() {
    const uint64_t limit = core->queueLimit.load(std::memory_order_relaxed);
    if (limit == 0) {
        holding = false;
        return false;
    }
    // Held once the queue exceeds the limit, until it is down to half of it: reading resumes
    // with room for a good run of packets rather than one at a time.
    const uint64_t low = limit / 2;
    uint64_t cost = core->queuedCost.load(std::memory_order_seq_cst);
    if (!holding && cost <= limit) {
        return false;
    }
    holding = cost > low;
    if (!holding) {
        return false;
    }
    // Asks the dispatch thread for a wake-up, then looks again: a delivery between the first
    // look and the request would otherwise be missed (the loop would wait its full second).
    core->readsWaiting.store(true, std::memory_order_seq_cst);
    if (core->queuedCost.load(std::memory_order_seq_cst) <= low) {
        core->readsWaiting.store(false, std::memory_order_relaxed);
        holding = false;
    }
    return holding;
}

void PacketCore::WakeDispatcher() {
    MutexGuard hold(mutex);
    pthread_cond_broadcast(&cond);
}

}  // namespace detail

IPCPacketChannel::IPCPacketChannel()
    : queueMutex(nullptr),
      queueCond(nullptr),
      packetQueue(nullptr),
      packetCallback(nullptr),
      recvBuffers(nullptr),
      packetCore_(new PacketCore),
      packetThreads_(new PacketThreads),
      packetSlot_(new detail::PacketSlot) {
    queueMutex = packetCore_->mutex.native();
    queueCond = &packetCore_->cond;
    packetQueue = &packetCore_->queue;
    recvBuffers = &packetCore_->buffers;
    packetThreads_->core = detail::Ref(packetCore_);
    packetThreads_->channel = this;
    // Packets that this object's receive thread parses are staged (see PushPacket); its loop
    // hands them on and asks whether the queue has room.
    if (detail::ChannelThreads::ReceiveThreadOf(this, &packetCore_->receiveThread)) {
        packetCore_->hasReceiveThread.store(true, std::memory_order_release);
    }
    detail::ChannelThreads::SetReceiveHooks(this, packetThreads_);
    packetThreads_->dispatch.Start(&IPCPacketChannel::DoRecv, this);
}

IPCPacketChannel::IPCPacketChannel(const IPCPacketChannel& other)
    : IPCChannel(other),
      queueMutex(nullptr),
      queueCond(nullptr),
      packetQueue(nullptr),
      packetCallback(nullptr),
      recvBuffers(nullptr),
      packetCore_(nullptr),
      packetThreads_(new PacketThreads),
      packetSlot_(new detail::PacketSlot) {
    packetThreads_->channel = this;
    SharePacketFrom(other);
}

IPCPacketChannel& IPCPacketChannel::operator=(const IPCPacketChannel& other) {
    if (this != &other) {
        IPCChannel::operator=(other);
        SharePacketFrom(other);
    }
    return *this;
}

void IPCPacketChannel::SharePacketFrom(const IPCPacketChannel& other) {
    PacketCore* previous = packetCore_;
    packetCore_ = detail::Ref(other.packetCore_);
    detail::Unref(previous);
    queueMutex = other.queueMutex;
    queueCond = other.queueCond;
    packetQueue = other.packetQueue;
    recvBuffers = other.recvBuffers;
    // Both kinds as one state: other's plain function, or its handler (then held by both).
    packetSlot_->CopyFrom(*other.packetSlot_, &other.packetCallback, &packetCallback);
    packetSlot_->end.CopyFrom(other.packetSlot_->end, &other.packetSlot_->endPointer,
                              &packetSlot_->endPointer);
}

IPCPacketChannel::~IPCPacketChannel() {
    // The receive loop calls ProcessReceiveData and the hooks, so it must end before this
    // class's members go.
    StopThreads();
    detail::ChannelThreads::SetReceiveHooks(this, nullptr);
    packetThreads_->stop.store(true, std::memory_order_release);
    if (packetThreads_->core != nullptr) {
        packetThreads_->core->WakeDispatcher();
    }
    packetThreads_->dispatch.Join();
    delete packetThreads_;
    // After the dispatch thread: it reads the slot for packets.
    delete packetSlot_;
    detail::Unref(packetCore_);
}

void IPCPacketChannel::Close() {
    IPCChannel::Close();
    if (packetThreads_->core != nullptr) {
        packetThreads_->core->WakeDispatcher();
    }
}

void IPCPacketChannel::SetPAsycPacketCallback(IPCPacketCallback callback) {
    packetSlot_->Replace(&packetCallback, callback, nullptr);
}

void IPCPacketChannel::SetPacketHandler(std::function<int(IPCPacket1*)> handler) {
    detail::PacketSlot::Shared shared;
    if (handler) {
        shared = std::make_shared<const IPCPacketHandler>(std::move(handler));
    }
    packetSlot_->Replace(&packetCallback, nullptr, std::move(shared));
}

void IPCPacketChannel::SetEndHandler(std::function<void(IPCSocket1*)> handler) {
    detail::PacketSlot::EndSlot::Shared shared;
    if (handler) {
        shared = std::make_shared<const std::function<void(IPCSocket1*)>>(std::move(handler));
    }
    packetSlot_->end.Replace(&packetSlot_->endPointer, nullptr, std::move(shared));
}

void IPCPacketChannel::SetQueueLimit(uint64_t bytes) {
    packetCore_->queueLimit.store(bytes, std::memory_order_relaxed);
}

void IPCPacketChannel::SetMaxPacketSize(uint64_t bytes) {
    packetCore_->maxPacketSize.store(bytes, std::memory_order_relaxed);
}

void IPCPacketChannel::PushPacket(IPCPacket1* packet) {
    PacketCore* core = packetCore_;
    if (core->OnReceiveThread()) {
        core->Stage(packet);
        return;
    }
    if (!core->Enqueue(&packet, 1, false, false)) {
        throw std::bad_alloc();  // The packet stays the caller's.
    }
}

}  // namespace norv
