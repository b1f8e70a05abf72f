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
#include "channel/loop_connections.h"
#include "channel/receive_hooks.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "channel/stats.h"
#include "channel/stream.h"
#include "channel/watch.h"
#include "lock/mutex_guard.h"
#include "platform/assert.h"
#include "platform/net.h"
#include "platform/readiness.h"

namespace norv::detail {
namespace {

// Pause after a wait that failed for want of memory, so the loop does not spin on it.
constexpr int kFailedWaitPauseMs = 50;
// Longest wait while a stream's answer waits for room in its socket.
constexpr int kFlushRetryMs = 10;

// The loop's own state; only the receive thread touches it. The connections it serves, and
// their ends, are kept by LoopConnections (channel/loop_connections.h).
class ReceiveLoop : private LoopConnections {
  public:
    ReceiveLoop(IPCChannel* channel, ChannelCore* core, ChannelThreads* threads)
        : LoopConnections(channel, core, threads), poll_(&core->busyPoll), liveness_(core) {}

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
                EndWithText(record, kEndNoMemory, ENOMEM);
                continue;
            }
            if (readiness_.Add(record->fd, record)) {
                record->inReadSet = 1;
            } else {
                // Not watched, it would never be read or seen to end: it ends at once.
                EndConnection(record, -1, errno, kEndNoMemory);
            }
        }
        for (IPCSocket1* record : ending_) {
            EndHere(record, PeerEnd::kNotReceived);
            ReleaseHold(record);  // The request's.
        }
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
            int limit = linger_.WaitLimit(liveness_.WaitLimit(kWaitTimeoutMs));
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
            } else if (hooks != nullptr && !EndRequested(record) && !hooks->Admits(record)) {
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
        PauseOnWakePipe(linger_.WaitLimit(liveness_.WaitLimit(kWaitTimeoutMs)));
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
            EndFor(record, kEndIdle);
        }
    }

    void Read(IPCSocket1* record) {
        NORV_ASSERT(record->inReadSet != 0 && tracked_.count(record) != 0,
                    "the wait reported a record the loop does not watch");
        if (ReadEnding(record)) {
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
            EndFor(record, kEndNoMemory);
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
            if (EndedBy(record, got, reason)) {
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
                    EndFor(record, kEndNoMemory);  // Its bytes would wait for the next read.
                    return;
                }
                behind_ = true;
                break;
            }
        }
        if (!FlushStreamAnswers(record) && !Remember(&answering_, record)) {
            EndFor(record, kEndNoMemory);  // Its answer would never be sent.
        }
    }

    // Ends the connection when a read of its stream met the end, an error or a break (reason
    // is the break's text). True when it did: the record and its stream are gone.
    bool EndedBy(IPCSocket1* record, StreamRead got, const char* reason) {
        if (got.kind == StreamRead::kBroken && EndRequested(record)) {
            got.kind = StreamRead::kEnd;  // This side ended it: nothing is left to read.
        }
        if (got.kind == StreamRead::kEnd || got.kind == StreamRead::kError) {
            EndConnection(record, got.kind == StreamRead::kEnd ? 0 : -1, got.code);
            return true;
        }
        if (got.kind == StreamRead::kBroken) {
            FormatEventText(text_, "SelectRecv %s", reason);
            EndWithText(record, got.why, 0);
            return true;
        }
        return false;
    }

    // Hands on the n bytes a read of a stream wrote into its target: the payload part to the
    // layer that gave a direct target, the rest (or all, without one) from buffer_ as a chunk,
    // unless it is the heartbeat. False when it ended the connection.
    bool HandOnStream(IPCSocket1* record, ReceiveHooks* hooks, bool direct, size_t n, size_t room,
                      size_t after) {
        NORV_ASSERT(n <= room + after, "a read gave more bytes than it had room for");
        AddOwned(&BlockOf(record)->counters.bytesReceived, static_cast<uint64_t>(n));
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
            AddOwned(&BlockOf(record)->counters.heartbeatsReceived, 1);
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
        block->lastReceivedMs.store(MonotonicMilliseconds(), std::memory_order_relaxed);
        if (!block->heard.load(std::memory_order_relaxed)) {
            block->heard.store(true, std::memory_order_relaxed);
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

    bool wakeWatched_ = false;  // The wake pipe is in readiness_.
    BusyPoll poll_;  // Whether to look at the connections again before waiting (SetBusyPoll).
    Liveness liveness_;
    bool held_ = false;                // The last pass found the reads held back.
    std::vector<IPCSocket1*> silent_;  // Found idle by the current liveness tick.
    size_t chunkLimit_ = 0;  // Bytes per ProcessReceiveData call; asked at the first read.
    std::vector<IPCSocket1*> serving_;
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
