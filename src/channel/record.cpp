// Connection records: making them, and the shutdown / close protocol of their descriptors.
#include "channel/record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/admission.h"
#include "channel/channel_core.h"
#include "channel/linger.h"
#include "channel/send_queue.h"
#include "lock/lock_registry.h"
#include "lock/mutex_guard.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace norv::detail {
namespace {

RecordBlock* Block(IPCSocket1* record) {
    return reinterpret_cast<RecordBlock*>(record);
}

// Deletes a layered stream the record owns; its stream is the plain one afterwards.
void DropStream(RecordBlock* block) {
    if (block->stream != &block->plain) {
        delete block->stream;
        block->stream = &block->plain;
    }
}

// This side ends a connection whose stream says so (ConnectionStream::SaysEnd): when no send
// is in progress on it (its send mutex is free), the stream says it ends, behind every byte
// sent before, so that the peer can tell the end from a cut. A send in progress means a write
// may be half out, after which the end could not be read: then nothing is said. Never blocks;
// nothing for a plain stream or a record released.
void SendStreamEnd(IPCSocket1* record) {
    if (!StreamOf(record)->SaysEnd()) {
        return;
    }
    pthread_mutex_t* sending = SendMutex(record);
    // Held by a sender (or by the caller, which ends a connection whose send failed).
    if (pthread_mutex_trylock(sending) != 0) {
        return;
    }
    AdoptedLock hold(sending);
    if (Block(record)->end.Released()) {
        return;
    }
    StreamOf(record)->SendEndLocked();
}

// The error code that goes with an end whose cause names it, when the caller gave none.
int ImpliedError(int reason) {
    switch (reason) {
        case kEndSendTimeout:
        case kEndIdleTimeout:
            return ETIMEDOUT;
        case kEndOutOfMemory:
            return ENOMEM;
        case kEndSendQueueFull:
            return ENOBUFS;
        default:
            return 0;
    }
}

}  // namespace

IPCSocket1* NewRecord(int fd, int port, const char* host, int serverSide) {
    void* memory = std::malloc(sizeof(RecordBlock));
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, sizeof(RecordBlock));
    RecordBlock* block = new (memory) RecordBlock;
    block->pub = IPCSocket1{};
    block->pub.port = port;
    block->pub.fd = fd;
    if (host != nullptr) {
        block->pub.host = strdup(host);
        if (block->pub.host == nullptr) {
            std::free(memory);
            return nullptr;
        }
    }
    block->pub.serverSide = serverSide;
    block->sendMutex.store(nullptr, std::memory_order_relaxed);
    block->appClosed.store(false, std::memory_order_relaxed);
    block->queue.store(nullptr, std::memory_order_relaxed);
    block->carriedOver.store(false, std::memory_order_relaxed);
    block->heard.store(false, std::memory_order_relaxed);
    block->lastSentMs.store(MonotonicMilliseconds(), std::memory_order_relaxed);
    block->lastReceivedMs.store(MonotonicMilliseconds(), std::memory_order_relaxed);
    block->admission = nullptr;
    block->peerKey = PeerKey{};
    block->plain.Bind(&block->pub);
    block->stream = &block->plain;
    block->peer = nullptr;
    block->endByMs.store(0, std::memory_order_relaxed);
    block->paused = false;
    block->holds.store(1, std::memory_order_relaxed);
    block->freeWhenDone.store(false, std::memory_order_relaxed);
    block->counters.Clear(MonotonicMilliseconds());
    return &block->pub;
}

