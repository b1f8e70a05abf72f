// The send queue's part in a connection's close, end and reconnect (see send_queue.h): a close
// that lets the queue be written out first, the wait of Close() for the queues, the end that
// frees a queue or keeps its whole writes for the connection made again, and the hand-over of
// those writes to the new connection.
#include <algorithm>
#include <cerrno>
#include <new>

#include "channel/channel_core.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "channel/send_thread.h"
#include "lock/timed_wait.h"
#include "platform/clock.h"

namespace norv::detail {
namespace {

// Longest single wait of Close() for a queue: a safety net beside the queue's wake-ups.
constexpr int64_t kCloseSliceMs = 100;

}  // namespace

bool CloseAfterQueue(IPCSocket1* record, int64_t closeByMs) {
    SendQueue* q = QueueOf(record);
    if (q == nullptr) {
        return false;
    }
    Sender* sender = nullptr;
    {
        MutexGuard hold(q->mutex);
        if (q->state != SendQueue::State::kOpen || q->sender == nullptr ||
            (q->buffer.Queued() == 0 && !q->writing)) {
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
    // First no queue takes a write any more, so that no writer waits through the close.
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
        while (!q->IdleLocked()) {
            const int64_t left = closeByMs - MonotonicMilliseconds();
            if (left <= 0) {
                break;
            }
            WaitUntil(&q->changed, q->mutex, NanosecondsFromNow(std::min(left, kCloseSliceMs)));
        }
    }
}

namespace {

// The record's queue at the connection's end, looked at under the mutex that a queue is made
// under: either the queue is there now, or none is made later (a write after the end binds no
// send thread), or, for a connection made again while the channel queues, one is made here to
// keep the outage's writes. Null when there is nothing more to do.
SendQueue* QueueAtEnd(IPCSocket1* record, bool keepWhole) {
    RecordBlock* block = BlockOf(record);
    MutexGuard hold(block->fdMutex);
    SendQueue* q = block->queue.load(std::memory_order_acquire);
    if (q != nullptr) {
        return q;
    }
    if (keepWhole && block->owner != nullptr &&
        block->owner->sendQueueBytes.load(std::memory_order_relaxed) != 0) {
        q = new (std::nothrow) SendQueue;
        if (q != nullptr) {
            {
                MutexGuard holdQueue(q->mutex);
                q->state = SendQueue::State::kReconnecting;
            }
            block->queue.store(q, std::memory_order_release);
            return nullptr;
        }
    }
    block->queueEnded = true;
    return nullptr;
}

// EndQueue on a queue whose writer is done: *shortWrite tells whether the peer holds the
// beginning of a write; the sender reference to drop is returned.
Sender* EndQueueLocked(SendQueue* q, bool keepWhole, int error, bool* shortWrite)
    REQUIRES(q->mutex) {
    // Nothing more is written from here on: a write begun on the wire stays short.
    *shortWrite = q->state != SendQueue::State::kEnded && q->buffer.PartWritten();
    Sender* drop = nullptr;
    if (keepWhole &&
        (q->state == SendQueue::State::kOpen || q->state == SendQueue::State::kBroken)) {
        // The peer has the beginning of the write in progress, never its end: the rest goes.
        q->buffer.CutToWholeWrite();
        q->state = SendQueue::State::kReconnecting;
    } else {
        if (q->state != SendQueue::State::kEnded) {
            q->state = SendQueue::State::kEnded;
            q->error = error;
            q->buffer.Free();
        }
        // Ended already (a close written out or cut, a failed send of a closing queue) or now:
        // nothing more goes out, and the send thread is let go of here.
        drop = q->TakeSenderLocked();
    }
    pthread_cond_broadcast(&q->changed);
    return drop;
}

}  // namespace

bool EndQueue(IPCSocket1* record, bool keepWhole, int error) {
    SendQueue* q = QueueAtEnd(record, keepWhole);
    if (q == nullptr) {
        return false;
    }
    Sender* drop;
    bool shortWrite;
    {
        MutexGuard hold(q->mutex);
        // A writer holds the flag for one non-blocking send only.
        ++q->endWaiters;
        while (q->writing) {
            WaitUntil(&q->changed, q->mutex, kNoDeadline);
        }
        --q->endWaiters;
        drop = EndQueueLocked(q, keepWhole, error, &shortWrite);
    }
    Unref(drop);
    return shortWrite;
}

namespace {

// Without memory for the new connection's queue, for its record on the send thread's list,
// or for the writes' ends in its queue, the writes are lost.
Sender* LoseLocked(SendQueue* old) REQUIRES(old->mutex) {
    old->EndLocked(ENOMEM);
    return old->TakeSenderLocked();
}

// Moves old's whole writes to fresh (the new connection to), behind what fresh holds; old
// ends, its writers following it to `to`. Returns the sender reference to drop; *schedule is
// the one (referenced, its room reserved) that lists `to`, if any.
Sender* CarryLocked(SendQueue* old, SendQueue* fresh, IPCSocket1* from, IPCSocket1* to,
                    Sender** schedule) REQUIRES(old->mutex, fresh->mutex) {
    Sender* serving = fresh->sender != nullptr ? fresh->sender : old->sender;
    if (serving != nullptr && !serving->Reserve()) {
        return LoseLocked(old);
    }
    if (!fresh->buffer.TakeFrom(old->buffer)) {
        if (serving != nullptr) {
            serving->Unreserve();
        }
        return LoseLocked(old);
    }
    Sender* drop = nullptr;
    if (fresh->sender == nullptr) {
        fresh->sender = old->TakeSenderLocked();
    } else {
        drop = old->TakeSenderLocked();
    }
    old->successor = to;
    // Writes on from follow it to to: neither record may go.
    BlockOf(from)->carriedOver.store(true, std::memory_order_release);
    BlockOf(to)->carriedOver.store(true, std::memory_order_release);
    old->EndLocked(EBADF);
    if (fresh->buffer.Queued() != 0 && !fresh->writing && !fresh->scheduled &&
        fresh->sender != nullptr) {
        fresh->scheduled = true;
        *schedule = Ref(fresh->sender);
    } else if (serving != nullptr) {
        serving->Unreserve();
    }
    return drop;
}

}  // namespace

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
        if (fresh == nullptr) {
            drop = LoseLocked(old);
        } else {
            // Nested, old then new: nobody takes the new queue's mutex before the old one's,
            // and no write made on the new record can pass the ones moved to it.
            MutexGuard holdNew(fresh->mutex);
            drop = CarryLocked(old, fresh, from, to, &schedule);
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
        q->EndLocked(EBADF);
        drop = q->TakeSenderLocked();
    }
    Unref(drop);
}

}  // namespace norv::detail
