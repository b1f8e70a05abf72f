// The send protocol of a connection: deadlines, the timed lock, the gathered send and the cut.
#include "channel/send.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "channel/activity.h"
#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "channel/stats.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace norv::detail {
namespace {

uint64_t Remaining(const iovec* iov, size_t first, size_t count) {
    uint64_t left = 0;
    for (size_t i = first; i < count; ++i) {
        left += iov[i].iov_len;
    }
    return left;
}

}  // namespace

SendDeadline SendDeadline::After(int timeoutMs) {
    SendDeadline deadline;
    if (timeoutMs <= 0) {
        return deadline;
    }
    deadline.timeoutMs = timeoutMs;
    deadline.monotonicNs = NanosecondsFromNow(timeoutMs);
    deadline.realtime = ClockDeadline(CLOCK_REALTIME, timeoutMs);
    return deadline;
}

SendLock::SendLock(IPCSocket1* record, const SendDeadline& deadline)
    : mutex_(SendMutex(record)), held_(false) {
    if (!deadline.Limited()) {
        held_ = pthread_mutex_lock(mutex_) == 0;
        return;
    }
    // A default mutex: timedlock gives 0 or ETIMEDOUT (EINTR is not among its results).
    held_ = pthread_mutex_timedlock(mutex_, &deadline.realtime) == 0;
}

SendLock::~SendLock() {
    if (held_) {
        pthread_mutex_unlock(mutex_);
    }
}

bool SendAllLocked(IPCSocket1* record, iovec* iov, size_t count, const SendDeadline& deadline,
                   SendReport* report) {
    RecordBlock* block = BlockOf(record);
    // released only changes under the send mutex, which the caller holds; so does the stream,
    // which lives until released is set.
    if (block->end.Released()) {
        errno = EBADF;
        return false;
    }
    // The stream's bytes, counted before a layered stream transforms them: those a whole send
    // handed over, or, for a plain send that failed, the part that went out (a layered
    // stream's report counts its own bytes, which are not the stream's).
    const uint64_t total = Remaining(iov, 0, count);
    SendResult result;
    try {
        result = block->stream->SendAllLocked(iov, count, deadline, report);
    } catch (const std::bad_alloc&) {
        // The stream could not grow: what of the frame reached the peer is not known, so the
        // connection ends.
        RequestEnd(record, kEndNoMemory);
        errno = ENOMEM;
        return false;
    }
    if (result == SendResult::kSent) {
        CountSent(record, total);
    } else if (block->stream == &block->plain) {
        CountSent(record, report->sent);
    }
    if (result == SendResult::kBroken) {
        const int code = errno;
        RequestEnd(record, report->timedOut ? kEndSendTimeout : kEndSendError);
        errno = code;
    }
    return result == SendResult::kSent;
}

void RaiseSendTimeout(const IPCChannel* channel, IPCSocket1* record, const SendReport& report) {
    char text[kEventTextSize] = {};
    FormatEventText(text, "send timeout: %llu of %llu bytes sent",
                    static_cast<unsigned long long>(report.sent),
                    static_cast<unsigned long long>(report.total));
    RaiseText(channel, record, text);
}

namespace {

// What a send outside the queue does while the record's queue holds bytes.
enum class QueueRule {
    kAfter,  // A writer: its bytes go after the queued ones.
    kSkip,   // The heartbeat: not needed, and no place for it between frames.
};

// SendAll, with the queue's bytes first (kAfter) or instead (kSkip).
bool SendOutsideQueue(IPCSocket1* record, iovec* iov, size_t count, int timeoutMs,
                      const IPCChannel* channel, QueueRule rule) {
    SendDeadline deadline = SendDeadline::After(timeoutMs);
    SendReport report;
    bool done = false;
    for (;;) {
        SendQueue* queue;
        {
            SendLock hold(record, deadline);
            if (!hold.held()) {
                // The connection's lock stayed taken: nothing went out, the connection is intact.
                report.timedOut = true;
                report.total = Remaining(iov, 0, count);
                errno = ETIMEDOUT;
                break;
            }
            queue = QueueOf(record);
            if (queue == nullptr || QueueIdle(queue)) {
                done = SendAllLocked(record, iov, count, deadline, &report);
                if (done && rule == QueueRule::kSkip) {
                    CountHeartbeatSent(record);
                }
                break;
            }
            if (rule == QueueRule::kSkip) {
                done = true;
                break;
            }
        }
        if (!WaitQueueIdle(queue, deadline)) {
            report.timedOut = true;
            report.total = Remaining(iov, 0, count);
            errno = ETIMEDOUT;
            break;
        }
    }
    if (report.timedOut) {
        // The callback may change errno; the caller's result is explained by the send's.
        int code = errno;
        RaiseSendTimeout(channel, record, report);
        errno = code;
    }
    return done;
}

}  // namespace

bool SendAll(IPCSocket1* record, iovec* iov, size_t count, int timeoutMs,
             const IPCChannel* channel) {
    return SendOutsideQueue(record, iov, count, timeoutMs, channel, QueueRule::kSkip);
}

bool Send(const IPCChannel* channel, IPCSocket1* record, iovec* iov, size_t count) {
    StampActivity(record);
    ChannelThreads::NoteSend(channel);
    int timeoutMs = ChannelThreads::SendTimeoutMs(channel);
    uint64_t queueBytes = ChannelThreads::SendQueueBytes(channel);
    // Held for the call: a connection that ends meanwhile (SetFreeEndedRecords) keeps its record
    // and its queue until the writer is done with them.
    HoldRecord(record);
    bool sent = queueBytes != 0
                    ? QueueSend(channel, record, iov, count, queueBytes, timeoutMs,
                                QueueFullOf(ChannelThreads::SendQueuePolicy(channel)))
                    : SendOutsideQueue(record, iov, count, timeoutMs, channel, QueueRule::kAfter);
    const int code = errno;
    ReleaseHold(record);
    errno = code;
    return sent;
}

bool TrySend(const IPCChannel* channel, IPCSocket1* record, iovec* iov, size_t count) {
    uint64_t queueBytes = ChannelThreads::SendQueueBytes(channel);
    if (queueBytes == 0) {
        // Without a queue a send can only block (or break a frame): the call is not served.
        errno = ENOTSUP;
        return false;
    }
    StampActivity(record);
    ChannelThreads::NoteSend(channel);
    HoldRecord(record);
    bool sent = QueueSend(channel, record, iov, count, queueBytes,
                          ChannelThreads::SendTimeoutMs(channel), QueueFull::kRefuse);
    const int code = errno;
    ReleaseHold(record);
    errno = code;
    return sent;
}

}  // namespace norv::detail
