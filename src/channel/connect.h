// Making an outgoing connection: CreateClient's, and the reconnects of a client connection.
#ifndef NORV_CHANNEL_CONNECT_H
#define NORV_CHANNEL_CONNECT_H

#include <netinet/in.h>
#include <norv/ipc.h>

namespace norv::detail {

// A new close-on-exec IPv4 TCP socket connected to address, in blocking mode: the descriptor,
// or -1 with errno (the socket is closed then). timeoutMs 0 waits as long as the system does.
// Any thread.
int ConnectSocket(const sockaddr_in& address, int timeoutMs, const IPCChannel* channel);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_CONNECT_H
