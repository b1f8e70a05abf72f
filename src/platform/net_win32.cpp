// The socket calls on Windows (Winsock 2), with POSIX results: -1 and errno on failure.
// net.h comes first: it brings in winsock2.h, which must come before windows.h.
#include "platform/net.h"
// After the Winsock headers.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace norv::detail::net {
namespace {

SOCKET Handle(int fd) {
    // The value was a SOCKET to begin with; -1 gives INVALID_SOCKET back.
    return static_cast<SOCKET>(static_cast<intptr_t>(fd));
}

int FromHandle(SOCKET s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<intptr_t>(s));
}

// Sets errno from the thread's last Winsock error; -1, for the caller to return.
int Failed() {
    errno = ErrnoFromWinsock(WSAGetLastError());
    return -1;
}

// Keeps a new socket out of child processes (Windows' close-on-exec).
void NoInherit(SOCKET s) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// What this process did to a socket that Winsock does not tell it back cheaply: shut it down
// (WasShutDown) or made it listen (a send on a listener then fails at once with ENOTCONN, as
// on Linux; Wine's send() on a listening socket waits for ever). Entries go with CloseSocket.
constexpr unsigned kShut = 1;
constexpr unsigned kListening = 2;
std::mutex g_marksMutex;
std::unordered_map<int, unsigned> g_marks;  // Guarded by g_marksMutex.

void Mark(int fd, unsigned mark) {
    std::lock_guard<std::mutex> hold(g_marksMutex);
    g_marks[fd] |= mark;
}

bool Marked(int fd, unsigned mark) {
    std::lock_guard<std::mutex> hold(g_marksMutex);
    auto found = g_marks.find(fd);
    return found != g_marks.end() && (found->second & mark) != 0;
}

// True, with errno ENOTCONN, for a socket that listens: nothing can be sent on it.
bool RefuseSendOnListener(int fd) {
    if (!Marked(fd, kListening)) {
        return false;
    }
    errno = ENOTCONN;
    return true;
}

// How often a blocked accept looks whether its listener was shut down: a shutdown() does not
// end an accept() that waits on Windows, as it does on Linux.
constexpr int kAcceptSliceMs = 50;

}  // namespace

int ErrnoFromWinsock(int code) {
    switch (code) {
        case WSAEINTR:
            return EINTR;
        case WSAEBADF:
            return EBADF;
        case WSAEACCES:
            return EACCES;
        case WSAEFAULT:
            return EFAULT;
        case WSAEINVAL:
            return EINVAL;
        case WSAEMFILE:
            return EMFILE;
        case WSAEWOULDBLOCK:
            return EWOULDBLOCK;
        case WSAEINPROGRESS:
            return EINPROGRESS;
        case WSAEALREADY:
            return EALREADY;
        case WSAENOTSOCK:
            return ENOTSOCK;
        case WSAEDESTADDRREQ:
            return EDESTADDRREQ;
        case WSAEMSGSIZE:
            return EMSGSIZE;
        case WSAEPROTOTYPE:
            return EPROTOTYPE;
        case WSAENOPROTOOPT:
            return ENOPROTOOPT;
        case WSAEPROTONOSUPPORT:
            return EPROTONOSUPPORT;
        case WSAEOPNOTSUPP:
            return EOPNOTSUPP;
        case WSAEAFNOSUPPORT:
            return EAFNOSUPPORT;
        case WSAEADDRINUSE:
            return EADDRINUSE;
        case WSAEADDRNOTAVAIL:
            return EADDRNOTAVAIL;
        case WSAENETDOWN:
            return ENETDOWN;
        case WSAENETUNREACH:
            return ENETUNREACH;
        case WSAENETRESET:
            return ENETRESET;
        case WSAECONNABORTED:
            return ECONNABORTED;
        case WSAECONNRESET:
            return ECONNRESET;
        case WSAENOBUFS:
            return ENOBUFS;
        case WSAEISCONN:
            return EISCONN;
        case WSAENOTCONN:
            return ENOTCONN;
        case WSAESHUTDOWN:
            return EPIPE;  // A send after the local shutdown, as on Linux.
        case WSAETIMEDOUT:
            return ETIMEDOUT;
        case WSAECONNREFUSED:
            return ECONNREFUSED;
        case WSAEHOSTUNREACH:
            return EHOSTUNREACH;
        default:
            return code;  // WSANOTINITIALISED and the like have no errno.
    }
}

