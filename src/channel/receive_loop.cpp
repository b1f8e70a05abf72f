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
//   A secured connection (tls/tls.h) is read as ciphertext and decrypted; its plaintext takes
//   the plaintext's path (direct reads, the heartbeat rule, chunks). Plaintext a read left in
//   the session (more than one read's worth, or held back by the queue limit) is taken in the
//   next pass that reads, before the loop waits; answers the session has to send meanwhile go
//   out without waiting, and are tried again each pass until the socket took them.
#include <norv/ipc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "channel/activity.h"
#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/heartbeat.h"
#include "channel/liveness.h"
#include "channel/receive_hooks.h"
#include "channel/record.h"
#include "channel/watch.h"
#include "lock/mutex_guard.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "tls/tls.h"

namespace norv::detail {
namespace {

// One recv() takes up to kReadSize bytes: a connection that streams is served with a few
// system calls per 64 KiB rather than sixteen. ProcessReceiveData of a derived class still gets
// them in chunks of at most kChunkSize.
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kChunkSize = 4096;
constexpr int kWaitTimeoutMs = 1000;
// Pause after a wait that failed for want of memory, so the loop does not spin on it.
constexpr int kFailedWaitPauseMs = 50;
// Longest wait while a secured connection's answer waits for room in its socket.
constexpr int kFlushRetryMs = 10;

// The loop's own state; only the receive thread touches it.
class ReceiveLoop {
  public:
    ReceiveLoop(IPCChannel* channel, ChannelCore* core, ChannelThreads* threads)
        : channel_(channel),
          core_(core),
          hooks_(&threads->hooks),
          readiness_(threads->readiness),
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
            ServeSecured();
            CheckLiveness();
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
            HandOn();  // The loop may wait for arrivals below.
        }
        arriving_.clear();
        {
            MutexGuard hold(core_->mutex);
            while (core_->arrivals.empty() && tracked_.empty() &&
                   !ChannelThreads::Stopping(channel_)) {
                pthread_cond_wait(&core_->cond, core_->mutex.native());
            }
            arriving_.swap(core_->arrivals);
        }
        for (IPCSocket1* record : arriving_) {
            tracked_.insert(record);
            if (BlockOf(record)->tls != nullptr) {
                // Its handshake may have read plaintext along with the last handshake bytes.
                tlsBacklog_.insert(record);
            }
            if (readiness_.Add(record->fd, record)) {
                record->inReadSet = 1;
            } else {
                // Not watched, it would never be read or seen to end: it ends at once.
                EndConnection(record, -1, errno);
            }
        }
    }

    // Finds the connections with bytes to read. While peers keep the loop busy, a look that
    // does not wait finds them at a fraction of the cost of a wait that prepares to sleep.
    // While they exchange packets with this side, it looks again for a moment (see
    // channel/watch.h): a reply then finds this thread awake. Only when none is ready does the
    // loop wait. Returns the number found, 0 after the time-out, or -1 with errno.
    int FindReady() {
        int ready = readiness_.Wait(0);
        bool slept = false;
        if (ready == 0 && !tlsBacklog_.empty()) {
            return 0;  // Plaintext waits in a session: no wait before it is taken.
        }
        if (ready == 0) {
            HandOn();  // Nothing more to read at once.
            while (ready == 0 && watch_.Watching() && !ChannelThreads::Stopping(channel_)) {
                ready = readiness_.Wait(0);
            }
        }
        if (ready == 0) {
            int limit = liveness_.WaitLimit(kWaitTimeoutMs);
            if (!tlsFlush_.empty()) {
                limit = std::min(limit, kFlushRetryMs);
            }
            ready = readiness_.Wait(limit);
            slept = true;
        }
        if (ready < 0 && errno == EINTR) {
            return 0;
        }
        if (ready > 0) {
            watch_.Found(slept, true, false);
        }
        return ready;
    }

