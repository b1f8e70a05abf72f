// The send queue of a connection (SetSendQueue) and the channel's send thread that writes it.
//
// With a queue size set, a writer copies its whole frame into the record's queue and returns;
// the channel's send thread (one per channel, started with the first queued frame) writes the
// queue to the socket in large gathered, non-blocking sends, and waits for room in the socket
// with poll() over every connection that is waiting. A writer that finds the queue empty and
// the connection in a request/reply rhythm (bytes were received since its last send) sends its
// frame itself, without waiting, and queues only what the system did not take: a reply then
// costs no hand-over between threads.
//
// Who writes the socket: exactly one thread at a time holds a queue's `writing` flag and, for
// each system call, the record's send mutex. Whoever sends outside the queue (the heartbeats, a
// writer with the queue switched off) holds the send mutex and finds the queue idle first
// (QueueIdle), so that its bytes never land inside a queued frame.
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
#include <utility>
#include <vector>

#include "channel/ref_counted.h"
#include "channel/thread.h"
#include "channel/watch.h"
#include "lock/mutex_guard.h"
#include "platform/net.h"  // iovec

namespace norv::detail {

struct SendDeadline;
class Sender;

// One buffer of queued bytes: [head, size) wait to go out, [size, capacity) is free.
struct QueueSegment {
    char* data = nullptr;
    size_t head = 0;
    size_t size = 0;
    size_t capacity = 0;
};

// A double-ended list in one vector, for the few segments and frame ends of a queue: unlike
// std::deque it allocates nothing before its first element, and Release() gives its storage
// back, so that an idle or ended queue holds no heap beside itself. Elements are trivially
// copyable; references to them last until the next change of the list. push_back, push_front
// and Append either succeed or throw std::bad_alloc with the list unchanged.
template <class T>
class QueueList {
  public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    T& back() { return items_.back(); }
    const T& back() const { return items_.back(); }
    T& operator[](size_t i) { return items_[head_ + i]; }
    T* begin() { return items_.data() + head_; }
    T* end() { return items_.data() + items_.size(); }
    const T* begin() const { return items_.data() + head_; }
    const T* end() const { return items_.data() + items_.size(); }

    void push_back(const T& value) {
        Start();
        if (head_ > 0 && items_.size() == items_.capacity()) {
            // The room before the first element is used before the vector grows.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        items_.push_back(value);
    }
    void push_front(const T& value) {
        if (head_ > 0) {
            items_[--head_] = value;
        } else {
            Start();
            items_.insert(items_.begin(), value);
        }
    }
    void pop_front() {
        if (++head_ == items_.size()) {
            clear();
        }
    }
    void pop_back() {
        items_.pop_back();
        if (head_ == items_.size()) {
            clear();
        }
    }
    // Appends the elements of other after these.
    void Append(const QueueList& other) {
        items_.reserve(items_.size() + other.size());
        items_.insert(items_.end(), other.begin(), other.end());
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    // Empties the list and frees its storage.
    void Release() {
        std::vector<T>().swap(items_);
        head_ = 0;
    }
    void swap(QueueList& other) {
        items_.swap(other.items_);
        std::swap(head_, other.head_);
    }

  private:
    // Room for a few elements at the first one, rather than growing one by one.
    static constexpr size_t kFirstRoom = 8;
    void Start() {
        if (items_.capacity() == 0) {
            items_.reserve(kFirstRoom);
        }
    }

    std::vector<T> items_;
    size_t head_ = 0;  // Elements before it were taken off the front.
};

// A connection's queue. Made on the record's first queued frame and freed with the record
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
                        // what becomes of the frames (EndQueue).
        kReconnecting,  // The connection ended; whole frames wait for the new connection.
        kEnded,         // Nothing more goes out; writers get `error`.
    };

