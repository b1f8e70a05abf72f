// The writers' side of the send queue (see send_queue.h): a writer's call, from the look at its
// queue to its write queued, sent by itself, refused or waited for.
#include "channel/send_queue.h"

#include <cerrno>
#include <new>

#include "channel/channel_core.h"
#include "channel/record.h"
#include "channel/send.h"
#include "channel/send_thread.h"
#include "channel/stats.h"
#include "lock/timed_wait.h"
#include "platform/assert.h"

namespace norv::detail {
namespace {

// Writes at least this large are sent by their writer when the queue is empty: their send
// costs little beside their copy.
constexpr uint64_t kOwnSendBytes = 64 * 1024;

}  // namespace

SendQueue::SendQueue() {
    InitTimedCond(&changed);
}

SendQueue::~SendQueue() NO_THREAD_SAFETY_ANALYSIS {
    // Nobody else refers to the queue any more; its send thread was let go of at its end.
    NORV_ASSERT(sender == nullptr, "a queue freed with its send thread's reference");
    pthread_cond_destroy(&changed);
}

bool SendQueue::IdleLocked() const {
    return !WritableLocked() || (!writing && buffer.Queued() == 0);
}

void SendQueue::EndLocked(int code) {
    state = State::kEnded;
    error = code;
    buffer.Free();
    pthread_cond_broadcast(&changed);
}

bool SendQueue::CloseIfWrittenLocked() {
    if (state != State::kClosing || writing || buffer.Queued() != 0) {
        return false;
    }
    EndLocked(EPIPE);
    return true;
}

Sender* SendQueue::TakeSenderLocked() {
    Sender* taken = sender;
    sender = nullptr;
    return taken;
}

bool SendQueue::WaitChangedLocked(const SendDeadline& deadline) {
    return WaitUntil(&changed, mutex, deadline.Limited() ? deadline.monotonicNs : kNoDeadline);
}

SendQueue* MakeQueue(IPCSocket1* record) {
    RecordBlock* block = BlockOf(record);
    SendQueue* queue = block->queue.load(std::memory_order_acquire);
    if (queue != nullptr) {
        return queue;
    }
    MutexGuard hold(block->fdMutex);
    queue = block->queue.load(std::memory_order_acquire);
    if (queue != nullptr) {
        return queue;
    }
    if (block->queueEnded) {
        errno = EPIPE;  // As a send on the ended connection would say.
        return nullptr;
    }
    queue = new (std::nothrow) SendQueue;
    if (queue == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    block->queue.store(queue, std::memory_order_release);
    return queue;
}

SendQueue* QueueOf(IPCSocket1* record) {
    return BlockOf(record)->queue.load(std::memory_order_acquire);
}

void DeleteQueue(IPCSocket1* record) {
    delete BlockOf(record)->queue.exchange(nullptr, std::memory_order_acq_rel);
}

bool QueueIdle(SendQueue* queue) {
    MutexGuard hold(queue->mutex);
    return queue->IdleLocked();
}

bool WaitQueueIdle(SendQueue* queue, const SendDeadline& deadline) {
    MutexGuard hold(queue->mutex);
    while (!queue->IdleLocked()) {
        if (!queue->WaitChangedLocked(deadline)) {
            return false;
        }
    }
    return true;
}

QueueFull QueueFullOf(int policy) {
    switch (policy) {
        case kSendQueueDrop:
            return QueueFull::kRefuse;
        case kSendQueueEnd:
            return QueueFull::kEnd;
        default:
            return QueueFull::kWait;
    }
}

namespace {

// One writer's call: the bytes of iov[0..count), total of them, queued whole or not at all.
struct Write {
    iovec* iov;
    size_t count;
    uint64_t total;
};

// What the writer was given: the queue's size, the send timeout and the rule for a full queue;
// whether the connection heard from its peer since its last send; and the deadline of a wait for
// room, fixed at the first such wait.
struct WriterRules {
    uint64_t limit = 0;
    int timeoutMs = 0;
    QueueFull full = QueueFull::kWait;
    bool heard = false;
    bool deadlineSet = false;
    SendDeadline deadline;
    std::atomic<uint64_t>* highWater = nullptr;  // The channel's send queue high-water mark.
};

// What a writer's look at its queue decided; carried out once the queue's mutex is let go.
struct Step {
    enum class Kind {
        kFailed,    // Nothing queued: errno `code`.
        kBind,      // No send thread serves the queue yet: bind one.
        kFollow,    // The connection was made again: the write goes to `next`.
        kQueued,    // Queued whole; a `sender` (referenced, its room reserved) lists the record.
        kOwnSend,   // The writer sends it itself from `start`: `writing` is held, and room on
                    // `sender`'s list is reserved for the rest.
        kEnd,       // No room under QueueFull::kEnd: the connection ends.
        kTimedOut,  // No room within the send timeout.
    };
    Kind kind = Kind::kFailed;
    int code = 0;
    IPCSocket1* next = nullptr;
    Sender* sender = nullptr;
    uint64_t start = 0;
    bool reconnecting = false;  // kBind: the connection is being made again.
};

Step Failed(int code) {
    Step step;
    step.code = code;
    return step;
}

// Binds the channel's send thread to a queue that has none (Step::kBind), with no lock held.
// False with errno when there is none to bind: the connection ended first (EPIPE) or the
// channel no longer serves connections (EBADF).
bool BindSender(const IPCChannel* channel, IPCSocket1* record, SendQueue* q, bool reconnecting) {
    // A connection being made again has no descriptor to look at: its writes wait for the new
    // one.
    if (!reconnecting && IsShut(record)) {
        errno = EPIPE;  // Closed before its first queued write: as a send would say.
        return false;
    }
    Sender* sender = ChannelThreads::AcquireSender(channel);
    if (sender == nullptr) {
        errno = EBADF;
        return false;
    }
    {
        MutexGuard hold(q->mutex);
        if (q->sender == nullptr &&
            (q->state == SendQueue::State::kOpen || q->state == SendQueue::State::kReconnecting)) {
            q->sender = sender;
            sender = nullptr;
        }
    }
    Unref(sender);
    return true;
}

// The writer sends its write itself: the queue is empty, nobody writes from it, and the write
// is a reply or large. Its place is taken now, so that writes queued meanwhile go after it.
bool OwnSendFits(SendQueue* q, const Write& w, const WriterRules& rules) REQUIRES(q->mutex) {
    return q->buffer.Queued() == 0 && !q->writing && q->state == SendQueue::State::kOpen &&
           (rules.heard || w.total >= kOwnSendBytes);
}

Step BeginOwnSendLocked(SendQueue* q, const Write& w) REQUIRES(q->mutex) {
    // Room for the rest of the write on the send thread's list, should the system not take it
    // all: without it, nothing is sent.
    Sender* sender = q->sender;
    if (!sender->Reserve()) {
        return Failed(ENOMEM);
    }
    Step step;
    if (!q->buffer.BeginOwnWrite(w.total, &step.start)) {
        sender->Unreserve();
        return Failed(ENOMEM);
    }
    q->writing = true;
    step.kind = Step::Kind::kOwnSend;
    step.sender = sender;
    return step;
}

// Queues the write. Room on the send thread's list, when the record must join it, is had
// first: should it or the copy fail, nothing was queued.
Step AppendLocked(SendQueue* q, const Write& w, const WriterRules& rules) REQUIRES(q->mutex) {
    const bool schedule = !q->writing && !q->scheduled && q->state == SendQueue::State::kOpen;
    if (schedule && !q->sender->Reserve()) {
        return Failed(ENOMEM);
    }
    if (!q->buffer.Append(w.iov, w.count, w.total)) {
        if (schedule) {
            q->sender->Unreserve();
        }
        return Failed(ENOMEM);
    }
    q->PublishLocked();
    RaiseHighWater(rules.highWater, q->buffer.Queued());
    Step step;
    step.kind = Step::Kind::kQueued;
    if (schedule) {
        q->scheduled = true;
        step.sender = Ref(q->sender);
    }
    return step;
}

// No room for the write: refused, the connection ended, or a wait for the send thread within
// the send timeout (a write larger than the whole queue waits for the queue to empty). True
// when the writer looks again; false with the step to take.
bool WaitRoomLocked(SendQueue* q, WriterRules* rules, Step* step) REQUIRES(q->mutex) {
    if (rules->full == QueueFull::kEnd && q->state != SendQueue::State::kReconnecting) {
        // The peer does not keep up: the connection ends and its queue goes with it
        // (EndQueue), rather than holding up this writer.
        step->kind = Step::Kind::kEnd;
        return false;
    }
    if (rules->full != QueueFull::kWait) {
        *step = Failed(EAGAIN);  // A connection being made again has nothing to end.
        return false;
    }
    if (!rules->deadlineSet) {
        rules->deadline = SendDeadline::After(rules->timeoutMs);
        rules->deadlineSet = true;
    }
    q->limit = rules->limit;
    ++q->roomWaiters;
    const bool waited = q->WaitChangedLocked(rules->deadline);
    --q->roomWaiters;
    if (!waited) {
        step->kind = Step::Kind::kTimedOut;
    }
    return waited;
}

Step LookLocked(SendQueue* q, const Write& w, WriterRules* rules) REQUIRES(q->mutex) {
    for (;;) {
        if (q->state == SendQueue::State::kEnded) {
            if (q->successor == nullptr) {
                return Failed(q->error != 0 ? q->error : EBADF);
            }
            Step step;  // Reconnected: writes on the old record go to the new connection.
            step.kind = Step::Kind::kFollow;
            step.next = q->successor;
            return step;
        }
        if (q->state == SendQueue::State::kClosing || q->refusing) {
            return Failed(EPIPE);  // The connection is being closed.
        }
        if (q->sender == nullptr) {
            if (q->state != SendQueue::State::kOpen &&
                q->state != SendQueue::State::kReconnecting) {
                return Failed(EBADF);
            }
            Step step;  // The queue's first write: the send thread is bound to it first.
            step.kind = Step::Kind::kBind;
            step.reconnecting = q->state == SendQueue::State::kReconnecting;
            return step;
        }
        q->buffer.SetStandard(StandardSegment(rules->limit));
        if (OwnSendFits(q, w, *rules)) {
            return BeginOwnSendLocked(q, w);
        }
        if (q->buffer.Room(w.total, rules->limit)) {
            return AppendLocked(q, w, *rules);
        }
        Step step;
        if (!WaitRoomLocked(q, rules, &step)) {
            return step;
        }
    }
}

// Lists record on sender (referenced, its room reserved; null: nothing to list) and lets go of
// the reference. False with EBADF when the send thread stopped: the bytes would never go out.
bool ListRecord(Sender* sender, IPCSocket1* record) {
    if (sender == nullptr) {
        return true;
    }
    const bool listed = sender->Schedule(record);
    Unref(sender);
    if (!listed) {
        errno = EBADF;
    }
    return listed;
}

// The writer's own non-blocking send of the write whose place step took; what the system does
// not take is put in front of the writes queued meanwhile, and the send thread lists the record.
bool SendOwnWrite(SendQueue* q, IPCSocket1* record, const Write& w, const Step& step,
                  const WriterRules& rules) {
    const NoWaitWrite wrote = WriteQueuedNoWait(record, w.iov, w.count);
    // A send that failed sent nothing: the write's place is passed over as if written, and the
    // caller gets the system's word, as from a send without a queue. A held send mutex or a
    // full socket leave the whole write to the queue.
    int code = wrote.code;
    bool failed = !wrote.busy && wrote.sent < 0 && code != EAGAIN && code != EWOULDBLOCK;
    const uint64_t sent = wrote.sent > 0 ? static_cast<uint64_t>(wrote.sent) : 0;
    Sender* schedule = nullptr;
    bool shut;
    {
        MutexGuard hold(q->mutex);
        q->writing = false;
        pthread_cond_broadcast(&q->changed);
        if (!q->buffer.EndOwnWrite(step.start, w.iov, w.count, w.total, sent, failed)) {
            // The write is broken on the wire and its rest cannot be kept: the connection is
            // cut before anything queued behind it can follow.
            failed = true;
            code = ENOMEM;
            MarkResetEnd(record);
            RequestEnd(record, kEndSendError, code);
        }
        RaiseHighWater(rules.highWater, q->buffer.Queued());
        if (q->buffer.Queued() != 0 && !q->scheduled) {
            q->scheduled = true;
            schedule = Ref(step.sender);
        } else {
            step.sender->Unreserve();
        }
        shut = q->CloseIfWrittenLocked();
    }
    if (shut) {
        RequestEnd(record, kEndClosed);
    }
    if (!ListRecord(schedule, record)) {
        return false;
    }
    if (failed) {
        errno = code;
    }
    return !failed;
}

}  // namespace

bool QueueSend(const IPCChannel* channel, IPCSocket1* record, iovec* iov, size_t count,
               uint64_t limit, int timeoutMs, QueueFull full) {
    const Write w{iov, count, TotalOf(iov, count)};
    // Received bytes since this connection's last send: a reply, sent by its writer at once.
    WriterRules rules;
    rules.limit = limit;
    rules.timeoutMs = timeoutMs;
    rules.full = full;
    // Looked at before it is cleared: a stream of writes with nothing heard makes no atomic
    // exchange per write.
    std::atomic<bool>& heard = BlockOf(record)->heard;
    rules.heard =
        heard.load(std::memory_order_relaxed) && heard.exchange(false, std::memory_order_relaxed);
    rules.highWater = &ChannelThreads::CoreOf(channel)->sendQueueHighWater;
    SendQueue* q = MakeQueue(record);
    if (q == nullptr) {
        return false;  // errno says why.
    }
    for (;;) {
        Step step;
        {
            MutexGuard hold(q->mutex);
            step = LookLocked(q, w, &rules);
        }
        switch (step.kind) {
            case Step::Kind::kFollow:
                record = step.next;
                q = MakeQueue(record);
                if (q == nullptr) {
                    return false;
                }
                break;
            case Step::Kind::kBind:
                if (!BindSender(channel, record, q, step.reconnecting)) {
                    return false;
                }
                break;
            case Step::Kind::kQueued:
                return ListRecord(step.sender, record);
            case Step::Kind::kOwnSend:
                return SendOwnWrite(q, record, w, step, rules);
            case Step::Kind::kEnd:
                RequestEnd(record, kEndQueueFull);
                errno = EPIPE;
                return false;
            case Step::Kind::kTimedOut: {
                SendReport report;
                report.timedOut = true;
                report.total = w.total;
                RaiseSendTimeout(channel, record, report);
                errno = ETIMEDOUT;
                return false;
            }
            case Step::Kind::kFailed:
                errno = step.code;
                return false;
        }
    }
}

}  // namespace norv::detail
