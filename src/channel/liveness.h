// The idle timeout inside the receive loop: the liveness tick that sends heartbeats on quiet
// connections and finds the connections whose peer went silent. Receive thread only.
#ifndef NORV_CHANNEL_LIVENESS_H
#define NORV_CHANNEL_LIVENESS_H

#include <norv/ipc.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "channel/channel_core.h"
#include "platform/clock.h"

namespace norv::detail {

// The loop's liveness state for one core. While the core's idle timeout is 0 it costs one
// relaxed load per pass (Due) and changes no wait. Owned by the receive loop; receive thread
// only.
//
// The clock is injected (milliseconds on the clock of the records' lastSentMs and
// lastReceivedMs stamps) so that tests can drive the ticks.
class Liveness {
  public:
    using Clock = int64_t (*)();

    explicit Liveness(const ChannelCore* core, Clock clock = MonotonicMilliseconds)
        : core_(core), clock_(clock) {}

    // True when the idle timeout is set and a tick is due: one at most every sixth of the
    // timeout, and at once after the setting changed.
    bool Due() const {
        int idle = core_->idleTimeoutMs.load(std::memory_order_relaxed);
        return idle != 0 && (idle != tickIdle_ || clock_() >= nextTickMs_);
    }

    // The longest the loop may wait before its next tick is due: longest while the timeout is
    // off, otherwise no later than the tick.
    int WaitLimit(int longest) const;

    // One tick. Sends the heartbeat on every tracked connection that nothing was sent on for a
    // third of the timeout (never waiting: see TrySendHeartbeat), and, unless held, adds to
    // idle the connections on which nothing arrived for the whole timeout. held: the queue
    // limit holds the reads back now, so nothing counts as idle. Returns the timeout used.
    int Tick(const std::unordered_set<IPCSocket1*>& tracked, bool held,
             std::vector<IPCSocket1*>* idle);

    // The loop reads again after the queue limit held it back: the held time does not count,
    // so every connection is taken as having received now.
    void Resumed() { resumedMs_ = clock_(); }

  private:
    const ChannelCore* const core_;
    const Clock clock_;
    int tickIdle_ = 0;        // The timeout nextTickMs_ was set for.
    int64_t nextTickMs_ = 0;  // When the next tick is due.
    int64_t resumedMs_ = 0;   // When the reads last resumed after a hold.
};

// Sends the 8-byte heartbeat on record unless that could block the caller: when a send holds
// the record's send mutex (the send keeps the connection alive itself), when the record is
// closed or shut, or when the socket has no room. A heartbeat cut short would break the
// stream's framing, so then the connection is ended (RequestEnd). True when it went out.
// Any thread; never waits.
bool TrySendHeartbeat(IPCSocket1* record);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_LIVENESS_H