    Mutex mutex;
    pthread_cond_t changed;  // Bytes went out, a writer let go, or the state changed.
    QueueList<QueueSegment> segments GUARDED_BY(mutex);
    QueueSegment spare GUARDED_BY(mutex);      // One emptied standard segment, kept for reuse.
    size_t standard GUARDED_BY(mutex) = 0;     // Capacity of a standard segment (from the setting).
    uint64_t allocated GUARDED_BY(mutex) = 0;  // Capacity of the segments and the spare.
    // Stream offsets, counted over every byte of the frames that entered the queue: the end of
    // each frame not yet wholly written, how far the queue is written, and the end of the last
    // frame written whole. appended - written bytes wait in the segments.
    QueueList<uint64_t> frameEnds GUARDED_BY(mutex);
    uint64_t appended GUARDED_BY(mutex) = 0;
    uint64_t written GUARDED_BY(mutex) = 0;
    uint64_t wholeEnd GUARDED_BY(mutex) = 0;
    uint64_t limit GUARDED_BY(mutex) = 0;      // The size its writers were given (SetSendQueue).
    int roomWaiters GUARDED_BY(mutex) = 0;     // Writers waiting for room; woken at half the size.
    int endWaiters GUARDED_BY(mutex) = 0;      // Threads waiting for `writing` to clear.
    bool writing GUARDED_BY(mutex) = false;    // A thread writes from the queue right now.
    bool scheduled GUARDED_BY(mutex) = false;  // The record waits in the sender's list.
    State state GUARDED_BY(mutex) = State::kOpen;
    // Close() or CloseClient() is ending the connection: the frames queued are written out, but
    // no writer adds one any more (EPIPE), and those waiting for room give up at once.
    bool refusing GUARDED_BY(mutex) = false;
    int error GUARDED_BY(mutex) = 0;        // errno for writers once kEnded.
    int64_t closeBy GUARDED_BY(mutex) = 0;  // kClosing: monotonic ms by which it is cut.
    IPCSocket1* successor GUARDED_BY(mutex) = nullptr;  // The new connection once reconnected.
    Sender* sender GUARDED_BY(mutex) = nullptr;         // Serves the queue; referenced while set.
    // The send thread's own: the last pass of its loop that took the record (Sender::Loop).
    uint64_t pass = 0;
};

// The channel's send thread and its list of connections with bytes to write. Referenced by
// the channel's core and by every queue it serves; the thread is started by the first queued
// frame and joined by Stop() (the owning channel's destruction).
class Sender : public RefCounted {
  public:
    explicit Sender(IPCChannel* owner);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    bool Start();
    // Ends the thread and waits for it. Later Schedule() calls give false.
    void Stop() EXCLUDES(mutex_);
    // Makes room on the list of connections to write for one Schedule() call, so that the call
    // allocates nothing: a writer that cannot have it fails before it queues anything. False
    // when no memory was left for it. Takes mutex_ only when the list must grow, so that a
    // writer that schedules its connection holds the mutex once (in Schedule) per frame.
    bool Reserve() EXCLUDES(mutex_);
    // Gives back the room of a Reserve() whose Schedule() is not needed. Takes no lock.
    void Unreserve();
    // Puts record on the list of connections to write and wakes the thread; uses the room of a
    // Reserve(). The thread holds the record (HoldRecord) until it is off its lists. False,
    // without a hold, once stopped.
    bool Schedule(IPCSocket1* record) EXCLUDES(mutex_);
    // True on the send thread itself.
    bool OnThread() const;

  private:
    static void* Run(void* self) noexcept;
    void Loop();
    // Waits for records to write (or, with connections waiting for room, for one of them to
    // become writable, at most waitMs); appends what is ready to work_. False once stopped.
    // Sets short_ when its lists could not grow to take the records that are ready.
    bool TakeWork(int waitMs) EXCLUDES(mutex_);
    // Gives the send thread's own lists room for n records each (the poll list one more), so
    // that its loop adds to them without allocating. False when no memory was left for it.
    bool Room(size_t n);
    // Once stopped: lets go of the holds of the records still on the lists.
    void ReleaseListed() EXCLUDES(mutex_);

