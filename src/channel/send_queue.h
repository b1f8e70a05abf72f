// The send queue of a connection (SetSendQueue) and the channel's send thread that writes it.
//
// With a queue size set, a writer copies its whole write (one writer's call: a frame, or a
// frame's part) into the record's queue and returns; the channel's send thread (one per channel,
// started with the first queued write) writes the queue to the socket in large gathered,
// non-blocking sends, and waits for room in the socket with poll() over every connection that is
// waiting. A writer that finds the queue empty and the connection in a request/reply rhythm
// (bytes were received since its last send) sends its write itself, without waiting, and queues
// only what the system did not take: a reply then costs no hand-over between threads. That is
// the writer's own send; the rest of the tree says "direct" only of the receive loop's reads.
//
// The rooms: the bytes and their arithmetic in SendBuffer (send_buffer.h), the writers in
// send_queue.cpp, the send thread in send_thread.cpp (send_thread.h), and the queue's part in a
// connection's end, close and reconnect in queue_handover.cpp.
//
// Who writes the socket: exactly one thread at a time holds a queue's `writing` flag and, for
// each system call, the record's send mutex. Whoever sends outside the queue (the heartbeats, a
// writer with the queue switched off) holds the send mutex and finds the queue idle first
// (QueueIdle), so that its bytes never land inside a queued write.
//
// Locks: the queue's mutex is taken inside the send mutex (never the other way round: the
// writers only try the send mutex while they hold the queue's), and inside the sender's
// mutex-free paths only; the sender's mutex is a leaf.
#ifndef NORV_CHANNEL_SEND_QUEUE_H
#define NORV_CHANNEL_SEND_QUEUE_H

#include <norv/ipc.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "channel/send_buffer.h"
#include "lock/mutex_guard.h"
#include "platform/net.h"  // iovec

namespace norv::detail {

struct SendDeadline;
class Sender;

// A connection's queue. Made on the record's first queued write and freed with the record
// (SetFreeEndedRecords; see ReleaseHold); its buffers and its send thread's reference go when
// the connection ends (EndQueue). Whoever uses a queue holds its record (HoldRecord): the
// writers for their call, the send thread while the record is on its lists, a close while it
// waits on it.
struct SendQueue {
    SendQueue();
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    enum class State {
        kOpen,          // Written as bytes come.
        kClosing,       // CloseClient(record): written out, then the connection is shut down.
        kBroken,        // A write failed: nothing more goes out; the connection's end decides
                        // what becomes of the writes (EndQueue).
        kReconnecting,  // The connection ended; whole writes wait for the new connection.
        kEnded,         // Nothing more goes out; writers get `error`.
    };

    // Nothing more of the queue goes out on its descriptor, or nothing waits and nobody writes.
    bool IdleLocked() const REQUIRES(mutex);
    // Still written to its descriptor (kOpen, kClosing).
    bool WritableLocked() const REQUIRES(mutex) {
        return state == State::kOpen || state == State::kClosing;
    }
    // Nothing more goes out: the bytes are freed, writers get code, and the waiters are woken.
    void EndLocked(int code) REQUIRES(mutex);
    // Ends a closing queue that has nothing left to write: true when the caller, after letting
    // go of the mutex, shuts the connection down (RequestEnd, kEndClosed).
    bool CloseIfWrittenLocked() REQUIRES(mutex);
    // The sender reference, taken out when the queue ends; the caller drops it.
    Sender* TakeSenderLocked() REQUIRES(mutex);
    // Waits on `changed` until deadline (none: as long as it takes); false once it passed.
    bool WaitChangedLocked(const SendDeadline& deadline) REQUIRES(mutex);
    // Tells the send thread, which may be writing without the mutex, how far the bytes go and
    // which tail segment holds the last of them (see publishedEnd).
    void PublishLocked() REQUIRES(mutex) {
        publishedTail.store(buffer.tailGeneration(), std::memory_order_release);
        publishedEnd.store(buffer.appended(), std::memory_order_release);
    }

