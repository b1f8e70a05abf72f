// SelectRecv: body of the channel's receive thread, one per constructed channel.
//   Started by the IPCChannel constructor; joined by StopThreads() (the destructors).
//   Each pass takes the records that arrived in the set and registers them for readiness, finds
//   the connections with bytes to read (without waiting while some are ready; otherwise waiting
//   up to one second, with the core's wake pipe among the descriptors), and reads each ready one
//   once (up to 64 KiB, handed on in chunks of at most 4096 bytes to a class that derives from
//   the channel). Any number of connections, whatever their descriptor numbers.
//   Close() wakes it on clientCond and in its wait; it ends at the end of that pass.
//   While the idle timeout is set, a liveness tick (channel/liveness.h) runs at most every
//   sixth of it, after the reads of a pass or a held wait, and the waits end in time for it:
//   it sends heartbeats on quiet connections and ends the silent ones.
//   Holds clientMutex only to take arrivals and to erase an ended record, never across the
//   wait, recv(), the listen callback or ProcessReceiveData.
//   Owns the descriptors of the connections it serves: it alone closes them, when it forgets a
//   connection, after it has stopped watching them.
//   Every connection is read through its stream (channel/stream.h) by one read routine
//   (direct reads, the heartbeat rule, chunks); a layered stream's bytes take the same path.
//   What a stream still holds after a read's worth (or held back by the queue limit) is taken
//   in the next pass that reads, before the loop waits; answers a stream has to send meanwhile
//   go out without waiting, and are tried again each pass until the socket took them.
#include <norv/ipc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "channel/activity.h"
#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/heartbeat.h"
#include "channel/liveness.h"
#include "channel/receive_hooks.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "channel/stream.h"
#include "channel/watch.h"
#include "lock/mutex_guard.h"
#include "platform/assert.h"
#include "platform/net.h"
#include "platform/readiness.h"

namespace norv::detail {
namespace {

// One recv() takes up to kReadSize bytes: a connection that streams is served with a few
// system calls per 64 KiB rather than sixteen. ProcessReceiveData of a derived class still gets
// them in chunks of at most kChunkSize.
constexpr size_t kReadSize = 64 * 1024;
constexpr int kWaitTimeoutMs = 1000;
// Pause after a wait that failed for want of memory, so the loop does not spin on it.
constexpr int kFailedWaitPauseMs = 50;
// Longest wait while a stream's answer waits for room in its socket.
constexpr int kFlushRetryMs = 10;

// Whether the peer's end of a connection that this side ends has arrived: then nothing is left
// to drain, and the connection does not linger. Two-valued, and so as cheap to pass as a bool.
enum class PeerEnd : bool { kNotReceived, kReceived };

// The loop's own state; only the receive thread touches it.
class ReceiveLoop {
  public:
    ReceiveLoop(IPCChannel* channel, ChannelCore* core, ChannelThreads* threads)
        : channel_(channel),
          core_(core),
          hooks_(&threads->hooks),
          readiness_(threads->readiness),
          poll_(&core->busyPoll),
          liveness_(core) {}

    void Run() {
        while (!ChannelThreads::Stopping(channel_)) {
            if (!OpenReadiness()) {
                continue;
            }
            TakeArrivals();
            if (ReadsHeld()) {
                held_ = true;
                WaitWhileHeld();
                CheckLiveness();
                CheckLingers();
                CheckPaused();
                continue;
            }
            if (held_) {
                held_ = false;
                liveness_.Resumed();
            }
            int ready = FindReady();
            if (ready < 0) {
                ReportFailedWait();
                continue;
            }
            ReadReady(ready);
            ServeBuffered();
            CheckLiveness();
            CheckLingers();
            CheckPaused();
        }
        Finish();
    }

  private:
    // The event set is made with the channel; should the system have refused it, the loop
    // reports that as a failed wait and tries again after a pause. False while there is none.
    bool OpenReadiness() {
        if (wakeWatched_) {
            return true;
        }
        if (readiness_.Open() &&
            (core_->wakeRead < 0 || readiness_.Add(core_->wakeRead, nullptr))) {
            wakeWatched_ = true;
            return true;
        }
        ReportFailedWait();
        return false;
    }

