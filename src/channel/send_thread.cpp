// The channel's send thread (see send_thread.h): its list of connections to write, its loop,
// and one connection's turn.
#include "channel/send_thread.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/send_buffer.h"
#include "channel/send_queue.h"
#include "channel/stats.h"
#include "platform/assert.h"
#include "platform/clock.h"

namespace norv::detail {
namespace {

// Buffers handed to one gathered send of the send thread.
constexpr size_t kPartsPerSend = 64;
// Bytes the send thread writes on one connection before it turns to the others.
constexpr uint64_t kTurnBytes = 4 * 1024 * 1024;
// Longest wait of the send thread while connections wait for room: a shut-down socket does not
// always wake poll() (Windows), and closing queues have deadlines.
constexpr int kBlockedSliceMs = 50;
// Wait before the send thread tries again a send mutex that another sender held.
constexpr int kRetryMs = 1;

// One write on a record whose send mutex the caller holds and which is not released, through
// its stream (channel/stream.h): a plain sendmsg(), or a layered stream's transform-and-send,
// which takes bytes off the queue only once they went out and keeps its own bytes in order.
ssize_t WriteNoWaitLocked(IPCSocket1* record, iovec* parts, size_t count) {
    try {
        const ssize_t taken = StreamOf(record)->WriteNoWaitLocked(parts, count);
        if (taken > 0) {
            CountSent(record, static_cast<uint64_t>(taken));
        }
        return taken;
    } catch (const std::bad_alloc&) {
        // What of the bytes the stream took is not known: a failed write, and the connection
        // ends.
        RequestEnd(record, kEndNoMemory);
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace

NoWaitWrite WriteQueuedNoWait(IPCSocket1* record, iovec* parts, size_t count) {
    NoWaitWrite result;
    pthread_mutex_t* sending = SendMutex(record);
    if (pthread_mutex_trylock(sending) != 0) {
        result.busy = true;
        return result;
    }
    AdoptedLock hold(sending);
    if (BlockOf(record)->end.Released()) {
        result.code = EBADF;
        return result;
    }
    do {
        result.sent = WriteNoWaitLocked(record, parts, count);
    } while (result.sent < 0 && errno == EINTR);
    if (result.sent < 0) {
        result.code = errno;
    } else if (result.sent > 0) {
        BlockOf(record)->lastSentMs.store(MonotonicMilliseconds(), std::memory_order_relaxed);
    }
    return result;
}

Sender::Sender(IPCChannel* owner)
    : owner_(owner), busyPoll_(ChannelThreads::BusyPollSetting(owner)) {
    pthread_cond_init(&wake_, nullptr);
    if (!net::OpenWakePipe(&wakeRead_, &wakeWrite_)) {
        wakeRead_ = -1;
        wakeWrite_ = -1;
    }
}

Sender::~Sender() {
    thread_.Join();
    if (wakeRead_ >= 0) {
        net::CloseWakePipe(wakeRead_, wakeWrite_);
    }
    pthread_cond_destroy(&wake_);
}

bool Sender::Start() {
    return thread_.Start(&Sender::Run, this);
}

void Sender::Stop() {
    {
        MutexGuard hold(mutex_);
        stop_ = true;
        pthread_cond_signal(&wake_);
    }
    if (wakeWrite_ >= 0) {
        net::SignalWakePipe(wakeWrite_);
    }
    thread_.Join();
}

bool Sender::Reserve() {
    // Most reservations find room the list had: one atomic update, no lock.
    size_t spare = spare_.load(std::memory_order_relaxed);
    while (spare > 0) {
        if (spare_.compare_exchange_weak(spare, spare - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    // The list grows by one slot: it keeps its room when the send thread empties it, so that
    // it grows only while more writers than ever before hold reservations at once.
    MutexGuard hold(mutex_);
    const size_t had = ready_.capacity();
    try {
        ready_.reserve(had + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The new room, less the slot of this reservation.
    spare_.fetch_add(ready_.capacity() - had - 1, std::memory_order_relaxed);
    return true;
}

void Sender::Unreserve() {
    spare_.fetch_add(1, std::memory_order_relaxed);
}

bool Sender::Schedule(IPCSocket1* record) {
    bool signal = false;
    bool wake = false;
    {
        MutexGuard hold(mutex_);
        if (stop_) {
            spare_.fetch_add(1, std::memory_order_relaxed);  // The reservation, unused.
            return false;
        }
        NORV_ASSERT(ready_.size() < ready_.capacity(), "a reserved Schedule allocates nothing");
        // The caller holds the record; the thread's own hold keeps it while it is listed.
        HoldRecord(record);
        ready_.push_back(record);
        hasReady_.store(true, std::memory_order_release);
        // A thread that is awake finds the record at its next look: no system call. A sleeping
        // one is signalled once the mutex is let go, so that it does not wake into a mutex still
        // held (a second sleep, and a second wake-up, on two CPUs).
        if (sleeping_ && !woken_) {
            woken_ = true;
            wake = true;
        } else if (polling_ && !signalled_) {
            signalled_ = true;
            signal = true;
        }
    }
    if (wake) {
        pthread_cond_signal(&wake_);
    }
    if (signal && wakeWrite_ >= 0) {
        net::SignalWakePipe(wakeWrite_);
    }
    return true;
}

bool Sender::OnThread() const {
    return thread_.Joinable() && pthread_equal(thread_.Id(), pthread_self());
}

void* Sender::Run(void* self) noexcept {
    static_cast<Sender*>(self)->Loop();
    return nullptr;
}

namespace {

// The send thread's look at one connection.
enum class Turn {
    kDone,     // Nothing left to write, or another thread writes it.
    kBlocked,  // The socket is full: wait for room.
    kRetry,    // The send mutex was held by another sender: try again shortly.
    kMore,     // This connection had its share; the others come first.
};

// What one step of a turn decided under the queue's mutex; carried out once it is let go.
struct TurnStep {
    enum class Kind {
        kWrite,    // Write `parts` gathered buffers, `bytes` in all (`writing` is held).
        kDone,     // Turn::kDone.
        kClosed,   // Turn::kDone, once the connection is shut down (written out, or cut).
        kCut,      // kClosed with a reset: the peer holds the beginning of a write.
        kFailed,   // Turn::kDone, once the connection ends for the write's failure `code`.
        kBlocked,  // Turn::kBlocked.
        kRetry,    // Turn::kRetry.
        kMore,     // Turn::kMore.
    };
    Kind kind = Kind::kDone;
    size_t parts = 0;
    uint64_t bytes = 0;
    int code = 0;
    bool report = false;  // kFailed: the failure is told as a text ("send error: %d").
};

// The tail of a queue as the send thread last saw it under the mutex, when its write took every
// queued byte: the bytes that writers append behind them, into the same tail segment, can go out
// next without the mutex (SendQueue::publishedEnd).
struct TailView {
    char* next = nullptr;  // The tail segment's next byte; null: no view.
    uint64_t end = 0;      // Its stream offset (the end of the bytes gathered).
    uint64_t generation = 0;
};

TurnStep StepOf(TurnStep::Kind kind) {
    TurnStep step;
    step.kind = kind;
    return step;
}

// Before a write: whether there is one to make, and its buffers.
TurnStep NextWriteLocked(SendQueue* q, uint64_t turn, iovec* parts, TailView* view)
    REQUIRES(q->mutex) {
    view->next = nullptr;
    if (!q->WritableLocked() || q->writing) {
        return StepOf(TurnStep::Kind::kDone);
    }
    if (q->state == SendQueue::State::kClosing && MonotonicMilliseconds() >= q->closeBy) {
        // The peer did not take the rest within the time: the connection is cut, with a reset
        // when the peer holds the beginning of a write (never a clean end after it).
        const bool cut = q->buffer.PartWritten();
        q->EndLocked(EPIPE);
        return StepOf(cut ? TurnStep::Kind::kCut : TurnStep::Kind::kClosed);
    }
    if (q->buffer.Queued() == 0) {
        return StepOf(q->CloseIfWrittenLocked() ? TurnStep::Kind::kClosed : TurnStep::Kind::kDone);
    }
    if (turn >= kTurnBytes) {
        q->scheduled = true;
        return StepOf(TurnStep::Kind::kMore);
    }
    TurnStep step = StepOf(TurnStep::Kind::kWrite);
    step.parts = q->buffer.Gather(parts, kPartsPerSend);
    step.bytes = TotalOf(parts, step.parts);
    if (step.bytes == q->buffer.Queued()) {
        view->next = q->buffer.TailNext();
        view->end = q->buffer.appended();
        view->generation = q->buffer.tailGeneration();
    }
    q->writing = true;
    return step;
}

// After a write that took all its bytes: the bytes published since, when they lie in the tail
// segment of the view, make the next write, without the mutex (the `writing` flag, still held,
// keeps the segments in place). False: the turn goes on under the mutex.
bool NextInTail(SendQueue* q, const NoWaitWrite& wrote, uint64_t turn, TailView* view, iovec* parts,
                TurnStep* step) {
    if (view->next == nullptr || wrote.sent < 0 ||
        static_cast<uint64_t>(wrote.sent) != step->bytes || turn >= kTurnBytes) {
        return false;
    }
    // The end first: reading it acquires the writers' copy and the tail generation stored
    // before it.
    const uint64_t end = q->publishedEnd.load(std::memory_order_acquire);
    if (end <= view->end || q->publishedTail.load(std::memory_order_acquire) != view->generation) {
        return false;
    }
    const size_t more = static_cast<size_t>(end - view->end);
    parts[0] = iovec{view->next, more};
    view->next += more;
    view->end = end;
    step->parts = 1;
    step->bytes = more;
    return true;
}

// n bytes went out: the queue lets go of them, and the waiters are woken when it matters to
// them: those for room once half the queue is free (not for every send: the writer then adds
// many writes per wake-up), the closers once it is empty.
void WrittenLocked(SendQueue* q, uint64_t n, uint64_t* turn) REQUIRES(q->mutex) {
    if (n == 0) {
        return;
    }
    q->buffer.Consume(n);
    *turn += n;
    const uint64_t queued = q->buffer.Queued();
    if (queued == 0 || (q->roomWaiters > 0 && queued <= q->limit / 2)) {
        pthread_cond_broadcast(&q->changed);
    }
}

// After a write (and `out` bytes written before it without the mutex): what went out is let go
// of and the waiters told; kWrite: go on.
TurnStep AfterWriteLocked(SendQueue* q, IPCSocket1* record, const NoWaitWrite& wrote, uint64_t out,
                          uint64_t* turn) REQUIRES(q->mutex) {
    q->writing = false;
    if (q->endWaiters > 0) {
        pthread_cond_broadcast(&q->changed);
    }
    WrittenLocked(q, out + (wrote.sent > 0 ? static_cast<uint64_t>(wrote.sent) : 0), turn);
    if (wrote.busy || wrote.code == EAGAIN || wrote.code == EWOULDBLOCK) {
        q->scheduled = true;  // Held by the thread while it waits for the mutex or for room.
        return StepOf(wrote.busy ? TurnStep::Kind::kRetry : TurnStep::Kind::kBlocked);
    }
    if (wrote.sent > 0) {
        return StepOf(TurnStep::Kind::kWrite);
    }
    pthread_cond_broadcast(&q->changed);  // Nothing more goes out from here.
    if (wrote.code == EBADF && BlockOf(record)->end.Released()) {
        return StepOf(TurnStep::Kind::kDone);  // The receive loop deals with its queue.
    }
    // The connection failed after its writers were told their writes were queued: it ends,
    // and the receive loop decides what becomes of the writes still queued.
    TurnStep step = StepOf(TurnStep::Kind::kFailed);
    step.code = wrote.code;
    step.report = q->state != SendQueue::State::kClosing;
    if (step.report) {
        q->state = SendQueue::State::kBroken;
    } else {
        q->EndLocked(wrote.code);
    }
    return step;
}

// Carries out a step that ends the turn, with no lock held.
Turn FinishTurn(const IPCChannel* owner, IPCSocket1* record, const TurnStep& step) {
    switch (step.kind) {
        case TurnStep::Kind::kCut:
            MarkResetEnd(record);
            RequestEnd(record, kEndClosed);
            return Turn::kDone;
        case TurnStep::Kind::kClosed:
            RequestEnd(record, kEndClosed);
            return Turn::kDone;
        case TurnStep::Kind::kFailed:
            if (step.report && LoadClosed(record) == 0 && !IsShut(record)) {
                char text[kEventTextSize] = {};
                FormatEventText(text, "send error: %d", step.code);
                RaiseText(owner, record, text);
            }
            RequestEnd(record, kEndSendError, step.code);
            return Turn::kDone;
        case TurnStep::Kind::kBlocked:
            return Turn::kBlocked;
        case TurnStep::Kind::kRetry:
            return Turn::kRetry;
        case TurnStep::Kind::kMore:
            return Turn::kMore;
        case TurnStep::Kind::kWrite:
        case TurnStep::Kind::kDone:
            break;
    }
    return Turn::kDone;
}

// One turn of the send thread on record: writes the queue until it is empty, the socket is full
// or the connection had its share.
Turn WriteTurn(const IPCChannel* owner, IPCSocket1* record) {
    SendQueue* q = QueueOf(record);
    if (q == nullptr) {
        return Turn::kDone;
    }
    uint64_t turn = 0;
    iovec parts[kPartsPerSend];
    TailView view;
    TurnStep step;
    {
        MutexGuard hold(q->mutex);
        q->scheduled = false;
        step = NextWriteLocked(q, turn, parts, &view);
    }
    uint64_t out = 0;  // Written since the last look under the mutex.
    while (step.kind == TurnStep::Kind::kWrite) {
        const NoWaitWrite wrote = WriteQueuedNoWait(record, parts, step.parts);
        if (NextInTail(q, wrote, turn + out + step.bytes, &view, parts, &step)) {
            out += static_cast<uint64_t>(wrote.sent);
            continue;
        }
        MutexGuard hold(q->mutex);
        step = AfterWriteLocked(q, record, wrote, out, &turn);
        out = 0;
        if (step.kind == TurnStep::Kind::kWrite) {
            step = NextWriteLocked(q, turn, parts, &view);
        }
    }
    return FinishTurn(owner, record, step);
}

}  // namespace

bool Sender::Room(size_t n) {
    try {
        work_.reserve(n);
        blocked_.reserve(n);
        again_.reserve(n);
        entries_.reserve(n + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void Sender::BusyPollForWork() {
    busyPoll_.Finished();
    while (busyPoll_.Polling() && !hasReady_.load(std::memory_order_acquire)) {
        CpuRelax();
    }
}

bool Sender::WaitOrPollLocked(int waitMs, int* timeout) {
    if (ready_.empty() && blocked_.empty() && waitMs < 0) {
        sleeping_ = true;
        while (ready_.empty() && !stop_) {
            pthread_cond_wait(&wake_, mutex_.native());
        }
        sleeping_ = false;
        woken_ = false;
        return false;
    }
    if (blocked_.empty() && (!ready_.empty() || waitMs <= 0)) {
        return false;
    }
    // Connections wait for room: look at them (without waiting while others are ready). The
    // records found ready join work_, which has room for all of them.
    if (!Room(work_.size() + blocked_.size())) {
        return false;
    }
    *timeout = ready_.empty() && !stop_ ? waitMs : 0;
    polling_ = *timeout != 0;
    return true;
}

void Sender::PollBlocked(int timeout) {
    std::vector<net::PollEntry>& entries = entries_;
    entries.clear();
    if (wakeRead_ >= 0) {
        entries.push_back(net::PollEntry{wakeRead_, net::kPollIn, 0});
    }
    for (IPCSocket1* record : blocked_) {
        entries.push_back(net::PollEntry{record->fd, net::kPollOut, 0});
    }
    int ready = net::PollMany(entries.data(), entries.size(), timeout);
    int64_t now = MonotonicMilliseconds();
    // Every one is looked at again after a slice, ready or not: a closing one's deadline, a
    // shutdown that did not wake the poll, a send mutex that was held.
    bool sweep = now - lastSweepMs_ >= kBlockedSliceMs || (ready == 0 && timeout > 0);
    if (sweep) {
        lastSweepMs_ = now;
    }
    size_t first = wakeRead_ >= 0 ? 1 : 0;
    for (size_t i = first; i < entries.size(); ++i) {
        if (sweep || ready < 0 || entries[i].revents != 0) {
            work_.push_back(blocked_[i - first]);
        }
    }
}

void Sender::TakeReadyLocked(bool polled) {
    if (polled) {
        polling_ = false;
        if (signalled_) {
            signalled_ = false;
            net::DrainWakePipe(wakeRead_);
        }
    }
    // The ready records stay listed until the thread's lists have room for them.
    short_ = !Room(work_.size() + ready_.size() + blocked_.size());
    if (!short_) {
        work_.insert(work_.end(), ready_.begin(), ready_.end());
        spare_.fetch_add(ready_.size(), std::memory_order_relaxed);
        ready_.clear();
        hasReady_.store(false, std::memory_order_relaxed);
    }
}

bool Sender::TakeWork(int waitMs) {
    if (waitMs < 0 && blocked_.empty()) {
        BusyPollForWork();  // About to sleep for records: with a busy poll set, watch first.
    }
    int timeout = 0;
    bool polled;
    {
        MutexGuard hold(mutex_);
        polled = WaitOrPollLocked(waitMs, &timeout);
    }
    if (polled) {
        PollBlocked(timeout);
    }
    MutexGuard hold(mutex_);
    TakeReadyLocked(polled);
    return !stop_;
}

void Sender::MarkTaken() {
    // A record is in one list at a time: the ones taken leave the blocked list. The pass marks
    // a record's queue as taken (pass_) and then as written (pass_ + 1).
    pass_ += 2;
    const uint64_t taken = pass_;
    for (IPCSocket1* record : work_) {
        if (SendQueue* q = QueueOf(record)) {
            q->pass = taken;
        }
    }
    blocked_.erase(std::remove_if(blocked_.begin(), blocked_.end(),
                                  [taken](IPCSocket1* r) {
                                      SendQueue* q = QueueOf(r);
                                      return q != nullptr && q->pass == taken;
                                  }),
                   blocked_.end());
}

bool Sender::WritePass() {
    const uint64_t taken = pass_;
    bool retry = false;
    for (IPCSocket1* record : work_) {
        SendQueue* q = QueueOf(record);
        if (q != nullptr) {
            if (q->pass == taken + 1) {
                ReleaseHold(record);  // Listed twice: the other entry goes on.
                continue;
            }
            q->pass = taken + 1;
        }
        switch (WriteTurn(owner_, record)) {
            case Turn::kDone:
                // Off the lists: the record may go now (SetFreeEndedRecords).
                ReleaseHold(record);
                break;
            case Turn::kBlocked:
                blocked_.push_back(record);
                break;
            case Turn::kRetry:
                blocked_.push_back(record);
                retry = true;
                break;
            case Turn::kMore:
                again_.push_back(record);
                break;
        }
    }
    return retry;
}

void Sender::Loop() {
    int waitMs = -1;
    for (;;) {
        work_.clear();
        work_.swap(again_);
        if (short_) {
            // Memory ran short for the lists: a pause before the next try.
            net::PollEntry wake{wakeRead_, net::kPollIn, 0};
            net::PollMany(&wake, wakeRead_ >= 0 ? 1 : 0, kRetryMs);
        }
        if (!TakeWork(work_.empty() && !short_ ? waitMs : 0)) {
            break;
        }
        MarkTaken();
        const bool retry = WritePass();
        waitMs = retry || short_ ? kRetryMs : (blocked_.empty() ? -1 : kBlockedSliceMs);
    }
    ReleaseListed();
}

void Sender::ReleaseListed() {
    // Stopped: the records still listed are let go of, each once (a record polled into work_
    // is still in blocked_).
    std::vector<IPCSocket1*> listed;
    {
        MutexGuard hold(mutex_);
        listed.swap(ready_);
    }
    try {
        listed.insert(listed.end(), work_.begin(), work_.end());
        listed.insert(listed.end(), blocked_.begin(), blocked_.end());
        listed.insert(listed.end(), again_.begin(), again_.end());
    } catch (const std::bad_alloc&) {
        // Without the memory to merge the lists, their records stay held (and kept).
        work_.clear();
        blocked_.clear();
        again_.clear();
        return;
    }
    work_.clear();
    blocked_.clear();
    again_.clear();
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    for (IPCSocket1* record : listed) {
        ReleaseHold(record);
    }
}

}  // namespace norv::detail
