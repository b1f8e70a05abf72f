// The socket calls of the library, as one small interface over the system's: BSD sockets on
// Linux, Winsock on Windows. Descriptors are ints everywhere (IPCSocket1::fd); on Windows they
// hold the SOCKET handle's value, which Windows keeps within 32 bits.
//
// Errors: every call that fails returns -1 (or false) and leaves errno saying why, with the
// same names on both systems (EWOULDBLOCK, ECONNRESET, EINPROGRESS, ...). On Windows the
// Winsock code is translated; a code without an errno counterpart is left in errno as it is
// (WSANOTINITIALISED, 10093, when the application has not called WSAStartup).
//
// On Linux every function is the system call it names, inline, so the library's paths are the
// ones they always were; the Windows versions live in net_win32.cpp.
#ifndef NORV_PLATFORM_NET_H
#define NORV_PLATFORM_NET_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// After the Winsock headers, which want to come before windows.h.
#include <sys/types.h>  // ssize_t
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>  // IOV_MAX
#include <cstring>
#endif

#if defined(_WIN32)
// One buffer of a gathered send: the POSIX layout, which the library uses everywhere.
struct iovec {
    void* iov_base;
    size_t iov_len;
};
#endif

namespace norv::detail::net {

// One descriptor of PollMany: the fields of poll()'s pollfd.
struct PollEntry {
    int fd;
    short events;
    short revents;
};

// Readiness bits for PollOne: POLLIN and POLLOUT of poll() / WSAPoll().
constexpr short kPollIn = POLLIN;
constexpr short kPollOut = POLLOUT;

#if defined(_WIN32)
// A listener's address option. SO_REUSEADDR on Windows would let a second live listener take
// the port; the exclusive option forbids exactly that, and Windows lets a restarted server bind
// past connections in TIME_WAIT without any option.
constexpr int kReuseAddressOption = SO_EXCLUSIVEADDRUSE;
#else
// SO_REUSEADDR lets a restarted server bind while connections of its previous run wait in
// TIME_WAIT; on Linux it never lets two live listeners share the port.
constexpr int kReuseAddressOption = SO_REUSEADDR;
#endif

#if defined(_WIN32)

// The errno counterpart of a Winsock error code (the code itself when there is none).
int ErrnoFromWinsock(int code);

int OpenTcpSocket(bool nonBlocking);
int AcceptConnection(int listenFd, sockaddr_in* peer, bool (*stopped)(void*), void* context);
void CloseSocket(int fd);
void ShutdownSocket(int fd);
void ShutdownSend(int fd);
int BindSocket(int fd, const sockaddr_in& address);
int ListenSocket(int fd, int backlog);
int ConnectSocketTo(int fd, const sockaddr_in& address);
int LocalAddress(int fd, sockaddr_in* address);
int PeerAddress(int fd, sockaddr_in* address);
int GetIntOption(int fd, int level, int name, int* value);
int SetIntOption(int fd, int level, int name, int value);
bool SetBlocking(int fd, bool blocking);
ssize_t SendBytes(int fd, const void* data, size_t length, bool noWait);
ssize_t SendVector(int fd, iovec* parts, size_t count, bool noWait);
ssize_t ReceiveBytes(int fd, void* buffer, size_t length);
ssize_t ReceiveVector(int fd, iovec* parts, size_t count);
bool HasInput(int fd);
int PollOne(int fd, short events, int timeoutMs, short* revents);
// Windows has no per-process descriptor limit for sockets: no spare is kept (-1).
inline int OpenSpareDescriptor() {
    return -1;
}
inline void CloseSpareDescriptor(int fd) {
    (void)fd;
}
int PollMany(PollEntry* entries, size_t count, int timeoutMs);
// True once ShutdownSocket ran on fd (until CloseSocket). A socket shut down here does not
// become readable on Windows as it does on Linux, so the readiness wait asks this instead.
bool WasShutDown(int fd);
// Sleeps ms milliseconds (a wait without a descriptor).
void SleepMs(int ms);
// The system's text for an errno value, Winsock's own codes (WSANOTINITIALISED) included,
// which strerror() does not know. Valid until the calling thread's next call.
const char* ErrorText(int code);

// The self-pipe of the receive loop's wait, on Windows a UDP socket on 127.0.0.1 connected to
// itself (Windows has no pipe that its socket poll can wait on): readFd == writeFd.
bool OpenWakePipe(int* readFd, int* writeFd);
void CloseWakePipe(int readFd, int writeFd);
void SignalWakePipe(int writeFd);
void DrainWakePipe(int readFd);

#else

// Close-on-exec from the start: a child that another thread spawns meanwhile must not inherit
// the socket (it would keep a connection open after the channel closed it).
inline int OpenTcpSocket(bool nonBlocking) {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                  IPPROTO_TCP);
}

