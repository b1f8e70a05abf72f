// The linger of the connections that this side ended: after its end a connection keeps being
// read (what arrives is dropped) until the peer's end arrives or its time runs out, so that the
// peer receives every byte this side handed to the system before the end, instead of the reset
// that closing a socket with unread input makes. Also the one deadline that a Close() and the
// lingers of its connections share, so that Close() and the destructor after it take no longer
// than one linger.
//
// The clock is injected (milliseconds on the clock of the records' lastReceivedMs stamps) so
// that tests can drive the deadlines, as the liveness tick's is.
#ifndef NORV_CHANNEL_LINGER_H
#define NORV_CHANNEL_LINGER_H

#include <norv/ipc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "channel/channel_core.h"
#include "platform/clock.h"

namespace norv::detail {

// The instant by which a close started at now is done: the core's linger (SetLinger) from now;
// never (kNoLingerLimitMs) with a linger of -1. Any thread.
int64_t CloseDeadline(const ChannelCore* core, int64_t now);

// Whether the channel of core lingers at all (SetLinger not 0): then an end of this side shuts
// only the write side of its connection, which the receive loop reads until the peer's end.
// Any thread.
inline bool Lingers(const ChannelCore* core) {
    return core->lingerMs.load(std::memory_order_relaxed) != 0;
}

// The lingering connections of one receive loop. Receive thread only; owned by the loop.
class Linger {
  public:
    using Clock = int64_t (*)();

    explicit Linger(const ChannelCore* core, Clock clock = MonotonicMilliseconds)
        : core_(core), clock_(clock) {}

    // Whether the channel lingers at all (SetLinger not 0).
    bool Set() const { return Lingers(core_); }

    // How long the connection of record, whose end is met now, lingers: the linger, or what is
    // left of it when the Close() that ended the connection (its RecordBlock::endByMs, or else
    // closeByMs when not 0) is to be done sooner. 0 or less: it is closed at once.
    int64_t Left(const IPCSocket1* record, int64_t closeByMs) const;

    // Lists record (its end met) as lingering for ms: its end moves to lingering, and silence
    // is measured from now (the peer had been quiet, or the end would not have been made for
    // idleness). False when no memory was left to list it: the caller closes it at once.
    bool Start(IPCSocket1* record, int64_t ms);

    // Bytes arrived on a lingering record and were dropped: its silence starts again.
    void Drained(IPCSocket1* record);

    // The peer's end (or an error) arrived on a lingering record: it is no longer listed.
    void Stop(IPCSocket1* record);

    // Takes the records whose time has passed off the list and calls ranOut(record) for each.
    // Costs nothing while none lingers or before the next is due.
    template <class RanOut>
    void Check(RanOut&& ranOut) {
        if (entries_.empty() || clock_() < nextDueMs_) {
            return;
        }
        const int64_t now = clock_();
        int64_t next = INT64_MAX;
        for (size_t i = 0; i < entries_.size();) {
            const int64_t due = DueOf(entries_[i]);
            if (due <= now) {
                IPCSocket1* record = entries_[i].record;
                entries_[i] = entries_.back();
                entries_.pop_back();
                ranOut(record);
            } else {
                next = std::min(next, due);
                ++i;
            }
        }
        nextDueMs_ = next;
    }

    // When the next lingering record is due (INT64_MAX while none lingers).
    int64_t NextDue() const { return entries_.empty() ? INT64_MAX : nextDueMs_; }

    // The longest the loop may wait before the next lingering record is due: at most longest.
    int WaitLimit(int longest) const;

    // A Close() is to be done by closeByMs (not 0): every lingering record is done by then too.
    void DoneBy(int64_t closeByMs);

    bool Empty() const { return entries_.empty(); }

    // Takes every record off the list (the loop ends), calling left(record) for each.
    template <class Left>
    void TakeAll(Left&& left) {
        while (!entries_.empty()) {
            IPCSocket1* record = entries_.back().record;
            entries_.pop_back();
            left(record);
        }
    }

  private:
    struct Entry {
        IPCSocket1* record;
        int64_t untilMs;  // When the linger runs out, or kNoLingerLimitMs for none.
    };

    // When a lingering record is closed without its peer's end: when its linger runs out, and,
    // for one without a limit (SetLinger(-1)), once no byte arrived for the idle timeout
    // (SetIdleTimeout, when set).
    int64_t DueOf(const Entry& entry) const;
    std::vector<Entry>::iterator Find(const IPCSocket1* record);

    const ChannelCore* const core_;
    const Clock clock_;
    std::vector<Entry> entries_;
    int64_t nextDueMs_ = 0;  // The earliest DueOf among entries_.
};

// The linger of record ran out before the peer's end. If the peer has not acknowledged all
// that this side sent (it did not read it in time), closing in order would leave the rest, as
// often as not part of a frame, with the system, whose retries end for good when the peer's
// next bytes meet the closed socket: the close resets the connection instead, so that the peer
// sees an error rather than a stream that may stop anywhere.
void LingerRanOut(IPCSocket1* record);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_LINGER_H
