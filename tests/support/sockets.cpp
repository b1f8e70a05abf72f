// The tests' own socket calls: BSD sockets on Linux, Winsock with errno on Windows.
#include "support/sockets.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace norv_test::sock {

#if defined(_WIN32)

namespace {

// Gives the tests one set of socket functions with two bodies, chosen at compile time. In the
// Windows half, int descriptors are widened to SOCKET on the way in and narrowed on the way out,
// and failing calls go through one helper that turns the thread's Winsock error into errno and
// yields -1. The other half passes its arguments almost straight to the system, which already
// reports in that form. No state is kept between calls, so a change to one half's results needs
// the same change in the other.
SOCKET Handle(int fd) {
    return static_cast<SOCKET>(static_cast<intptr_t>(fd));
}

// Narrows a SOCKET to the int the tests carry. INVALID_SOCKET is mapped explicitly, so a caller's
// check for a negative descriptor works as on Linux.
int FromHandle(SOCKET s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<intptr_t>(s));
}

// The errno of the thread's last Winsock error, for the codes the tests look at (the Winsock
// code itself otherwise); -1, for the caller to return.
int Failed() {
    // Read first, because a later Winsock call on this thread may replace the error.
    int code = WSAGetLastError();
    switch (code) {
        case WSAEINTR:
            errno = EINTR;
            break;
        case WSAEINVAL:
            errno = EINVAL;
            break;
        case WSAEMFILE:
            errno = EMFILE;
            break;
        case WSAEWOULDBLOCK:
            errno = EWOULDBLOCK;
            break;
        case WSAEINPROGRESS:
            errno = EINPROGRESS;
            break;
        case WSAEADDRINUSE:
            errno = EADDRINUSE;
            break;
        case WSAECONNABORTED:
            errno = ECONNABORTED;
            break;
        case WSAECONNRESET:
            errno = ECONNRESET;
            break;
        case WSAENOTCONN:
            errno = ENOTCONN;
            break;
        case WSAESHUTDOWN:
            // Sending after the sending side was shut down is EPIPE under POSIX. ReceiveBytes
            // catches this code before it gets here, since for a read it means the end of the
            // stream.
            errno = EPIPE;
            break;
        case WSAETIMEDOUT:
            errno = ETIMEDOUT;
            break;
        case WSAECONNREFUSED:
            errno = ECONNREFUSED;
            break;
        default:
            errno = code;
            break;
    }
    return -1;
}

// Creates the socket behind both public openers. The handle is made non-inheritable in the
// creating call itself, the counterpart of SOCK_CLOEXEC.
int OpenSocket(bool nonBlocking) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return Failed();
    }
    u_long mode = nonBlocking ? 1 : 0;
    // A new socket is blocking, so the mode is touched only when non-blocking was asked for.
    if (nonBlocking && ioctlsocket(s, FIONBIO, &mode) != 0) {
        Failed();
        // Failed() has put the cause in errno; it is kept across closesocket() so that the caller
        // sees why the mode change failed, not what the clean-up did.
        int code = errno;
        closesocket(s);
        errno = code;
        return -1;
    }
    return FromHandle(s);
}

}  // namespace

int OpenTcpSocket(bool nonBlocking) {
    return OpenSocket(nonBlocking);
}

// The socket of OpenTcpSocket(false): no test on Windows starts a child process that could
// inherit it.
int PlainSocket() {
    return OpenSocket(false);
}

void CloseSocket(int fd) {
    closesocket(Handle(fd));
}

