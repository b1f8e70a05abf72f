// The send queue's byte arithmetic, against a plain model: writes appended, a writer's own send
// that the system took in part while others appended behind it, partial writes out, the cut back
// to a whole write at a connection's end, and the writes handed to a new connection. After every
// step the gathered bytes must be the model's, in order, and the offsets must agree.
#include "channel/send_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

using norv::detail::SendBuffer;
using norv::detail::StandardSegment;

// The bytes of write number id: a pattern of its own, so that bytes out of order show.
std::string WriteBytes(int id, uint64_t n) {
    std::string bytes(n, '\0');
    for (uint64_t j = 0; j < n; ++j) {
        bytes[j] = static_cast<char>((id * 37 + j * 11) & 0xff);
    }
    return bytes;
}

// What the buffer must hold: the bytes waiting, in order, and the offsets.
struct Model {
    std::string pending;
    std::deque<uint64_t> ends;
    uint64_t appended = 0;
    uint64_t written = 0;
    uint64_t wholeEnd = 0;

    void CountWhole() {
        while (!ends.empty() && ends.front() <= written) {
            wholeEnd = ends.front();
            ends.pop_front();
        }
    }
    void Consume(uint64_t n) {
        pending.erase(0, n);
        written += n;
        CountWhole();
    }
};

// A buffer and its model, changed together.
struct Pair {
    SendBuffer buffer;
    Model model;
    int nextId = 0;
    std::vector<std::string> keep;  // The writes' bytes, alive while the buffer may read them.

    explicit Pair(uint64_t limit) { buffer.SetStandard(StandardSegment(limit)); }

    iovec Bytes(uint64_t n) {
        keep.push_back(WriteBytes(nextId++, n));
        return iovec{keep.back().data(), keep.back().size()};
    }
    void Append(uint64_t n) {
        iovec iov = Bytes(n);
        // The send thread reads appended bytes at the tail it saw while the generation holds.
        const uint64_t generation = buffer.tailGeneration();
        const char* next = buffer.TailNext();
        ASSERT_TRUE(buffer.Append(&iov, 1, n));
        if (buffer.tailGeneration() == generation) {
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(std::string(next, n), std::string(static_cast<char*>(iov.iov_base), n));
            EXPECT_EQ(buffer.TailNext(), next + n);
        }
        model.pending.append(static_cast<char*>(iov.iov_base), n);
        model.appended += n;
        model.ends.push_back(model.appended);
    }
    // A writer's own send of n bytes that took sent of them (failed: none), while writes of
    // the sizes meanwhile were appended behind it.
    void Own(uint64_t n, uint64_t sent, bool failed, const std::vector<uint64_t>& meanwhile) {
        ASSERT_EQ(buffer.Queued(), 0u);
        iovec iov = Bytes(n);
        uint64_t start = 0;
        ASSERT_TRUE(buffer.BeginOwnWrite(n, &start));
        ASSERT_EQ(start, model.appended);
        model.appended += n;
        model.ends.push_back(start + n);
        for (uint64_t size : meanwhile) {
            Append(size);
        }
        ASSERT_TRUE(buffer.EndOwnWrite(start, &iov, 1, n, sent, failed));
        if (!failed) {
            model.pending.insert(0, static_cast<char*>(iov.iov_base) + sent, n - sent);
        }
        model.written = start + (failed ? n : sent);
        model.CountWhole();
    }
    void Consume(uint64_t n) {
        buffer.Consume(n);
        model.Consume(n);
    }
    void Cut() {
        buffer.CutToWholeWrite();
        if (model.written > model.wholeEnd && !model.ends.empty()) {
            model.Consume(model.ends.front() - model.written);
        }
    }
    // The whole writes of another connection's buffer (writes of sizes, out consumed bytes,
    // then cut to a whole write) taken behind these.
    void Take(const std::vector<uint64_t>& sizes, uint64_t out, uint64_t limit) {
        Pair other(limit);
        other.nextId = 1000 + nextId;
        for (uint64_t size : sizes) {
            other.Append(size);
        }
        other.Consume(out);
        other.Cut();
        ASSERT_TRUE(buffer.TakeFrom(other.buffer));
        for (uint64_t end : other.model.ends) {
            model.ends.push_back(model.appended + (end - other.model.written));
        }
        model.appended += other.model.appended - other.model.written;
        model.pending += other.model.pending;
        for (std::string& bytes : other.keep) {
            keep.push_back(std::move(bytes));
        }
        EXPECT_EQ(other.buffer.Queued(), 0u);
        EXPECT_EQ(other.buffer.allocated(), 0u);
        iovec none[1];
        EXPECT_EQ(other.buffer.Gather(none, 1), 0u);
    }

