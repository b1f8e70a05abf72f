// The channel's send thread: one per channel, started by the first queued write, with the list
// of connections whose queues have bytes to write (see send_queue.h for the queue itself).
//
// A writer that queues bytes on a connection not yet listed reserves room on the list (Reserve,
// no lock while the list has room) before it queues anything, and lists the record (Schedule)
// once it let go of the queue's mutex. The thread writes each listed queue in turns of at most
// a few MiB, in gathered non-blocking writes, and waits with poll() for room on the sockets that
// are full; it sleeps on a condition variable when nothing is listed and nothing waits.
#ifndef NORV_CHANNEL_SEND_THREAD_H
#define NORV_CHANNEL_SEND_THREAD_H

#include <norv/ipc.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "channel/watch.h"
#include "common/joinable_thread.h"
#include "common/ref_counted.h"
#include "lock/mutex_guard.h"
#include "platform/net.h"  // iovec, PollEntry

namespace norv::detail {

// The channel's send thread and its list of connections with bytes to write. Referenced by
// the channel's core and by every queue it serves; the thread is started by the first queued
// write and joined by Stop() (the owning channel's destruction).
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
    // writer that schedules its connection holds the mutex once (in Schedule) per write.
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
    // With a busy poll set (SetBusyPoll), watches for listed records before the thread sleeps.
    void BusyPollForWork();
    // Sleeps until records are listed when there is nothing else to do (waitMs < 0); otherwise
    // tells whether to poll the blocked records, and for how long (*timeout, ms).
    bool WaitOrPollLocked(int waitMs, int* timeout) REQUIRES(mutex_);
    // Polls the blocked records for room, at most timeout ms; those ready (or all, once a slice
    // passed) join work_.
    void PollBlocked(int timeout);
    // The listed records join work_, once its lists have room for them (else short_ is set).
    void TakeReadyLocked(bool polled) REQUIRES(mutex_);
    // Opens a pass over work_: its records are marked taken and leave blocked_.
    void MarkTaken();
    // Gives each record of work_ its turn and files it by the turn's end; true when one found
    // its send mutex held (try again shortly).
    bool WritePass();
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
    bool woken_ GUARDED_BY(mutex_) = false;      // wake_ was signalled for the sleep under way.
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

// How one non-blocking write of queued bytes went (WriteQueuedNoWait).
struct NoWaitWrite {
    bool busy = false;  // The send mutex was held by another sender: nothing was tried.
    ssize_t sent = -1;  // Bytes the system took, or -1 with `code`.
    int code = 0;       // errno of a failed write (EBADF once the descriptor was released).
};

// One non-blocking write of parts[0..count) on record, if its send mutex is free, through the
// record's stream (a plain sendmsg(), or a secured stream's encrypt-and-send, which takes
// plaintext off the queue and keeps its ciphertext in order); EINTR is repeated, and a write
// that took bytes stamps the record's lastSentMs. The writers' own send and the send thread
// both write through it. Call with the caller's `writing` flag of the queue held, not its mutex.
NoWaitWrite WriteQueuedNoWait(IPCSocket1* record, iovec* parts, size_t count);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_SEND_THREAD_H
