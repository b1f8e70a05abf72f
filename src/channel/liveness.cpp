// The liveness tick of the receive loop (idle timeout and loop-sent heartbeats), and the
// heartbeat send that never blocks the thread that makes it.
//   Accepted connections have no thread of their own, so the receive loop keeps them alive and
//   notices their silence; client connections get the same treatment, on top of their own
//   30 s heartbeat thread.
#include "channel/liveness.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>

#include "channel/heartbeat.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "channel/stats.h"
#include "lock/mutex_guard.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace norv::detail {
namespace {

// True when bytes or the end of the stream wait to be read on fd: the loop reads them soon,
// so the connection is not idle (the loop may have been busy with other connections).
bool Readable(int fd) {
    return net::HasInput(fd);
}

}  // namespace

int Liveness::WaitLimit(int longest) const {
    int idle = core_->idleTimeoutMs.load(std::memory_order_relaxed);
    if (idle == 0) {
        return longest;
    }
    if (idle != tickIdle_) {
        return 0;
    }
    int64_t left = nextTickMs_ - clock_();
    return static_cast<int>(std::clamp<int64_t>(left, 0, longest));
}

int Liveness::Tick(const std::unordered_set<IPCSocket1*>& tracked, bool held,
                   std::vector<IPCSocket1*>* idle) {
    int timeout = core_->idleTimeoutMs.load(std::memory_order_relaxed);
    int64_t now = clock_();
    tickIdle_ = timeout;
    nextTickMs_ = now + std::max(timeout / 6, 1);
    if (timeout == 0) {
        return 0;
    }
    int64_t quietSend = timeout / 3;
    // SetHeartbeatInterval(0): the channel writes no byte of its own into the streams (a raw
    // channel speaking another protocol); silent peers are still ended.
    const bool keepAlive = core_->heartbeatIntervalMs.load(std::memory_order_relaxed) != 0;
    for (IPCSocket1* record : tracked) {
        RecordBlock* block = BlockOf(record);
        if (EndRequested(record) || LoadClosed(record) != 0) {
            continue;  // Ending already; the loop meets that end on its own.
        }
        if (keepAlive && now - block->lastSentMs.load(std::memory_order_relaxed) >= quietSend) {
            TrySendHeartbeat(record);
        }
        if (!held &&
            now - std::max(block->lastReceivedMs.load(std::memory_order_relaxed), resumedMs_) >
                timeout &&
            !Readable(record->fd)) {
            idle->push_back(record);
        }
    }
    return timeout;
}

bool TrySendHeartbeat(IPCSocket1* record) {
    pthread_mutex_t* sending = SendMutex(record);
    if (pthread_mutex_trylock(sending) != 0) {
        return false;
    }
    bool cut = false;
    bool sent = false;
    {
        AdoptedLock hold(sending);
        // released changes only under the send mutex, held here; the other tests are hints.
        if (BlockOf(record)->end.Released() || LoadClosed(record) != 0 || IsShut(record)) {
            return false;
        }
        // Queued bytes are on their way (and a frame of them may be half written).
        if (SendQueue* queue = QueueOf(record); queue != nullptr && !QueueIdle(queue)) {
            return false;
        }
        // With room for writing, a TCP socket takes far more than 8 bytes, so the send below
        // is whole; without, the heartbeat waits for the next tick.
        short revents = 0;
        if (net::PollOne(record->fd, net::kPollOut, 0, &revents) != 1 ||
            (revents & net::kPollOut) == 0) {
            return false;
        }
        // A layered stream keeps what the socket does not take now for its next send.
        ssize_t n =
            StreamOf(record)->SendControlNoWaitLocked(kHeartbeatMessage, sizeof kHeartbeatMessage);
        if (n > 0) {
            CountSent(record, static_cast<uint64_t>(n));
        }
        sent = n == static_cast<ssize_t>(sizeof kHeartbeatMessage);
        if (sent) {
            CountHeartbeatSent(record);
        }
        cut = n > 0 && !sent;
    }
    if (cut) {
        RequestEnd(record, kEndSendTimeout);
    }
    return sent;
}

}  // namespace norv::detail