int OpenTcpSocket(bool nonBlocking) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return Failed();
    }
    int fd = FromHandle(s);
    if (nonBlocking && !SetBlocking(fd, false)) {
        int code = errno;
        closesocket(s);
        errno = code;
        return -1;
    }
    return fd;
}

int OpenStreamSocket(int family, bool nonBlocking) {
    if (family == AF_INET) {
        return OpenTcpSocket(nonBlocking);
    }
    if (family != AF_INET6) {
        // Winsock's AF_UNIX is missing from older systems and from Wine: not offered here.
        errno = EAFNOSUPPORT;
        return -1;
    }
    SOCKET s = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return Failed();
    }
    int fd = FromHandle(s);
    if (nonBlocking && !SetBlocking(fd, false)) {
        int code = errno;
        closesocket(s);
        errno = code;
        return -1;
    }
    return fd;
}

int AcceptConnection(int listenFd, sockaddr_in* peer, bool (*stopped)(void*), void* context) {
    SocketAddress any{};
    int fd = AcceptAny(listenFd, &any, stopped, context);
    if (fd >= 0) {
        std::memset(peer, 0, sizeof *peer);
        std::memcpy(peer, &any.storage, std::min<size_t>(sizeof *peer, any.length));
    }
    return fd;
}

int AcceptAny(int listenFd, SocketAddress* peer, bool (*stopped)(void*), void* context) {
    // Looked at before every slice and again once a connection waits: a listener shut down
    // here still takes connections into its backlog on Windows, and none of them may be
    // accepted after the shutdown (they are refused when the caller closes the listener).
    auto shut = [&] { return WasShutDown(listenFd) || (stopped != nullptr && stopped(context)); };
    for (;;) {
        if (shut()) {
            errno = EINVAL;  // What accept() on a shut listener gives on Linux.
            return -1;
        }
        short revents = 0;
        int ready = PollOne(listenFd, kPollIn, kAcceptSliceMs, &revents);
        if (ready < 0) {
            return -1;
        }
        if (ready > 0) {
            if (shut()) {
                continue;
            }
            break;
        }
    }
    int length = sizeof peer->storage;
    SOCKET s = accept(Handle(listenFd), peer->Get(), &length);
    if (s == INVALID_SOCKET) {
        return Failed();
    }
    peer->length = length;
    NoInherit(s);
    return FromHandle(s);
}

void CloseSocket(int fd) {
    {
        // Erased before the handle is given back, so that a socket that gets its value next
        // starts with no marks.
        std::lock_guard<std::mutex> hold(g_marksMutex);
        g_marks.erase(fd);
    }
    closesocket(Handle(fd));
}

void ShutdownSocket(int fd) {
    Mark(fd, kShut);
    shutdown(Handle(fd), SD_BOTH);
}

// Not marked: the read side stays open and becomes readable as it does on Linux.
void ShutdownSend(int fd) {
    shutdown(Handle(fd), SD_SEND);
}

