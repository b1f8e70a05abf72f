// Making an outgoing connection: CreateClient's, and the reconnects of a client connection.
#ifndef NORV_CHANNEL_CONNECT_H
#define NORV_CHANNEL_CONNECT_H

#include <norv/ipc.h>

#include <atomic>

namespace norv::detail {

struct ChannelCore;

// Makes old's connection again (SetReconnect) for the heartbeat thread that served it: tries
// after the core's first reconnect delay, then after each delay twice the last up to the
// maximum, under the channel's connect timeout and TLS options, until a connection is made or
// reconnecting is over (the channel stops, its receive loop ended, the application closed old).
// The new record, entered in the core's set with a hold for the calling thread; null when
// reconnecting is off (no delay set, no host) or over. ownerStop is the stop flag of the object
// that runs the thread. Heartbeat thread only; takes the core's mutex between tries.
IPCSocket1* Reconnect(IPCChannel* channel, const std::atomic<bool>* ownerStop, ChannelCore* core,
                      IPCSocket1* old);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_CONNECT_H
