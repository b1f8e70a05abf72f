// Heartbeat constants and the test hook for the period.
#ifndef NORV_CHANNEL_HEARTBEAT_H
#define NORV_CHANNEL_HEARTBEAT_H

#include <cstdint>

namespace norv::detail {

constexpr long kHeartbeatIntervalMs = 30000;

// The heartbeat message, sent without a frame header: 8 bytes of 0x16. The heartbeat threads and
// the receive loop's liveness tick send it; the receive loop recognises it.
inline constexpr char kHeartbeatMessage[8] = {0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16};
constexpr int32_t kTickLimit = 1073741824;  // 0x40000000: the tick after it is 1.

// The tick that follows tick.
inline int32_t NextTick(int32_t tick) {
    return tick >= kTickLimit ? 1 : tick + 1;
}

// Replaces the default heartbeat period, the one of channels that never called
// SetHeartbeatInterval (0 restores 30000 ms). Tests only.
void SetHeartbeatIntervalForTesting(long ms);

struct ChannelCore;
// The heartbeat period of core's client connections in milliseconds; 0 when none is sent.
long HeartbeatInterval(const ChannelCore* core);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_HEARTBEAT_H