    Mutex mutex;
    pthread_cond_t changed;  // Bytes went out, a writer let go, or the state changed.
    SendBuffer buffer GUARDED_BY(mutex);
    uint64_t limit GUARDED_BY(mutex) = 0;      // The size its writers were given (SetSendQueue).
    int roomWaiters GUARDED_BY(mutex) = 0;     // Writers waiting for room; woken at half the size.
    int endWaiters GUARDED_BY(mutex) = 0;      // Threads waiting for `writing` to clear.
    bool writing GUARDED_BY(mutex) = false;    // A thread writes from the queue right now.
    bool scheduled GUARDED_BY(mutex) = false;  // The record waits in the sender's list.
    State state GUARDED_BY(mutex) = State::kOpen;
    // Close() or CloseClient() is ending the connection: the writes queued are written out, but
    // no writer adds one any more (EPIPE), and those waiting for room give up at once.
    bool refusing GUARDED_BY(mutex) = false;
    int error GUARDED_BY(mutex) = 0;        // errno for writers once kEnded.
    int64_t closeBy GUARDED_BY(mutex) = 0;  // kClosing: monotonic ms by which it is cut.
    IPCSocket1* successor GUARDED_BY(mutex) = nullptr;  // The new connection once reconnected.
    Sender* sender GUARDED_BY(mutex) = nullptr;         // Serves the queue; referenced while set.
    // The end of the appended bytes and the tail generation (SendBuffer::tailGeneration) as
    // the writers last left them, stored under the mutex (the tail first) and read without it by
    // the send thread while it holds `writing`: bytes appended into the tail segment it saw go
    // out in the same turn without a look under the mutex, which the writers of small writes
    // would otherwise contend for with it at every system call.
    std::atomic<uint64_t> publishedEnd{0};
    std::atomic<uint64_t> publishedTail{0};
    // The send thread's own: the last pass of its loop that took the record (Sender::Loop).
    uint64_t pass = 0;
};

// The record's queue, made now if it has none; null with errno ENOMEM, or EPIPE when the
// connection's queueing ended before it had a queue (EndQueue). Made under the record's
// fdMutex, which EndQueue takes to see whether there is one.
SendQueue* MakeQueue(IPCSocket1* record);

// The record's queue, or null while it never had one.
SendQueue* QueueOf(IPCSocket1* record);

// Frees the record's queue, if any: the record is being freed and nothing else holds it.
void DeleteQueue(IPCSocket1* record);

// What a writer does when the queue lacks room for its write (SetSendQueuePolicy; TryWritePacket
// refuses whatever the policy).
enum class QueueFull {
    kWait,    // Waits for room within the send timeout.
    kRefuse,  // EAGAIN at once.
    kEnd,     // EPIPE at once, and the connection ends (kEndQueueFull).
};

// The rule of a writer under the channel's policy value (kSendQueueWait, ...).
QueueFull QueueFullOf(int policy);

// Queues the write iov[0..count) on record (limit: the channel's SetSendQueue bytes, > 0),
// served by core's sender; see the header's SetSendQueue. True once the whole write is queued
// or sent. False with errno: ETIMEDOUT (no room within the send timeout; nothing queued, the
// text "send timeout: 0 of N bytes sent" raised), EAGAIN / EPIPE (no room, and full is kRefuse /
// kEnd; nothing queued), EBADF / EPIPE / the failure's errno once the connection ended, ENOMEM.
bool QueueSend(const IPCChannel* channel, IPCSocket1* record, iovec* iov, size_t count,
               uint64_t limit, int timeoutMs, QueueFull full = QueueFull::kWait);

// True when nothing of record's queue waits to go out on its descriptor and no thread writes
// from it, so that a send outside the queue cannot break a queued write. A queue whose
// connection ended counts as idle. Call with the record's send mutex held.
bool QueueIdle(SendQueue* queue);

// Waits until QueueIdle(queue) or the deadline; false on the deadline.
bool WaitQueueIdle(SendQueue* queue, const SendDeadline& deadline);

// The queue's part in a connection's close, end and reconnect (queue_handover.cpp).

// CloseClient(record): when bytes are queued, the send thread writes them out first and then
// shuts the connection down (at the latest by closeByMs, monotonic): true. False when nothing is
// queued: the caller shuts it down itself.
bool CloseAfterQueue(IPCSocket1* record, int64_t closeByMs);

// Close(), CloseClient(), the destructor: the queues of records take no more writes (their
// writers, those waiting for room included, get EPIPE at once); then waits until they are
// written out, or until closeByMs (monotonic). Returns without waiting on the send thread
// itself, which cannot wait for its own writes. The caller holds the records.
void WaitQueuesWritten(const std::vector<IPCSocket1*>& records, int64_t closeByMs);

// The connection ended (the receive loop forgets it). keepWhole: it will be made again
// (SetReconnect), so the whole writes stay queued for the new connection and writers go on
// queueing (a record without a queue gets one while its channel has SetSendQueue on, so that
// writes during the outage are kept too); otherwise the queue's bytes are freed, writers get
// error, and no queue is made for the record any more. Either way the queue lets go of its send
// thread once nothing more of it can go out. True when part of a write had gone out (its
// beginning is with the system or the peer, its rest never follows): the caller then ends the
// connection with a reset (MarkResetEnd), not a clean end.
bool EndQueue(IPCSocket1* record, bool keepWhole, int error = EBADF);

// The reconnect of from made to: the whole writes queued on from go out first on to, and
// writes on from go to to from now on (both records are kept for that: carriedOver). Heartbeat
// thread, before to is announced.
void MoveQueue(IPCSocket1* from, IPCSocket1* to);

// The connection of record will not be made again: its queued writes are freed, writers get
// EBADF.
void DropQueue(IPCSocket1* record);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_SEND_QUEUE_H