void HoldRecord(IPCSocket1* record) {
    Block(record)->holds.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseHold(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    if (block->holds.fetch_sub(1, std::memory_order_acq_rel) != 1 ||
        !block->freeWhenDone.load(std::memory_order_acquire)) {
        return;
    }
    // Writes on a record whose queue went on to a reconnect's new connection follow it there.
    if (block->carriedOver.load(std::memory_order_acquire)) {
        return;
    }
    // Every user of the queue (a writer, the send thread's lists, a close) holds the record.
    DeleteQueue(record);
    ForgetAddressMutex(record);
    DropStream(block);
    delete block->peer;
    std::free(block->pub.host);
    block->~RecordBlock();
    std::free(block);
}

bool IsCutReason(int reason) {
    return reason == kEndSendTimeout || reason == kEndRefused || reason == kEndNoMemory;
}

void SetOwner(IPCSocket1* record, ChannelCore* owner) {
    RecordBlock* block = Block(record);
    MutexGuard hold(block->fdMutex);
    block->owner = owner;
}

void DeleteUnpublishedRecord(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    DropStream(block);
    delete block->peer;
    block->peer = nullptr;
    ReleaseAdmitted(record);
    std::free(block->pub.host);
    block->~RecordBlock();
    std::free(block);
}

UnpublishedRecord::UnpublishedRecord(UniqueFd fd, int port, const char* host, int serverSide)
    : record_(NewRecord(fd.Get(), port, host, serverSide)) {
    if (record_ == nullptr) {
        fd.Reset();
        return;
    }
    fd.Release();
}

bool SetStream(IPCSocket1* record, ConnectionStream* stream, PeerIdentity* peer) {
    if (stream == nullptr) {
        return false;
    }
    RecordBlock* block = Block(record);
    DropStream(block);
    block->stream = stream;
    delete block->peer;
    block->peer = peer;
    return true;
}

UnpublishedRecord::~UnpublishedRecord() {
    Reset();
}

void UnpublishedRecord::Reset() {
    if (record_ == nullptr) {
        return;
    }
    const int code = errno;
    net::CloseSocket(record_->fd);
    DeleteUnpublishedRecord(record_);
    record_ = nullptr;
    errno = code;
}

IPCSocket1* UnpublishedRecord::Enter(ChannelCore* core, const bool* ownerClosed,
                                     const std::atomic<bool>* ownerStop,
                                     const std::atomic<bool>* abandoned) {
    // Taken first: once the record is in the set, the loop may meet its end at any moment.
    HoldRecord(record_);
    if (!core->Insert(record_, ownerClosed, ownerStop, abandoned)) {
        return nullptr;
    }
    return Release();
}

IPCSocket1* UnpublishedRecord::Release() {
    IPCSocket1* record = record_;
    record_ = nullptr;
    return record;
}

void ShutdownRecord(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    MutexGuard hold(block->fdMutex);
    if (!block->end.Released()) {
        // A connection whose end is a reset gets no end of its stream on its way out either.
        if (block->end.EndsWithReset()) {
            net::ResetConnection(record->fd);
        } else {
            net::ShutdownSocket(record->fd);
        }
        block->end.MarkShut();
    }
}

ChannelCore* ShutForEnd(IPCSocket1* record, int reason, int error) {
    RecordBlock* block = Block(record);
    // An end asked or met before keeps its reason.
    block->end.Ask(reason, error != 0 ? error : ImpliedError(reason));
    // A stream that says its end does so before its write side shuts (nothing for a plain
    // one), unless the end is a cut, which must not read as a clean end.
    if (!IsCutReason(reason) && !block->end.EndsWithReset()) {
        SendStreamEnd(record);
    }
    MutexGuard hold(block->fdMutex);
    if (block->end.Released()) {
        return nullptr;
    }
    ChannelCore* owner = block->owner;
    if (owner != nullptr) {
        // The loop still serves the record (its hold is there): the request takes one of its own.
        block->holds.fetch_add(1, std::memory_order_relaxed);
    }
    // A cut: the peer holds (or is sent) part of a frame, or its own frame was refused. An end
    // of the stream would read as a clean one after a short frame, so the connection is reset
    // instead, which also makes every wait on the descriptor return; the loop then closes it
    // without lingering, since nothing of what the system held is to reach the peer any more.
    if (IsCutReason(reason)) {
        block->end.MarkReset();
    }
    if (block->end.EndsWithReset()) {
        net::ResetConnection(record->fd);
    } else if (owner != nullptr && Lingers(owner)) {
        // Without a linger the descriptor is closed as soon as the loop meets the end, and a
        // shutdown of both sides makes that end readable at once. With one, only the write
        // side: the system sends what it holds, then the end, and the read side stays open,
        // since data that arrives on a socket shut for reading after its end was sent is
        // answered with a reset, which throws away what the peer has not received yet.
        net::ShutdownSend(record->fd);
    } else {
        net::ShutdownSocket(record->fd);
    }
    block->end.MarkShut();
    return owner != nullptr ? Ref(owner) : nullptr;
}

void DropEndRequest(IPCSocket1* record, ChannelCore* owner) {
    Unref(owner);
    ReleaseHold(record);
}

void RequestEnd(IPCSocket1* record, int reason, int error) {
    if (ChannelCore* owner = ShutForEnd(record, reason, error)) {
        if (owner->PostEnd(record)) {
            Unref(owner);
            return;
        }
        // Without memory to tell the loop, both sides are shut: the loop meets the end of the
        // stream at its next read and ends the connection for the reason set.
        ShutdownRecord(record);
        DropEndRequest(record, owner);
    }
}

bool IsShut(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    MutexGuard hold(block->fdMutex);
    return block->end.Shut() || block->end.Released();
}

void ReleaseRecord(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    // A sender blocked on a full send buffer holds the send mutex; the shutdown makes its send()
    // fail at once, so the wait for the mutex below is short.
    ShutdownRecord(record);
    bool closedNow = false;
    {
        PthreadMutexGuard sending(*SendMutex(record));
        {
            MutexGuard hold(block->fdMutex);
            block->owner = nullptr;
            if (!block->end.Released()) {
                block->end.Release();
                net::CloseSocket(record->fd);
                closedNow = true;
            }
        }
        if (closedNow) {
            // No sender reaches the session any more: each tests released under this mutex.
            DropStream(block);
        }
    }
    if (closedNow) {
        ReleaseAdmitted(record);
    }
}

pthread_mutex_t* SendMutex(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    pthread_mutex_t* m = block->sendMutex.load(std::memory_order_acquire);
    if (m == nullptr) {
        // Every thread gets the same mutex from the registry, so a racing store is harmless.
        m = AddressMutex(record);
        block->sendMutex.store(m, std::memory_order_release);
    }
    return m;
}

}  // namespace norv::detail

namespace norv::detail {

bool FlushStreamAnswers(IPCSocket1* record) {
    ConnectionStream* stream = StreamOf(record);
    if (!stream->AnswersWaiting()) {
        return true;
    }
    pthread_mutex_t* sending = SendMutex(record);
    // A sender holding the mutex sends the answers before its own bytes.
    if (pthread_mutex_trylock(sending) != 0) {
        return false;
    }
    AdoptedLock hold(sending);
    // released changes under the send mutex; so does the stream.
    if (Block(record)->end.Released()) {
        return true;
    }
    return StreamOf(record)->FlushAnswersLocked();
}

}  // namespace norv::detail
