// IPCPacketChannel: construction, copies, closing and destruction, and the packet queue.
#include <norv/ipc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "channel/channel_core.h"
#include "lock/mutex_guard.h"
#include "packet/packet_core.h"
#include "packet/packet_slot.h"

namespace norv {

using detail::MutexGuard;
using detail::PacketCore;
using detail::PacketThreads;
using detail::ChannelThreads;

const char* const IPCPacketChannel::kCommandHeader = "kCommand";
const unsigned int IPCPacketChannel::kCommandDataMinLength = 36;
const unsigned int IPCPacketChannel::kCommandDataLengthOffset = 28;

namespace detail {

void FreePacket(IPCPacket1* packet) {
    std::free(packet->data);
    std::free(packet);
}

PacketCore::PacketCore() {
    pthread_cond_init(&cond, nullptr);
}

void PacketBlocks::Fill(size_t recordCount, size_t size, size_t payloadCount) {
    recordCount = std::min(recordCount, kMaxBlocks);
    while (records.size() < recordCount) {
        void* block = std::malloc(sizeof(IPCPacket1));
        if (block == nullptr) {
            return;
        }
        records.push_back(static_cast<IPCPacket1*>(block));
    }
    if (size == 0 || size > kMaxPayloadSize) {
        return;
    }
    if (size != payloadSize) {
        for (char* block : payloads) {
            std::free(block);
        }
        payloads.clear();
        payloadSize = size;
    }
    payloadCount = std::min(payloadCount, MaxPayloads(size));
    while (payloads.size() < payloadCount) {
        char* block = static_cast<char*>(std::malloc(size));
        if (block == nullptr) {
            return;
        }
        payloads.push_back(block);
    }
}

void PacketBlocks::TakeInto(PacketBlocks& from) {
    // Whatever does not fit stays in from, for a later call.
    size_t room = kMaxBlocks - std::min(kMaxBlocks, records.size());
    size_t moved = std::min(room, from.records.size());
    records.insert(records.end(), from.records.end() - moved, from.records.end());
    from.records.resize(from.records.size() - moved);
    if (payloads.empty() && !from.payloads.empty()) {
        payloads.swap(from.payloads);
        std::swap(payloadSize, from.payloadSize);
    } else if (payloadSize == from.payloadSize) {
        size_t most = MaxPayloads(payloadSize);
        room = most - std::min(most, payloads.size());
        moved = std::min(room, from.payloads.size());
        payloads.insert(payloads.end(), from.payloads.end() - moved, from.payloads.end());
        from.payloads.resize(from.payloads.size() - moved);
    }
}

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

IPCPacket1* PacketCore::NewRecord() {
    void* block;
    if (!stash.records.empty()) {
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

char* PacketCore::NewPayload(size_t size) {
    if (size == stash.payloadSize && !stash.payloads.empty()) {
        char* block = stash.payloads.back();
        stash.payloads.pop_back();
        return block;
    }
    return static_cast<char*>(std::malloc(size));
}

PacketCore::~PacketCore() {
    for (IPCPacket1* packet : queue) {
        FreePacket(packet);
    }
    for (IPCPacket1* packet : staged) {
        FreePacket(packet);
    }
    for (auto& entry : frames) {
        FreePacket(entry.second.packet);
    }
    pool.FreeAll();
    stash.FreeAll();
    pthread_cond_destroy(&cond);
}

void PacketCore::Enqueue(IPCPacket1* const* packets, size_t count, bool fromReceiver,
                         bool behind) {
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
        queue.insert(queue.end(), packets, packets + count);
        queued.store(true, std::memory_order_release);
        // The dispatch thread only sleeps on an empty queue, so one signal per sleep is enough.
        wake = waiting;
        waiting = false;
        if (fromReceiver) {
            backlogged = behind;
            stash.TakeInto(pool);
        }
    }
    // Signalled once the mutex is free, so that the woken thread does not block on it at once.
    if (wake) {
        pthread_cond_signal(&cond);
    }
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
    Enqueue(staged.data(), staged.size(), true, behind);
    staged.clear();
    stagedBytes = 0;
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
    core->Enqueue(&packet, 1, false, false);
}

}  // namespace norv
