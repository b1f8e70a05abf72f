// The send queue's bytes (see send_buffer.h).
#include "channel/send_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace norv::detail {
namespace {

// A standard segment is a sixteenth of the queue's size within these bounds, so that few
// segments make a queue and their unused room stays small beside it.
constexpr size_t kLargestSegment = 256 * 1024;
constexpr size_t kSmallestSegment = 4096;

// Copies the bytes of iov[0..count) past the first skip ones to out.
void CopyFrom(const iovec* iov, size_t count, uint64_t skip, char* out) {
    // An entry lying wholly inside the skipped part only lowers skip; the entry where it ends is
    // copied from the middle. With lengths 10 and 20 and skip 15, the first leaves skip at 5 and
    // the last 15 bytes of the second are copied. Empty entries take the same way out, so memcpy
    // never sees them.
    for (size_t i = 0; i < count; ++i) {
        size_t len = iov[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        std::memcpy(out, static_cast<const char*>(iov[i].iov_base) + skip, len - skip);
        out += len - skip;
        skip = 0;
    }
}

}  // namespace

size_t StandardSegment(uint64_t limit) {
    // A limit of 1 MiB gives 64 KiB and one of 8 MiB is held at 256 KiB; 32 KiB is raised from 2
    // KiB to 4 KiB, and a limit of 1000 gives 1000.
    uint64_t sixteenth = std::min<uint64_t>(limit / 16, kLargestSegment);
    return static_cast<size_t>(std::max(std::min<uint64_t>(limit, kSmallestSegment), sixteenth));
}

uint64_t TotalOf(const iovec* iov, size_t count) {
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += iov[i].iov_len;
    }
    return total;
}

SendBuffer::~SendBuffer() {
    for (QueueSegment& segment : segments_) {
        std::free(segment.data);
    }
    std::free(spare_.data);
}

void SendBuffer::FreeSegment(QueueSegment* segment) {
    // Harmless on an empty segment, so callers need not check whether there is a spare.
    allocated_ -= segment->capacity;
    std::free(segment->data);
    *segment = QueueSegment{};
}

void SendBuffer::Retire(QueueSegment* segment) {
    // A kept spare stays counted in allocated_. A segment whose capacity differs from the current
    // standard is freed instead.
    if (segment->capacity == standard_ && spare_.data == nullptr) {
        spare_ = *segment;
        spare_.head = 0;
        spare_.size = 0;
        *segment = QueueSegment{};
    } else {
        FreeSegment(segment);
    }
}

void SendBuffer::Free() {
    for (QueueSegment& segment : segments_) {
        FreeSegment(&segment);
    }
    segments_.Release();
    ++tailGeneration_;
    FreeSegment(&spare_);
    ends_.Release();
    // The offsets move forward to appended_ rather than back to zero, so Queued() is 0 and
    // PartWritten() false while the count of bytes goes on.
    written_ = appended_;
    wholeEnd_ = appended_;
}

bool SendBuffer::Room(uint64_t total, uint64_t limit) {
    uint64_t queued = Queued();
    if (queued == 0) {
        return true;
    }
    if (queued + total > limit) {
        return false;
    }
    if (!segments_.empty()) {
        const QueueSegment& tail = segments_.back();
        if (tail.capacity - tail.size >= total) {
            return true;  // No new memory.
        }
    }
    // This test and the tail's above follow the choices of Put, so a write let in here takes no
    // memory that was not counted.
    if (total <= standard_ && spare_.capacity >= total) {
        return true;
    }
    // With limit 65536, standard 4096 and 61440 allocated, a write of 5000 would reach 66440;
    // freeing a 4096 spare brings it to 62344, which fits.
    uint64_t more = std::max<uint64_t>(total, standard_);
    if (allocated_ + more > limit && spare_.data != nullptr) {
        FreeSegment(&spare_);
    }
    return allocated_ + more <= limit;
}

bool SendBuffer::Put(const iovec* iov, size_t count, uint64_t total, uint64_t skip, bool front) {
    size_t rest = static_cast<size_t>(total - skip);
    if (rest == 0) {
        return true;
    }
    // Only bytes going behind the queue may share the tail's room; a front part must precede
    // everything queued and gets a segment of its own.
    if (!front && !segments_.empty()) {
        QueueSegment& tail = segments_.back();
        if (tail.capacity - tail.size >= rest) {
            CopyFrom(iov, count, skip, tail.data + tail.size);
            tail.size += rest;
            return true;
        }
    }
    QueueSegment segment;
    if (rest <= standard_ && spare_.data != nullptr && spare_.capacity >= rest) {
        segment = spare_;
        spare_ = QueueSegment{};
    } else {
        size_t capacity = std::max(rest, standard_);
        segment.data = static_cast<char*>(std::malloc(capacity));
        if (segment.data == nullptr) {
            return false;
        }
        segment.capacity = capacity;
        allocated_ += capacity;
    }
    CopyFrom(iov, count, skip, segment.data);
    segment.head = 0;
    segment.size = rest;
    try {
        if (front) {
            segments_.push_front(segment);
        } else {
            segments_.push_back(segment);
        }
    } catch (const std::bad_alloc&) {
        Retire(&segment);  // The list could not grow: the buffer stays as it was.
        return false;
    }
    // A front segment counts as well, since in an empty list it becomes the tail.
    ++tailGeneration_;
    return true;
}

