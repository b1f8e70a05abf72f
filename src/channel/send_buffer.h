// The bytes of one connection's send queue and their arithmetic: where each writer's write
// ends, how far the queue is written, which writes went out whole, and how much memory the
// queue holds against its size. No lock, no thread, no record: the queue's mutex guards its
// SendBuffer (channel/send_queue.h), and the writers and the send thread only ask it.
//
// Offsets are counted over every byte that entered the buffer (appended()): written() of them
// went out, and the bytes in between wait in the segments. A write is one writer's call, whole
// or not at all: its end is listed until the bytes up to it went out, and wholeEnd() is the end
// of the last write written whole, so that written() > wholeEnd() says that the peer holds the
// beginning of a write without its end.
#ifndef NORV_CHANNEL_SEND_BUFFER_H
#define NORV_CHANNEL_SEND_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/net.h"  // iovec

namespace norv::detail {

// One buffer of queued bytes: [head, size) wait to go out, [size, capacity) is free.
struct QueueSegment {
    char* data = nullptr;
    size_t head = 0;
    size_t size = 0;
    size_t capacity = 0;
};

// A double-ended list in one vector, for the few segments and write ends of a queue: unlike
// std::deque it allocates nothing before its first element, and Release() gives its storage
// back, so that an idle or ended queue holds no heap beside itself. Elements are trivially
// copyable; references to them last until the next change of the list. push_back, push_front
// and Append either succeed or throw std::bad_alloc with the list unchanged.
template <class T>
class QueueList {
  public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }
    T& back() { return items_.back(); }
    const T& back() const { return items_.back(); }
    T& operator[](size_t i) { return items_[head_ + i]; }
    T* begin() { return items_.data() + head_; }
    T* end() { return items_.data() + items_.size(); }
    const T* begin() const { return items_.data() + head_; }
    const T* end() const { return items_.data() + items_.size(); }

    void push_back(const T& value) {
        Start();
        if (head_ > 0 && items_.size() == items_.capacity()) {
            // The room before the first element is used before the vector grows.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        items_.push_back(value);
    }
    void push_front(const T& value) {
        if (head_ > 0) {
            items_[--head_] = value;
        } else {
            Start();
            items_.insert(items_.begin(), value);
        }
    }
    void pop_front() {
        if (++head_ == items_.size()) {
            clear();
        }
    }
    void pop_back() {
        items_.pop_back();
        if (head_ == items_.size()) {
            clear();
        }
    }
    // Appends the elements of other after these.
    void Append(const QueueList& other) {
        items_.reserve(items_.size() + other.size());
        items_.insert(items_.end(), other.begin(), other.end());
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    // Empties the list and frees its storage.
    void Release() {
        std::vector<T>().swap(items_);
        head_ = 0;
    }
    void swap(QueueList& other) {
        items_.swap(other.items_);
        std::swap(head_, other.head_);
    }

  private:
    // Room for a few elements at the first one, rather than growing one by one.
    static constexpr size_t kFirstRoom = 8;
    void Start() {
        if (items_.capacity() == 0) {
            items_.reserve(kFirstRoom);
        }
    }

    std::vector<T> items_;
    size_t head_ = 0;  // Elements before it were taken off the front.
};

// The capacity of a standard segment for a queue of limit bytes: a sixteenth of it, within
// 4 KiB and 256 KiB, and never more than the limit.
size_t StandardSegment(uint64_t limit);

// The sum of iov[0..count)'s lengths.
uint64_t TotalOf(const iovec* iov, size_t count);

// A queue's bytes in segments. A standard segment holds small writes back to back; a write
// larger than one goes into a segment of its own size; one emptied standard segment is kept
// for reuse. Every change either succeeds or, when memory runs out, returns false with the
// buffer as it was.
class SendBuffer {
  public:
    SendBuffer() = default;
    ~SendBuffer();
    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;

    // The capacity of a standard segment (StandardSegment of the queue's size), set by the
    // writers before they append.
    void SetStandard(size_t standard) { standard_ = standard; }
    size_t standard() const { return standard_; }

    uint64_t appended() const { return appended_; }
    uint64_t written() const { return written_; }
    uint64_t wholeEnd() const { return wholeEnd_; }
    // Capacity of the segments and the spare: the memory the queue holds.
    uint64_t allocated() const { return allocated_; }
    // Bytes that wait to go out.
    uint64_t Queued() const { return appended_ - written_; }
    // The peer holds the beginning of a write whose end has not gone out.
    bool PartWritten() const { return written_ > wholeEnd_; }
    size_t Writes() const { return ends_.size(); }
    // Counts the changes of the segment list: while it stays the same, the last segment stays
    // the tail, and bytes appended behind the queued ones land in it, right after TailNext.
    uint64_t tailGeneration() const { return tailGeneration_; }
    // Where the next byte appended into the tail segment goes; null without segments.
    char* TailNext() const;

    // Whether a write of total bytes may join the queued ones within limit: the bytes queued,
    // and the memory the buffer holds (its segments' whole size, the unused room included),
    // stay within it. A write alone fits whatever its size. A spare segment that stands in the
    // way is let go.
    bool Room(uint64_t total, uint64_t limit);

    // Queues the write iov[0..count) (total bytes) behind the queued ones.
    bool Append(const iovec* iov, size_t count, uint64_t total);

    // A write that its writer sends itself, the buffer being empty: its place is taken now, so
    // that writes appended meanwhile go after it; *start is its first byte's offset.
    bool BeginOwnWrite(uint64_t total, uint64_t* start);
    // The writer's own send of the write begun at start took sent bytes of it (failed: the
    // send failed and took none; its place is passed over as if written). What the system did
    // not take goes in front of the writes appended meanwhile. False when memory ran out for
    // that rest: its place is passed over too, and the write is broken on the wire.
    bool EndOwnWrite(uint64_t start, const iovec* iov, size_t count, uint64_t total, uint64_t sent,
                     bool failed);

    // Fills parts with the queued bytes, in order, at most most of them; returns how many.
    size_t Gather(iovec* parts, size_t most) const;
    // n more bytes went out: the segments let go of them and the writes written whole are
    // counted.
    void Consume(uint64_t n);
    // The rest of a write begun on the wire is let go (it can never follow its beginning), so
    // that the buffer starts at a whole write again.
    void CutToWholeWrite();
    // Takes the queued writes of other behind these, as they are; other is left empty, its
    // offsets saying so. The standard segment becomes other's.
    bool TakeFrom(SendBuffer& other);
    // Frees every queued byte, and the lists' storage; the offsets say the buffer is empty.
    void Free();

  private:
    void FreeSegment(QueueSegment* segment);
    // A segment done with: kept as the spare when it is a standard one and there is none.
    void Retire(QueueSegment* segment);
    // Puts the bytes of iov past skip (total - skip of them) behind the queued ones or, with
    // front, before them.
    bool Put(const iovec* iov, size_t count, uint64_t total, uint64_t skip, bool front);
    // The listed ends up to written_ leave the list; wholeEnd_ is the last of them.
    void CountWhole();

    QueueList<QueueSegment> segments_;
    QueueSegment spare_;  // One emptied standard segment, kept for reuse.
    size_t standard_ = 0;
    uint64_t allocated_ = 0;
    QueueList<uint64_t> ends_;  // The end of each write not yet wholly written.
    uint64_t appended_ = 0;
    uint64_t written_ = 0;
    uint64_t wholeEnd_ = 0;
    uint64_t tailGeneration_ = 0;
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_SEND_BUFFER_H
