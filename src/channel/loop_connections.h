// The connections one receive loop serves: which it watches, which it has paused for the layer
// above, and how each one ends (the end path, the linger, and the loop's own end). The receive
// loop (receive_loop.cpp) derives from it and adds the waits and the reads. Receive thread
// only: no other thread touches this state.
//
// A connection's end runs through its record's ConnectionEnd (channel/connection_end.h): the
// loop meets an end (the peer's, a broken stream, or one this side asked for), tells the
// layers above, lingers when it was this side's end, and releases the descriptor.
#ifndef NORV_CHANNEL_LOOP_CONNECTIONS_H
#define NORV_CHANNEL_LOOP_CONNECTIONS_H

#include <norv/ipc.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <unordered_set>
#include <vector>

#include "channel/channel_core.h"
#include "channel/connection_end.h"
#include "channel/event.h"
#include "channel/linger.h"
#include "channel/receive_hooks.h"
#include "platform/readiness.h"

namespace norv::detail {

// One recv() takes up to kReadSize bytes: a connection that streams is served with a few
// system calls per 64 KiB rather than sixteen. ProcessReceiveData of a derived class still gets
// them in chunks of at most kChunkSize.
constexpr size_t kReadSize = 64 * 1024;
constexpr int kWaitTimeoutMs = 1000;

// Whether the peer's end of a connection that this side ends has arrived: then nothing is left
// to drain, and the connection does not linger. Two-valued, and so as cheap to pass as a bool.
enum class PeerEnd : bool { kNotReceived, kReceived };

class LoopConnections {
  protected:
    LoopConnections(IPCChannel* channel, ChannelCore* core, ChannelThreads* threads)
        : channel_(channel),
          core_(core),
          hooks_(&threads->hooks),
          readiness_(threads->readiness),
          linger_(core) {}

    // ---- Serving (loop_ends.cpp) ----

    // Enters record among the served ones (and those whose streams hold bytes to take: a
    // handshake may have read some along with its last bytes), with room to list it when the
    // loop ends. False, with record in neither, when memory ran out.
    bool Track(IPCSocket1* record);

    // The loop is done with a record: it stops watching it and closes its descriptor. Its hold
    // is let go by the caller, after the end was told.
    void Forget(IPCSocket1* record);

    // ProcessReceiveData, with the boundary a callback needs: an exception that leaves it (an
    // override of a derived class) is reported as "callback exception: %s", and the loop goes
    // on with the next chunk.
    void Process(IPCSocket1* record, const char* data, int len);

    // Raises the kind 4 text in text_; what the reads handed to the layer above goes on first,
    // so that whatever was parsed before an event is queued before it.
    void Raise(IPCSocket1* record);

    // Tells the layer above that the reading pauses: what it kept back from the reads (the
    // packets it parsed and staged) enters its queue now.
    void ReadingPaused();

    void DrainWakePipe();

    // Adds record to one of the loop's sets; false when memory ran out.
    static bool Remember(std::unordered_set<IPCSocket1*>* set, IPCSocket1* record);

    // ---- Ends (loop_ends.cpp) ----

    // A read of record gave n (0: the peer's end; below 0: an error with code): report it,
    // forget the record, close its descriptor, and tell ProcessReceiveData unless the
    // application closed the record itself. An end that this side made and the loop had not
    // met yet is reported as such; nothing is left to read. reason, when not kEndNone, names
    // the cause in place of the peer's end or reset that n says.
    void EndConnection(IPCSocket1* record, long n, int code, int reason = kEndNone);

    // The end of record met for reason and error, with its text already in text_.
    void EndWithText(IPCSocket1* record, int reason, int error);

    // The end of a connection that this side made (its end was asked): the text names the
    // reason, the record leaves the set, ProcessReceiveData hears of the end unless the record
    // was marked closed, and the connection lingers unless the peer's end has arrived
    // (PeerEnd::kReceived) or the linger is 0. A record the loop has forgotten already, or that
    // lingers, is left alone.
    void EndHere(IPCSocket1* record, PeerEnd peerEnd);

    // This side ends the connection of record for reason now, as its other ends are met
    // ("SelectRecv end: <reason>", then the end-of-connection notification, and the linger): for
    // want of memory for its bytes, or for idleness.
    void EndFor(IPCSocket1* record, int reason);

    // A record the wait found ready whose end is under way: a lingering one is drained, one this
    // side ended since the last pass is ended now (nothing more of it is delivered) and drained
    // if it lingers. False, doing nothing, for an open record.
    bool ReadEnding(IPCSocket1* record);

    // Reads what a lingering connection received and drops it; its end closes it.
    void DrainLingering(IPCSocket1* record);

    // Closes the lingering connections whose time has passed. Costs nothing while none lingers.
    void CheckLingers();

    // The loop ends: no record can arrive any more, and every connection it still serves is
    // ended without further events or deliveries. With a linger, they linger together for at
    // most that long (what arrives is dropped) before every descriptor is closed, and no
    // longer than the deadline of the Close() that ended the channel (ChannelCore::closeByMs).
    void Finish();

    // ---- Pausing (loop_pause.cpp) ----

    // The layer above may not take record's bytes now: the loop stops watching it (it stays
    // ready, and would make every wait return at once) until CheckPaused finds it may.
    void Pause(IPCSocket1* record);

    // Watches record again if it was paused (watch false: only forgets that it was, for a record
    // about to be forgotten).
    void Unpause(IPCSocket1* record, bool watch = true);

    // Watches again the paused records that the layer above may now read: every one once it
    // lets go, else the one it serves first (ReceiveHooks::AdmitsAllPaused). Costs nothing while
    // none is paused, and no more for many paused records than for one while they stay paused.
    void CheckPaused();

    IPCChannel* const channel_;
    ChannelCore* const core_;
    const std::atomic<ReceiveHooks*>* const hooks_;
    Readiness& readiness_;                     // The wake pipe and every tracked record with
                                               // inReadSet 1.
    std::unordered_set<IPCSocket1*> tracked_;  // Every record served.
    std::vector<IPCSocket1*> arriving_;        // Taken from the core's arrivals this pass.
    std::vector<IPCSocket1*> ending_;          // Taken from the core's endings this pass.
    Linger linger_;                            // Ended here, read until their end.
    bool behind_ = false;                      // A read filled the buffer since the last pause.
    const std::unique_ptr<char[]> buffer_{new char[kReadSize]};
    // The connections whose streams hold bytes to take, and those whose streams' answers wait
    // for room.
    std::unordered_set<IPCSocket1*> buffered_;
    std::unordered_set<IPCSocket1*> answering_;
    char text_[kEventTextSize] = {};

  private:
    // The end path's steps (loop_ends.cpp).
    bool WillReconnect(IPCSocket1* record) const;
    void LeaveSet(IPCSocket1* record);
    void TellEnd(IPCSocket1* record);
    void StopLinger(IPCSocket1* record);
    void TakeLastArrivals();
    void EndAtFinish(IPCSocket1* record, int64_t closeBy);
    void LingerTogether();

    // Registers record for readiness again after a pause (loop_pause.cpp).
    void WatchAgain(IPCSocket1* record);

    std::unordered_set<IPCSocket1*> paused_;  // Not watched for now (Pause).
    std::vector<IPCSocket1*> resuming_;       // Taken from paused_ by CheckPaused.
    // Finish's list of tracked_, with room for all of them made by Track.
    std::vector<IPCSocket1*> closing_;
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_LOOP_CONNECTIONS_H
