// IPCPacketChannel: construction, copies, closing and destruction, and the packet queue.
#include <norv/ipc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "channel/receive_pass.h"
#include "lock/mutex_guard.h"
#include "packet/packet_core.h"

namespace norv {

using detail::MutexGuard;
using detail::PacketCore;
using detail::PacketThreads;

const char* const IPCPacketChannel::kCommandHeader = "kCommand";
const unsigned int IPCPacketChannel::kCommandDataMinLength = 36;
const unsigned int IPCPacketChannel::kCommandDataLengthOffset = 28;

namespace detail {

void FreePacket(IPCPacket1* packet) {
    std::free(packet->data);
    std::free(packet);
}

PacketCore::PacketCore() {
    pthread_mutex_init(&mutex, nullptr);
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
    pool.FreeAll();
    stash.FreeAll();
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

void PacketCore::Enqueue(IPCPacket1* const* packets, size_t count, const bool* backlog) {
    bool wake;
    {
        MutexGuard hold(mutex);
        queue.insert(queue.end(), packets, packets + count);
        queued.store(true, std::memory_order_release);
        // The dispatch thread only sleeps on an empty queue, so one signal per sleep is enough.
        wake = waiting;
        waiting = false;
        if (backlog != nullptr) {
            backlogged = *backlog;
            stash.TakeInto(pool);
        }
    }
    // Signalled once the mutex is free, so that the woken thread does not block on it at once.
    if (wake) {
        pthread_cond_signal(&cond);
    }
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
      packetThreads_(new PacketThreads) {
    queueMutex = &packetCore_->mutex;
    queueCond = &packetCore_->cond;
    packetQueue = &packetCore_->queue;
    recvBuffers = &packetCore_->buffers;
    packetThreads_->core = detail::Ref(packetCore_);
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
      packetThreads_(new PacketThreads) {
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
    __atomic_store_n(&packetCallback, __atomic_load_n(&other.packetCallback, __ATOMIC_ACQUIRE),
                     __ATOMIC_RELEASE);
}

IPCPacketChannel::~IPCPacketChannel() {
    // The receive loop calls ProcessReceiveData, so it must end before this class's members go.
    StopThreads();
    packetThreads_->stop.store(true, std::memory_order_release);
    if (packetThreads_->core != nullptr) {
        packetThreads_->core->WakeDispatcher();
    }
    packetThreads_->dispatch.Join();
    delete packetThreads_;
    detail::Unref(packetCore_);
}

void IPCPacketChannel::Close() {
    IPCChannel::Close();
    if (packetThreads_->core != nullptr) {
        packetThreads_->core->WakeDispatcher();
    }
}

void IPCPacketChannel::SetPAsycPacketCallback(IPCPacketCallback callback) {
    __atomic_store_n(&packetCallback, callback, __ATOMIC_RELEASE);
}

void IPCPacketChannel::SetQueueLimit(uint64_t bytes) {
    packetCore_->queueLimit.store(bytes, std::memory_order_relaxed);
}

void IPCPacketChannel::SetMaxPacketSize(uint64_t bytes) {
    packetCore_->maxPacketSize.store(bytes, std::memory_order_relaxed);
}

void IPCPacketChannel::PushPacket(IPCPacket1* packet) {
    PacketCore* core = packetCore_;
    if (detail::StagedPackets::Staging(core)) {
        core->staged.push_back(packet);
        core->stagedBytes += packet->length;
        return;
    }
    core->Enqueue(&packet, 1, nullptr);
}

namespace detail {

namespace {

// The core whose packets this thread stages now, if any.
thread_local PacketCore* t_staging = nullptr;
// The core whose staged packets the open receive pass of this thread will queue, if any: its
// later packets must join them rather than overtake them.
thread_local PacketCore* t_deferred = nullptr;

// Most packets, and payload bytes, left to the pass before they are queued regardless.
constexpr size_t kMaxDeferredPackets = PacketBlocks::kMaxBlocks;
constexpr uint64_t kMaxDeferredBytes = 64 * 1024;

}  // namespace

StagedPackets::StagedPackets(PacketCore* core) : core_(core), outer_(t_staging) {
    t_staging = core;
}

bool StagedPackets::Staging(const PacketCore* core) {
    return t_staging == core || t_deferred == core;
}

namespace {

// Moves the staged packets of core into the queue, waking the dispatch thread if it sleeps.
// Unless keepDeferred, later packets of this thread are no longer staged for the open pass.
void QueueStaged(PacketCore* core, bool keepDeferred = false) {
    if (!keepDeferred && t_deferred == core) {
        t_deferred = nullptr;
    }
    if (core->staged.empty()) {
        return;
    }
    ReceivePass* pass = ReceivePass::Current();
    const bool backlog = pass != nullptr && pass->SawFullRead();
    core->Enqueue(core->staged.data(), core->staged.size(), &backlog);
    core->staged.clear();
    core->stagedBytes = 0;
}

// The deferred form: the pass holds a reference to core until it has run.
void QueueStagedAndUnref(void* core) {
    QueueStaged(static_cast<PacketCore*>(core));
    Unref(static_cast<PacketCore*>(core));
}

}  // namespace

StagedPackets::~StagedPackets() {
    t_staging = outer_;
    if (core_->staged.empty()) {
        return;
    }
    if (t_deferred == core_) {
        // Already left to the pass; a long run of ready bytes still hands packets on in
        // bounded groups.
        if (core_->staged.size() >= kMaxDeferredPackets ||
            core_->stagedBytes >= kMaxDeferredBytes) {
            QueueStaged(core_, true);
        }
        return;
    }
    // One core per pass is deferred (a receive loop serves one channel); any other queues now.
    ReceivePass* pass = ReceivePass::Current();
    if (pass != nullptr && t_deferred == nullptr) {
        t_deferred = core_;
        pass->Defer(&QueueStagedAndUnref, Ref(core_));
        return;
    }
    QueueStaged(core_);
}

}  // namespace detail

}  // namespace norv
