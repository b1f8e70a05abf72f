// Making an outgoing connection: CreateClient's, and the reconnects of a client connection.
#ifndef NORV_CHANNEL_CONNECT_H
#define NORV_CHANNEL_CONNECT_H

#include <norv/ipc.h>

#include "platform/net.h"  // sockaddr_in

namespace norv::detail {

// A new close-on-exec IPv4 TCP socket connected to address, in blocking mode: the descriptor,
// or -1 with errno (the socket is closed then). Any thread.
//   timeoutMs > 0: gives up after that long with errno ETIMEDOUT. 0: waits as long as the
//   system does (its own SYN retries, then its errno, usually ETIMEDOUT after about two
//   minutes).
//   channel (may be null): whatever the timeout, once ChannelThreads::Stopping(channel) holds
//   (Close() on it, its destruction) the connect gives up within 100 ms with errno ECANCELED.
int ConnectSocket(const sockaddr_in& address, int timeoutMs, const IPCChannel* channel);

struct ChannelCore;
struct TlsSession;

// ConnectSocket under the channel's connect timeout, then, when the channel has TLS options
// (SetTls), the TLS handshake to host, within the same timeout (without one: within 10 s of
// the connect). The descriptor and, for TLS, the session in *session (null otherwise), to put
// into the record before it is published; or -1 with errno and, when the handshake failed, its
// reason in tlsText (kEventTextSize bytes; left empty otherwise).
int ConnectChannel(const sockaddr_in& address, const char* host, ChannelCore* core,
                   const IPCChannel* channel, TlsSession** session, char* tlsText);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_CONNECT_H
