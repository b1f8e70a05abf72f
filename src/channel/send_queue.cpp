// Send queues and the send thread (see send_queue.h).
#include "channel/send_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/send.h"
#include "channel/watch.h"
#include "lock/timed_wait.h"
#include "platform/assert.h"
#include "platform/clock.h"

namespace norv::detail {
namespace {

// A standard segment holds the queue's small frames back to back; a frame larger than one goes
// into a segment of its own size. A segment is a sixteenth of the setting (within these bounds,
// and never more than the setting), so that few segments make a queue and their unused room
// stays small beside it.
constexpr size_t kLargestSegment = 256 * 1024;
constexpr size_t kSmallestSegment = 4096;
// Buffers handed to one gathered send of the send thread.
constexpr size_t kPartsPerSend = 64;
// Bytes the send thread writes on one connection before it turns to the others.
constexpr uint64_t kTurnBytes = 4 * 1024 * 1024;
// Frames at least this large are sent by their writer when the queue is empty: their send
// costs little beside their copy.
constexpr uint64_t kDirectBytes = 64 * 1024;
// Longest wait of the send thread while connections wait for room: a shut-down socket does not
// always wake poll() (Windows), and closing queues have deadlines.
constexpr int kBlockedSliceMs = 50;
// Wait before the send thread tries again a send mutex that another sender held.
constexpr int kRetryMs = 1;

size_t StandardSegment(uint64_t limit) {
    uint64_t sixteenth = std::min<uint64_t>(limit / 16, kLargestSegment);
    return static_cast<size_t>(std::max(std::min<uint64_t>(limit, kSmallestSegment), sixteenth));
}

uint64_t TotalOf(const iovec* iov, size_t count) {
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += iov[i].iov_len;
    }
    return total;
}

// Copies the bytes of iov[0..count) past the first skip ones to out.
void CopyFrom(const iovec* iov, size_t count, uint64_t skip, char* out) {
    for (size_t i = 0; i < count; ++i) {
        size_t len = iov[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        std::memcpy(out, static_cast<const char*>(iov[i].iov_base) + skip, len - skip);
        out += len - skip;
        skip = 0;
    }
}

// The record's queue, made now if it has none; null with errno ENOMEM, or EPIPE when the
// connection's queueing ended before it had a queue (EndQueue). Made under the record's
// fdMutex, which EndQueue takes to see whether there is one.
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

uint64_t QueuedLocked(const SendQueue* q) REQUIRES(q->mutex) {
    return q->appended - q->written;
}

void FreeSegmentLocked(SendQueue* q, QueueSegment* segment) REQUIRES(q->mutex) {
    q->allocated -= segment->capacity;
    std::free(segment->data);
    *segment = QueueSegment{};
}

// Frees every queued byte, and the lists' storage; the offsets say the queue is empty.
void FreeBytesLocked(SendQueue* q) REQUIRES(q->mutex) {
    for (QueueSegment& segment : q->segments) {
        FreeSegmentLocked(q, &segment);
    }
    q->segments.Release();
    FreeSegmentLocked(q, &q->spare);
    q->frameEnds.Release();
    q->written = q->appended;
    q->wholeEnd = q->appended;
}

// Appends the bytes of iov past skip (total - skip of them) behind the queued ones, or, with
// front, before them (the rest of a frame its writer began to send). False when no memory.
bool AppendLocked(SendQueue* q, const iovec* iov, size_t count, uint64_t total, uint64_t skip,
                  bool front) REQUIRES(q->mutex) {
    const size_t standard = q->standard;
    size_t rest = static_cast<size_t>(total - skip);
    if (rest == 0) {
        return true;
    }
    if (!front && !q->segments.empty()) {
        QueueSegment& tail = q->segments.back();
        if (tail.capacity - tail.size >= rest) {
            CopyFrom(iov, count, skip, tail.data + tail.size);
            tail.size += rest;
            return true;
        }
    }
    QueueSegment segment;
    if (rest <= standard && q->spare.data != nullptr && q->spare.capacity >= rest) {
        segment = q->spare;
        q->spare = QueueSegment{};
    } else {
        size_t capacity = std::max(rest, standard);
        segment.data = static_cast<char*>(std::malloc(capacity));
        if (segment.data == nullptr) {
            return false;
        }
        segment.capacity = capacity;
        q->allocated += capacity;
    }
    CopyFrom(iov, count, skip, segment.data);
    segment.head = 0;
    segment.size = rest;
    try {
        if (front) {
            q->segments.push_front(segment);
        } else {
            q->segments.push_back(segment);
        }
    } catch (const std::bad_alloc&) {
        // The list could not grow: the queue stays as it was.
        if (segment.capacity == standard && q->spare.data == nullptr) {
            q->spare = segment;
            q->spare.size = 0;
        } else {
            FreeSegmentLocked(q, &segment);
        }
        return false;
    }
    return true;
}

// n more bytes went out: the segments let go of them and the frames written whole are counted.
void ConsumeLocked(SendQueue* q, uint64_t n) REQUIRES(q->mutex) {
    const size_t standard = q->standard;
    q->written += n;
    while (n > 0 && !q->segments.empty()) {
        QueueSegment& head = q->segments.front();
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, head.size - head.head));
        head.head += take;
        n -= take;
        if (head.head == head.size) {
            if (head.capacity == standard && q->spare.data == nullptr) {
                q->spare = head;
                q->spare.head = 0;
                q->spare.size = 0;
            } else {
                FreeSegmentLocked(q, &head);
            }
            q->segments.pop_front();
        }
    }
    while (!q->frameEnds.empty() && q->frameEnds.front() <= q->written) {
        q->wholeEnd = q->frameEnds.front();
        q->frameEnds.pop_front();
    }
}

