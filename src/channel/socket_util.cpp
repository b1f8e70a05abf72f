// The public socket utilities (GetNewSocket, GetSocket, GetFreeNativePort, BindNativePort), what
// a record tells of its endpoints (GetBoundPort, GetPeerAddress), and address parsing for the
// endpoints. Every failure leaves errno set as the last step before the return.
#include "channel/socket_util.h"

#include <norv/ipc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/address.h"
#include "channel/record.h"
#include "lock/mutex_guard.h"
#include "platform/net.h"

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

// Prints the failure of the call named by prefix and gives its errno, which printing may
// have changed.
int PrintFailure(const char* prefix) {
    int code = errno;
    std::printf("%s%s\n", prefix, net::ErrorText(code));
    std::fflush(stdout);
    return code;
}

// Closes sock and leaves errno at code. -1, for the caller to return.
int CloseKeeping(int sock, int code) {
    net::CloseSocket(sock);
    errno = code;
    return -1;
}

// Which of getsockname, getpeername and SO_PEERCRED AskRecord asks.
enum class Side { kLocal, kPeer, kCredentials };

// The peer's process of a connected Unix socket fd (*address is its peer's address): 0, or -1
// with errno ENOTSUP for a socket of another family.
int AskCredentials(int fd, net::SocketAddress* address, int* ids) {
    if (net::PeerAddressOf(fd, address) == -1) {
        return -1;
    }
#if defined(_WIN32)
    errno = ENOTSUP;
    (void)ids;
    return -1;
#else
    if (address->Family() != AF_UNIX) {
        errno = ENOTSUP;
        return -1;
    }
    return net::PeerCredentials(fd, &ids[0], &ids[1], &ids[2]);
#endif
}

// Asks the system for one address of record's descriptor, guarding against the descriptor's
// closing: the check and the call run under the record's fdMutex, which the receive and accept
// loops hold to close it, so the number asked about is still the record's socket. 0, or -1
// with errno (ENOTCONN for an ended connection or shut listener, EBADF for a closed
// descriptor, else the system's).
int AskRecord(IPCSocket1* record, Side side, net::SocketAddress* address, int* ids = nullptr) {
    if (record == nullptr) {
        errno = EINVAL;
        return -1;
    }
    RecordBlock* block = BlockOf(record);
    int result;
    int code = 0;
    {
        MutexGuard hold(block->fdMutex);
        if (block->end.Released()) {
            code = EBADF;
        } else if (block->end.Shut() || LoadClosed(record) != 0) {
            code = ENOTCONN;
        } else {
            result = side == Side::kLocal  ? net::LocalAddressOf(record->fd, address)
                     : side == Side::kPeer ? net::PeerAddressOf(record->fd, address)
                                           : AskCredentials(record->fd, address, ids);
            if (result == -1) {
                code = errno;
            }
        }
    }
    if (code != 0) {
        errno = code;
        return -1;
    }
    return 0;
}

}  // namespace

}  // namespace norv::detail

namespace norv {

int IPCChannel::GetNewSocket() {
    // Close-on-exec like every descriptor the library makes; the caller may clear the flag.
    return detail::net::OpenTcpSocket(false);
}

int IPCChannel::GetSocket(IPCSocket1* socket) {
    if (socket == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return socket->fd;
}

int IPCChannel::GetFreeNativePort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(0);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int sock = detail::net::OpenTcpSocket(false);
    if (sock < 0) {
        errno = detail::PrintFailure("socket() error: ");
        return -1;
    }
    if (detail::net::BindSocket(sock, address) == -1) {
        return detail::CloseKeeping(sock, detail::PrintFailure("bind() error: "));
    }
    if (detail::net::LocalAddress(sock, &address) == -1) {
        return detail::CloseKeeping(sock, detail::PrintFailure("getsockname() error: "));
    }
    detail::net::CloseSocket(sock);
    // Network byte order, as the system filled it in: callers apply ntohs.
    return static_cast<int>(address.sin_port);
}

int IPCChannel::BindNativePort(int sock, int port, const char* host) {
    sockaddr_in address;
    if (!detail::MakeAddress(host, port, &address)) {
        errno = EINVAL;
        return -1;
    }
    return detail::net::BindSocket(sock, address);
}

int IPCChannel::GetBoundPort(IPCSocket1* record) {
    detail::net::SocketAddress address{};
    if (detail::AskRecord(record, detail::Side::kLocal, &address) == -1) {
        return -1;
    }
    return detail::PortOf(address);
}

int IPCChannel::GetPeerAddress(IPCSocket1* record, char* host, size_t hostSize, int* port) {
    detail::net::SocketAddress address{};
    if (detail::AskRecord(record, detail::Side::kPeer, &address) == -1) {
        return -1;
    }
    if (host != nullptr) {
        // Written to a buffer of ours first, so that a short buffer of the caller's is left
        // untouched.
        char text[sizeof address.storage + 2];
        if (!detail::AddressText(address, text, sizeof text)) {
            return -1;
        }
        size_t size = std::strlen(text) + 1;
        if (size > hostSize) {
            errno = ENOSPC;
            return -1;
        }
        std::memcpy(host, text, size);
    }
    if (port != nullptr) {
        *port = detail::PortOf(address);
    }
    return 0;
}

int IPCChannel::GetPeerCredentials(IPCSocket1* record, int* pid, int* uid, int* gid) {
    detail::net::SocketAddress address{};
    int ids[3] = {};
    if (detail::AskRecord(record, detail::Side::kCredentials, &address, ids) == -1) {
        return -1;
    }
    if (pid != nullptr) {
        *pid = ids[0];
    }
    if (uid != nullptr) {
        *uid = ids[1];
    }
    if (gid != nullptr) {
        *gid = ids[2];
    }
    return 0;
}

}  // namespace norv
