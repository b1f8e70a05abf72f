// The linger of ended connections and the deadline a close shares with it (channel/linger.h).
#include "channel/linger.h"

#include <algorithm>
#include <new>

#include "channel/record.h"
#include "platform/assert.h"
#include "platform/net.h"

namespace norv::detail {

// Works out how long an ended connection may linger and keeps the list of those that do. An end
// path passes a positive result of Left to Start; later reads lead to Drained, or to Stop at the
// peer's end. Start and DoneBy update the shared nextDueMs_, while Drained and Stop leave it, so
// it can be too early until Check recomputes it.
int64_t CloseDeadline(const ChannelCore* core, int64_t now) {
    const int linger = core->lingerMs.load(std::memory_order_relaxed);
    if (linger < 0) {
        return kNoLingerLimitMs;
    }
    return now + linger;
}

int64_t Linger::Left(const IPCSocket1* record, int64_t closeByMs) const {
    const int setting = core_->lingerMs.load(std::memory_order_relaxed);
    const int64_t linger = setting < 0 ? kNoLingerLimitMs : setting;
    int64_t by = BlockOf(const_cast<IPCSocket1*>(record))->endByMs.load(std::memory_order_relaxed);
    if (by == 0) {
        by = closeByMs;
    }
    if (linger <= 0 || by == 0) {
        return linger;
    }
    // Zero or negative once the deadline has passed: with a linger of 5000, a deadline of 12000
    // and the clock at 10000, 2000 is left.
    return std::min(linger, by - clock_());
}

bool Linger::Start(IPCSocket1* record, int64_t ms) {
    const int64_t now = clock_();
    const Entry entry{record, ms >= kNoLingerLimitMs ? kNoLingerLimitMs : now + ms};
    try {
        // Listed before anything else changes, so a failure leaves the record untouched.
        entries_.push_back(entry);
    } catch (const std::bad_alloc&) {
        return false;
    }
    RecordBlock* block = BlockOf(record);
    block->end.StartLinger();
    block->lastReceivedMs = now;
    // The first entry replaces a value left over from an earlier list; DueOf may read the stamp
    // set just above.
    if (entries_.size() == 1 || DueOf(entry) < nextDueMs_) {
        nextDueMs_ = DueOf(entry);
    }
    return true;
}

void Linger::Drained(IPCSocket1* record) {
    BlockOf(record)->lastReceivedMs = clock_();
}

void Linger::Stop(IPCSocket1* record) {
    auto it = Find(record);
    NORV_ASSERT(it != entries_.end(), "a lingering record missing from the lingering list");
    if (it != entries_.end()) {
        *it = entries_.back();
        entries_.pop_back();
    }
}

int Linger::WaitLimit(int longest) const {
    if (entries_.empty()) {
        return longest;
    }
    const int64_t left = nextDueMs_ - clock_();
    return static_cast<int>(std::clamp<int64_t>(left, 0, longest));
}

void Linger::DoneBy(int64_t closeByMs) {
    for (Entry& entry : entries_) {
        if (entry.untilMs > closeByMs) {
            entry.untilMs = closeByMs;
            nextDueMs_ = std::min(nextDueMs_, closeByMs);
        }
    }
}

int64_t Linger::DueOf(const Entry& entry) const {
    if (entry.untilMs < kNoLingerLimitMs) {
        return entry.untilMs;
    }
    const int idle = core_->idleTimeoutMs.load(std::memory_order_relaxed);
    // Every drained read moves this on: bytes last seen at 10000 with a timeout of 60000 make it
    // due at 70000.
    return idle > 0 ? BlockOf(entry.record)->lastReceivedMs + idle : entry.untilMs;
}

std::vector<Linger::Entry>::iterator Linger::Find(const IPCSocket1* record) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [record](const Entry& entry) { return entry.record == record; });
}

void LingerRanOut(IPCSocket1* record) {
    // Must run before the descriptor is closed, since it only sets how that close behaves.
    if (net::UnacknowledgedBytes(record->fd) > 0) {
        net::SetResetOnClose(record->fd);
    }
}

}  // namespace norv::detail