// Whether a frame of total bytes may join the queued ones within limit: the bytes queued, and
// the memory the queue holds (its segments' whole size, the unused room included), stay within
// it. A spare segment that stands in the way is let go.
bool RoomLocked(SendQueue* q, uint64_t total, uint64_t limit) REQUIRES(q->mutex) {
    uint64_t queued = QueuedLocked(q);
    if (queued == 0) {
        return true;  // A frame alone, whatever its size.
    }
    if (queued + total > limit) {
        return false;
    }
    if (!q->segments.empty()) {
        const QueueSegment& tail = q->segments.back();
        if (tail.capacity - tail.size >= total) {
            return true;  // No new memory.
        }
    }
    if (total <= q->standard && q->spare.capacity >= total) {
        return true;
    }
    uint64_t more = std::max<uint64_t>(total, q->standard);
    if (q->allocated + more > limit && q->spare.data != nullptr) {
        FreeSegmentLocked(q, &q->spare);
    }
    return q->allocated + more <= limit;
}

// Fills parts with the queued bytes, at most most of them; returns how many were filled.
size_t GatherLocked(SendQueue* q, iovec* parts, size_t most) REQUIRES(q->mutex) {
    size_t n = 0;
    for (const QueueSegment& segment : q->segments) {
        if (n == most) {
            break;
        }
        if (segment.size > segment.head) {
            parts[n++] = iovec{segment.data + segment.head, segment.size - segment.head};
        }
    }
    return n;
}

// Ends a closing queue that has nothing left to write: the connection is shut down (by the
// caller, after letting go of the queue's mutex: true).
bool CloseIfWrittenLocked(SendQueue* q) REQUIRES(q->mutex) {
    if (q->state != SendQueue::State::kClosing || q->writing || QueuedLocked(q) != 0) {
        return false;
    }
    q->state = SendQueue::State::kEnded;
    q->error = EPIPE;
    FreeBytesLocked(q);
    pthread_cond_broadcast(&q->changed);
    return true;
}

// The queue's sender reference, taken out when the queue ends; the caller drops it.
Sender* TakeSenderLocked(SendQueue* q) REQUIRES(q->mutex) {
    Sender* sender = q->sender;
    q->sender = nullptr;
    return sender;
}

// Waits on the queue's condition until deadline (none: as long as it takes); false once the
// deadline has passed.
bool WaitChangedLocked(SendQueue* q, const SendDeadline& deadline) REQUIRES(q->mutex) {
    return WaitUntil(&q->changed, q->mutex,
                     deadline.Limited() ? deadline.monotonicNs : kNoDeadline);
}

// How a writer's own send of a frame went.
enum class Direct { kSent, kQueued, kFailed };

