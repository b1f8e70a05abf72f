// Connection records: making them, and the shutdown / close / send protocol on their descriptors.
#include "channel/record.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/activity.h"
#include "channel/channel_core.h"
#include "channel/event.h"
#include "lock/lock_registry.h"
#include "lock/mutex_guard.h"
#include "platform/net.h"

namespace norv::detail {
namespace {

RecordBlock* Block(IPCSocket1* record) {
    return reinterpret_cast<RecordBlock*>(record);
}

}  // namespace

IPCSocket1* NewRecord(int fd, int port, const char* host, int serverSide) {
    void* memory = std::malloc(sizeof(RecordBlock));
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, sizeof(RecordBlock));
    RecordBlock* block = new (memory) RecordBlock;
    block->pub = IPCSocket1{};
    block->pub.port = port;
    block->pub.fd = fd;
    if (host != nullptr) {
        block->pub.host = strdup(host);
        if (block->pub.host == nullptr) {
            std::free(memory);
            return nullptr;
        }
    }
    block->pub.serverSide = serverSide;
    block->released = false;
    block->sendMutex.store(nullptr, std::memory_order_relaxed);
    block->endReason.store(kEndNone, std::memory_order_relaxed);
    block->appClosed.store(false, std::memory_order_relaxed);
    block->lastSentMs.store(MonotonicMilliseconds(), std::memory_order_relaxed);
    block->lastReceivedMs = MonotonicMilliseconds();
    block->lingering = false;
    block->lingerUntilMs = 0;
    return &block->pub;
}

const char* EndReasonText(int reason) {
    switch (reason) {
        case kEndSendTimeout:
            return "send timeout";
        case kEndRefused:
            return "packet refused";
        case kEndIdle:
            return "idle timeout";
        case kEndClosed:
            return "closed";
        default:
            return "unknown";
    }
}

void SetOwner(IPCSocket1* record, ChannelCore* owner) {
    RecordBlock* block = Block(record);
    MutexGuard hold(block->fdMutex);
    block->owner = owner;
}

void DeleteUnpublishedRecord(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    std::free(block->pub.host);
    block->~RecordBlock();
    std::free(block);
}

void ShutdownRecord(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    MutexGuard hold(block->fdMutex);
    if (!block->released) {
        net::ShutdownSocket(record->fd);
        block->shut = true;
    }
}

ChannelCore* ShutForEnd(IPCSocket1* record, int reason) {
    RecordBlock* block = Block(record);
    int none = kEndNone;
    block->endReason.compare_exchange_strong(none, reason, std::memory_order_relaxed);
    MutexGuard hold(block->fdMutex);
    if (block->released) {
        return nullptr;
    }
    ChannelCore* owner = block->owner;
    // Without a linger the descriptor is closed as soon as the loop meets the end, and a
    // shutdown of both sides makes that end readable at once. With one, only the write side:
    // the system sends what it holds, then the end, and the read side stays open, since data
    // that arrives on a socket shut for reading after its end was sent is answered with a
    // reset, which throws away what the peer has not received yet.
    if (owner != nullptr && owner->lingerMs.load(std::memory_order_relaxed) > 0) {
        net::ShutdownSend(record->fd);
    } else {
        net::ShutdownSocket(record->fd);
    }
    block->shut = true;
    return owner != nullptr ? Ref(owner) : nullptr;
}

void RequestEnd(IPCSocket1* record, int reason) {
    if (ChannelCore* owner = ShutForEnd(record, reason)) {
        owner->PostEnd(record);
        Unref(owner);
    }
}

bool IsShut(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    MutexGuard hold(block->fdMutex);
    return block->shut || block->released;
}

void ReleaseRecord(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    // A sender blocked on a full send buffer holds the send mutex; the shutdown makes its send()
    // fail at once, so the wait for the mutex below is short.
    ShutdownRecord(record);
    PthreadMutexGuard sending(*SendMutex(record));
    MutexGuard hold(block->fdMutex);
    block->owner = nullptr;
    if (!block->released) {
        block->released = true;
        net::CloseSocket(record->fd);
    }
}