    IPCChannel* const owner_;  // Events are raised through it; outlives the thread.
    Mutex mutex_;
    pthread_cond_t wake_;
    // Room is kept for every Reserve() not yet used: spare_ = capacity - size - the
    // reservations not yet used, never below 0. spare_ is taken by Reserve() without the mutex
    // while it is above 0, given back by Unreserve() and when ready_ is emptied, and raised
    // under the mutex when ready_ grows.
    std::vector<IPCSocket1*> ready_ GUARDED_BY(mutex_);
    std::atomic<size_t> spare_{0};
    // !ready_.empty(), written under mutex_ and readable without it: a send thread with a busy
    // poll (SetBusyPoll) watches it before it sleeps.
    std::atomic<bool> hasReady_{false};
    bool stop_ GUARDED_BY(mutex_) = false;
    bool sleeping_ GUARDED_BY(mutex_) = false;   // Waiting on wake_.
    bool polling_ GUARDED_BY(mutex_) = false;    // Waiting in poll() on the wake pipe.
    bool signalled_ GUARDED_BY(mutex_) = false;  // The wake pipe holds a byte.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    // The send thread's own: the records of one pass, those waiting for room (or for a held
    // send mutex), those that had their share of a turn and go on at once, the poll list, the
    // number of the loop's pass, whether its lists could not grow, and when it last looked at
    // every waiting record. A record is in one of the three lists at a time.
    std::vector<IPCSocket1*> work_;
    std::vector<IPCSocket1*> blocked_;
    std::vector<IPCSocket1*> again_;
    std::vector<net::PollEntry> entries_;
    uint64_t pass_ = 0;
    bool short_ = false;
    int64_t lastSweepMs_ = 0;
    BusyPoll busyPoll_;  // The send thread's own: whether to watch for records before it sleeps.
    JoinableThread thread_;
};

// The record's queue, or null while it never had one.
SendQueue* QueueOf(IPCSocket1* record);

// Frees the record's queue, if any: the record is being freed and nothing else holds it.
void DeleteQueue(IPCSocket1* record);

// What a writer does when the queue lacks room for its frame (SetSendQueuePolicy; TryWritePacket
// refuses whatever the policy).
enum class QueueFull {
    kWait,    // Waits for room within the send timeout.
    kRefuse,  // EAGAIN at once.
    kEnd,     // EPIPE at once, and the connection ends (kEndQueueFull).
};

// The rule of a writer under the channel's policy value (kSendQueueWait, ...).
QueueFull QueueFullOf(int policy);

// Queues the frame iov[0..count) on record (limit: the channel's SetSendQueue bytes, > 0),
// served by core's sender; see the header's SetSendQueue. True once the whole frame is queued
// or sent. False with errno: ETIMEDOUT (no room within the send timeout; nothing queued, the
// text "send timeout: 0 of N bytes sent" raised), EAGAIN / EPIPE (no room, and full is kRefuse /
// kEnd; nothing queued), EBADF / EPIPE / the failure's errno once the connection ended, ENOMEM.
bool QueueSend(const IPCChannel* channel, IPCSocket1* record, iovec* iov, size_t count,
               uint64_t limit, int timeoutMs, QueueFull full = QueueFull::kWait);

// True when nothing of record's queue waits to go out on its descriptor and no thread writes
// from it, so that a send outside the queue cannot break a queued frame. A queue whose
// connection ended counts as idle. Call with the record's send mutex held.
bool QueueIdle(SendQueue* queue);

// Waits until QueueIdle(queue) or the deadline; false on the deadline.
bool WaitQueueIdle(SendQueue* queue, const SendDeadline& deadline);

// CloseClient(record): when bytes are queued, the send thread writes them out first and then
// shuts the connection down (at the latest by closeByMs, monotonic): true. False when nothing is
// queued: the caller shuts it down itself.
bool CloseAfterQueue(IPCSocket1* record, int64_t closeByMs);

// Close(), CloseClient(), the destructor: the queues of records take no more frames (their
// writers, those waiting for room included, get EPIPE at once); then waits until they are
// written out, or until closeByMs (monotonic). Returns without waiting on the send thread
// itself, which cannot wait for its own writes. The caller holds the records.
void WaitQueuesWritten(const std::vector<IPCSocket1*>& records, int64_t closeByMs);

// The connection ended (the receive loop forgets it). keepWhole: it will be made again
// (SetReconnect), so the whole frames stay queued for the new connection and writers go on
// queueing (a record without a queue gets one while its channel has SetSendQueue on, so that
// writes during the outage are kept too); otherwise the queue's bytes are freed, writers get
// error, and no queue is made for the record any more. Either way the queue lets go of its send
// thread once nothing more of it can go out. True when part of a frame had gone out (its
// beginning is with the system or the peer, its rest never follows): the caller then ends the
// connection with a reset (MarkResetEnd), not a clean end.
bool EndQueue(IPCSocket1* record, bool keepWhole, int error = EBADF);

// The reconnect of from made to: the whole frames queued on from go out first on to, and
// writes on from go to to from now on (both records are kept for that: carriedOver). Heartbeat
// thread, before to is announced.
void MoveQueue(IPCSocket1* from, IPCSocket1* to);

// The connection of record will not be made again: its queued frames are freed, writers get
// EBADF.
void DropQueue(IPCSocket1* record);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_SEND_QUEUE_H