    // Waits while there is nothing to serve, then registers the records that arrived.
    void TakeArrivals() {
        if (tracked_.empty()) {
            ReadingPaused();  // The loop may wait for arrivals below.
        }
        arriving_.clear();
        ending_.clear();
        {
            MutexGuard hold(core_->mutex);
            while (core_->arrivals.empty() && tracked_.empty() &&
                   !ChannelThreads::Stopping(channel_)) {
                pthread_cond_wait(&core_->cond, core_->mutex.native());
            }
            arriving_.swap(core_->arrivals);
            ending_.swap(core_->endings);
        }
        for (IPCSocket1* record : arriving_) {
            if (!Track(record)) {
                // Not watched, it would never be read or seen to end: it ends at once.
                FormatEventText(text_, "SelectRecv end: %s", EndReasonText(kEndNoMemory));
                EndWithText(record);
                continue;
            }
            if (readiness_.Add(record->fd, record)) {
                record->inReadSet = 1;
            } else {
                // Not watched, it would never be read or seen to end: it ends at once.
                EndConnection(record, -1, errno);
            }
        }
        for (IPCSocket1* record : ending_) {
            EndHere(record, PeerEnd::kNotReceived);
            ReleaseHold(record);  // The request's.
        }
    }

    // Enters record among the served ones (and those whose streams hold bytes to take: a
    // handshake may have read some along with its last bytes), with room to list it when the
    // loop ends. False, with record in neither, when memory ran out.
    bool Track(IPCSocket1* record) {
        try {
            closing_.reserve(tracked_.size() + 1);
            tracked_.insert(record);
            if (StreamOf(record)->Buffered()) {
                buffered_.insert(record);
            }
            return true;
        } catch (const std::bad_alloc&) {
            tracked_.erase(record);
            return false;
        }
    }

    // The connection of record ends for want of memory for its bytes, as this side's other ends
    // do ("SelectRecv end: out of memory", then the end-of-connection notification, and the
    // linger).
    void EndForMemory(IPCSocket1* record) {
        if (ChannelCore* owner = ShutForEnd(record, kEndNoMemory)) {
            DropEndRequest(record, owner);
        }
        EndHere(record, PeerEnd::kNotReceived);
    }

    // Finds the connections with bytes to read. While peers keep the loop busy, a look that
    // does not wait finds them at a fraction of the cost of a wait that prepares to sleep.
    // When none is ready, what the reads kept back goes on to the layer above (one hand-over,
    // and at most one wake-up of its thread, per run of reads), and the loop waits; with a busy
    // poll set (SetBusyPoll) it first looks again for up to that long after its last reads.
    // Returns the number found, 0 after the time-out, or -1 with errno.
    int FindReady() {
        int ready = readiness_.Wait(0);
        if (ready == 0 && !buffered_.empty()) {
            return 0;  // Bytes wait in a stream: no wait before they are taken.
        }
        if (ready == 0) {
            ReadingPaused();  // Nothing more to read at once.
            while (ready == 0 && poll_.Polling() && !ChannelThreads::Stopping(channel_)) {
                CpuRelax();
                ready = readiness_.Wait(0);
            }
        }
        if (ready == 0) {
            int limit = LingerWaitLimit(liveness_.WaitLimit(kWaitTimeoutMs));
            if (!answering_.empty()) {
                limit = std::min(limit, kFlushRetryMs);
            }
            ready = readiness_.Wait(limit);
        }
        if (ready < 0 && errno == EINTR) {
            return 0;
        }
        return ready;
    }

    // Reads every connection found ready once, in the order the wait reported them.
    void ReadReady(int ready) {
        ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
        for (int i = 0; i < ready; ++i) {
            auto* record = static_cast<IPCSocket1*>(readiness_.Tag(i));
            if (record == nullptr) {
                DrainWakePipe();
            } else if (hooks != nullptr && !BlockOf(record)->lingering && !EndRequested(record) &&
                       !hooks->Admits(record)) {
                Pause(record);
            } else {
                Read(record);
            }
        }
        if (ready > 0) {
            poll_.Finished();  // A busy poll runs from the end of the reads.
        }
    }

    // Every registered descriptor is open (only this thread closes them, after removing them),
    // so a failed wait is the system's (memory): report it and pause briefly instead of
    // spinning. Close() still wakes the pause.
    void ReportFailedWait() {
        FormatEventText(text_, "SelectRecv select() failed: %d", -1);
        Raise(nullptr);
        PauseOnWakePipe(kFailedWaitPauseMs);
    }

    // The layer above holds as much as it may: no connection is read until it lets go. The
    // loop waits on the wake pipe alone (the connections stay ready), for at most a second
    // before it asks again; arrivals and Close() write the pipe too.
    bool ReadsHeld() {
        ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
        return hooks != nullptr && hooks->ReadsHeld();
    }

    void WaitWhileHeld() {
        ReadingPaused();
        PauseOnWakePipe(LingerWaitLimit(liveness_.WaitLimit(kWaitTimeoutMs)));
    }

    // Waits up to ms for the wake pipe (a plain pause without one), then empties it.
    void PauseOnWakePipe(int ms) {
        if (core_->wakeRead >= 0) {
            net::PollOne(core_->wakeRead, net::kPollIn, ms, nullptr);
        } else {
            net::SleepMs(ms);
        }
        DrainWakePipe();
    }

