// The plain stream: reads, the gathered send under a deadline, and the writes that never wait.
#include "channel/plain_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "channel/record.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace norv::detail {
namespace {

// Waits until fd can take bytes or the deadline passes (EINTR-safe); false on the deadline.
// A shut or failed descriptor counts as ready: the next send reports its error.
bool WaitWritable(int fd, const SendDeadline& deadline) {
    for (;;) {
        int64_t left = deadline.monotonicNs - MonotonicNanoseconds();
        if (left <= 0) {
            return false;
        }
        int ms = static_cast<int>(std::min<int64_t>(MillisecondsRoundedUp(left), INT_MAX));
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

void PlainStream::NoteSent() {
    BlockOf(record_)->lastSentMs.store(MonotonicMilliseconds(), std::memory_order_relaxed);
}

StreamRead PlainStream::Read(iovec* target, size_t count, ReadSource source, char*) {
    StreamRead result;
    if (source == ReadSource::kBufferedOnly || count == 0) {
        return result;  // Nothing is held here.
    }
    errno = 0;
    ssize_t n = count == 1 ? net::ReceiveBytes(record_->fd, target[0].iov_base, target[0].iov_len)
                           : net::ReceiveVector(record_->fd, target, count);
    result.code = errno;
    if (n > 0) {
        result.kind = StreamRead::kBytes;
        result.n = static_cast<size_t>(n);
        result.arrived = result.n;
    } else {
        result.kind = n == 0 ? StreamRead::kEnd : StreamRead::kError;
    }
    return result;
}

SendResult PlainStream::SendAllLocked(iovec* iov, size_t count, const SendDeadline& deadline,
                                      SendReport* report) {
    const bool limited = deadline.Limited();
    // Without a limit the sends block; with one they never block, and the waits below are the
    // only ones.
    uint64_t sentAll = 0;
    size_t first = 0;
    do {
        ssize_t sent;
        if (count - first == 1) {
            // One buffer: send() spares the kernel reading a message header and a vector.
            sent = net::SendBytes(record_->fd, iov[first].iov_base, iov[first].iov_len, limited);
        } else {
            sent = net::SendVector(record_->fd, iov + first, count - first, limited);
        }
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (limited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (WaitWritable(record_->fd, deadline)) {
                    continue;
                }
                break;  // The deadline passed.
            }
            // errno is the system's word on the connection (EPIPE, ECONNRESET, ...).
            report->sent = sentAll;
            return SendResult::kFailed;
        }
        if (sent > 0) {
            NoteSent();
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
            if (limited && MonotonicNanoseconds() >= deadline.monotonicNs) {
                break;
            }
        }
    } while (first < count);
    report->sent = sentAll;
    if (first >= count) {
        return SendResult::kSent;
    }
    report->timedOut = true;
    report->total = sentAll + Remaining(iov, first, count);
    errno = ETIMEDOUT;
    return sentAll != 0 ? SendResult::kBroken : SendResult::kFailed;
}

ssize_t PlainStream::WriteNoWaitLocked(iovec* parts, size_t count) {
    ssize_t n = count == 1 ? net::SendBytes(record_->fd, parts[0].iov_base, parts[0].iov_len, true)
                           : net::SendVector(record_->fd, parts, count, true);
    if (n > 0) {
        NoteSent();
    }
    return n;
}

ssize_t PlainStream::SendControlNoWaitLocked(const void* data, size_t n) {
    ssize_t sent = net::SendBytes(record_->fd, data, n, true);
    if (sent > 0) {
        NoteSent();
    }
    return sent;
}

}  // namespace norv::detail
