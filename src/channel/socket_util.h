// Socket helpers shared by the endpoints and the public socket utilities.
#ifndef NORV_CHANNEL_SOCKET_UTIL_H
#define NORV_CHANNEL_SOCKET_UTIL_H

#include "platform/net.h"  // sockaddr_in

namespace norv::detail {

// Fills address with host:port. False when port is outside 0..65535, when host is null, is not
// dotted IPv4 text, or names 255.255.255.255 (inet_addr's error value, which the endpoints
// refuse).
bool MakeAddress(const char* host, int port, sockaddr_in* address);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_SOCKET_UTIL_H