void SendBuffer::CountWhole() {
    // With ends 100, 250 and 400 and written_ at 300, the first two leave, wholeEnd_ becomes 250
    // and the write ending at 400 is partly out.
    while (!ends_.empty() && ends_.front() <= written_) {
        wholeEnd_ = ends_.front();
        ends_.pop_front();
    }
}

bool SendBuffer::Append(const iovec* iov, size_t count, uint64_t total) {
    try {
        // The end is listed before the bytes are copied because taking it back cannot fail,
        // whereas copied bytes would be hard to withdraw.
        ends_.push_back(appended_ + total);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!Put(iov, count, total, 0, false)) {
        ends_.pop_back();
        return false;
    }
    appended_ += total;
    return true;
}

bool SendBuffer::BeginOwnWrite(uint64_t total, uint64_t* start) {
    try {
        ends_.push_back(appended_ + total);
    } catch (const std::bad_alloc&) {
        return false;
    }
    *start = appended_;
    // No segment holds these bytes yet, but Queued() counts them, so Room weighs later writes
    // against them.
    appended_ += total;
    return true;
}

bool SendBuffer::EndOwnWrite(uint64_t start, const iovec* iov, size_t count, uint64_t total,
                             uint64_t sent, bool failed) {
    // The buffer was empty when the write took its place: its first byte is at start, and the
    // bytes of writes appended meanwhile follow its end.
    bool kept = failed || sent == total || Put(iov, count, total, sent, true);
    // For start 1000 and total 500 with 200 sent, 300 bytes go in front and written_ is 1200.
    // After a failure it is 1500, the start of whatever was appended meanwhile.
    written_ = start + (failed || !kept ? total : sent);
    CountWhole();
    return kept;
}

char* SendBuffer::TailNext() const {
    if (segments_.empty()) {
        return nullptr;
    }
    const QueueSegment& tail = segments_.back();
    return tail.data + tail.size;
}

// The parts point into the segments and nothing is taken out; Consume does that once the bytes are
// sent.
size_t SendBuffer::Gather(iovec* parts, size_t most) const {
    size_t n = 0;
    for (const QueueSegment& segment : segments_) {
        if (n == most) {
            break;
        }
        if (segment.size > segment.head) {
            parts[n++] = iovec{segment.data + segment.head, segment.size - segment.head};
        }
    }
    return n;
}

void SendBuffer::Consume(uint64_t n) {
    written_ += n;
    while (n > 0 && !segments_.empty()) {
        QueueSegment& head = segments_.front();
        // With segments holding 100 and 50 bytes, n = 120 retires the first and moves the second's
        // head by 20. n must not exceed the bytes held in the segments, as written_ has already
        // advanced by all of it.
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, head.size - head.head));
        head.head += take;
        n -= take;
        if (head.head == head.size) {
            Retire(&head);
            segments_.pop_front();
            ++tailGeneration_;
        }
    }
    CountWhole();
}

void SendBuffer::CutToWholeWrite() {
    if (PartWritten() && !ends_.empty()) {
        // With written_ at 300 inside a write ending at 400, 100 bytes are dropped and counted as
        // written, so wholeEnd_ catches up with written_.
        Consume(ends_.front() - written_);
    }
}

bool SendBuffer::TakeFrom(SendBuffer& other) {
    const size_t had = ends_.size();
    try {
        // Both lists are extended before any offset or count changes, so running out of memory
        // only requires removing the added ends.
        ends_.Append(other.ends_);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint64_t moved = 0;
    for (const QueueSegment& segment : other.segments_) {
        moved += segment.capacity;
    }
    if (segments_.empty()) {
        segments_.swap(other.segments_);
    } else {
        try {
            segments_.Append(other.segments_);
        } catch (const std::bad_alloc&) {
            while (ends_.size() > had) {
                ends_.pop_back();
            }
            return false;
        }
    }
    // The segments now belong to this buffer, so the other list forgets them without freeing their
    // data.
    other.segments_.clear();
    ++tailGeneration_;
    ++other.tailGeneration_;
    allocated_ += moved;
    other.allocated_ -= moved;
    const uint64_t base = other.written_;
    for (size_t i = had; i < ends_.size(); ++i) {
        // Ends are rebased from the other buffer's written_ to this one's appended_: with
        // appended_ 1000 and base 300, ends 500 and 700 become 1200 and 1400. Starting at had
        // leaves this buffer's own ends alone.
        ends_[i] = appended_ + (ends_[i] - base);
    }
    appended_ += other.appended_ - base;
    standard_ = other.standard_;
    other.ends_.clear();
    other.written_ = other.appended_;
    other.wholeEnd_ = other.appended_;
    other.FreeSegment(&other.spare_);
    return true;
}

}  // namespace norv::detail