int BindSocket(int fd, const sockaddr_in& address) {
    return bind(Handle(fd), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
               ? Failed()
               : 0;
}

int ListenSocket(int fd, int backlog) {
    return listen(Handle(fd), backlog) != 0 ? Failed() : 0;
}

int Accept(int listenFd) {
    SOCKET s = accept(Handle(listenFd), nullptr, nullptr);
    return s == INVALID_SOCKET ? Failed() : FromHandle(s);
}

int ConnectSocketTo(int fd, const sockaddr_in& address) {
    if (connect(Handle(fd), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return 0;
    }
    // Called for its effect on errno, which the next check then adjusts; the -1 is returned below.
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

int GetIntOption(int fd, int level, int name, int* value) {
    int length = sizeof *value;
    return getsockopt(Handle(fd), level, name, reinterpret_cast<char*>(value), &length) != 0
               ? Failed()
               : 0;
}

int SetIntOption(int fd, int level, int name, int value) {
    return setsockopt(Handle(fd), level, name, reinterpret_cast<const char*>(&value),
                      sizeof value) != 0
               ? Failed()
               : 0;
}

// Winsock has no MSG_DONTWAIT: a send that must not block makes the socket non-blocking for the
// call. Winsock never raises a signal for a broken connection.
ssize_t SendBytes(int fd, const void* data, size_t length, bool noWait) {
    u_long mode = 1;
    if (noWait && ioctlsocket(Handle(fd), FIONBIO, &mode) != 0) {
        return Failed();
    }
    // Winsock takes an int length, so a larger request is cut to INT_MAX: 3221225472 bytes become
    // at most 2147483647. The caller sees a short count and has to send the rest itself.
    int part = static_cast<int>(std::min<size_t>(length, INT_MAX));
    int sent = send(Handle(fd), static_cast<const char*>(data), part, 0);
    int result = sent == SOCKET_ERROR ? Failed() : sent;
    if (noWait) {
        // Failed() has already run, so errno holds the reason send() gave. It is saved because the
        // mode change that follows must not replace it.
        int code = errno;
        mode = 0;
        ioctlsocket(Handle(fd), FIONBIO, &mode);
        errno = code;
    }
    return result;
}

ssize_t ReceiveBytes(int fd, void* buffer, size_t length) {
    int part = static_cast<int>(std::min<size_t>(length, INT_MAX));
    int n = recv(Handle(fd), static_cast<char*>(buffer), part, 0);
    // Has to be tested before Failed(), which would turn this code into EPIPE and a return of -1.
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAESHUTDOWN) {
        return 0;  // Shut down here: the end of the stream, as recv() on Linux reports it.
    }
    return n == SOCKET_ERROR ? Failed() : n;
}

// Waits on a single descriptor. A negative timeoutMs waits without limit, so callers that compute
// a remaining time must not let it fall below 0.
int PollOne(int fd, short events, int timeoutMs, short* revents) {
    WSAPOLLFD wait{};
    wait.fd = Handle(fd);
    wait.events = events;
    int ready = WSAPoll(&wait, 1, timeoutMs);
    if (ready == SOCKET_ERROR) {
        return Failed();
    }
    // Reached on a timeout too, where the stored value is 0. After an error *revents is left as it
    // was.
    if (revents != nullptr) {
        *revents = wait.revents;
    }
    return ready;
}

#else

int OpenTcpSocket(bool nonBlocking) {
    // Both flags are given to socket() itself instead of being set afterwards, so there is no
    // moment in which a child started by another thread could inherit the descriptor.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                  IPPROTO_TCP);
}

int PlainSocket() {
    return socket(AF_INET, SOCK_STREAM, 0);
}

void CloseSocket(int fd) {
    close(fd);
}

int BindSocket(int fd, const sockaddr_in& address) {
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int ListenSocket(int fd, int backlog) {
    return listen(fd, backlog);
}

int Accept(int listenFd) {
    // On Linux the new descriptor does not take over the listener's flags: it is blocking and
    // inheritable even when the listener is neither.
    return accept(listenFd, nullptr, nullptr);
}

int ConnectSocketTo(int fd, const sockaddr_in& address) {
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int LocalAddress(int fd, sockaddr_in* address) {
    // The length goes in as the room available and comes back as the size of the address, so it
    // has to be a variable.
    socklen_t length = sizeof *address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
}

int PeerAddress(int fd, sockaddr_in* address) {
    socklen_t length = sizeof *address;
    return getpeername(fd, reinterpret_cast<sockaddr*>(address), &length);
}

int GetIntOption(int fd, int level, int name, int* value) {
    socklen_t length = sizeof *value;
    return getsockopt(fd, level, name, value, &length);
}

int SetIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
}

ssize_t SendBytes(int fd, const void* data, size_t length, bool noWait) {
    // MSG_NOSIGNAL turns a broken connection into -1 with EPIPE; without it the default action of
    // SIGPIPE would end the whole test program. MSG_DONTWAIT holds for this one call and leaves
    // the socket's own mode alone.
    return send(fd, data, length, noWait ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL);
}

ssize_t ReceiveBytes(int fd, void* buffer, size_t length) {
    return recv(fd, buffer, length, 0);
}

int PollOne(int fd, short events, int timeoutMs, short* revents) {
    // revents starts at 0, so the copy below is defined on every path.
    pollfd wait{fd, events, 0};
    int ready = poll(&wait, 1, timeoutMs);
    if (revents != nullptr) {
        *revents = wait.revents;
    }
    return ready;
}

#endif

}  // namespace norv_test::sock