    // The liveness tick, when one is due: heartbeats first, then the end of every connection
    // that stayed silent for the idle timeout, as if its peer had closed it.
    void CheckLiveness() {
        if (!liveness_.Due()) {
            return;
        }
        silent_.clear();
        try {
            // Room for every connection: the tick lists the silent ones without allocating.
            silent_.reserve(tracked_.size());
        } catch (const std::bad_alloc&) {
            return;  // Still due: the next pass tries again.
        }
        int timeout = liveness_.Tick(tracked_, held_, &silent_);
        for (IPCSocket1* record : silent_) {
            FormatEventText(text_, "SelectRecv idle timeout: no data for %d ms", timeout);
            Raise(record);
            if (ChannelCore* owner = ShutForEnd(record, kEndIdle)) {
                DropEndRequest(record, owner);
            }
            EndHere(record, PeerEnd::kNotReceived);
        }
    }

    void DrainWakePipe() {
        if (core_->wakeRead < 0) {
            return;
        }
        net::DrainWakePipe(core_->wakeRead);
    }

    void Read(IPCSocket1* record) {
        NORV_ASSERT(record->inReadSet != 0 && tracked_.count(record) != 0,
                    "the wait reported a record the loop does not watch");
        if (BlockOf(record)->lingering) {
            DrainLingering(record);
            return;
        }
        if (EndRequested(record)) {
            // Ended by this side since the last pass: nothing more of it is delivered.
            EndHere(record, PeerEnd::kNotReceived);
            if (BlockOf(record)->lingering) {
                DrainLingering(record);
            }
            return;
        }
        ReadStream(record, ReadSource::kConnection);
    }

    // The one read routine of every connection: reads its stream into the layer's direct
    // target or the loop's buffer, and hands on what came, up to one read's worth; a stream that
    // holds more is served again in the next pass, before the loop waits (buffered_). A stream
    // that could not grow leaves its connection broken: it ends for want of memory.
    void ReadStream(IPCSocket1* record, ReadSource source) {
        try {
            TakeStream(record, source);
        } catch (const std::bad_alloc&) {
            EndForMemory(record);
        }
    }

    void TakeStream(IPCSocket1* record, ReadSource source) {
        ConnectionStream* stream = StreamOf(record);
        buffered_.erase(record);
        ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
        size_t delivered = 0;
        for (;;) {
            char* at = buffer_.get();
            size_t room = kReadSize;
            size_t after = 0;
            const bool direct = hooks != nullptr && hooks->DirectTarget(record, &at, &room, &after);
            NoteTarget(direct, at, room, after);
            after = std::min(after, kReadSize);
            iovec parts[2] = {{at, room}, {buffer_.get(), after}};
            char reason[kEventTextSize] = {};
            StreamRead got;
            do {
                got = stream->Read(parts, after == 0 ? 1 : 2, source, reason);
            } while (got.kind == StreamRead::kError && got.code == EINTR);
            // Only the first read of a pass reads the connection.
            source = ReadSource::kBufferedOnly;
            if (got.arrived != 0) {
                NoteReceived(record);
            }
            if (stream->AnswersWaiting()) {
                FlushStreamAnswers(record);  // What is left is tried again below.
            }
            if (got.kind == StreamRead::kNothing) {
                break;
            }
            if (got.kind == StreamRead::kBroken && EndRequested(record)) {
                got.kind = StreamRead::kEnd;  // This side ended it: nothing is left to read.
            }
            if (got.kind == StreamRead::kEnd || got.kind == StreamRead::kError) {
                const long n = got.kind == StreamRead::kEnd ? 0 : -1;
                EndConnection(record, n, got.code);
                return;
            }
            if (got.kind == StreamRead::kBroken) {
                FormatEventText(text_, "SelectRecv %s", reason);
                EndWithText(record);
                return;
            }
            if (!HandOnStream(record, hooks, direct, got.n, room, after)) {
                return;  // Ended: the record and its stream are gone.
            }
            delivered += got.n;
            if (!stream->Buffered()) {
                break;
            }
            if (delivered >= kReadSize) {
                if (!Remember(&buffered_, record)) {
                    EndForMemory(record);  // Its bytes would wait for the connection's next.
                    return;
                }
                behind_ = true;
                break;
            }
        }
        if (!FlushStreamAnswers(record) && !Remember(&answering_, record)) {
            EndForMemory(record);  // Its answer would never be sent.
        }
    }

