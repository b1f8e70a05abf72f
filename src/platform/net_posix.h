// The socket calls of platform/net.h on Linux: each the system call it names, inline, since they
// sit on every hot path of the library. Included by net.h alone, which states the contracts.
#ifndef NORV_PLATFORM_NET_POSIX_H
#define NORV_PLATFORM_NET_POSIX_H

#ifndef NORV_PLATFORM_NET_H
#error "include platform/net.h, not platform/net_posix.h"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>  // SIOCOUTQ
#include <netinet/in.h>
#include <netinet/tcp.h>  // TCP_INFO
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>  // IOV_MAX
#include <cstring>

namespace norv::detail::net {

// Wraps single system calls on plain descriptors and keeps no state between them. Most results
// pass straight through: -1 with errno on failure, a short count when the kernel took or gave
// less, and no retry after EINTR. The wake pipe functions work as a set: a byte written at one end
// makes the other readable for a poll, and draining it arms the pipe for the next wake-up.
inline int OpenTcpSocket(bool nonBlocking) {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                  IPPROTO_TCP);
}

inline int OpenStreamSocket(int family, bool nonBlocking) {
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

// A shutdown of the listener ends accept() on Linux: stopped is never needed.
inline int AcceptConnection(int listenFd, sockaddr_in* peer, bool (*stopped)(void*),
                            void* context) {
    (void)stopped;
    (void)context;
    socklen_t length = sizeof *peer;
    // Linux does not pass the listener's O_NONBLOCK on, so the new socket blocks until SetBlocking
    // changes it.
    return accept4(listenFd, reinterpret_cast<sockaddr*>(peer), &length, SOCK_CLOEXEC);
}

inline void CloseSocket(int fd) {
    close(fd);
}

inline void ShutdownSocket(int fd) {
    // The descriptor stays open, so its number cannot be reused until CloseSocket; a recv()
    // blocked on it returns.
    shutdown(fd, SHUT_RDWR);
}

inline void ShutdownSend(int fd) {
    shutdown(fd, SHUT_WR);
}

inline void ResetConnection(int fd) {
    linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    connect(fd, &none, sizeof none);
}

inline void SetResetOnClose(int fd) {
    linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

inline long UnacknowledgedBytes(int fd) {
    int n = 0;
    if (ioctl(fd, SIOCOUTQ, &n) != 0) {
        return -1;
    }
    return n;
}

inline uint32_t SmoothedRttMicroseconds(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return 0;
    }
    return info.tcpi_rtt;
}

inline int BindSocket(int fd, const sockaddr_in& address) {
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

inline int ListenSocket(int fd, int backlog) {
    return listen(fd, backlog);
}

inline int ConnectSocketTo(int fd, const sockaddr_in& address) {
    // On a non-blocking socket, -1 with EINPROGRESS means the connect is under way, not failed.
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

inline int AcceptAny(int listenFd, SocketAddress* peer, bool (*stopped)(void*), void* context) {
    (void)stopped;
    (void)context;
    peer->length = sizeof peer->storage;
    return accept4(listenFd, peer->Get(), &peer->length, SOCK_CLOEXEC);
}

inline int BindAddress(int fd, const SocketAddress& address) {
    return bind(fd, address.Get(), address.length);
}

inline int ConnectAddress(int fd, const SocketAddress& address) {
    return connect(fd, address.Get(), address.length);
}

inline int LocalAddressOf(int fd, SocketAddress* address) {
    address->length = sizeof address->storage;
    return getsockname(fd, address->Get(), &address->length);
}

inline int PeerAddressOf(int fd, SocketAddress* address) {
    address->length = sizeof address->storage;
    return getpeername(fd, address->Get(), &address->length);
}

inline int PeerCredentials(int fd, int* pid, int* uid, int* gid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return -1;
    }
    *pid = static_cast<int>(credentials.pid);
    *uid = static_cast<int>(credentials.uid);
    *gid = static_cast<int>(credentials.gid);
    return 0;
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
    // Changes one bit and writes the rest back, since F_SETFL replaces all the status flags it can
    // set.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

inline ssize_t SendBytes(int fd, const void* data, size_t length, bool noWait) {
    // Without MSG_NOSIGNAL a broken connection would raise SIGPIPE, which ends the process by
    // default; now it gives EPIPE. MSG_DONTWAIT affects this call alone.
    return send(fd, data, length, noWait ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL);
}

inline ssize_t SendVector(int fd, iovec* parts, size_t count, bool noWait) {
    msghdr msg{};
    msg.msg_iov = parts;
    // sendmsg() refuses more than IOV_MAX parts with EMSGSIZE. With a limit of 1024, 1500 parts
    // send at most the first 1024, and the caller sees a short count.
    msg.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    return sendmsg(fd, &msg, noWait ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL);
}

inline ssize_t ReceiveBytes(int fd, void* buffer, size_t length) {
    return recv(fd, buffer, length, 0);
}

inline ssize_t ReceiveVector(int fd, iovec* parts, size_t count) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    return recvmsg(fd, &message, 0);
}

inline bool HasInput(int fd) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // End of stream (0) and errors such as ECONNRESET count as input, so the caller's next read
    // meets them.
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

inline int PollOne(int fd, short events, int timeoutMs, short* revents) {
    pollfd wait{fd, events, 0};
    int ready = poll(&wait, 1, timeoutMs);
    if (revents != nullptr) {
        *revents = wait.revents;
    }
    return ready;
}

inline int PollMany(PollEntry* entries, size_t count, int timeoutMs) {
    static_assert(sizeof(PollEntry) == sizeof(pollfd), "PollEntry has pollfd's layout");
    // poll() writes revents straight into the caller's array, so PollEntry must keep pollfd's
    // field order too.
    return poll(reinterpret_cast<pollfd*>(entries), static_cast<nfds_t>(count), timeoutMs);
}

inline void SleepMs(int ms) {
    poll(nullptr, 0, ms);
}

inline int OpenSpareDescriptor() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

inline void CloseSpareDescriptor(int fd) {
    close(fd);
}

inline const char* ErrorText(int code) {
    return std::strerror(code);
}

inline bool OpenWakePipe(int* readFd, int* writeFd) {
    int fds[2];
    // Non-blocking at both ends: a signal cannot hang on a full pipe, nor a drain on an empty one.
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

inline void SignalWakePipe(int writeFd) {
    char byte = 1;
    // A failure on a full pipe loses nothing: the unread bytes already keep the read end readable.
    ssize_t ignored = write(writeFd, &byte, 1);
    (void)ignored;
}

inline void DrainWakePipe(int readFd) {
    char drain[64];
    // After 100 signals this reads 64 bytes, then 36, then stops on EAGAIN: many signals become
    // one wake-up.
    while (read(readFd, drain, sizeof drain) > 0) {
    }
}

}  // namespace norv::detail::net

#endif  // NORV_PLATFORM_NET_POSIX_H