// The send thread's look at one connection.
enum class Turn {
    kDone,     // Nothing left to write, or another thread writes it.
    kBlocked,  // The socket is full: wait for room.
    kRetry,    // The send mutex was held by another sender: try again shortly.
    kMore,     // This connection had its share; the others come first.
};

}  // namespace

SendQueue::SendQueue() {
    InitTimedCond(&changed);
}

SendQueue::~SendQueue() NO_THREAD_SAFETY_ANALYSIS {
    // Nobody else refers to the queue any more; its send thread was let go of at its end.
    NORV_ASSERT(sender == nullptr, "a queue freed with its send thread's reference");
    for (QueueSegment& segment : segments) {
        std::free(segment.data);
    }
    std::free(spare.data);
    pthread_cond_destroy(&changed);
}

SendQueue* QueueOf(IPCSocket1* record) {
    return BlockOf(record)->queue.load(std::memory_order_acquire);
}

void DeleteQueue(IPCSocket1* record) {
    delete BlockOf(record)->queue.exchange(nullptr, std::memory_order_acq_rel);
}

namespace {

// Nothing more of the queue goes out on its descriptor, or nothing waits and nobody writes.
bool IdleLocked(SendQueue* q) REQUIRES(q->mutex) {
    if (q->state != SendQueue::State::kOpen && q->state != SendQueue::State::kClosing) {
        return true;
    }
    return !q->writing && QueuedLocked(q) == 0;
}

}  // namespace

bool QueueIdle(SendQueue* queue) {
    MutexGuard hold(queue->mutex);
    return IdleLocked(queue);
}

bool WaitQueueIdle(SendQueue* queue, const SendDeadline& deadline) {
    MutexGuard hold(queue->mutex);
    for (;;) {
        if (IdleLocked(queue)) {
            return true;
        }
        if (!WaitChangedLocked(queue, deadline)) {
            return false;
        }
    }
}

namespace {

// One non-blocking write of queued bytes through the record's stream (channel/stream.h): a
// plain sendmsg(), or a layered stream's transform-and-send, which takes bytes off the queue
// only once they went out and keeps its own bytes in order. Bytes taken, or -1 with errno.
// Caller holds the send mutex; the record is not released.
ssize_t WriteNoWaitLocked(IPCSocket1* record, iovec* parts, size_t count) {
    try {
        return StreamOf(record)->WriteNoWaitLocked(parts, count);
    } catch (const std::bad_alloc&) {
        // What of the bytes the stream took is not known: a failed write, and the connection
        // ends.
        RequestEnd(record, kEndNoMemory);
        errno = ENOMEM;
        return -1;
    }
}

// The writer's own non-blocking send of its frame, the queue being empty and the connection
// in a request/reply rhythm. The frame's place in the queue is taken first, so that frames
// queued meanwhile by other threads go after it; what the system does not take is put in
// front of them.
Direct SendOwnFrame(SendQueue* q, IPCSocket1* record, iovec* iov, size_t count, uint64_t total,
                    bool* schedule) REQUIRES(q->mutex) {
    uint64_t start = q->appended;
    try {
        q->frameEnds.push_back(start + total);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;  // Nothing of the frame went out.
        return Direct::kFailed;
    }
    q->appended += total;
    q->writing = true;
    q->mutex.Unlock();

    ssize_t sent = 0;
    int code = 0;
    pthread_mutex_t* sending = SendMutex(record);
    bool failed = false;
    if (pthread_mutex_trylock(sending) == 0) {
        if (BlockOf(record)->released) {
            code = EBADF;
            failed = true;
        } else {
            do {
                sent = WriteNoWaitLocked(record, iov, count);
            } while (sent < 0 && errno == EINTR);
            if (sent < 0) {
                code = errno;
                failed = code != EAGAIN && code != EWOULDBLOCK;
                sent = 0;
            } else if (sent > 0) {
                BlockOf(record)->lastSentMs.store(MonotonicMilliseconds(),
                                                  std::memory_order_relaxed);
            }
        }
        pthread_mutex_unlock(sending);
    }

    q->mutex.Lock();
    q->writing = false;
    pthread_cond_broadcast(&q->changed);
    // A send that failed sent nothing: the frame's place is passed over as if written, and
    // the caller gets the system's word, as from a send without a queue.
    uint64_t done = static_cast<uint64_t>(sent);
    if (done < total && !AppendLocked(q, iov, count, total, done, true)) {
        failed = true;  // The frame is broken on the wire and its rest cannot be kept.
        code = ENOMEM;
        MarkResetEnd(record);
        RequestEnd(record, kEndSendError);
    }
    // The queue was empty when the frame took its place: its first byte is at start, and the
    // bytes of frames queued meanwhile follow its end.
    q->written = start + (failed ? total : done);
    while (!q->frameEnds.empty() && q->frameEnds.front() <= q->written) {
        q->wholeEnd = q->frameEnds.front();
        q->frameEnds.pop_front();
    }
    if (QueuedLocked(q) != 0 && !q->scheduled) {
        q->scheduled = true;
        *schedule = true;
    }
    if (failed) {
        errno = code;
        return Direct::kFailed;
    }
    return done == total ? Direct::kSent : Direct::kQueued;
}

}  // namespace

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