    // Hands on the n bytes a read of a stream wrote into its target: the payload part to the
    // layer that gave a direct target, the rest (or all, without one) from buffer_ as a chunk,
    // unless it is the heartbeat. False when it ended the connection.
    bool HandOnStream(IPCSocket1* record, ReceiveHooks* hooks, bool direct, size_t n, size_t room,
                      size_t after) {
        NORV_ASSERT(n <= room + after, "a read gave more bytes than it had room for");
        if (n == room + after && room + after >= kReadSize) {
            behind_ = true;  // More bytes are likely waiting.
        }
        if (direct) {
            size_t into = std::min(n, room);
            hooks->DirectReceived(record, into);
            if (n == into) {
                return true;
            }
            // The bytes past the payload are an ordinary read of their own.
            n -= into;
            NORV_ASSERT(n <= after, "bytes past the payload beyond the buffer's part of the read");
        }
        if (ChannelThreads::IsHeartbeatChunk(channel_, record, buffer_.get(),
                                             static_cast<int>(n))) {
            FormatEventText(text_, "SelectRecv Heart Test Receive: %ld", static_cast<long>(n));
            Raise(record);
            return true;
        }
        return HandOnRead(record, n);
    }

    // The rules of a read's target (ReceiveHooks::DirectTarget): a direct target is at least one
    // byte of the layer's own (a read of none would look like the peer's end); without one, the
    // read goes to the loop's whole buffer, which the hooks left as it was.
    void NoteTarget(bool direct, const char* at, size_t room, size_t after) const {
        NORV_ASSERT(!direct || (at != nullptr && room > 0), "a direct read target without room");
        NORV_ASSERT(direct || (at == buffer_.get() && room == kReadSize && after == 0),
                    "hooks without a direct target changed the read's target");
    }

    // What every read that gave bytes records: the activity stamp, the time of the last chunk
    // read (for the idle timeout), and that bytes arrived since the last queued send.
    void NoteReceived(IPCSocket1* record) {
        StampActivity(record);
        RecordBlock* block = BlockOf(record);
        block->lastReceivedMs = MonotonicMilliseconds();
        if (!block->heard.load(std::memory_order_relaxed)) {
            block->heard.store(true, std::memory_order_relaxed);
        }
    }

    // ProcessReceiveData, with the boundary a callback needs: an exception that leaves it (an
    // override of a derived class) is reported as "callback exception: %s", and the loop goes
    // on with the next chunk.
    void Process(IPCSocket1* record, const char* data, int len) {
        try {
            channel_->ProcessReceiveData(record, data, len);
        } catch (const std::exception& e) {
            ReadingPaused();
            ReportCallbackException(channel_, record, e.what());
        } catch (...) {
            ReadingPaused();
            ReportCallbackException(channel_, record, "unknown");
        }
    }

