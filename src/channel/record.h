// Connection records: the public IPCSocket1 with the library's own state behind it, and the one
// place where a record's descriptor is shut down, closed and written to.
//
// Descriptor rules. Any thread may shut a record's descriptor down (which wakes a blocked
// send(), recv() or accept()); only the thread that owns the descriptor's end closes it: the
// receive loop for connections, the accept loop for listening sockets. Closing takes the
// record's send mutex, so no send is running on the descriptor or can start on it afterwards.
#ifndef NORV_CHANNEL_RECORD_H
#define NORV_CHANNEL_RECORD_H

#include <norv/ipc.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lock/mutex_guard.h"
#include "platform/net.h"  // iovec

namespace norv::detail {

struct ChannelCore;

// Why this side ended a connection (RecordBlock::endReason); the first reason set stays.
enum EndReason : int {
    kEndNone = 0,
    kEndSendTimeout = 1,  // A send gave up after part of a frame went out.
    kEndRefused = 2,      // A received frame was refused (SetMaxPacketSize, memory).
    kEndIdle = 3,         // Nothing arrived for the idle timeout.
    kEndClosed = 4,       // CloseClient(record), CloseClient(), Close() or the destructor.
};

// The reason as the end text names it ("SelectRecv end: %s").
const char* EndReasonText(int reason);

// The block a record lives in. The application only ever sees `pub`, the first member, so a
// record pointer and its block pointer are the same address.
struct RecordBlock {
    IPCSocket1 pub;
    Mutex fdMutex;  // Guards shut (and, with the send mutex, released). Leaf: one syscall at most.
    bool shut GUARDED_BY(fdMutex);  // shutdown() was called on pub.fd.
    // pub.fd was closed; written with fdMutex and the send mutex held, so read under either
    // (the analysis knows only fdMutex, and the send mutex is an IPCLock one: not annotated).
    bool released;
    // The core whose receive loop serves the record: set when it enters the set, cleared when
    // the loop has closed the descriptor. While it is set the core is alive (its loop holds it).
    ChannelCore* owner GUARDED_BY(fdMutex);
    std::atomic<pthread_mutex_t*> sendMutex;  // The registry's mutex of &pub, looked up once.
    // An EndReason once this side ended the connection: the receive loop then ends it after the
    // current chunk and delivers nothing more of it.
    std::atomic<int> endReason;
    std::atomic<bool> appClosed;  // Closed by the application (CloseClient, Close), not the peer.
    // Liveness stamps, MonotonicMilliseconds(): the last send that handed bytes to the system
    // (any thread), and the last chunk read (receive thread only).
    std::atomic<int64_t> lastSentMs;
    int64_t lastReceivedMs;
    // Receive thread only: the connection was ended here and the loop reads and drops what the
    // peer still sends until the peer's end arrives or lingerUntilMs (MonotonicMilliseconds())
    // passes; then it closes the descriptor.
    bool lingering;
    int64_t lingerUntilMs;
};

// The block of a record the library made.
inline RecordBlock* BlockOf(IPCSocket1* record) {
    return reinterpret_cast<RecordBlock*>(record);
}

// Makes a record as the library's makers do: zeros, then fd, port, host (copied when not null)
// and serverSide. Null when memory runs out.
IPCSocket1* NewRecord(int fd, int port, const char* host, int serverSide);

// Frees a record that was never published (never returned, entered or raised). Does not
// close the descriptor.
void DeleteUnpublishedRecord(IPCSocket1* record);

// Shuts the descriptor down unless it was closed already. Any thread; never blocks.
void ShutdownRecord(IPCSocket1* record);

// Enters owner as the core whose loop serves record, before the record enters its set.
void SetOwner(IPCSocket1* record, ChannelCore* owner);

// This side ends the connection: notes the reason (the first one stays) and shuts the
// descriptor down, the write side only while the owner's linger is set (the peer receives every
// byte handed to the system, then the end; see ChannelCore::lingerMs), both sides otherwise.
// Returns the owner core, referenced (the caller Unrefs it), so that the caller can tell its
// loop; null when the record has no owner or was released. Any thread, mutex of no core held.
ChannelCore* ShutForEnd(IPCSocket1* record, int reason);

// ShutForEnd, then tells the owner's receive loop, which ends the connection after the chunk
// it is handing on, if any (the end text names the reason, and the end-of-connection
// notification follows unless the record was marked closed), and lingers. Any thread, mutex
// of no core held.
void RequestEnd(IPCSocket1* record, int reason);

// The reason this side ended the connection, or kEndNone.
inline int EndReasonOf(const IPCSocket1* record) {
    return reinterpret_cast<const RecordBlock*>(record)->endReason.load(std::memory_order_relaxed);
}

// True once this side ended the connection (RequestEnd, ShutForEnd).
inline bool EndRequested(const IPCSocket1* record) {
    return EndReasonOf(record) != kEndNone;
}

// True once ShutdownRecord or ReleaseRecord ran on the record.
bool IsShut(IPCSocket1* record);

// Shuts the descriptor down, waits for a send in progress to give up, and closes it exactly
// once; the record has no owner afterwards. Only the descriptor's owning thread calls this.
void ReleaseRecord(IPCSocket1* record);

// The mutex that WriteData and the heartbeat hold around a send: IPCLock's mutex of the
// record's address.
pthread_mutex_t* SendMutex(IPCSocket1* record);

// The time limit of one send (the channel's SetSendTimeout), fixed when the send starts.
// timeoutMs 0: none, and the send path is today's blocking one (no clock is read, no poll).
struct SendDeadline {
    int timeoutMs = 0;
    int64_t monotonicNs = 0;  // CLOCK_MONOTONIC instant at which the send gives up.
    timespec realtime{};      // The same instant on CLOCK_REALTIME, for pthread_mutex_timedlock.