void SetResetOnClose(int fd) {
    linger now{};
    now.l_onoff = 1;
    now.l_linger = 0;
    setsockopt(Handle(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
}

// Winsock cannot dissolve a connection without closing its socket: the reset goes out with
// the close, and the shutdown wakes what waits on the socket meanwhile.
void ResetConnection(int fd) {
    SetResetOnClose(fd);
    ShutdownSocket(fd);
}

long UnacknowledgedBytes(int fd) {
    (void)fd;
    return -1;
}

uint32_t SmoothedRttMicroseconds(int fd) {
    (void)fd;
    return 0;
}

bool WasShutDown(int fd) {
    return Marked(fd, kShut);
}

int BindSocket(int fd, const sockaddr_in& address) {
    if (bind(Handle(fd), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Failed();
    }
    return 0;
}

int ListenSocket(int fd, int backlog) {
    if (listen(Handle(fd), backlog) != 0) {
        return Failed();
    }
    Mark(fd, kListening);
    return 0;
}

int ConnectSocketTo(int fd, const sockaddr_in& address) {
    if (connect(Handle(fd), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return 0;
    }
    Failed();
    // A non-blocking connect under way: Winsock says "would block" where POSIX says this.
    if (errno == EWOULDBLOCK) {
        errno = EINPROGRESS;
    }
    return -1;
}

int LocalAddress(int fd, sockaddr_in* address) {
    int length = sizeof *address;
    return getsockname(Handle(fd), reinterpret_cast<sockaddr*>(address), &length) != 0 ? Failed()
                                                                                       : 0;
}

int PeerAddress(int fd, sockaddr_in* address) {
    int length = sizeof *address;
    return getpeername(Handle(fd), reinterpret_cast<sockaddr*>(address), &length) != 0 ? Failed()
                                                                                       : 0;
}

int BindAddress(int fd, const SocketAddress& address) {
    if (bind(Handle(fd), address.Get(), address.length) != 0) {
        return Failed();
    }
    return 0;
}

int ConnectAddress(int fd, const SocketAddress& address) {
    if (connect(Handle(fd), address.Get(), address.length) == 0) {
        return 0;
    }
    Failed();
    if (errno == EWOULDBLOCK) {
        errno = EINPROGRESS;
    }
    return -1;
}

int LocalAddressOf(int fd, SocketAddress* address) {
    int length = sizeof address->storage;
    if (getsockname(Handle(fd), address->Get(), &length) != 0) {
        return Failed();
    }
    address->length = length;
    return 0;
}

int PeerAddressOf(int fd, SocketAddress* address) {
    int length = sizeof address->storage;
    if (getpeername(Handle(fd), address->Get(), &length) != 0) {
        return Failed();
    }
    address->length = length;
    return 0;
}

int PeerCredentials(int fd, int* pid, int* uid, int* gid) {
    (void)fd;
    (void)pid;
    (void)uid;
    (void)gid;
    errno = ENOTSUP;
    return -1;
}

int GetIntOption(int fd, int level, int name, int* value) {
    int length = sizeof *value;
    if (getsockopt(Handle(fd), level, name, reinterpret_cast<char*>(value), &length) != 0) {
        return Failed();
    }
    // SO_ERROR holds a Winsock code.
    if (level == SOL_SOCKET && name == SO_ERROR && *value != 0) {
        *value = ErrnoFromWinsock(*value);
    }
    return 0;
}

int SetIntOption(int fd, int level, int name, int value) {
    if (setsockopt(Handle(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) !=
        0) {
        return Failed();
    }
    return 0;
}

bool SetBlocking(int fd, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    if (ioctlsocket(Handle(fd), FIONBIO, &nonBlocking) != 0) {
        Failed();
        return false;
    }
    return true;
}

namespace {

// Winsock has no MSG_DONTWAIT: a send that must not block switches the socket to non-blocking
// mode for the call. The library's sockets are otherwise always blocking, and the one thread
// that sends at a time holds the record's send mutex; the receive loop only reads what its wait
// found, so the switch cannot make one of its reads fail.
class NoWaitScope {
  public:
    NoWaitScope(int fd, bool noWait) : fd_(fd), active_(noWait && SetBlocking(fd, false)) {}
    ~NoWaitScope() {
        if (active_) {
            int code = errno;
            SetBlocking(fd_, true);
            errno = code;
        }
    }
    NoWaitScope(const NoWaitScope&) = delete;
    NoWaitScope& operator=(const NoWaitScope&) = delete;

  private:
    int fd_;
    bool active_;
};

// Winsock's buffers for parts[0..count), at most `most` of them; returns how many were filled.
DWORD ToBuffers(const iovec* parts, size_t count, WSABUF* buffers, size_t most) {
    DWORD n = static_cast<DWORD>(std::min(count, most));
    for (DWORD i = 0; i < n; ++i) {
        buffers[i].buf = static_cast<char*>(parts[i].iov_base);
        buffers[i].len = static_cast<ULONG>(std::min<size_t>(parts[i].iov_len, ULONG_MAX));
    }
    return n;
}

}  // namespace

// Winsock never raises a signal for a broken connection: there is no SIGPIPE to suppress.
ssize_t SendBytes(int fd, const void* data, size_t length, bool noWait) {
    if (RefuseSendOnListener(fd)) {
        return -1;
    }
    NoWaitScope scope(fd, noWait);
    int part = static_cast<int>(std::min<size_t>(length, INT_MAX));
    int sent = send(Handle(fd), static_cast<const char*>(data), part, 0);
    return sent == SOCKET_ERROR ? Failed() : sent;
}

ssize_t SendVector(int fd, iovec* parts, size_t count, bool noWait) {
    if (RefuseSendOnListener(fd)) {
        return -1;
    }
    constexpr size_t kMostParts = 1024;
    WSABUF buffers[kMostParts];
    DWORD n = ToBuffers(parts, count, buffers, kMostParts);
    NoWaitScope scope(fd, noWait);
    DWORD sent = 0;
    if (WSASend(Handle(fd), buffers, n, &sent, 0, nullptr, nullptr) != 0) {
        return Failed();
    }
    return static_cast<ssize_t>(sent);
}

ssize_t ReceiveBytes(int fd, void* buffer, size_t length) {
    int part = static_cast<int>(std::min<size_t>(length, INT_MAX));
    int n = recv(Handle(fd), static_cast<char*>(buffer), part, 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAESHUTDOWN) {
        return 0;  // Shut down here: the end of the stream, as recv() on Linux reports it.
    }
    return n == SOCKET_ERROR ? Failed() : n;
}

ssize_t ReceiveVector(int fd, iovec* parts, size_t count) {
    constexpr size_t kMostParts = 16;
    WSABUF buffers[kMostParts];
    DWORD n = ToBuffers(parts, count, buffers, kMostParts);
    DWORD received = 0;
    DWORD flags = 0;
    if (WSARecv(Handle(fd), buffers, n, &received, &flags, nullptr, nullptr) != 0) {
        if (WSAGetLastError() == WSAESHUTDOWN) {
            return 0;  // As ReceiveBytes: the end of the stream.
        }
        return Failed();
    }
    return static_cast<ssize_t>(received);
}

bool HasInput(int fd) {
    u_long waiting = 0;
    if (ioctlsocket(Handle(fd), FIONREAD, &waiting) == 0 && waiting > 0) {
        return true;
    }
    // No bytes: the end of the stream or an error still count, as a recv() would return them.
    return PollOne(fd, kPollIn, 0, nullptr) != 0;
}

int PollOne(int fd, short events, int timeoutMs, short* revents) {
    WSAPOLLFD wait{};
    wait.fd = Handle(fd);
    wait.events = events;
    int ready = WSAPoll(&wait, 1, timeoutMs);
    if (ready == SOCKET_ERROR) {
        return Failed();
    }
    if (revents != nullptr) {
        *revents = wait.revents;
    }
    return ready;
}

int PollMany(PollEntry* entries, size_t count, int timeoutMs) {
    std::vector<WSAPOLLFD> waits(count);
    for (size_t i = 0; i < count; ++i) {
        waits[i].fd = Handle(entries[i].fd);
        waits[i].events = entries[i].events;
    }
    int ready = WSAPoll(waits.data(), static_cast<ULONG>(count), timeoutMs);
    if (ready == SOCKET_ERROR) {
        return Failed();
    }
    for (size_t i = 0; i < count; ++i) {
        entries[i].revents = waits[i].revents;
    }
    return ready;
}

const char* ErrorText(int code) {
    if (code < WSABASEERR) {
        return std::strerror(code);
    }
    thread_local char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
        --n;
    }
    if (n == 0) {
        std::snprintf(text, sizeof text, "Winsock error %d", code);
    } else {
        text[n] = '\0';
    }
    return text;
}

void SleepMs(int ms) {
    Sleep(static_cast<DWORD>(ms > 0 ? ms : 0));
}

// Windows has no per-process descriptor limit for sockets: no spare is kept.
int OpenSpareDescriptor() {
    return -1;
}

void CloseSpareDescriptor(int fd) {
    (void)fd;
}

bool OpenWakePipe(int* readFd, int* writeFd) {
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        Failed();
        return false;
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        Failed();
        int code = errno;
        closesocket(s);
        errno = code;
        return false;
    }
    *readFd = FromHandle(s);
    *writeFd = *readFd;
    return true;
}

void CloseWakePipe(int readFd, int writeFd) {
    (void)writeFd;  // The same socket.
    closesocket(Handle(readFd));
}

// A full socket buffer already holds a wake-up; nothing is lost when this send fails.
void SignalWakePipe(int writeFd) {
    char byte = 1;
    send(Handle(writeFd), &byte, 1, 0);
}

void DrainWakePipe(int readFd) {
    char drain[64];
    while (recv(Handle(readFd), drain, sizeof drain, 0) > 0) {
    }
}

}  // namespace norv::detail::net
