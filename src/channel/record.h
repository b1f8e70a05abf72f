// Connection records: the public IPCSocket1 with the library's own state behind it, and the one
// place where a record's descriptor is shut down and closed (channel/send.h writes to it).
//
// Descriptor rules. Any thread may shut a record's descriptor down (which wakes a blocked
// send(), recv() or accept()); only the thread that owns the descriptor's end closes it: the
// receive loop for connections, the accept loop for listening sockets. Closing takes the
// record's send mutex, so no send is running on the descriptor or can start on it afterwards.
#ifndef NORV_CHANNEL_RECORD_H
#define NORV_CHANNEL_RECORD_H

#include <norv/ipc.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "channel/address.h"
#include "channel/connection_end.h"
#include "channel/plain_stream.h"
#include "channel/stats.h"
#include "channel/stream.h"
#include "channel/unique_fd.h"
#include "lock/mutex_guard.h"

namespace norv::detail {

struct SendQueue;
class Admission;
struct ChannelCore;
struct PeerIdentity;

// Whether an end for reason breaks a stream in the middle of a frame, so that the connection
// must end with a reset (ConnectionEnd::EndsWithReset): a send timeout that cut a frame, a
// received frame refused (for its size or for want of memory), both of which leave a frame
// unfinished.
bool IsCutReason(int reason);

// The block a record lives in. The application only ever sees `pub`, the first member, so a
// record pointer and its block pointer are the same address.
struct RecordBlock {
    IPCSocket1 pub;
    // Guards the descriptor's shutdown and close (end's shut and released, the latter with the
    // send mutex too) and owner. Leaf: one syscall at most.
    Mutex fdMutex;
    // How far the connection is on its way to its end, why it ended, and whether its descriptor
    // was shut down or closed (released: written with fdMutex and the send mutex held, so it
    // stays as it is while either is held).
    ConnectionEnd end;
    // The core whose receive loop serves the record: set when it enters the set, cleared when
    // the loop has closed the descriptor. While it is set the core is alive (its loop holds it).
    ChannelCore* owner GUARDED_BY(fdMutex);
    std::atomic<pthread_mutex_t*> sendMutex;  // The registry's mutex of &pub, looked up once.
    std::atomic<bool> appClosed;  // Closed by the application (CloseClient, Close), not the peer.
    // The small fields sit together, so that a record kept for the process costs no padding.
    // Receive thread only: the layer above may not read the connection now (ReceiveHooks::
    // Admits), so the loop does not watch it until it may.
    bool paused;
    // SetFreeEndedRecords was on when the loop met the connection's end.
    std::atomic<bool> freeWhenDone;
    // What of the library still refers to the record: the receive loop while it serves it,
    // a request to end it on its way to the loop, an end-of-connection packet (or the silent
    // mark of a connection closed by CloseClient(record)) until the dispatch thread is done with
    // it, an accept or heartbeat thread raising an event that names it. Set to 1 (the loop's)
    // when made. When it falls to 0 and freeWhenDone is set, the record is freed.
    std::atomic<int> holds;
    // Liveness stamps, MonotonicMilliseconds(): the last send that handed bytes to the system
    // (any thread), and the last chunk read (written by the receive thread only; read by
    // GetConnectionStats on any thread).
    std::atomic<int64_t> lastSentMs;
    std::atomic<int64_t> lastReceivedMs;
    // Set by Close() before it ends the connection: the instant (MonotonicMilliseconds()) by
    // which that close is done, its queue written and its lingering over; 0 for every other
    // end, which lingers the whole linger from the end.
    std::atomic<int64_t> endByMs;
    // The connection's send queue (channel/send_queue.h), made by its first queued frame (or by
    // its end, for a connection made again); freed with the record. Made under fdMutex.
    std::atomic<SendQueue*> queue;
    // The receive loop ended the connection's queueing (EndQueue) before it had a queue: no
    // queue is made for it any more, so that a write after the end binds no send thread.
    bool queueEnded GUARDED_BY(fdMutex);
    // Its queue was carried over to the new connection of a reconnect (SetReconnect): writes
    // on it go on to that one, so the record is kept whatever SetFreeEndedRecords says.
    std::atomic<bool> carriedOver;
    // Bytes arrived since the last queued send: set by the receive loop, cleared by the sender.
    std::atomic<bool> heard;
    // A listening record (CreateServer): it carries no bytes, so every writer refuses it
    // (ENOTCONN) rather than let a failed send end the listener. Set before the record is
    // published, then only read. Beside the other small fields, in their padding.
    bool listening = false;
    // Set before the record is published, then only read. The admission that counted this
    // accepted connection (referenced; given back when the descriptor is closed), and what it
    // knows of the peer (address and port, or a Unix peer's credentials).
    Admission* admission;
    PeerKey peerKey;
    // The connection's bytes as they are, on pub.fd. Bound when the record is made.
    PlainStream plain;
    // The stream every read and write of the connection goes through (channel/stream.h):
    // &plain, or a stream layered on it that the record owns. Never null. Set before the record
    // is published; a layered one is deleted when the descriptor is closed, under the send
    // mutex and after released is set (stream is &plain again then), so a sender that found
    // released false under the send mutex may use it.
    ConnectionStream* stream;
    // What the peer of a secured connection proved of itself (null for plaintext and for
    // listening records). Set before the record is published, then only read; freed with the
    // record, so that it stays readable after the connection ended.
    PeerIdentity* peer;
    // What the connection did (GetConnectionStats); each counter has one owner: see stats.h.
    RecordCounters counters;
};

// The block of a record the library made.
inline RecordBlock* BlockOf(IPCSocket1* record) {
    return reinterpret_cast<RecordBlock*>(record);
}

// Whether a writer must refuse record: a listening record carries no bytes. Sets errno to
// ENOTCONN when it must.
inline bool RefusesWrites(IPCSocket1* record) {
    if (BlockOf(record)->listening) {
        errno = ENOTCONN;
        return true;
    }
    return false;
}

// The stream of a record (RecordBlock::stream): never null.
inline ConnectionStream* StreamOf(IPCSocket1* record) {
    return BlockOf(record)->stream;
}

// The plain stream of a record, which a layered stream writes its bytes to.
inline ConnectionStream* PlainStreamOf(IPCSocket1* record) {
    return &BlockOf(record)->plain;
}

// The side of a connection that a record is (IPCSocket1::serverSide): made by CreateClient, or
// by CreateServer and its accepts.
constexpr int kClientSide = 0;
constexpr int kServerSide = 1;

// Makes a record as the library's makers do: zeros, then fd, port, host (copied when not null)
// and serverSide. Null when memory runs out.
IPCSocket1* NewRecord(int fd, int port, const char* host, int serverSide);

// Frees a record that was never published (never returned, entered or raised). Does not
// close the descriptor.
void DeleteUnpublishedRecord(IPCSocket1* record);

// Makes stream (owned by the record from here on; layered on PlainStreamOf(record)) the
// record's stream, and peer (owned from here on; may be null) what its peer proved. Before the
// record is published, by the thread that made it. False, with neither taken, when stream is
// null (its maker ran out of memory).
bool SetStream(IPCSocket1* record, ConnectionStream* stream, PeerIdentity* peer);

// A record the library made that nothing else has seen yet, from its descriptor to the moment
// it enters a connection set or is handed on: owns the record and its descriptor, and when it
// goes with them still held, closes the descriptor and frees the record with its stream and
// its admission place (DeleteUnpublishedRecord), errno kept. The one way the endpoints make a
// record of a new descriptor. One thread.
class UnpublishedRecord {
  public:
    // Makes the record of fd (taken over) as NewRecord does, with its plain stream. When memory
    // runs out the record is null and fd is closed.
    UnpublishedRecord(UniqueFd fd, int port, const char* host, int serverSide);
    ~UnpublishedRecord();
    UnpublishedRecord(const UnpublishedRecord&) = delete;
    UnpublishedRecord& operator=(const UnpublishedRecord&) = delete;