    // Adds record to one of the loop's sets; false when memory ran out.
    static bool Remember(std::unordered_set<IPCSocket1*>* set, IPCSocket1* record) {
        try {
            set->insert(record);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // The streams that still hold bytes, then those whose answers still wait for room. Not
    // while the reads are held.
    void ServeBuffered() {
        if (!buffered_.empty()) {
            try {
                serving_.assign(buffered_.begin(), buffered_.end());
            } catch (const std::bad_alloc&) {
                serving_.clear();  // They stay in buffered_, for the next pass.
            }
            for (IPCSocket1* record : serving_) {
                // Ended by an earlier one's callback meanwhile? Then it left buffered_.
                if (buffered_.count(record) == 0 || ReadsHeld()) {
                    continue;
                }
                if (EndRequested(record)) {
                    EndHere(record, PeerEnd::kNotReceived);
                    continue;
                }
                ReadStream(record, ReadSource::kBufferedOnly);
            }
        }
        for (auto it = answering_.begin(); it != answering_.end();) {
            if (FlushStreamAnswers(*it)) {
                it = answering_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Hands the n bytes read into buffer_ to ProcessReceiveData in chunks it may take, and ends
    // the connection when a chunk asked for that (the rest of the read goes nowhere). False
    // when it ended the connection.
    bool HandOnRead(IPCSocket1* record, size_t n) {
        if (chunkLimit_ == 0) {
            ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
            chunkLimit_ = hooks != nullptr ? std::max(hooks->ChunkLimit(), kChunkSize) : kChunkSize;
        }
        NORV_ASSERT(n > 0 && n <= kReadSize, "a read handed on that is empty or beyond the buffer");
        NORV_ASSERT(chunkLimit_ >= kChunkSize, "a chunk limit below the derived classes' chunk");
        for (size_t offset = 0; offset < n;) {
            size_t chunk = std::min(n - offset, chunkLimit_);
            Process(record, buffer_.get() + offset, static_cast<int>(chunk));
            offset += chunk;
            if (EndRequested(record)) {
                EndHere(record, PeerEnd::kNotReceived);  // The rest of the read goes nowhere.
                return false;
            }
        }
        return true;
    }

    // The end of a connection: report it, forget the record, close its descriptor, and tell
    // ProcessReceiveData unless the application closed the record itself. An end that this side
    // made and the loop had not met yet is reported as such; nothing is left to read.
    void EndConnection(IPCSocket1* record, long n, int code) {
        if (EndRequested(record)) {
            EndHere(record, PeerEnd::kReceived);
            return;
        }
        FormatEventText(text_, "SelectRecv recv: readed: %ld,code: %d", n, code);
        EndWithText(record);
    }

    // The end of a connection that this side made (its record's endReason is set): the text
    // names the reason, the record leaves the set, ProcessReceiveData hears of the end unless
    // the record was marked closed, and the connection lingers (see StartLinger) unless the
    // peer's end has arrived (PeerEnd::kReceived) or the linger is 0. A record the loop has
    // forgotten already, or that lingers, is left alone.
    void EndHere(IPCSocket1* record, PeerEnd peerEnd) {
        if (BlockOf(record)->lingering || tracked_.count(record) == 0) {
            return;
        }
        // A lingering connection is only drained: nothing its stream holds goes on.
        buffered_.erase(record);
        answering_.erase(record);
        FormatEventText(text_, "SelectRecv end: %s", EndReasonText(EndReasonOf(record)));
        Raise(record);
        // Before the heartbeat thread can learn of the end and make the connection again.
        if (EndQueue(record, WillReconnect(record))) {
            MarkResetEnd(record);  // A frame of the queue was cut short.
        }
        {
            MutexGuard hold(core_->mutex);
            core_->sockets.erase(record);
            pthread_cond_broadcast(&core_->ended);  // Its heartbeat, if any, ends now.
        }
        // A connection reset is closed at once: nothing of it is to reach the peer any more.
        const int64_t linger = LingerLeft(record, 0);
        const bool lingers = peerEnd != PeerEnd::kReceived && linger > 0 &&
                             !EndsWithReset(record) && record->inReadSet != 0 &&
                             StartLinger(record, linger);
        if (!lingers) {
            if (peerEnd != PeerEnd::kReceived && linger <= 0 && LingerSet()) {
                LingerRanOut(record);  // The close's deadline passed before this end.
            }
            Forget(record);
        }
        TellEnd(record);
        if (!lingers) {
            ReleaseHold(record);  // The loop's; once it lingers, when the linger ends.
        }
    }

    // The end of the connection as the layers above learn of it: ProcessReceiveData(record,
    // null, 0) unless the application closed the record itself, and in that case the packet
    // layer's quiet end. Whether the record is freed once nothing refers to it any more
    // (SetFreeEndedRecords) is decided here, with the end.
    void TellEnd(IPCSocket1* record) {
        const bool free = core_->freeEndedRecords.load(std::memory_order_relaxed);
        BlockOf(record)->freeWhenDone.store(free, std::memory_order_relaxed);
        ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
        if (!MarkClosed(record)) {
            if (hooks != nullptr) {
                hooks->EndedQuietly(record, free);
            }
            return;
        }
        // The layer above may keep a hold for the end it queues, until it is delivered.
        HoldRecord(record);
        if (hooks != nullptr) {
            hooks->OfferEndHold(record);
        }
        Process(record, nullptr, 0);
        if (hooks == nullptr || !hooks->TookEndHold(record)) {
            ReleaseHold(record);
        }
    }

    // How long a connection whose end is made now lingers: the linger, or what is left of it
    // when the Close() that ended the connection (its RecordBlock::endByMs, or else closeByMs
    // when not 0) is to be done sooner, for that close writes the queues and lingers within one
    // linger. 0 or less: it is closed at once.
    int64_t LingerLeft(IPCSocket1* record, int64_t closeByMs) const {
        const int setting = core_->lingerMs.load(std::memory_order_relaxed);
        const int64_t linger = setting < 0 ? kNoLingerLimitMs : setting;
        int64_t by = BlockOf(record)->endByMs.load(std::memory_order_relaxed);
        if (by == 0) {
            by = closeByMs;
        }
        if (linger <= 0 || by == 0) {
            return linger;
        }
        return std::min(linger, by - MonotonicMilliseconds());
    }

    // The record stays watched for ms: what arrives is read and dropped, and the descriptor is
    // closed once the peer's end (or an error) arrives or the time has passed. Its write side
    // was shut down when the end was asked for, so the peer receives every byte this side had
    // handed to the system and then the end, instead of the reset that closing a socket with
    // unread bytes (or receiving bytes on one shut for reading) makes, which would throw away
    // what the peer had not read yet. False when no memory was left to list it: the caller
    // closes it at once instead.
    bool StartLinger(IPCSocket1* record, int64_t ms) {
        try {
            lingering_.push_back(record);
        } catch (const std::bad_alloc&) {
            return false;
        }
        Unpause(record);  // What arrives is read and dropped, whatever the layer above holds.
        RecordBlock* block = BlockOf(record);
        block->lingering = true;
        const int64_t now = MonotonicMilliseconds();
        block->lingerUntilMs = now + ms;
        // Silence is measured from here on (LingerDue): the peer had been quiet, or the end
        // would not have been made for idleness.
        block->lastReceivedMs = now;
        if (lingering_.size() == 1 || LingerDue(block) < nextLingerMs_) {
            nextLingerMs_ = LingerDue(block);
        }
        return true;
    }

    // Reads what a lingering connection received and drops it; its end closes it.
    void DrainLingering(IPCSocket1* record) {
        ssize_t n;
        do {
            n = net::ReceiveBytes(record->fd, buffer_.get(), kReadSize);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            StopLinger(record);
            return;
        }
        BlockOf(record)->lastReceivedMs = MonotonicMilliseconds();
    }

    // Whether the channel lingers at all (SetLinger not 0).
    bool LingerSet() const { return core_->lingerMs.load(std::memory_order_relaxed) != 0; }

    // When a lingering connection is closed without its peer's end: when its linger runs out,
    // and, for one without a limit (SetLinger(-1)), once no byte arrived for the idle timeout
    // (SetIdleTimeout, when set).
    int64_t LingerDue(const RecordBlock* block) const {
        if (block->lingerUntilMs < kNoLingerLimitMs) {
            return block->lingerUntilMs;
        }
        const int idle = core_->idleTimeoutMs.load(std::memory_order_relaxed);
        return idle > 0 ? block->lastReceivedMs + idle : block->lingerUntilMs;
    }

    // The linger of record ran out before the peer's end. If the peer has not acknowledged all
    // that this side sent (it did not read it in time), closing in order would leave the rest,
    // as often as not part of a frame, with the system, whose retries end for good when the
    // peer's next bytes meet the closed socket: the close resets the connection instead, so
    // that the peer sees an error rather than a stream that may stop anywhere.
    static void LingerRanOut(IPCSocket1* record) {
        if (net::UnacknowledgedBytes(record->fd) > 0) {
            net::SetResetOnClose(record->fd);
        }
    }

    void StopLinger(IPCSocket1* record) {
        BlockOf(record)->lingering = false;
        auto it = std::find(lingering_.begin(), lingering_.end(), record);
        NORV_ASSERT(it != lingering_.end(), "a lingering record missing from the lingering list");
        if (it != lingering_.end()) {
            *it = lingering_.back();
            lingering_.pop_back();
        }
        Forget(record);
        ReleaseHold(record);
    }

    // Closes the lingering connections whose time has passed. Costs nothing while none lingers.
    void CheckLingers() {
        if (lingering_.empty()) {
            return;
        }
        const int64_t now = MonotonicMilliseconds();
        if (now < nextLingerMs_) {
            return;
        }
        int64_t next = INT64_MAX;
        for (size_t i = 0; i < lingering_.size();) {
            IPCSocket1* record = lingering_[i];
            RecordBlock* block = BlockOf(record);
            const int64_t due = LingerDue(block);
            if (due <= now) {
                block->lingering = false;
                lingering_[i] = lingering_.back();
                lingering_.pop_back();
                LingerRanOut(record);
                Forget(record);
                ReleaseHold(record);
            } else {
                next = std::min(next, due);
                ++i;
            }
        }
        nextLingerMs_ = next;
    }

    // The longest the loop may wait before the next lingering connection is due: at most
    // longest.
    int LingerWaitLimit(int longest) const {
        if (lingering_.empty()) {
            return longest;
        }
        int64_t left = nextLingerMs_ - MonotonicMilliseconds();
        return static_cast<int>(std::clamp<int64_t>(left, 0, longest));
    }

    // The layer above may not take record's bytes now: the loop stops watching it (it stays
    // ready, and would make every wait return at once) until CheckPaused finds it may.
    void Pause(IPCSocket1* record) {
        RecordBlock* block = BlockOf(record);
        if (block->paused || record->inReadSet == 0) {
            return;
        }
        try {
            paused_.insert(record);
            resuming_.reserve(paused_.size());  // CheckPaused lists them without allocating.
        } catch (const std::bad_alloc&) {
            paused_.erase(record);
            return;  // Watched still: the loop asks again at its next readiness.
        }
        readiness_.Remove(record->fd);
        block->paused = true;
    }

    // Watches record again if it was paused (watch false: only forgets that it was, for a record
    // about to be forgotten).
    void Unpause(IPCSocket1* record, bool watch = true) {
        RecordBlock* block = BlockOf(record);
        if (!block->paused) {
            return;
        }
        block->paused = false;
        const size_t erased = paused_.erase(record);
        NORV_ASSERT(erased == 1, "a paused record missing from the paused set");
        (void)erased;
        if (watch) {
            WatchAgain(record);
        }
    }

    // Registers record for readiness again after a pause.
    void WatchAgain(IPCSocket1* record) {
        if (!readiness_.Add(record->fd, record)) {
            // Without memory to watch it, it would never be read again: it ends.
            RequestEnd(record, kEndRefused);
        }
    }

    // Watches again the paused records that the layer above may now read: every one once it
    // lets go, else the one it serves first (ReceiveHooks::AdmitsAllPaused). Costs nothing while
    // none is paused, and no more for many paused records than for one while they stay paused.
    void CheckPaused() {
        if (paused_.empty()) {
            return;
        }
        ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
        IPCSocket1* first = nullptr;
        if (hooks != nullptr && !hooks->AdmitsAllPaused(&first)) {
            // The layer may name a record of its own that is not this loop's (a test's).
            if (first != nullptr && tracked_.count(first) != 0 && BlockOf(first)->paused) {
                Unpause(first);
            }
            return;
        }
        // All of them: the list is emptied at once rather than searched for each.
        resuming_.assign(paused_.begin(), paused_.end());
        paused_.clear();
        for (IPCSocket1* record : resuming_) {
            BlockOf(record)->paused = false;
            WatchAgain(record);
        }
    }

    // The loop is done with a record: it stops watching it and closes its descriptor. Its hold
    // is let go by the caller, after the end was told.
    void Forget(IPCSocket1* record) {
        Unpause(record, /*watch=*/false);
        if (tracked_.erase(record) != 0 && record->inReadSet != 0) {
            readiness_.Remove(record->fd);
        }
        buffered_.erase(record);
        answering_.erase(record);
        ReleaseRecord(record);
    }

    // EndConnection with the text already in text_.
    void EndWithText(IPCSocket1* record) {
        Raise(record);
        // Before the heartbeat thread can learn of the end and make the connection again. The
        // peer made this end: what the system holds still goes to it (a peer that only
        // half-closed reads on), as the carry-over of a reconnect counts on.
        EndQueue(record, WillReconnect(record));
        {
            MutexGuard hold(core_->mutex);
            core_->sockets.erase(record);
            pthread_cond_broadcast(&core_->ended);  // Its heartbeat, if any, ends now.
        }
        Forget(record);
        TellEnd(record);
        ReleaseHold(record);
    }

    // Whether the heartbeat thread makes the ended connection of record again (SetReconnect): a
    // client connection that the application did not close.
    bool WillReconnect(IPCSocket1* record) const {
        return core_->reconnectFirstMs.load(std::memory_order_relaxed) > 0 &&
               record->serverSide == 0 && record->host != nullptr &&
               !BlockOf(record)->appClosed.load(std::memory_order_acquire);
    }

    // Raises the kind 4 text in text_; what the reads handed to the layer above goes on first,
    // so that whatever was parsed before an event is queued before it.
    void Raise(IPCSocket1* record) {
        ReadingPaused();
        RaiseText(channel_, record, text_);
    }

    // Tells the layer above that the reading pauses: what it kept back from the reads (the
    // packets it parsed and staged) enters its queue now.
    void ReadingPaused() {
        if (ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire)) {
            hooks->ReadingPaused(behind_);
        }
        behind_ = false;
    }

    // The loop ends: no record can arrive any more, and every connection it still serves is
    // ended without further events or deliveries. With a linger, they linger together for at
    // most that long (what arrives is dropped) before every descriptor is closed, and no
    // longer than the deadline of the Close() that ended the channel (ChannelCore::closeByMs).
    void Finish() {
        ReadingPaused();
        {
            MutexGuard hold(core_->mutex);
            core_->loopRunning = false;
            pthread_cond_broadcast(&core_->ended);
            arriving_.swap(core_->arrivals);
            core_->arrivals.clear();
            ending_.swap(core_->endings);
        }
        for (IPCSocket1* record : arriving_) {
            if (!Track(record)) {
                Forget(record);  // Never watched: its descriptor is closed at once.
                ReleaseHold(record);
            }
        }
        for (IPCSocket1* record : ending_) {
            ReleaseHold(record);  // Requests that came too late: every connection ends below.
        }
        const int64_t closeBy = core_->closeByMs.load(std::memory_order_relaxed);
        const bool free = core_->freeEndedRecords.load(std::memory_order_relaxed);
        ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
        closing_.assign(tracked_.begin(), tracked_.end());
        for (IPCSocket1* record : closing_) {
            RecordBlock* block = BlockOf(record);
            if (block->lingering) {
                // Lingering since an earlier end: done by the close's deadline too.
                if (closeBy != 0 && block->lingerUntilMs > closeBy) {
                    block->lingerUntilMs = closeBy;
                    nextLingerMs_ = std::min(nextLingerMs_, closeBy);
                }
                continue;
            }
            if (EndQueue(record, /*keepWhole=*/false)) {
                MarkResetEnd(record);  // Reset below, at once, rather than lingering.
            }
            // Ended without a notification, as Close() ends them.
            BlockOf(record)->freeWhenDone.store(free, std::memory_order_relaxed);
            if (hooks != nullptr) {
                hooks->EndedQuietly(record, free);
            }
            // A record that arrived after the loop's last pass is watched now, to linger too.
            const int64_t linger = LingerLeft(record, closeBy);
            if (linger > 0 && record->inReadSet == 0 && readiness_.Add(record->fd, record)) {
                record->inReadSet = 1;
            }
            if (linger > 0 && record->inReadSet != 0 && !EndsWithReset(record) &&
                StartLinger(record, linger)) {
                if (ChannelCore* owner = ShutForEnd(record, kEndClosed)) {
                    DropEndRequest(record, owner);
                }
            } else {
                if (linger <= 0 && LingerSet()) {
                    LingerRanOut(record);  // The close's deadline passed.
                }
                Forget(record);
                ReleaseHold(record);
            }
        }
        while (!lingering_.empty()) {
            int ready = readiness_.Wait(LingerWaitLimit(kWaitTimeoutMs));
            if (ready < 0 && errno != EINTR) {
                break;
            }
            for (int i = 0; i < ready; ++i) {
                auto* record = static_cast<IPCSocket1*>(readiness_.Tag(i));
                if (record == nullptr) {
                    DrainWakePipe();
                } else if (BlockOf(record)->lingering) {
                    DrainLingering(record);
                }
            }
            CheckLingers();
        }
        closing_.assign(tracked_.begin(), tracked_.end());
        for (IPCSocket1* record : closing_) {
            if (BlockOf(record)->lingering) {
                LingerRanOut(record);  // Left when the wait failed.
            }
            BlockOf(record)->lingering = false;
            Forget(record);
            ReleaseHold(record);
        }
        lingering_.clear();
        tracked_.clear();
    }

    IPCChannel* const channel_;
    ChannelCore* const core_;
    const std::atomic<ReceiveHooks*>* const hooks_;
    Readiness& readiness_;      // The wake pipe and every tracked record with inReadSet 1.
    bool wakeWatched_ = false;  // The wake pipe is in readiness_.
    std::unordered_set<IPCSocket1*> tracked_;  // Every record served.
    std::vector<IPCSocket1*> arriving_;        // Taken from the core's arrivals this pass.
    std::vector<IPCSocket1*> ending_;          // Taken from the core's endings this pass.
    std::vector<IPCSocket1*> lingering_;       // Ended here, read until their end (StartLinger).
    std::unordered_set<IPCSocket1*> paused_;   // Not watched for now (Pause).
    std::vector<IPCSocket1*> resuming_;        // Taken from paused_ by CheckPaused.
    int64_t nextLingerMs_ = 0;                 // The earliest lingerUntilMs among lingering_.
    bool behind_ = false;                      // A read filled the buffer since the last pause.
    BusyPoll poll_;  // Whether to look at the connections again before waiting (SetBusyPoll).
    Liveness liveness_;
    bool held_ = false;                // The last pass found the reads held back.
    std::vector<IPCSocket1*> silent_;  // Found idle by the current liveness tick.
    size_t chunkLimit_ = 0;  // Bytes per ProcessReceiveData call; asked at the first read.
    const std::unique_ptr<char[]> buffer_{new char[kReadSize]};
    // The connections whose streams hold bytes to take, and those whose streams' answers wait
    // for room.
    std::unordered_set<IPCSocket1*> buffered_;
    std::unordered_set<IPCSocket1*> answering_;
    std::vector<IPCSocket1*> serving_;
    // Finish's list of tracked_, with room for all of them made by Track.
    std::vector<IPCSocket1*> closing_;
    char text_[kEventTextSize] = {};
};

}  // namespace

bool ChannelThreads::IsHeartbeatChunk(IPCChannel* channel, IPCSocket1* socket, const char* data,
                                      int len) {
    return channel->IsHeartbeat(socket, data, len);
}

void* ChannelThreads::SelectRecv(void* channel) noexcept {
    IPCChannel* self = static_cast<IPCChannel*>(channel);
    ReceiveLoop loop(self, self->threads_->loopCore, self->threads_);
    loop.Run();
    return nullptr;
}

}  // namespace norv::detail

namespace norv {

bool IPCChannel::IsHeartbeat(IPCSocket1* socket, const char* data, int len) {
    (void)socket;
    return len == static_cast<int>(sizeof detail::kHeartbeatMessage) && data != nullptr &&
           std::memcmp(data, detail::kHeartbeatMessage, sizeof detail::kHeartbeatMessage) == 0;
}

}  // namespace norv
