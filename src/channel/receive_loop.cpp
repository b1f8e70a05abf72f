// SelectRecv: body of the channel's receive thread, one per constructed channel.
//   Started by the IPCChannel constructor; joined by StopThreads() (the destructors).
//   Each pass takes the records that arrived in the set, looks for ready ones among at most 64
//   of them (waiting up to one second in select(), with the core's wake pipe, when none is ready
//   at once), and reads each ready one once (4096 bytes).
//   Close() wakes it on clientCond and in select(); it ends at the end of that pass.
//   Holds clientMutex only to take arrivals and to erase an ended record, never across
//   select(), recv(), the listen callback or ProcessReceiveData.
//   Owns the descriptors of the connections it serves: it alone closes them, when it forgets
//   a connection, so no stale descriptor can stay in its read set.
#include <norv/ipc.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "channel/activity.h"
#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/receive_pass.h"
#include "channel/record.h"
#include "channel/watch.h"
#include "lock/mutex_guard.h"

namespace norv::detail {
namespace {

constexpr int kReadSetCapacity = 64;
constexpr int kRecvChunkSize = 4096;
constexpr long kSelectTimeoutSec = 1;
constexpr unsigned char kHeartbeatBytes[8] = {0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16};

// The loop's own state; only the receive thread touches it.
class ReceiveLoop {
  public:
    ReceiveLoop(IPCChannel* channel, ChannelCore* core) : channel_(channel), core_(core) {}

    void Run() {
        if (ChannelThreads::Stopping(channel_)) {
            Finish();
            return;
        }
        {
            // What the reads hand on (parsed packets) may wait until the loop is about to wait
            // for bytes, raises an event, or ends.
            ReceivePassScope reading(readPass_);
            for (;;) {
                TakeArrivals();
                Pass();
                if (ChannelThreads::Stopping(channel_)) {
                    break;
                }
            }
        }
        Finish();
    }

  private:
    // Waits while there is nothing to serve, then moves new records into tracked_.
    void TakeArrivals() {
        if (tracked_.empty()) {
            readPass_.RunDeferred();  // The loop may wait for arrivals below.
        }
        MutexGuard hold(core_->mutex);
        while (core_->arrivals.empty() && tracked_.empty() && !ChannelThreads::Stopping(channel_)) {
            pthread_cond_wait(&core_->cond, &core_->mutex);
        }
        for (IPCSocket1* record : core_->arrivals) {
            tracked_.insert(std::lower_bound(tracked_.begin(), tracked_.end(), record), record);
        }
        core_->arrivals.clear();
    }

    // One select() and the reads it allows.
    void Pass() {
        // Records take a place in the read set in address order as places are free; a
        // descriptor that select() cannot take ends at once rather than wait for ever.
        unservable_.clear();
        for (IPCSocket1* record : tracked_) {
            if (record->inReadSet == 0) {
                if (record->fd < 0 || record->fd >= FD_SETSIZE) {
                    unservable_.push_back(record);
                } else if (entered_ < kReadSetCapacity) {
                    record->inReadSet = 1;
                    ++entered_;
                }
            }
        }
        for (IPCSocket1* record : unservable_) {
            EndConnection(record, -1, EMFILE);
        }

        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        pass_.clear();
        for (IPCSocket1* record : tracked_) {
            if (record->inReadSet != 0) {
                FD_SET(record->fd, &readable);
                highest = std::max(highest, record->fd);
                pass_.push_back(record);
            }
        }
        // While peers keep the loop busy, a select() that does not wait finds connections ready
        // at a fraction of the cost of one that prepares to sleep. While they exchange packets
        // with this side, it looks again for a moment (see channel/watch.h): a reply then finds
        // this thread awake. Only when none is ready does the loop wait, with the wake pipe in
        // the set.
        fd_set connections = readable;
        int ready = highest >= 0 ? SelectNow(highest, &connections) : 0;
        if (ready <= 0) {
            readPass_.RunDeferred();  // Nothing more to read at once: hand on what was read.
            while (ready == 0 && highest >= 0 && Watching()) {
                connections = readable;
                ready = SelectNow(highest, &connections);
            }
        }
        if (ready > 0) {
            readable = connections;
        } else {
            if (core_->wakeRead >= 0) {
                FD_SET(core_->wakeRead, &readable);
                highest = std::max(highest, core_->wakeRead);
            }
            timeval timeout{kSelectTimeoutSec, 0};
            ready = select(highest + 1, &readable, nullptr, nullptr, &timeout);
            if (watch_ && ready > 0) {
                window_.Slept(NanosecondsBetween(lastData_, MonotonicNow()));
            }
        }
        if (watch_ && ready > 0) {
            exchanging_ = NanosecondsBetween(lastData_, MonotonicNow()) >= kExchangeGapNanoseconds;
        }
        if (ready == 0) {
            return;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                return;
            }
            FormatEventText(text_, "SelectRecv select() failed: %d", ready);
            RaiseText(channel_, nullptr, text_);
            // Every descriptor in the set is open (only this thread closes them), so the failure
            // is the system's (memory); pause briefly instead of spinning. Close() still wakes it.
            pollfd wake{core_->wakeRead, POLLIN, 0};
            poll(&wake, core_->wakeRead >= 0 ? 1 : 0, 50);
            return;
        }
        if (core_->wakeRead >= 0 && FD_ISSET(core_->wakeRead, &readable)) {
            char drain[64];
            while (read(core_->wakeRead, drain, sizeof drain) > 0) {
            }
        }
        for (IPCSocket1* record : pass_) {
            if (FD_ISSET(record->fd, &readable)) {
                Read(record);
            }
        }
        if (watch_) {
            // With CPUs to spare the dispatch thread keeps up, and hands the packets on at once
            // cheaply; with few, it is cheaper to wake it only when the reading pauses.
            readPass_.RunDeferred();
            lastData_ = MonotonicNow();
        }
    }

