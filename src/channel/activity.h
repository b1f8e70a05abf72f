// The activity stamp that sends and received chunks leave in IPCSocket1::lastActive.
#ifndef NORV_CHANNEL_ACTIVITY_H
#define NORV_CHANNEL_ACTIVITY_H

#include <norv/ipc.h>

#include <cstdint>

#include "platform/clock.h"  // MonotonicMilliseconds, the clock of lastSentMs and lastReceivedMs

namespace norv::detail {

// The local wall-clock time broken into fields and converted back by mktime (tm_isdst -1),
// low 32 bits. mktime re-reads the time zone on every call, so the value is computed at most
// once per second and shared by every thread. Any thread.
uint32_t ActivityStamp();

// Stores ActivityStamp() into record->lastActive with an atomic exchange.
void StampActivity(IPCSocket1* record);

// Reads and clears lastActive for the heartbeat check: the value the field held when it was
// cleared, or the newer stamp that won the race (which then stays for the next period).
uint32_t TakeActivity(IPCSocket1* record);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_ACTIVITY_H