bool QueueSend(const IPCChannel* channel, IPCSocket1* record, iovec* iov, size_t count,
               uint64_t limit, int timeoutMs, QueueFull full) {
    const uint64_t total = TotalOf(iov, count);
    const size_t standard = StandardSegment(limit);
    // Received bytes since this connection's last send: a reply, sent by its writer at once.
    bool heard = BlockOf(record)->heard.exchange(false, std::memory_order_relaxed);
    SendDeadline deadline;
    bool deadlineSet = false;

    SendQueue* q = MakeQueue(record);
    if (q == nullptr) {
        return false;  // errno says why.
    }
    bool bind;
    bool reconnecting;
    {
        MutexGuard hold(q->mutex);
        reconnecting = q->state == SendQueue::State::kReconnecting;
        bind = q->sender == nullptr && (q->state == SendQueue::State::kOpen || reconnecting);
    }
    if (bind) {
        // A connection being made again has no descriptor to look at: its frames wait for the
        // new one.
        if (!reconnecting && IsShut(record)) {
            errno = EPIPE;  // Closed before its first queued frame: as a send would say.
            return false;
        }
        Sender* sender = ChannelThreads::AcquireSender(channel);
        if (sender == nullptr) {
            errno = EBADF;  // The channel no longer serves connections.
            return false;
        }
        MutexGuard hold(q->mutex);
        if (q->sender == nullptr &&
            (q->state == SendQueue::State::kOpen || q->state == SendQueue::State::kReconnecting)) {
            q->sender = sender;
            sender = nullptr;
        }
        if (sender != nullptr) {
            Unref(sender);
        }
    }

    q->mutex.Lock();
    for (;;) {
        if (q->state == SendQueue::State::kEnded && q->successor != nullptr) {
            // Reconnected: writes on the old record go to the new connection.
            IPCSocket1* next = q->successor;
            q->mutex.Unlock();
            record = next;
            q = MakeQueue(record);
            if (q == nullptr) {
                return false;  // errno says why.
            }
            q->mutex.Lock();
            continue;
        }
        if (q->state == SendQueue::State::kEnded) {
            errno = q->error != 0 ? q->error : EBADF;
            q->mutex.Unlock();
            return false;
        }
        if (q->state == SendQueue::State::kClosing || q->refusing) {
            errno = EPIPE;  // The connection is being closed.
            q->mutex.Unlock();
            return false;
        }
        if (q->sender == nullptr) {
            errno = EBADF;
            q->mutex.Unlock();
            return false;
        }
        q->standard = standard;
        uint64_t queued = QueuedLocked(q);
        if (queued == 0 && !q->writing && q->state == SendQueue::State::kOpen &&
            (heard || total >= kDirectBytes)) {
            bool schedule = false;
            Sender* sender = q->sender;
            // Room for the rest of the frame on the send thread's list, should the system not
            // take it all: without it, nothing is sent.
            if (!sender->Reserve()) {
                q->mutex.Unlock();
                errno = ENOMEM;
                return false;
            }
            Direct result = SendOwnFrame(q, record, iov, count, total, &schedule);
            if (schedule) {
                Ref(sender);
            } else {
                sender->Unreserve();
            }
            bool shut = CloseIfWrittenLocked(q);
            q->mutex.Unlock();
            if (shut) {
                RequestEnd(record, kEndClosed);
            }
            bool scheduled = true;
            if (schedule) {
                scheduled = sender->Schedule(record);
                Unref(sender);
            }
            if (!scheduled) {
                errno = EBADF;  // The send thread stopped: the rest would never go out.
                return false;
            }
            return result != Direct::kFailed;
        }
        if (!RoomLocked(q, total, limit)) {
            if (full == QueueFull::kEnd && q->state != SendQueue::State::kReconnecting) {
                // The peer does not keep up: the connection ends and its queue goes with it
                // (EndQueue), rather than holding up this writer.
                q->mutex.Unlock();
                RequestEnd(record, kEndQueueFull);
                errno = EPIPE;
                return false;
            }
            if (full != QueueFull::kWait) {
                // Refused at once; a connection being made again has nothing to end.
                q->mutex.Unlock();
                errno = EAGAIN;
                return false;
            }
            // No room: wait for the send thread, within the send timeout. A frame larger than
            // the whole queue waits for the queue to empty.
            if (!deadlineSet) {
                deadline = SendDeadline::After(timeoutMs);
                deadlineSet = true;
            }
            q->limit = limit;
            ++q->roomWaiters;
            bool waited = WaitChangedLocked(q, deadline);
            --q->roomWaiters;
            if (!waited) {
                q->mutex.Unlock();
                SendReport report;
                report.timedOut = true;
                report.total = total;
                RaiseSendTimeout(channel, record, report);
                errno = ETIMEDOUT;
                return false;
            }
            continue;
        }
        // Room on the send thread's list, when the record must join it, and the frame's end are
        // had first: should either fail, nothing was queued.
        const bool schedule = !q->writing && !q->scheduled && q->state == SendQueue::State::kOpen;
        bool reserved = schedule && q->sender->Reserve();
        bool listed = false;
        if (reserved || !schedule) {
            try {
                q->frameEnds.push_back(q->appended + total);
                listed = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!listed || !AppendLocked(q, iov, count, total, 0, false)) {
            if (listed) {
                q->frameEnds.pop_back();
            }
            if (reserved) {
                q->sender->Unreserve();
            }
            q->mutex.Unlock();
            errno = ENOMEM;
            return false;
        }
        q->appended += total;
        Sender* sender = nullptr;
        if (schedule) {
            q->scheduled = true;
            sender = Ref(q->sender);
        }
        q->mutex.Unlock();
        if (sender != nullptr) {
            const bool scheduled = sender->Schedule(record);
            Unref(sender);
            if (!scheduled) {
                errno = EBADF;  // The send thread stopped: the frame would never go out.
                return false;
            }
        }
        return true;
    }
}

bool CloseAfterQueue(IPCSocket1* record, int64_t closeByMs) {
    SendQueue* q = QueueOf(record);
    if (q == nullptr) {
        return false;
    }
    Sender* sender = nullptr;
    {
        MutexGuard hold(q->mutex);
        if (q->state != SendQueue::State::kOpen || q->sender == nullptr ||
            (QueuedLocked(q) == 0 && !q->writing)) {
            return false;
        }
        const bool schedule = !q->writing && !q->scheduled;
        if (schedule && !q->sender->Reserve()) {
            return false;  // Without memory to list it, the caller shuts it down at once.
        }
        q->state = SendQueue::State::kClosing;
        q->closeBy = closeByMs;
        pthread_cond_broadcast(&q->changed);
        if (schedule) {
            q->scheduled = true;
            sender = Ref(q->sender);
        }
    }
    if (sender != nullptr) {
        const bool scheduled = sender->Schedule(record);
        Unref(sender);
        // The send thread stopped: nobody writes the queue out, the caller shuts it down.
        return scheduled;
    }
    return true;
}

void WaitQueuesWritten(const std::vector<IPCSocket1*>& records, int64_t closeByMs) {
    // First no queue takes a frame any more, so that no writer waits through the close.
    for (IPCSocket1* record : records) {
        if (SendQueue* q = QueueOf(record)) {
            MutexGuard hold(q->mutex);
            q->refusing = true;
            pthread_cond_broadcast(&q->changed);
        }
    }
    for (IPCSocket1* record : records) {
        SendQueue* q = QueueOf(record);
        if (q == nullptr) {
            continue;
        }
        MutexGuard hold(q->mutex);
        if (q->sender == nullptr || q->sender->OnThread()) {
            continue;
        }
        while (!IdleLocked(q)) {
            int64_t left = closeByMs - MonotonicMilliseconds();
            if (left <= 0) {
                break;
            }
            timespec until = TimedCondDeadline(static_cast<long>(std::min<int64_t>(left, 100)));
            pthread_cond_timedwait(&q->changed, q->mutex.native(), &until);
        }
    }
}

bool EndQueue(IPCSocket1* record, bool keepWhole, int error) {
    SendQueue* q;
    {
        // Under the mutex that a queue is made under: either the queue is there now, or none is
        // made later (a write after the end binds no send thread), or, for a connection made
        // again while the channel queues, one is made here to keep the outage's writes.
        RecordBlock* block = BlockOf(record);
        MutexGuard hold(block->fdMutex);
        q = block->queue.load(std::memory_order_acquire);
        if (q == nullptr && keepWhole && block->owner != nullptr &&
            block->owner->sendQueueBytes.load(std::memory_order_relaxed) != 0) {
            q = new (std::nothrow) SendQueue;
            if (q != nullptr) {
                {
                    MutexGuard holdQueue(q->mutex);
                    q->state = SendQueue::State::kReconnecting;
                }
                block->queue.store(q, std::memory_order_release);
                return false;
            }
        }
        if (q == nullptr) {
            block->queueEnded = true;
            return false;
        }
    }
    Sender* drop = nullptr;
    bool shortFrame = false;
    {
        MutexGuard hold(q->mutex);
        // A writer holds the flag for one non-blocking send only.
        ++q->endWaiters;
        while (q->writing) {
            pthread_cond_wait(&q->changed, q->mutex.native());
        }
        --q->endWaiters;
        // Nothing more is written from here on: a frame begun on the wire stays short.
        shortFrame = q->state != SendQueue::State::kEnded && q->written > q->wholeEnd;
        if (keepWhole &&
            (q->state == SendQueue::State::kOpen || q->state == SendQueue::State::kBroken)) {
            // The peer has the beginning of the frame in progress, never its end: the rest goes.
            if (q->written > q->wholeEnd && !q->frameEnds.empty()) {
                uint64_t cut = q->frameEnds.front() - q->written;
                ConsumeLocked(q, cut);
            }
            q->state = SendQueue::State::kReconnecting;
        } else if (q->state != SendQueue::State::kEnded) {
            q->state = SendQueue::State::kEnded;
            q->error = error;
            FreeBytesLocked(q);
            drop = TakeSenderLocked(q);
        } else {
            // Ended already (a close written out or cut, a failed send of a closing queue):
            // nothing more goes out, and the send thread is let go of here.
            drop = TakeSenderLocked(q);
        }
        pthread_cond_broadcast(&q->changed);
    }
    Unref(drop);
    return shortFrame;
}

// Appends the ends of from's frames, as they are, to those of to; false, with to's unchanged,
// when memory runs out (QueueList::Append has no effect when it throws).
static bool AppendFrameEnds(SendQueue* to, SendQueue* from) REQUIRES(to->mutex, from->mutex) {
    try {
        to->frameEnds.Append(from->frameEnds);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void MoveQueue(IPCSocket1* from, IPCSocket1* to) {
    SendQueue* old = QueueOf(from);
    if (old == nullptr) {
        return;
    }
    SendQueue* fresh = MakeQueue(to);
    Sender* schedule = nullptr;
    Sender* drop = nullptr;
    {
        MutexGuard hold(old->mutex);
        if (old->state != SendQueue::State::kReconnecting) {
            return;
        }
        // Without memory for the new connection's queue, for its record on the send thread's
        // list, or for the frames' ends in its queue, the frames are lost.
        auto lose = [&]() REQUIRES(old->mutex) {
            old->state = SendQueue::State::kEnded;
            old->error = ENOMEM;
            FreeBytesLocked(old);
            drop = TakeSenderLocked(old);
            pthread_cond_broadcast(&old->changed);
        };
        if (fresh == nullptr) {
            lose();
        } else {
            // Nested, old then new: nobody takes the new queue's mutex before the old one's,
            // and no frame written on the new record can pass the ones moved to it.
            MutexGuard holdNew(fresh->mutex);
            Sender* serving = fresh->sender != nullptr ? fresh->sender : old->sender;
            const size_t had = fresh->frameEnds.size();
            bool moved = false;
            if (serving == nullptr || serving->Reserve()) {
                moved = AppendFrameEnds(fresh, old);
                if (!moved && serving != nullptr) {
                    serving->Unreserve();
                }
            }
            if (!moved) {
                lose();
            } else {
                uint64_t base = old->written;
                for (const QueueSegment& segment : old->segments) {
                    old->allocated -= segment.capacity;
                    fresh->allocated += segment.capacity;
                }
                fresh->standard = old->standard;
                fresh->segments.swap(old->segments);
                for (size_t i = had; i < fresh->frameEnds.size(); ++i) {
                    fresh->frameEnds[i] = fresh->appended + (fresh->frameEnds[i] - base);
                }
                fresh->appended += old->appended - base;
                old->frameEnds.clear();
                old->written = old->appended;
                old->wholeEnd = old->appended;
                FreeSegmentLocked(old, &old->spare);
                if (fresh->sender == nullptr) {
                    fresh->sender = TakeSenderLocked(old);
                } else {
                    drop = TakeSenderLocked(old);
                }
                old->successor = to;
                // Writes on from follow it to to: neither record may go.
                BlockOf(from)->carriedOver.store(true, std::memory_order_release);
                BlockOf(to)->carriedOver.store(true, std::memory_order_release);
                old->state = SendQueue::State::kEnded;
                old->error = EBADF;
                pthread_cond_broadcast(&old->changed);
                if (QueuedLocked(fresh) != 0 && !fresh->writing && !fresh->scheduled &&
                    fresh->sender != nullptr) {
                    fresh->scheduled = true;
                    schedule = Ref(fresh->sender);
                } else if (serving != nullptr) {
                    serving->Unreserve();
                }
            }
        }
    }
    Unref(drop);
    if (schedule != nullptr) {
        schedule->Schedule(to);
        Unref(schedule);
    }
}

void DropQueue(IPCSocket1* record) {
    SendQueue* q = record != nullptr ? QueueOf(record) : nullptr;
    if (q == nullptr) {
        return;
    }
    Sender* drop = nullptr;
    {
        MutexGuard hold(q->mutex);
        if (q->state != SendQueue::State::kReconnecting) {
            return;
        }
        q->state = SendQueue::State::kEnded;
        q->error = EBADF;
        FreeBytesLocked(q);
        drop = TakeSenderLocked(q);
        pthread_cond_broadcast(&q->changed);
    }
    Unref(drop);
}

// The send thread.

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
        if (sleeping_) {
            pthread_cond_signal(&wake_);
        } else if (polling_ && !signalled_) {
            signalled_ = true;
            signal = true;
        }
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

// One turn of the send thread on record: writes the queue until it is empty, the socket is full
// or the connection had its share.
Turn WriteTurn(const IPCChannel* owner, IPCSocket1* record) {
    SendQueue* q = QueueOf(record);
    if (q == nullptr) {
        return Turn::kDone;
    }
    uint64_t turn = 0;
    iovec parts[kPartsPerSend];
    q->mutex.Lock();
    q->scheduled = false;
    for (;;) {
        if ((q->state != SendQueue::State::kOpen && q->state != SendQueue::State::kClosing) ||
            q->writing) {
            q->mutex.Unlock();
            return Turn::kDone;
        }
        if (q->state == SendQueue::State::kClosing && MonotonicMilliseconds() >= q->closeBy) {
            // The peer did not take the rest within the time: the connection is cut, with a
            // reset when the peer holds the beginning of a frame (never a clean end after it).
            const bool cut = q->written > q->wholeEnd;
            q->state = SendQueue::State::kEnded;
            q->error = EPIPE;
            FreeBytesLocked(q);
            pthread_cond_broadcast(&q->changed);
            q->mutex.Unlock();
            if (cut) {
                MarkResetEnd(record);
            }
            RequestEnd(record, kEndClosed);
            return Turn::kDone;
        }
        if (QueuedLocked(q) == 0) {
            bool shut = CloseIfWrittenLocked(q);
            q->mutex.Unlock();
            if (shut) {
                RequestEnd(record, kEndClosed);
            }
            return Turn::kDone;
        }
        if (turn >= kTurnBytes) {
            q->scheduled = true;
            q->mutex.Unlock();
            return Turn::kMore;
        }
        size_t n = GatherLocked(q, parts, kPartsPerSend);
        q->writing = true;
        q->mutex.Unlock();

        ssize_t sent = -1;
        int code = 0;
        bool busy = false;
        pthread_mutex_t* sending = SendMutex(record);
        if (pthread_mutex_trylock(sending) != 0) {
            busy = true;
        } else {
            if (BlockOf(record)->released) {
                code = EBADF;
            } else {
                do {
                    sent = WriteNoWaitLocked(record, parts, n);
                } while (sent < 0 && errno == EINTR);
                code = sent < 0 ? errno : 0;
                if (sent > 0) {
                    BlockOf(record)->lastSentMs.store(MonotonicMilliseconds(),
                                                      std::memory_order_relaxed);
                }
            }
            pthread_mutex_unlock(sending);
        }

        q->mutex.Lock();
        q->writing = false;
        if (q->endWaiters > 0) {
            pthread_cond_broadcast(&q->changed);
        }
        if (busy) {
            q->scheduled = true;
            q->mutex.Unlock();
            return Turn::kRetry;
        }
        if (sent > 0) {
            ConsumeLocked(q, static_cast<uint64_t>(sent));
            turn += static_cast<uint64_t>(sent);
            // Waiters are woken when it matters to them: those for room once half the queue is
            // free (not for every send: the writer then adds many frames per wake-up), the
            // closers once it is empty.
            uint64_t queued = QueuedLocked(q);
            if (queued == 0 || (q->roomWaiters > 0 && queued <= q->limit / 2)) {
                pthread_cond_broadcast(&q->changed);
            }
            continue;
        }
        if (code == EAGAIN || code == EWOULDBLOCK) {
            q->scheduled = true;  // Held by the thread while it waits for room.
            q->mutex.Unlock();
            return Turn::kBlocked;
        }
        pthread_cond_broadcast(&q->changed);  // Nothing more goes out from here.
        if (code == EBADF && BlockOf(record)->released) {
            // The connection ended; the receive loop deals with its queue.
            q->mutex.Unlock();
            return Turn::kDone;
        }
        // The connection failed after its writers were told their frames were queued: it
        // ends, and the receive loop decides what becomes of the frames still queued.
        bool closing = q->state == SendQueue::State::kClosing;
        q->state = closing ? SendQueue::State::kEnded : SendQueue::State::kBroken;
        if (closing) {
            q->error = code;
            FreeBytesLocked(q);
            pthread_cond_broadcast(&q->changed);
        }
        q->mutex.Unlock();
        if (!closing && LoadClosed(record) == 0 && !IsShut(record)) {
            char text[kEventTextSize] = {};
            FormatEventText(text, "send error: %d", code);
            RaiseText(owner, record, text);
        }
        RequestEnd(record, kEndSendError);
        return Turn::kDone;
    }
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

bool Sender::TakeWork(int waitMs) {
    bool poll = false;
    int timeout = 0;
    if (waitMs < 0 && blocked_.empty()) {
        // About to sleep for records: with a busy poll set, watch for them first.
        busyPoll_.Finished();
        while (busyPoll_.Polling() && !hasReady_.load(std::memory_order_acquire)) {
            CpuRelax();
        }
    }
    {
        MutexGuard hold(mutex_);
        if (ready_.empty() && blocked_.empty() && waitMs < 0) {
            sleeping_ = true;
            while (ready_.empty() && !stop_) {
                pthread_cond_wait(&wake_, mutex_.native());
            }
            sleeping_ = false;
        } else if (!blocked_.empty() || (ready_.empty() && waitMs > 0)) {
            // Connections wait for room: look at them (without waiting while others are ready).
            // The records found ready join work_, which has room for all of them.
            poll = Room(work_.size() + blocked_.size());
            timeout = ready_.empty() && !stop_ ? waitMs : 0;
            polling_ = poll && timeout != 0;
        }
    }
    if (poll) {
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
        // Every one is looked at again after a slice, ready or not: a closing one's deadline,
        // a shutdown that did not wake the poll, a send mutex that was held.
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
    MutexGuard hold(mutex_);
    if (poll) {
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
    return !stop_;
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
        // A record is in one list at a time: the ones taken leave the blocked list. The pass
        // marks a record's queue as taken (pass_) and then as written (pass_ + 1).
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