    std::string Gathered() const {
        std::vector<iovec> parts(1024);
        size_t n = buffer.Gather(parts.data(), parts.size());
        std::string bytes;
        for (size_t i = 0; i < n; ++i) {
            bytes.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
        }
        return bytes;
    }
    void Check(const std::string& where) const {
        SCOPED_TRACE(where);
        EXPECT_EQ(Gathered(), model.pending);
        EXPECT_EQ(buffer.Queued(), model.pending.size());
        EXPECT_EQ(buffer.appended(), model.appended);
        EXPECT_EQ(buffer.written(), model.written);
        EXPECT_EQ(buffer.wholeEnd(), model.wholeEnd);
        EXPECT_EQ(buffer.Writes(), model.ends.size());
        EXPECT_EQ(buffer.PartWritten(), model.written > model.wholeEnd);
        EXPECT_GE(buffer.allocated(), buffer.Queued());
    }
};

struct Step {
    enum Kind { kAppend, kOwn, kOwnFailed, kConsume, kCut, kTake } kind;
    uint64_t n = 0;                    // kAppend, kOwn: the write's size; kConsume: bytes out.
    uint64_t sent = 0;                 // kOwn: bytes its send took; kTake: the other's bytes out.
    std::vector<uint64_t> sizes = {};  // kOwn: writes appended meanwhile; kTake: the other's.
};

struct BufferCase {
    const char* name;
    std::vector<Step> steps;
};

constexpr uint64_t kLimit = 64 * 1024;  // Standard segments of 4 KiB.

TEST(SendBufferTest, GathersWhatTheModelHoldsAfterEveryStep) {
    const std::vector<BufferCase> cases = {
        {"small writes share a segment, go out across write ends",
         {{Step::kAppend, 100},
          {Step::kAppend, 200},
          {Step::kConsume, 150},
          {Step::kAppend, 50},
          {Step::kConsume, 200}}},
        {"a write larger than a segment gets its own, drained in pieces",
         {{Step::kAppend, 3000},
          {Step::kAppend, 10000},
          {Step::kAppend, 10},
          {Step::kConsume, 4000},
          {Step::kConsume, 9000},
          {Step::kConsume, 10}}},
        {"emptied and refilled: the spare segment is reused",
         {{Step::kAppend, 4096},
          {Step::kConsume, 4096},
          {Step::kAppend, 4000},
          {Step::kAppend, 500},
          {Step::kConsume, 4500}}},
        {"own send taken whole",
         {{Step::kOwn, 700, 700}, {Step::kAppend, 10}, {Step::kConsume, 10}}},
        {"own send taken in part: its rest goes before the writes queued meanwhile",
         {{Step::kOwn, 5000, 1234, {100, 6000}}, {Step::kConsume, 3766}, {Step::kConsume, 6100}}},
        {"own send that the system took nothing of (full socket)",
         {{Step::kOwn, 300, 0, {40}}, {Step::kConsume, 340}}},
        {"own send failed: its place is passed over, nothing of it queued",
         {{Step::kOwnFailed, 300, 0, {40, 50}}, {Step::kConsume, 90}}},
        {"cut at the end of a write begun on the wire",
         {{Step::kAppend, 100},
          {Step::kAppend, 5000},
          {Step::kAppend, 20},
          {Step::kConsume, 300},
          {Step::kCut},
          {Step::kConsume, 20}}},
        {"cut with whole writes only changes nothing",
         {{Step::kAppend, 100},
          {Step::kAppend, 200},
          {Step::kConsume, 100},
          {Step::kCut},
          {Step::kConsume, 200}}},
        {"whole writes taken from another connection into an empty buffer",
         {{Step::kTake, 0, 150, {100, 200, 9000}}, {Step::kConsume, 9000}}},
        {"taken behind writes of its own",
         {{Step::kAppend, 64},
          {Step::kAppend, 6000},
          {Step::kTake, 0, 0, {30, 5000}},
          {Step::kConsume, 11094}}},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(kLimit);
        int index = 0;
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::kAppend:
                    pair.Append(step.n);
                    break;
                case Step::kOwn:
                case Step::kOwnFailed:
                    pair.Own(step.n, step.sent, step.kind == Step::kOwnFailed, step.sizes);
                    break;
                case Step::kConsume:
                    pair.Consume(step.n);
                    break;
                case Step::kCut:
                    pair.Cut();
                    break;
                case Step::kTake:
                    pair.Take(step.sizes, step.sent, kLimit);
                    break;
            }
            pair.Check("after step " + std::to_string(index++));
        }
        // Drained: at most the one spare segment stays; freed: nothing.
        EXPECT_EQ(pair.buffer.Queued(), 0u);
        EXPECT_LE(pair.buffer.allocated(), pair.buffer.standard());
        pair.buffer.Free();
        EXPECT_EQ(pair.buffer.allocated(), 0u);
        pair.Check("freed");
    }
}

