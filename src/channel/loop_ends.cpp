// The receive loop's side of a connection's end: meeting it, telling the layers above,
// lingering, closing the descriptor, and ending every connection when the loop itself ends.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>

#include "channel/loop_connections.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "lock/mutex_guard.h"
#include "platform/assert.h"
#include "platform/net.h"

namespace norv::detail {

bool LoopConnections::Track(IPCSocket1* record) {
    try {
        closing_.reserve(tracked_.size() + 1);
        tracked_.insert(record);
        if (StreamOf(record)->Buffered()) {
            buffered_.insert(record);
        }
        return true;
    } catch (const std::bad_alloc&) {
        tracked_.erase(record);
        return false;
    }
}

bool LoopConnections::Remember(std::unordered_set<IPCSocket1*>* set, IPCSocket1* record) {
    try {
        set->insert(record);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void LoopConnections::Forget(IPCSocket1* record) {
    Unpause(record, /*watch=*/false);
    if (tracked_.erase(record) != 0 && record->inReadSet != 0) {
        readiness_.Remove(record->fd);
    }
    buffered_.erase(record);
    answering_.erase(record);
    ReleaseRecord(record);
}

void LoopConnections::Process(IPCSocket1* record, const char* data, int len) {
    try {
        channel_->ProcessReceiveData(record, data, len);
    } catch (const std::exception& e) {
        ReadingPaused();
        ReportCallbackException(channel_, record, e.what());
    } catch (...) {
        ReadingPaused();
        ReportCallbackException(channel_, record, "unknown");
    }
}

void LoopConnections::Raise(IPCSocket1* record) {
    ReadingPaused();
    RaiseText(channel_, record, text_);
}

void LoopConnections::ReadingPaused() {
    if (ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire)) {
        hooks->ReadingPaused(behind_);
    }
    behind_ = false;
}

void LoopConnections::DrainWakePipe() {
    if (core_->wakeRead < 0) {
        return;
    }
    net::DrainWakePipe(core_->wakeRead);
}

void LoopConnections::EndConnection(IPCSocket1* record, long n, int code, int reason) {
    if (BlockOf(record)->end.State() == EndState::kEndAsked) {
        EndHere(record, PeerEnd::kReceived);
        return;
    }
    if (reason == kEndNone) {
        reason = n == 0 ? kEndPeerClosed : kEndPeerReset;
    }
    FormatEventText(text_, "SelectRecv recv: readed: %ld,code: %d", n, code);
    EndWithText(record, reason, code);
}

void LoopConnections::EndWithText(IPCSocket1* record, int reason, int error) {
    Raise(record);
    BlockOf(record)->end.Meet(reason, error);
    // Before the heartbeat thread can learn of the end and make the connection again. The
    // peer made this end: what the system holds still goes to it (a peer that only
    // half-closed reads on), as the carry-over of a reconnect counts on.
    EndQueue(record, WillReconnect(record));
    LeaveSet(record);
    Forget(record);
    TellEnd(record);
    ReleaseHold(record);
}

void LoopConnections::EndHere(IPCSocket1* record, PeerEnd peerEnd) {
    if (tracked_.count(record) == 0 || BlockOf(record)->end.Lingering()) {
        return;
    }
    // A lingering connection is only drained: nothing its stream holds goes on.
    buffered_.erase(record);
    answering_.erase(record);
    FormatEventText(text_, "SelectRecv end: %s", EndReasonText(EndReasonOf(record)));
    Raise(record);
    BlockOf(record)->end.Meet(kEndClosed, 0);  // Asked: it keeps the reason asked.
    // Before the heartbeat thread can learn of the end and make the connection again.
    if (EndQueue(record, WillReconnect(record))) {
        MarkResetEnd(record);  // A frame of the queue was cut short.
    }
    LeaveSet(record);
    // A connection reset is closed at once: nothing of it is to reach the peer any more.
    const int64_t linger = linger_.Left(record, 0);
    const bool lingers = peerEnd != PeerEnd::kReceived && linger > 0 && !EndsWithReset(record) &&
                         record->inReadSet != 0 && linger_.Start(record, linger);
    if (lingers) {
        Unpause(record);  // What arrives is read and dropped, whatever the layer above holds.
    } else {
        if (peerEnd != PeerEnd::kReceived && linger <= 0 && linger_.Set()) {
            LingerRanOut(record);  // The close's deadline passed before this end.
        }
        Forget(record);
    }
    TellEnd(record);
    if (!lingers) {
        ReleaseHold(record);  // The loop's; once it lingers, when the linger ends.
    }
}

void LoopConnections::EndFor(IPCSocket1* record, int reason) {
    if (ChannelCore* owner = ShutForEnd(record, reason)) {
        DropEndRequest(record, owner);
    }
    EndHere(record, PeerEnd::kNotReceived);
}

// Whether the heartbeat thread makes the ended connection of record again (SetReconnect): a
// client connection that the application did not close.
bool LoopConnections::WillReconnect(IPCSocket1* record) const {
    return core_->reconnectFirstMs.load(std::memory_order_relaxed) > 0 && record->serverSide == 0 &&
           record->host != nullptr && !BlockOf(record)->appClosed.load(std::memory_order_acquire);
}

// The ended record leaves the connection set; its heartbeat thread, if any, ends now.
void LoopConnections::LeaveSet(IPCSocket1* record) {
    MutexGuard hold(core_->mutex);
    core_->EraseLocked(record);
    pthread_cond_broadcast(&core_->ended);
}

// The end of the connection as the layers above learn of it: ProcessReceiveData(record,
// null, 0) unless the application closed the record itself, and in that case the packet
// layer's quiet end. Whether the record is freed once nothing refers to it any more
// (SetFreeEndedRecords) is decided here, with the end.
void LoopConnections::TellEnd(IPCSocket1* record) {
    const bool free = core_->freeEndedRecords.load(std::memory_order_relaxed);
    BlockOf(record)->freeWhenDone.store(free, std::memory_order_relaxed);
    ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
    if (!MarkClosed(record)) {
        if (hooks != nullptr) {
            hooks->EndedQuietly(record, free);
        }
        return;
    }
    // The layer above may keep a hold for the end it queues, until it is delivered.
    HoldRecord(record);
    if (hooks != nullptr) {
        hooks->OfferEndHold(record);
    }
    Process(record, nullptr, 0);
    if (hooks == nullptr || !hooks->TookEndHold(record)) {
        ReleaseHold(record);
    }
}

bool LoopConnections::ReadEnding(IPCSocket1* record) {
    const EndState state = BlockOf(record)->end.State();
    if (state == EndState::kOpen) {
        return false;
    }
    if (state != EndState::kLingering) {
        EndHere(record, PeerEnd::kNotReceived);
    }
    if (BlockOf(record)->end.Lingering()) {
        DrainLingering(record);
    }
    return true;
}

void LoopConnections::DrainLingering(IPCSocket1* record) {
    ssize_t n;
    do {
        n = net::ReceiveBytes(record->fd, buffer_.get(), kReadSize);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        StopLinger(record);
        return;
    }
    linger_.Drained(record);
}

// The peer's end (or an error) arrived on a lingering record: it is closed now.
void LoopConnections::StopLinger(IPCSocket1* record) {
    linger_.Stop(record);
    Forget(record);
    ReleaseHold(record);
}

void LoopConnections::CheckLingers() {
    linger_.Check([this](IPCSocket1* record) {
        LingerRanOut(record);
        Forget(record);
        ReleaseHold(record);
    });
}

void LoopConnections::Finish() {
    ReadingPaused();
    TakeLastArrivals();
    const int64_t closeBy = core_->closeByMs.load(std::memory_order_relaxed);
    if (closeBy != 0) {
        linger_.DoneBy(closeBy);  // Lingering since an earlier end: done by the close too.
    }
    closing_.assign(tracked_.begin(), tracked_.end());
    for (IPCSocket1* record : closing_) {
        if (!BlockOf(record)->end.Lingering()) {
            EndAtFinish(record, closeBy);
        }
    }
    LingerTogether();
    // Left when the wait failed.
    linger_.TakeAll([](IPCSocket1* record) { LingerRanOut(record); });
    closing_.assign(tracked_.begin(), tracked_.end());
    for (IPCSocket1* record : closing_) {
        Forget(record);
        ReleaseHold(record);
    }
    tracked_.clear();
}

// No record can arrive any more: those that arrived since the last pass are served to be
// ended with the rest, and the requests that came too late are let go (every connection ends).
void LoopConnections::TakeLastArrivals() {
    {
        MutexGuard hold(core_->mutex);
        core_->loopRunning = false;
        pthread_cond_broadcast(&core_->ended);
        arriving_.swap(core_->arrivals);
        core_->arrivals.clear();
        ending_.swap(core_->endings);
    }
    for (IPCSocket1* record : arriving_) {
        if (!Track(record)) {
            Forget(record);  // Never watched: its descriptor is closed at once.
            ReleaseHold(record);
        }
    }
    for (IPCSocket1* record : ending_) {
        ReleaseHold(record);
    }
}

// Ends record as the loop ends: without a notification, as Close() ends them, lingering for
// what is left of the linger (no longer than the close's deadline closeBy), or at once.
void LoopConnections::EndAtFinish(IPCSocket1* record, int64_t closeBy) {
    if (EndQueue(record, /*keepWhole=*/false)) {
        MarkResetEnd(record);  // Reset below, at once, rather than lingering.
    }
    RecordBlock* block = BlockOf(record);
    block->end.Ask(kEndClosed);  // An end asked before keeps its reason.
    block->end.Meet(kEndClosed, 0);
    const bool free = core_->freeEndedRecords.load(std::memory_order_relaxed);
    block->freeWhenDone.store(free, std::memory_order_relaxed);
    if (ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire)) {
        hooks->EndedQuietly(record, free);
    }
    // A record that arrived after the loop's last pass is watched now, to linger too.
    const int64_t linger = linger_.Left(record, closeBy);
    if (linger > 0 && record->inReadSet == 0 && readiness_.Add(record->fd, record)) {
        record->inReadSet = 1;
    }
    if (linger > 0 && record->inReadSet != 0 && !EndsWithReset(record) &&
        linger_.Start(record, linger)) {
        Unpause(record);
        if (ChannelCore* owner = ShutForEnd(record, kEndClosed)) {
            DropEndRequest(record, owner);
        }
        return;
    }
    if (linger <= 0 && linger_.Set()) {
        LingerRanOut(record);  // The close's deadline passed.
    }
    Forget(record);
    ReleaseHold(record);
}

// The connections that linger as the loop ends are drained together until each one's end or
// its time.
void LoopConnections::LingerTogether() {
    while (!linger_.Empty()) {
        int ready = readiness_.Wait(linger_.WaitLimit(kWaitTimeoutMs));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < ready; ++i) {
            auto* record = static_cast<IPCSocket1*>(readiness_.Tag(i));
            if (record == nullptr) {
                DrainWakePipe();
            } else if (BlockOf(record)->end.Lingering()) {
                DrainLingering(record);
            }
        }
        CheckLingers();
    }
}

}  // namespace norv::detail