    // The deadline timeoutMs from now (none for timeoutMs <= 0).
    static SendDeadline After(int timeoutMs);
    bool Limited() const { return timeoutMs > 0; }
};

// How a send under a deadline ended; filled by SendAllLocked, read by whoever raises the text.
struct SendReport {
    bool timedOut = false;  // The deadline passed before every byte went out.
    uint64_t sent = 0;      // Bytes handed to the system by this send.
    uint64_t total = 0;     // Bytes the send had to hand over (set when timedOut).
};

// Holds SendMutex(record) for a scope, taken by the deadline: without a limit it waits as long
// as it takes; with one, held() is false once the deadline passed first.
class SendLock {
  public:
    SendLock(IPCSocket1* record, const SendDeadline& deadline);
    ~SendLock();
    SendLock(const SendLock&) = delete;
    SendLock& operator=(const SendLock&) = delete;
    bool held() const { return held_; }

  private:
    pthread_mutex_t* mutex_;
    bool held_;
};

// Sends every byte of iov[0..count) with MSG_NOSIGNAL, repeating for remainders and EINTR; the
// entries are advanced as bytes go out. With no bytes at all it makes one empty send, so a
// dead connection still reports its error. Caller holds SendMutex(record). False when the
// descriptor was closed (errno EBADF), a send failed (the system's errno) or the deadline
// passed (ETIMEDOUT).
//
// Without a limit the sends block. With one they are non-blocking (MSG_DONTWAIT) and a full
// send buffer is waited on with poll(POLLOUT) for the time left; when the deadline passes
// first the result is false with report->timedOut set, and if some bytes went out the frame
// boundary is lost, so the connection is ended (RequestEnd) before the caller lets go of the
// mutex: no other send can put bytes behind the broken frame (kEndSendTimeout). A shutdown of the descriptor
// (Close(), destruction, CloseClient) ends the wait at once, as it ends a blocking send.
bool SendAllLocked(IPCSocket1* record, iovec* iov, size_t count, const SendDeadline& deadline,
                   SendReport* report);

// Raises the kListenMessage "send timeout: %llu of %llu bytes sent" (socket = record) on the
// calling thread. Call it with no lock of the library held.
void RaiseSendTimeout(const IPCChannel* channel, IPCSocket1* record, const SendReport& report);

// SendAllLocked within one holding of SendMutex(record), under the limit timeoutMs (0: none);
// waiting for the mutex counts. A send that timed out raises its text through channel after the
// mutex was released. False with errno as SendAllLocked, kept across the text's callback.
bool SendAll(IPCSocket1* record, iovec* iov, size_t count, int timeoutMs,
             const IPCChannel* channel);

// Atomic accessors of the record fields that several threads share.
inline int32_t LoadClosed(const IPCSocket1* r) {
    return __atomic_load_n(&r->closed, __ATOMIC_ACQUIRE);
}
inline void StoreClosed(IPCSocket1* r, int32_t v) {
    __atomic_store_n(&r->closed, v, __ATOMIC_RELEASE);
}
// Sets closed from 0 to 1; true when this call did it.
inline bool MarkClosed(IPCSocket1* r) {
    int32_t expected = 0;
    return __atomic_compare_exchange_n(&r->closed, &expected, 1, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

}  // namespace norv::detail

#endif  // NORV_CHANNEL_RECORD_H