pthread_mutex_t* SendMutex(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    pthread_mutex_t* m = block->sendMutex.load(std::memory_order_acquire);
    if (m == nullptr) {
        // Every thread gets the same mutex from the registry, so a racing store is harmless.
        m = AddressMutex(record);
        block->sendMutex.store(m, std::memory_order_release);
    }
    return m;
}

namespace {

int64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits until fd can take bytes or the deadline passes (EINTR-safe); false on the deadline.
// A shut or failed descriptor counts as ready: the next send reports its error.
bool WaitWritable(int fd, const SendDeadline& deadline) {
    for (;;) {
        int64_t left = deadline.monotonicNs - MonotonicNs();
        if (left <= 0) {
            return false;
        }
        // Rounded up, so that the wait never returns just before the deadline.
        int ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
        int ready = net::PollOne(fd, net::kPollOut, ms, nullptr);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return true;  // Let the send report what is wrong.
        }
    }
}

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
    deadline.monotonicNs = MonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    clock_gettime(CLOCK_REALTIME, &deadline.realtime);
    deadline.realtime.tv_sec += timeoutMs / 1000;
    deadline.realtime.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
    if (deadline.realtime.tv_nsec >= 1000000000) {
        deadline.realtime.tv_nsec -= 1000000000;
        ++deadline.realtime.tv_sec;
    }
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
    RecordBlock* block = Block(record);
    // released only changes under the send mutex, which the caller holds.
    if (block->released) {
        errno = EBADF;
        return false;
    }
    const bool limited = deadline.Limited();
    // Without a limit the sends block, exactly as they always did; with one they never block,
    // and the waits below are the only ones.
    uint64_t sentAll = 0;
    size_t first = 0;
    do {
        ssize_t sent;
        if (count - first == 1) {
            // One buffer: send() spares the kernel reading a message header and a vector.
            sent = net::SendBytes(record->fd, iov[first].iov_base, iov[first].iov_len, limited);
        } else {
            sent = net::SendVector(record->fd, iov + first, count - first, limited);
        }
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (limited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (WaitWritable(record->fd, deadline)) {
                    continue;
                }
                break;  // The deadline passed.
            }
            // errno is the system's word on the connection (EPIPE, ECONNRESET, ...).
            report->sent = sentAll;
            return false;
        }
        if (sent > 0) {
            block->lastSentMs.store(MonotonicMilliseconds(), std::memory_order_relaxed);
            sentAll += static_cast<uint64_t>(sent);
        }
        size_t left = static_cast<size_t>(sent);
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
            // A send that keeps going out in pieces still ends at its deadline.
            if (limited && MonotonicNs() >= deadline.monotonicNs) {
                break;
            }
        }
    } while (first < count);
    report->sent = sentAll;
    if (first >= count) {
        return true;
    }
    report->timedOut = true;
    report->total = sentAll + Remaining(iov, first, count);
    if (sentAll != 0) {
        // The peer holds the beginning of a frame it will never see the end of.
        RequestEnd(record, kEndSendTimeout);
    }
    errno = ETIMEDOUT;
    return false;
}

void RaiseSendTimeout(const IPCChannel* channel, IPCSocket1* record, const SendReport& report) {
    char text[kEventTextSize] = {};
    FormatEventText(text, "send timeout: %llu of %llu bytes sent",
                    static_cast<unsigned long long>(report.sent),
                    static_cast<unsigned long long>(report.total));
    RaiseText(channel, record, text);
}

bool SendAll(IPCSocket1* record, iovec* iov, size_t count, int timeoutMs,
             const IPCChannel* channel) {
    SendDeadline deadline = SendDeadline::After(timeoutMs);
    SendReport report;
    bool done;
    {
        SendLock hold(record, deadline);
        if (hold.held()) {
            done = SendAllLocked(record, iov, count, deadline, &report);
        } else {
            // The connection's lock stayed taken: nothing went out, the connection is intact.
            report.timedOut = true;
            report.total = Remaining(iov, 0, count);
            done = false;
            errno = ETIMEDOUT;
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

}  // namespace norv::detail