TEST(SendBufferTest, GatherStopsAtTheNumberOfPartsGiven) {
    Pair pair(kLimit);
    for (uint64_t size : {5000u, 6000u, 7000u}) {
        pair.Append(size);
    }
    iovec parts[2];
    ASSERT_EQ(pair.buffer.Gather(parts, 2), 2u);
    EXPECT_EQ(parts[0].iov_len + parts[1].iov_len, 11000u);
    EXPECT_EQ(std::string(static_cast<char*>(parts[1].iov_base), parts[1].iov_len),
              pair.model.pending.substr(5000, 6000));
}

struct RoomCase {
    std::vector<uint64_t> queued;  // Writes already queued.
    uint64_t total;                // The write that asks for room.
    bool room;
};

TEST(SendBufferTest, RoomBoundsTheBytesAndTheMemoryHeld) {
    // 64 KiB: segments of 4 KiB.
    const std::vector<RoomCase> cases = {
        {{}, 1 << 20, true},                 // A write alone, whatever its size.
        {{1000}, kLimit - 1000 + 1, false},  // Bytes over the limit.
        {{1000}, 3000, true},                // Fits the tail segment: no memory.
        {{1000}, 3097, true},                // One more standard segment.
        {{1000}, kLimit - 1000, false},      // Bytes fit, but not the segment held beside it.
        {std::vector<uint64_t>(15, 4000), 4000, true},   // 15 segments + 1 = the limit.
        {std::vector<uint64_t>(15, 4000), 4100, false},  // One of its own size is over it.
    };
    for (const RoomCase& c : cases) {
        Pair pair(kLimit);
        for (uint64_t size : c.queued) {
            pair.Append(size);
        }
        EXPECT_EQ(pair.buffer.Room(c.total, kLimit), c.room)
            << c.queued.size() << " writes queued, " << c.total << " asked";
    }
}

TEST(SendBufferTest, StandardSegmentIsASixteenthWithinBounds) {
    const std::vector<std::pair<uint64_t, size_t>> cases = {
        {1000, 1000},            // Never more than the limit.
        {64 * 1024, 4096},       // Not below 4 KiB.
        {1 << 20, 64 * 1024},    // A sixteenth.
        {16 << 20, 256 * 1024},  // Not above 256 KiB.
        {100 << 20, 256 * 1024},
    };
    for (const auto& [limit, standard] : cases) {
        EXPECT_EQ(StandardSegment(limit), standard) << limit;
    }
}

}  // namespace
