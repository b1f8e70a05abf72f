// The public socket utilities (GetNewSocket, GetSocket, GetFreeNativePort, BindNativePort) and
// address parsing for the endpoints.
#include "channel/socket_util.h"

#include <arpa/inet.h>
#include <norv/ipc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace norv::detail {

bool MakeAddress(const char* host, int port, sockaddr_in* address) {
    std::memset(address, 0, sizeof *address);
    // An int port is checked before it is cut to 16 bits: 65616 would otherwise bind port 80
    // and -1 port 65535, a different endpoint than the caller named.
    if (host == nullptr || port < 0 || port > 65535) {
        return false;
    }
    in_addr parsed{};
    // inet_pton takes exactly four decimal parts, unlike inet_addr's shorthand forms.
    if (inet_pton(AF_INET, host, &parsed) != 1 || parsed.s_addr == INADDR_NONE) {
        return false;
    }
    address->sin_family = AF_INET;
    address->sin_addr = parsed;
    address->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

namespace {

void PrintFailure(const char* prefix) {
    int code = errno;
    std::printf("%s%s\n", prefix, std::strerror(code));
    std::fflush(stdout);
}

}  // namespace

}  // namespace norv::detail

namespace norv {

int IPCChannel::GetNewSocket() {
    // Close-on-exec like every descriptor the library makes; the caller may clear the flag.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

int IPCChannel::GetSocket(IPCSocket1* socket) {
    return socket == nullptr ? -1 : socket->fd;
}

int IPCChannel::GetFreeNativePort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(0);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        detail::PrintFailure("socket() error: ");
        return -1;
    }
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        detail::PrintFailure("bind() error: ");
        close(sock);
        return -1;
    }
    socklen_t length = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == -1) {
        detail::PrintFailure("getsockname() error: ");
        close(sock);
        return -1;
    }
    close(sock);
    // Network byte order, as the system filled it in: callers apply ntohs.
    return static_cast<int>(address.sin_port);
}

int IPCChannel::BindNativePort(int sock, int port, const char* host) {
    sockaddr_in address;
    if (!detail::MakeAddress(host, port, &address)) {
        return -1;
    }
    return bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

}  // namespace norv
