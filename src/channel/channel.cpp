// IPCChannel: construction, copies, closing and destruction.
//
// Every object owns a ChannelThreads (the threads it started) and references a ChannelCore
// (the connection set, clientMutex and clientCond), which copies share. The constructor starts
// the receive loop; StopThreads(), called by the destructors, closes the channel when needed,
// wakes every thread and joins them.
#include <norv/ipc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/linger.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "channel/watch.h"
#include "common/last_error.h"
#include "lock/mutex_guard.h"
#include "platform/clock.h"
#include "tls/tls.h"

namespace norv {

using detail::ChannelCore;
using detail::ChannelThreads;
using detail::MutexGuard;

IPCChannel::IPCChannel()
    : listenCallback(nullptr),
      clientSockets(nullptr),
      serverSocket(nullptr),
      clientCond(nullptr),
      clientMutex(nullptr),
      closed(false),
      core_(new ChannelCore),
      threads_(new ChannelThreads),
      listenSlot_(new detail::ListenSlot) {
    clientSockets = &core_->sockets;
    clientCond = &core_->cond;
    clientMutex = core_->mutex.native();
    // The receive loop keeps serving this core even if the object is later assigned another;
    // threads_ holds the reference until the loop has been joined.
    threads_->loopCore = detail::Ref(core_);
    {
        MutexGuard hold(core_->senderMutex);
        core_->owner = this;
    }
    // Made here rather than by the thread, so that the channel's descriptors all exist once the
    // constructor returns; the thread retries should the system refuse it now.
    threads_->readiness.Open();
    threads_->receive.Start(&ChannelThreads::SelectRecv, this);
}

IPCChannel::IPCChannel(const IPCChannel& other)
    : listenCallback(nullptr),
      clientSockets(nullptr),
      serverSocket(nullptr),
      clientCond(nullptr),
      clientMutex(nullptr),
      closed(false),
      core_(nullptr),
      threads_(new ChannelThreads),
      listenSlot_(new detail::ListenSlot) {
    ShareFrom(other);
}

IPCChannel& IPCChannel::operator=(const IPCChannel& other) {
    if (this != &other) {
        ShareFrom(other);
    }
    return *this;
}

void IPCChannel::ShareFrom(const IPCChannel& other) {
    ChannelCore* previous = core_;
    core_ = detail::Ref(other.core_);
    detail::Unref(previous);
    // Both kinds as one state: other's plain function, or its handler (then held by both).
    listenSlot_->CopyFrom(*other.listenSlot_, &other.listenCallback, &listenCallback);
    clientSockets = other.clientSockets;
    // Each object's serverSocket is guarded by its own serverMutex: read under other's, written
    // under this one's, never both held at once (two copies made in opposite directions).
    IPCSocket1* listener;
    {
        MutexGuard hold(other.threads_->serverMutex);
        listener = ChannelThreads::ServerSocketLocked(&other);
    }
    {
        MutexGuard hold(threads_->serverMutex);
        ChannelThreads::SetServerSocketLocked(this, listener);
    }
    clientCond = other.clientCond;
    clientMutex = other.clientMutex;
    __atomic_store_n(&closed, detail::LoadChannelClosed(&other), __ATOMIC_RELEASE);
}

IPCChannel::~IPCChannel() {
    StopThreads();
    delete threads_;
    // After the threads: they read the slot for every event.
    delete listenSlot_;
    detail::Unref(core_);
}

void IPCChannel::StopThreads() {
    ChannelThreads* t = threads_;
    bool started;
    {
        MutexGuard hold(t->mutex);
        started = t->receive.Joinable() || !t->accepts.empty() || !t->heartbeats.empty();
    }
    if (started && !IsClose()) {
        Close();
    }
    t->stop.store(true, std::memory_order_release);
    t->WakeSleepers();
    if (t->loopCore != nullptr) {
        t->loopCore->WakeReceiver();
    }
    std::vector<detail::JoinableThread> accepts;
    std::list<ChannelThreads::Heartbeat> heartbeats;
    {
        MutexGuard hold(t->mutex);
        accepts.swap(t->accepts);
        heartbeats.swap(t->heartbeats);
    }
    accepts.clear();
    heartbeats.clear();
    t->receive.Join();
    // After the receive loop, which lets go of the queues of the connections it served.
    if (t->loopCore != nullptr) {
        t->loopCore->StopSender();
    }
}

namespace {

// The instant (MonotonicMilliseconds) by which a close started now is done.
int64_t QueueCloseBy(const ChannelCore* core) {
    return detail::CloseDeadline(core, detail::MonotonicMilliseconds());
}

// Lets go of the holds that the closes below took on records.
void ReleaseHolds(std::vector<IPCSocket1*>* records) {
    for (IPCSocket1* record : *records) {
        detail::ReleaseHold(record);
    }
    records->clear();
}

// Waits until the send queues of core's connections are written out, at the latest until
// closeByMs; meanwhile they take no more frames. The records of those that have a queue go
// into *queued, held (the caller lets go of them: ReleaseHolds), so that a connection that ends
// meanwhile keeps its queue while it is waited on.
void WriteQueuesOut(ChannelCore* core, int64_t closeByMs, std::vector<IPCSocket1*>* queued) {
    {
        MutexGuard hold(core->mutex);
        for (IPCSocket1* record : core->sockets) {
            if (detail::QueueOf(record) != nullptr) {
                queued->push_back(record);
                detail::HoldRecord(record);
            }
        }
    }
    if (!queued->empty()) {
        detail::WaitQueuesWritten(*queued, closeByMs);
    }
}

// CloseClient(), and Close() with its own deadline: writes the queues out until closeByMs, then
// ends every connection of core's set and empties the set. endByMs, when not 0, is the
// instant by which the receive loop is to be done lingering with these connections
// (RecordBlock::endByMs); 0 lets each linger the whole linger from its end.
void EndConnections(ChannelCore* core, int64_t closeByMs, int64_t endByMs) {
    // What is queued goes out first, within the time the close allows.
    std::vector<IPCSocket1*> queued;
    WriteQueuesOut(core, closeByMs, &queued);
    // Then the queues stop, before any stream ends: a connection whose peer holds the
    // beginning of a frame that will never be finished ends with a reset, not a clean end.
    // Marked as the application's doing first, so that a peer's end met meanwhile does not
    // make the connection again.
    for (IPCSocket1* record : queued) {
        detail::BlockOf(record)->appClosed.store(true, std::memory_order_release);
        if (detail::EndQueue(record, false, EPIPE)) {
            detail::MarkResetEnd(record);
        }
    }
    ReleaseHolds(&queued);
    {
        MutexGuard hold(core->mutex);
        // Only shut down: the receive loop, which still holds every one of these records, ends
        // each in its next pass, reports it, lingers and closes the descriptor. Marked as the
        // application's doing first, so that no client connection among them is made again.
        for (IPCSocket1* record : core->sockets) {
            core->totals.Fold(record);
            detail::RecordBlock* block = detail::BlockOf(record);
            block->appClosed.store(true, std::memory_order_release);
            block->endByMs.store(endByMs, std::memory_order_relaxed);
            if (ChannelCore* owner = detail::ShutForEnd(record, detail::kEndClosed)) {
                // Every record of the set is served by this core's loop.
                core->endings.push_back(record);
                detail::Unref(owner);
            }
            if (detail::QueueOf(record) != nullptr) {
                queued.push_back(record);
                detail::HoldRecord(record);  // The loop may end it before the queue is.
            }
        }
        core->sockets.clear();
    }
    core->WakeLoop();
    // Their queues take no more frames (what the close left unwritten is freed); this ends
    // the queues that were made since the ones above were stopped.
    for (IPCSocket1* record : queued) {
        detail::EndQueue(record, false, EPIPE);
    }
    ReleaseHolds(&queued);
}

}  // namespace

void IPCChannel::Close() {
    // One deadline for the whole close: the queues are written and the connections linger
    // within the linger from now, so that Close() and the destructor after it take no longer.
    const int64_t closeBy = QueueCloseBy(core_);
    core_->closeByMs.store(closeBy, std::memory_order_relaxed);
    // Before the flag: once it is set, the receive loop may end and close every connection.
    std::vector<IPCSocket1*> queued;
    WriteQueuesOut(core_, closeBy, &queued);
    ReleaseHolds(&queued);
    __atomic_store_n(&closed, true, __ATOMIC_RELEASE);
    threads_->WakeSleepers();
    EndConnections(core_, closeBy, closeBy);
    {
        // CreateServer writes serverSocket under this mutex.
        MutexGuard hold(threads_->serverMutex);
        if (IPCSocket1* listener = ChannelThreads::ServerSocketLocked(this)) {
            detail::ShutdownRecord(listener);
        }
        detail::RemoveSocketFile(&threads_->unixFile);
    }
    if (threads_->loopCore != nullptr) {
        threads_->loopCore->WakeReceiver();
    }
}

bool IPCChannel::IsClose() {
    return detail::LoadChannelClosed(this);
}

void IPCChannel::SetPAsycServerListenCallback(IPCListenCallback callback) {
    listenSlot_->Replace(&listenCallback, callback, nullptr);
}

void IPCChannel::SetListenHandler(std::function<int(IPCServerListenData1*)> handler) {
    detail::ListenSlot::Shared shared;
    if (handler) {
        shared = std::make_shared<const IPCListenHandler>(std::move(handler));
    }
    listenSlot_->Replace(&listenCallback, nullptr, std::move(shared));
}

pthread_mutex_t* IPCChannel::LockClientSocket() {
    pthread_mutex_lock(clientMutex);
    return clientMutex;
}

void IPCChannel::UnlockClientSocket() {
    pthread_mutex_unlock(clientMutex);
}

void IPCChannel::CloseClient() {
    EndConnections(core_, QueueCloseBy(core_), 0);
}

void IPCChannel::CloseClient(IPCSocket1* socket) {
    if (socket == nullptr) {
        return;
    }
    detail::BlockOf(socket)->appClosed.store(true, std::memory_order_release);
    detail::StoreClosed(socket, 1);
    // With frames queued, the send thread ends the connection once they are written (or the
    // linger has passed); without, it ends now.
    if (!detail::CloseAfterQueue(socket, QueueCloseBy(core_))) {
        detail::RequestEnd(socket, detail::kEndClosed);
    }
    // A heartbeat thread waiting to make this connection again tests the flag when woken.
    core_->WakeHeartbeats();
}

namespace {

int AtLeastZero(int milliseconds) {
    return milliseconds > 0 ? milliseconds : 0;
}

}  // namespace

void IPCChannel::SetSendTimeout(int milliseconds) {
    core_->sendTimeoutMs.store(AtLeastZero(milliseconds), std::memory_order_relaxed);
}

void IPCChannel::SetConnectTimeout(int milliseconds) {
    core_->connectTimeoutMs.store(AtLeastZero(milliseconds), std::memory_order_relaxed);
}

void IPCChannel::SetIdleTimeout(int milliseconds) {
    core_->idleTimeoutMs.store(AtLeastZero(milliseconds), std::memory_order_relaxed);
}

void IPCChannel::SetSendQueue(uint64_t bytes) {
    core_->sendQueueBytes.store(bytes, std::memory_order_relaxed);
}

void IPCChannel::SetSendQueuePolicy(int policy) {
    if (policy == kSendQueueWait || policy == kSendQueueDrop || policy == kSendQueueEnd) {
        core_->sendQueuePolicy.store(policy, std::memory_order_relaxed);
    }
}

void IPCChannel::SetBusyPoll(int microseconds) {
    core_->busyPoll.microseconds.store(
        std::clamp(microseconds, 0, detail::kMaxBusyPollMicroseconds), std::memory_order_relaxed);
}

void IPCChannel::SetHeartbeatInterval(int milliseconds) {
    core_->heartbeatIntervalMs.store(AtLeastZero(milliseconds), std::memory_order_relaxed);
    // Sleeping heartbeat threads measure their period again with the new interval.
    core_->WakeHeartbeats();
}

void IPCChannel::SetReconnect(int firstDelayMilliseconds, int maxDelayMilliseconds) {
    int first = AtLeastZero(firstDelayMilliseconds);
    core_->reconnectMaxMs.store(std::max(first, AtLeastZero(maxDelayMilliseconds)),
                                std::memory_order_relaxed);
    core_->reconnectFirstMs.store(first, std::memory_order_relaxed);
}

bool IPCChannel::SetTls(const IPCTlsOptions* options) {
    return detail::SetChannelTls(&core_->tls, options);
}

void IPCChannel::SetHandshakeTimeout(int milliseconds) {
    if (milliseconds > 0) {
        core_->handshakeTimeoutMs.store(milliseconds, std::memory_order_relaxed);
    }
}

namespace {

// The identity kept by a secured record, or null with errno (EINVAL: record null; ENOTCONN: a
// plaintext connection or a listening record; ENOENT: the peer sent no certificate). The
// identity is set before the record is published and freed with it: no lock is needed.
const detail::PeerIdentity* CertifiedPeer(IPCSocket1* record) {
    if (record == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const detail::PeerIdentity* peer = detail::BlockOf(record)->peer;
    if (peer == nullptr) {
        errno = ENOTCONN;
        return nullptr;
    }
    if (!peer->certified) {
        errno = ENOENT;
        return nullptr;
    }
    return peer;
}

}  // namespace

int IPCChannel::GetPeerIdentity(IPCSocket1* record, char* text, size_t size) {
    const detail::PeerIdentity* peer = CertifiedPeer(record);
    if (peer == nullptr) {
        return -1;
    }
    if (text == nullptr || size < peer->text.size() + 1) {
        errno = ENOSPC;
        return -1;
    }
    std::memcpy(text, peer->text.c_str(), peer->text.size() + 1);
    return 0;
}

int IPCChannel::GetPeerFingerprint(IPCSocket1* record, unsigned char sha256[32]) {
    if (sha256 == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const detail::PeerIdentity* peer = CertifiedPeer(record);
    if (peer == nullptr) {
        return -1;
    }
    std::memcpy(sha256, peer->sha256, sizeof peer->sha256);
    return 0;
}

int IPCChannel::GetLastErrorText(char* text, size_t size) {
    const char* last = detail::LastErrorText();
    const size_t length = std::strlen(last);
    if (size != 0 && text != nullptr) {
        const size_t n = std::min(length, size - 1);
        std::memcpy(text, last, n);
        text[n] = '\0';
    }
    return static_cast<int>(length);
}

void IPCChannel::SetLinger(int milliseconds) {
    // Every negative value is "no limit".
    core_->lingerMs.store(milliseconds < 0 ? -1 : milliseconds, std::memory_order_relaxed);
}

void IPCChannel::SetFreeEndedRecords(bool on) {
    core_->freeEndedRecords.store(on, std::memory_order_relaxed);
}

bool IPCChannel::SetPeerFilter(const char* allowed) {
    return core_->admission->SetFilter(allowed);
}

void IPCChannel::SetUnixSocketMode(int mode) {
    core_->unixSocketMode.store(mode & 07777, std::memory_order_relaxed);
}

void IPCChannel::SetConnectionLimits(int perChannel, int perAddress) {
    core_->admission->SetLimits(perChannel, perAddress);
}

void IPCChannel::CloseServer() {
    MutexGuard hold(threads_->serverMutex);
    if (IPCSocket1* listener = ChannelThreads::ServerSocketLocked(this)) {
        // The accept loop sees accept() fail, closes the descriptor and ends.
        detail::ShutdownRecord(listener);
    }
    detail::RemoveSocketFile(&threads_->unixFile);
}

}  // namespace norv
