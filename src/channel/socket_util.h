// Socket helpers shared by the endpoints and the public socket utilities.
#ifndef NORV_CHANNEL_SOCKET_UTIL_H
#define NORV_CHANNEL_SOCKET_UTIL_H

#include <norv/ipc.h>

#include <cerrno>

#include "platform/net.h"  // sockaddr_in

namespace norv::detail {

// Fills address with host:port. False when port is outside 0..65535, when host is null, is not
// dotted IPv4 text, or names 255.255.255.255 (inet_addr's error value, which the endpoints
// refuse).
bool MakeAddress(const char* host, int port, sockaddr_in* address);

// The endpoints' failure (CreateServer, CreateClient): sets errno to code and gives the null
// record for the caller to return.
inline IPCSocket1* Fail(int code) {
    errno = code;
    return nullptr;
}

}  // namespace norv::detail

#endif  // NORV_CHANNEL_SOCKET_UTIL_H