    explicit operator bool() const { return record_ != nullptr; }
    IPCSocket1* Get() const { return record_; }

    // Takes a hold on the record for the caller (HoldRecord: the caller lets go of it with
    // ReleaseHold) and enters it into core's set (ChannelCore::Insert), whose receive loop owns
    // it, descriptor and all, from then on: the record. Null when Insert refused it (the owner
    // closing, the loop ended, abandoned set): the record stays here and is freed with it, as it
    // is when Insert throws std::bad_alloc.
    IPCSocket1* Enter(ChannelCore* core, const bool* ownerClosed,
                      const std::atomic<bool>* ownerStop,
                      const std::atomic<bool>* abandoned = nullptr);

    // Gives the record, descriptor and all, up to the caller.
    IPCSocket1* Release();
    // Closes the descriptor and frees the record now, as the destructor does; empty afterwards.
    void Reset();

  private:
    IPCSocket1* record_ = nullptr;
};

// Shuts the descriptor down unless it was closed already (resets the connection instead when
// its end is a reset: EndsWithReset). Any thread; never blocks.
void ShutdownRecord(IPCSocket1* record);

// Takes a hold on a record that something of the library still holds (RecordBlock::holds).
void HoldRecord(IPCSocket1* record);

// Lets go of a hold; the last one frees the record when freeWhenDone is set (and its queue was
// not carried over to a reconnect): its host copy, its send queue, its address lock registry
// entry and its block. Any thread, no lock held.
void ReleaseHold(IPCSocket1* record);

// Enters owner as the core whose loop serves record, before the record enters its set.
void SetOwner(IPCSocket1* record, ChannelCore* owner);

// Marks record's end as a reset (ConnectionEnd::MarkReset): the connection ends with a reset,
// not the orderly end, since part of a frame went to the system (a cut send, a send queue cut
// off by a close's deadline) or a received frame was refused, and a clean end would let the
// peer take the short stream for a whole one. The next ShutForEnd resets the connection instead
// of ending its stream, and the receive loop closes it at once, without lingering. Any thread.
inline void MarkResetEnd(IPCSocket1* record) {
    BlockOf(record)->end.MarkReset();
}

// True once the record's end was made a reset.
inline bool EndsWithReset(const IPCSocket1* record) {
    return reinterpret_cast<const RecordBlock*>(record)->end.EndsWithReset();
}

// This side ends the connection: notes the reason (the first one stays) and ends the stream
// towards the peer. This is the one place where an end of this side shuts the write side: the
// write side only while the owner's linger is set (the peer receives every byte handed to the
// system, then the end; see ChannelCore::lingerMs), both sides otherwise; and for a cut (a
// reason IsCutReason names, or MarkResetEnd before) no end of the stream at all but a reset
// (net::ResetConnection), so that a short frame is never followed by a clean end.
// Returns the owner core, referenced, with a hold on the record taken for the request (the
// caller hands both to the loop, or lets go of them with DropEndRequest); null, with neither,
// when the record has no owner or was released. Any thread, mutex of no core held.
ChannelCore* ShutForEnd(IPCSocket1* record, int reason, int error = 0);

// Lets go of what ShutForEnd returned with a non-null owner.
void DropEndRequest(IPCSocket1* record, ChannelCore* owner);

// ShutForEnd, then tells the owner's receive loop, which ends the connection after the chunk
// it is handing on, if any (the end text names the reason, and the end-of-connection
// notification follows unless the record was marked closed), and lingers. Any thread, mutex
// of no core held.
void RequestEnd(IPCSocket1* record, int reason, int error = 0);

// Why the connection ended (an IPCEndReason), or kEndNone while it is open: the reason this
// side asked, or the peer's end or the broken stream the receive loop met. It stays readable
// for as long as the record lives. Any thread.
inline int EndReasonOf(const IPCSocket1* record) {
    return reinterpret_cast<const RecordBlock*>(record)->end.Reason();
}

// The system's error code behind the record's end (errno values), 0 where none. Any thread.
inline int EndErrorOf(const IPCSocket1* record) {
    return reinterpret_cast<const RecordBlock*>(record)->end.Error();
}

// True once this side asked for the connection's end (RequestEnd, ShutForEnd) or the receive
// loop met it: nothing more of the connection is delivered.
inline bool EndRequested(const IPCSocket1* record) {
    return reinterpret_cast<const RecordBlock*>(record)->end.Ending();
}

// True once ShutdownRecord or ReleaseRecord ran on the record.
bool IsShut(IPCSocket1* record);

// Shuts the descriptor down, waits for a send in progress to give up, and closes it exactly
// once; the record has no owner afterwards. Only the descriptor's owning thread calls this.
void ReleaseRecord(IPCSocket1* record);

// Sends the answers the record's stream holds (ConnectionStream::AnswersWaiting) without
// waiting, when the record's send mutex is free; a sender that holds it sends them before its
// own bytes. True when nothing is left for the caller to send. Any thread, no lock held.
bool FlushStreamAnswers(IPCSocket1* record);

// The mutex that WriteData and the heartbeat hold around a send: IPCLock's mutex of the
// record's address.
pthread_mutex_t* SendMutex(IPCSocket1* record);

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