    // Whether to look at the connections again instead of waiting: packets come as exchanges,
    // and the last ones came less than a watch ago.
    bool Watching() const {
        return watch_ && exchanging_ && window_.Length() > 0 &&
               NanosecondsBetween(lastData_, MonotonicNow()) < window_.Length() &&
               !ChannelThreads::Stopping(channel_);
    }

    // select() on the connections in set without waiting.
    static int SelectNow(int highest, fd_set* set) {
        timeval now{0, 0};
        return select(highest + 1, set, nullptr, nullptr, &now);
    }

    void Read(IPCSocket1* record) {
        ssize_t n;
        int code;
        do {
            errno = 0;
            n = recv(record->fd, buffer_, kRecvChunkSize, 0);
            code = errno;
        } while (n < 0 && code == EINTR);
        if (n <= 0) {
            EndConnection(record, static_cast<long>(n), code);
            return;
        }
        StampActivity(record);
        if (n == kRecvChunkSize) {
            readPass_.NoteFullRead();
        }
        if (ChannelThreads::IsHeartbeatChunk(channel_, record, buffer_, static_cast<int>(n))) {
            FormatEventText(text_, "SelectRecv Heart Test Receive: %ld", static_cast<long>(n));
            RaiseText(channel_, record, text_);
            return;
        }
        channel_->ProcessReceiveData(record, buffer_, static_cast<int>(n));
    }

    // The end of a connection: report it, forget the record, close its descriptor, and tell
    // ProcessReceiveData unless the application closed the record itself.
    void EndConnection(IPCSocket1* record, long n, int code) {
        FormatEventText(text_, "SelectRecv recv: readed: %ld,code: %d", n, code);
        RaiseText(channel_, record, text_);
        {
            MutexGuard hold(core_->mutex);
            core_->sockets.erase(record);
            pthread_cond_broadcast(&core_->ended);  // Its heartbeat, if any, ends now.
        }
        auto it = std::lower_bound(tracked_.begin(), tracked_.end(), record);
        if (it != tracked_.end() && *it == record) {
            tracked_.erase(it);
            if (record->inReadSet != 0) {
                --entered_;
            }
        }
        ReleaseRecord(record);
        if (MarkClosed(record)) {
            channel_->ProcessReceiveData(record, nullptr, 0);
        }
    }

    // The loop ends: no record can arrive any more, and every descriptor it still serves is
    // closed without further events.
    void Finish() {
        {
            MutexGuard hold(core_->mutex);
            core_->loopRunning = false;
            pthread_cond_broadcast(&core_->ended);
            tracked_.insert(tracked_.end(), core_->arrivals.begin(), core_->arrivals.end());
            core_->arrivals.clear();
        }
        for (IPCSocket1* record : tracked_) {
            ReleaseRecord(record);
        }
        tracked_.clear();
    }

    IPCChannel* const channel_;
    ChannelCore* const core_;
    std::vector<IPCSocket1*> tracked_;     // Every record served, ascending address.
    std::vector<IPCSocket1*> pass_;        // The records in this pass's read set.
    std::vector<IPCSocket1*> unservable_;  // Descriptors select() cannot take.
    int entered_ = 0;                      // Records with inReadSet 1 still in tracked_.
    ReceivePass readPass_;                 // Open while the loop runs.
    const bool watch_ = WatchingPays();    // Whether the loop may look again before it waits.
    WatchWindow window_;
    bool exchanging_ = false;              // Data came after a gap (see kExchangeGapNanoseconds).
    timespec lastData_{};                  // When the last pass that read ended.
    char buffer_[kRecvChunkSize];
    char text_[kEventTextSize] = {};
};

}  // namespace

bool ChannelThreads::IsHeartbeatChunk(IPCChannel* channel, IPCSocket1* socket, const char* data,
                                      int len) {
    return channel->IsHeartbeat(socket, data, len);
}

void* ChannelThreads::SelectRecv(void* channel) noexcept {
    IPCChannel* self = static_cast<IPCChannel*>(channel);
    ReceiveLoop loop(self, self->threads_->loopCore);
    loop.Run();
    return nullptr;
}

}  // namespace norv::detail

namespace norv {

bool IPCChannel::IsHeartbeat(IPCSocket1* socket, const char* data, int len) {
    (void)socket;
    return len == static_cast<int>(sizeof detail::kHeartbeatBytes) && data != nullptr &&
           std::memcmp(data, detail::kHeartbeatBytes, sizeof detail::kHeartbeatBytes) == 0;
}

}  // namespace norv