    // Reads every connection found ready once, in the order the wait reported them.
    void ReadReady(int ready) {
        for (int i = 0; i < ready; ++i) {
            auto* record = static_cast<IPCSocket1*>(readiness_.Tag(i));
            if (record == nullptr) {
                DrainWakePipe();
            } else {
                Read(record);
            }
        }
        if (watch_.Enabled() && ready > 0) {
            // With CPUs to spare the dispatch thread keeps up, and hands the packets on at once
            // cheaply; with few, it is cheaper to wake it only when the reading pauses.
            HandOn();
            watch_.Finished();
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
        HandOn();
        PauseOnWakePipe(liveness_.WaitLimit(kWaitTimeoutMs));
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
        int timeout = liveness_.Tick(tracked_, held_, &silent_);
        for (IPCSocket1* record : silent_) {
            FormatEventText(text_, "SelectRecv idle timeout: no data for %d ms", timeout);
            EndWithText(record);
        }
    }

    void DrainWakePipe() {
        if (core_->wakeRead < 0) {
            return;
        }
        net::DrainWakePipe(core_->wakeRead);
    }

    void Read(IPCSocket1* record) {
        if (TlsSession* tls = BlockOf(record)->tls) {
            ReadSecured(record, tls, true);
            return;
        }
        char* at = buffer_.get();
        size_t room = kReadSize;
        size_t after = 0;
        ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
        const bool direct = hooks != nullptr && hooks->DirectTarget(record, &at, &room, &after);
        after = std::min(after, kReadSize);
        ssize_t n;
        int code;
        do {
            errno = 0;
            if (after == 0) {
                n = net::ReceiveBytes(record->fd, at, room);
            } else {
                iovec parts[2] = {{at, room}, {buffer_.get(), after}};
                n = net::ReceiveVector(record->fd, parts, 2);
            }
            code = errno;
        } while (n < 0 && code == EINTR);
        if (n <= 0) {
            EndConnection(record, static_cast<long>(n), code);
            return;
        }
        StampActivity(record);
        BlockOf(record)->lastReceivedMs = MonotonicMilliseconds();
        if (static_cast<size_t>(n) == room + after && room + after >= kReadSize) {
            behind_ = true;  // More bytes are likely waiting.
        }
        if (direct) {
            size_t into = std::min(static_cast<size_t>(n), room);
            hooks->DirectReceived(record, into);
            if (static_cast<size_t>(n) == into) {
                return;
            }
            // The bytes past the payload are an ordinary read of their own.
            at = buffer_.get();
            n -= static_cast<ssize_t>(into);
        }
        if (ChannelThreads::IsHeartbeatChunk(channel_, record, at, static_cast<int>(n))) {
            FormatEventText(text_, "SelectRecv Heart Test Receive: %ld", static_cast<long>(n));
            Raise(record);
            return;
        }
        HandOnRead(record, static_cast<size_t>(n));
    }

    // A secured connection: reads ciphertext (fromSocket), then hands on the plaintext the
    // session gives, up to one read's worth; a session with more left is served again in the
    // next pass (tlsBacklog_).
    void ReadSecured(IPCSocket1* record, TlsSession* tls, bool fromSocket) {
        if (fromSocket) {
            ssize_t n;
            int code;
            do {
                errno = 0;
                n = net::ReceiveBytes(record->fd, CipherBuffer(), kReadSize);
                code = errno;
            } while (n < 0 && code == EINTR);
            if (n <= 0) {
                EndConnection(record, static_cast<long>(n), code);
                return;
            }
            StampActivity(record);
            BlockOf(record)->lastReceivedMs = MonotonicMilliseconds();
            TlsPutCiphertext(tls, CipherBuffer(), static_cast<size_t>(n));
        }
        tlsBacklog_.erase(record);
        ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
        size_t delivered = 0;
        for (;;) {
            if (delivered >= kReadSize) {
                tlsBacklog_.insert(record);
                behind_ = true;
                break;
            }
            char* at = buffer_.get();
            size_t room = kReadSize;
            size_t after = 0;
            const bool direct = hooks != nullptr && hooks->DirectTarget(record, &at, &room, &after);
            char reason[kEventTextSize] = {};
            long got = TlsTakePlaintext(record, tls, at, room, reason);
            if (got < 0) {
                FormatEventText(text_, "SelectRecv TLS: %s", reason);
                EndWithText(record);
                return;
            }
            if (got == 0) {
                break;
            }
            delivered += static_cast<size_t>(got);
            if (direct) {
                hooks->DirectReceived(record, static_cast<size_t>(got));
                continue;
            }
            if (ChannelThreads::IsHeartbeatChunk(channel_, record, at, static_cast<int>(got))) {
                FormatEventText(text_, "SelectRecv Heart Test Receive: %ld", got);
                Raise(record);
                continue;
            }
            if (!HandOnRead(record, static_cast<size_t>(got))) {
                return;  // Ended: the record and its session are gone.
            }
        }
        if (!TlsFlush(record, tls)) {
            tlsFlush_.insert(record);
        }
    }

    // The secured connections with plaintext left in their sessions, then those whose answers
    // still wait for room. Not while the reads are held.
    void ServeSecured() {
        if (!tlsBacklog_.empty()) {
            serving_.assign(tlsBacklog_.begin(), tlsBacklog_.end());
            for (IPCSocket1* record : serving_) {
                // Ended by an earlier one's callback meanwhile? Then it left the backlog.
                if (tlsBacklog_.count(record) != 0 && !ReadsHeld()) {
                    ReadSecured(record, BlockOf(record)->tls, false);
                }
            }
        }
        for (auto it = tlsFlush_.begin(); it != tlsFlush_.end();) {
            if (TlsFlush(*it, BlockOf(*it)->tls)) {
                it = tlsFlush_.erase(it);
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
        for (size_t offset = 0; offset < n;) {
            size_t chunk = std::min(n - offset, chunkLimit_);
            channel_->ProcessReceiveData(record, buffer_.get() + offset, static_cast<int>(chunk));
            offset += chunk;
            if (EndRequested(record)) {
                EndConnection(record, 0, 0);  // As if the peer had closed it.
                return false;
            }
        }
        return true;
    }

    // The end of a connection: report it, forget the record, close its descriptor, and tell
    // ProcessReceiveData unless the application closed the record itself.
    void EndConnection(IPCSocket1* record, long n, int code) {
        FormatEventText(text_, "SelectRecv recv: readed: %ld,code: %d", n, code);
        EndWithText(record);
    }

    // EndConnection with the text already in text_.
    void EndWithText(IPCSocket1* record) {
        Raise(record);
        {
            MutexGuard hold(core_->mutex);
            core_->sockets.erase(record);
            pthread_cond_broadcast(&core_->ended);  // Its heartbeat, if any, ends now.
        }
        if (tracked_.erase(record) != 0 && record->inReadSet != 0) {
            readiness_.Remove(record->fd);
        }
        tlsBacklog_.erase(record);
        tlsFlush_.erase(record);
        ReleaseRecord(record);
        if (MarkClosed(record)) {
            channel_->ProcessReceiveData(record, nullptr, 0);
        }
    }

    // Raises the kind 4 text in text_; what the reads handed to the layer above goes on first,
    // so that whatever was parsed before an event is queued before it.
    void Raise(IPCSocket1* record) {
        HandOn();
        RaiseText(channel_, record, text_);
    }

    // Tells the layer above that the reading pauses.
    void HandOn() {
        if (ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire)) {
            hooks->ReadingPaused(behind_);
        }
        behind_ = false;
    }

    // The loop ends: no record can arrive any more, and every descriptor it still serves is
    // closed without further events.
    void Finish() {
        HandOn();
        {
            MutexGuard hold(core_->mutex);
            core_->loopRunning = false;
            pthread_cond_broadcast(&core_->ended);
            tracked_.insert(core_->arrivals.begin(), core_->arrivals.end());
            core_->arrivals.clear();
        }
        for (IPCSocket1* record : tracked_) {
            ReleaseRecord(record);
        }
        tracked_.clear();
    }

    IPCChannel* const channel_;
    ChannelCore* const core_;
    const std::atomic<ReceiveHooks*>* const hooks_;
    Readiness& readiness_;      // The wake pipe and every tracked record with inReadSet 1.
    bool wakeWatched_ = false;  // The wake pipe is in readiness_.
    std::unordered_set<IPCSocket1*> tracked_;  // Every record served.
    std::vector<IPCSocket1*> arriving_;        // Taken from the core's arrivals this pass.
    bool behind_ = false;                      // A read filled the buffer since the last pause.
    WatchPolicy watch_;  // Whether to look at the connections again before waiting.
    Liveness liveness_;
    bool held_ = false;                // The last pass found the reads held back.
    std::vector<IPCSocket1*> silent_;  // Found idle by the current liveness tick.
    size_t chunkLimit_ = 0;  // Bytes per ProcessReceiveData call; asked at the first read.
    const std::unique_ptr<char[]> buffer_{new char[kReadSize]};
    // Secured connections: ciphertext as read (made with the first one), the ones with
    // plaintext left in their sessions, and those whose answers wait for room.
    std::unique_ptr<char[]> cipherBuffer_;
    char* CipherBuffer() {
        if (!cipherBuffer_) {
            cipherBuffer_.reset(new char[kReadSize]);
        }
        return cipherBuffer_.get();
    }
    std::unordered_set<IPCSocket1*> tlsBacklog_;
    std::unordered_set<IPCSocket1*> tlsFlush_;
    std::vector<IPCSocket1*> serving_;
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
