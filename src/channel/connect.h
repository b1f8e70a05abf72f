// Making an outgoing connection: CreateClient's, and the reconnects of a client connection.
#ifndef NORV_CHANNEL_CONNECT_H
#define NORV_CHANNEL_CONNECT_H

#include <norv/ipc.h>

#include <atomic>
#include <vector>

#include "platform/net.h"

namespace norv::detail {

struct ChannelCore;

// The addresses host:port names, for a connect (in the order to try them) or, passive, for a
// listener (the first one is used): one for a literal or a Unix socket, 127.0.0.1 and ::1 for
// "localhost" whatever the resolver's configuration, else the resolver's (see Resolve), within
// timeoutMs (0: no limit) and given up when the channel (may be null) stops. 0, or errno:
// EINVAL (neither an address nor a name, or a port outside 0..65535), ENOTSUP (a Unix socket
// where there are none), EHOSTUNREACH (the name resolves to nothing; *gaiCode says why),
// ETIMEDOUT, ECANCELED, ENOMEM, EAGAIN.
int AddressesOf(const char* host, int port, bool passive, int timeoutMs, const IPCChannel* channel,
                std::vector<net::SocketAddress>* out, int* gaiCode);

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