// accept() on a blocking listening socket, close-on-exec. Blocks until a connection comes or
// the listener is shut down (which makes it fail); stopped is for systems where a shutdown does
// not end the wait.
inline int AcceptConnection(int listenFd, sockaddr_in* peer, bool (*stopped)(void*),
                            void* context) {
    (void)stopped;
    (void)context;
    socklen_t length = sizeof *peer;
    return accept4(listenFd, reinterpret_cast<sockaddr*>(peer), &length, SOCK_CLOEXEC);
}

// Not retried on EINTR: Linux has already released the descriptor, and a retry could close one
// that another thread has just been given.
inline void CloseSocket(int fd) {
    close(fd);
}

// Both directions; the result is not examined.
inline void ShutdownSocket(int fd) {
    shutdown(fd, SHUT_RDWR);
}

// The write side only: the system sends what it holds, then the end; the result is not
// examined.
inline void ShutdownSend(int fd) {
    shutdown(fd, SHUT_WR);
}

inline int BindSocket(int fd, const sockaddr_in& address) {
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

inline int ListenSocket(int fd, int backlog) {
    return listen(fd, backlog);
}

inline int ConnectSocketTo(int fd, const sockaddr_in& address) {
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

inline int LocalAddress(int fd, sockaddr_in* address) {
    socklen_t length = sizeof *address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
}

inline int PeerAddress(int fd, sockaddr_in* address) {
    socklen_t length = sizeof *address;
    return getpeername(fd, reinterpret_cast<sockaddr*>(address), &length);
}

inline int GetIntOption(int fd, int level, int name, int* value) {
    socklen_t length = sizeof *value;
    return getsockopt(fd, level, name, value, &length);
}

inline int SetIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
}

inline bool SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// send() without SIGPIPE; noWait: without blocking (MSG_DONTWAIT), on any socket.
inline ssize_t SendBytes(int fd, const void* data, size_t length, bool noWait) {
    return send(fd, data, length, noWait ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL);
}

// The gathered form of SendBytes, of at most IOV_MAX parts of parts[0..count).
inline ssize_t SendVector(int fd, iovec* parts, size_t count, bool noWait) {
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    return sendmsg(fd, &msg, noWait ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL);
}

inline ssize_t ReceiveBytes(int fd, void* buffer, size_t length) {
    return recv(fd, buffer, length, 0);
}

// The scattered form of ReceiveBytes: one read into parts[0..count) in order.
inline ssize_t ReceiveVector(int fd, iovec* parts, size_t count) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    return recvmsg(fd, &message, 0);
}

// True unless a read would block: bytes, the end of the stream or an error are waiting.
// A descriptor held in reserve (/dev/null, close-on-exec) that the accept loop gives up for a
// moment when the process has no descriptor left, to accept and close a connection it cannot
// serve; -1 when none could be opened.
inline int OpenSpareDescriptor() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

inline void CloseSpareDescriptor(int fd) {
    close(fd);
}

inline bool HasInput(int fd) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// poll() of one descriptor: > 0 ready (revents, when not null, says how), 0 after timeoutMs,
// -1 with errno.
inline int PollOne(int fd, short events, int timeoutMs, short* revents) {
    pollfd wait{fd, events, 0};
    int ready = poll(&wait, 1, timeoutMs);
    if (revents != nullptr) {
        *revents = wait.revents;
    }
    return ready;
}

// poll() of entries[0..count): the number ready (revents say how), 0 after timeoutMs, -1 with
// errno.
inline int PollMany(PollEntry* entries, size_t count, int timeoutMs) {
    static_assert(sizeof(PollEntry) == sizeof(pollfd), "PollEntry has pollfd's layout");
    return poll(reinterpret_cast<pollfd*>(entries), static_cast<nfds_t>(count), timeoutMs);
}

inline const char* ErrorText(int code) {
    return std::strerror(code);
}

inline void SleepMs(int ms) {
    poll(nullptr, 0, ms);
}

// The receive loop's self-pipe: non-blocking, close-on-exec.
inline bool OpenWakePipe(int* readFd, int* writeFd) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return false;
    }
    *readFd = fds[0];
    *writeFd = fds[1];
    return true;
}

inline void CloseWakePipe(int readFd, int writeFd) {
    close(readFd);
    close(writeFd);
}

// A full pipe already holds a wake-up; nothing is lost when this write fails.
inline void SignalWakePipe(int writeFd) {
    char byte = 1;
    ssize_t ignored = write(writeFd, &byte, 1);
    (void)ignored;
}

inline void DrainWakePipe(int readFd) {
    char drain[64];
    while (read(readFd, drain, sizeof drain) > 0) {
    }
}

#endif

}  // namespace norv::detail::net

#endif  // NORV_PLATFORM_NET_H
