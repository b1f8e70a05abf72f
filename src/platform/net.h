// The socket calls of the library, as one small interface over the system's: BSD sockets on
// Linux, Winsock on Windows. Each call is declared here once, with its contract; the Linux
// bodies are the system calls they name, inline in net_posix.h (included at the end of this
// header) since they sit on every hot path of the library, and the Windows bodies live in
// net_win32.cpp.
//
// Descriptors are ints everywhere (IPCSocket1::fd); on Windows they hold the SOCKET handle's
// value, which Windows keeps within 32 bits. -1 is never a descriptor.
//
// Errors: every call that fails returns -1 (or false) and leaves errno saying why, with the
// same names on both systems (EWOULDBLOCK, ECONNRESET, EINPROGRESS, ...). On Windows the
// Winsock code is translated; a code without an errno counterpart is left in errno as it is
// (WSANOTINITIALISED, 10093, when the application has not called WSAStartup).
//
// Threads: any thread may make any call on any descriptor; the calls keep no state of their own
// beyond the descriptor's, except on Windows, where ShutdownSocket and ListenSocket mark the
// descriptor (under a mutex) until CloseSocket. As with the system's calls, the caller keeps a
// descriptor open while other threads use it, and one thread at a time reads it and one at a
// time writes it.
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
#include <netinet/in.h>  // sockaddr_in, sockaddr_in6
#include <poll.h>        // POLLIN, POLLOUT
#include <sys/socket.h>  // SOL_SOCKET, SO_*
#include <sys/types.h>   // ssize_t
#include <sys/uio.h>     // iovec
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

// Readiness bits for PollOne and PollMany: POLLIN and POLLOUT of poll() / WSAPoll().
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

// A socket address of any family the library speaks: IPv4, IPv6 and, on Linux, Unix (file
// and abstract). length is what bind(), connect() and accept() take and give.
struct SocketAddress {
    sockaddr_storage storage;
    socklen_t length;

    int Family() const { return storage.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// ---- Descriptors ---------------------------------------------------------------------------

// A new IPv4 TCP socket, close-on-exec from the start (a child that another thread spawns
// meanwhile must not inherit it: it would keep a connection open after the channel closed
// it), and non-blocking when nonBlocking. The descriptor, or -1 with errno (EMFILE, ENFILE,
// ENOBUFS, ...).
int OpenTcpSocket(bool nonBlocking);

// OpenTcpSocket for any family: a new stream socket of family (AF_INET, AF_INET6, AF_UNIX),
// close-on-exec, non-blocking when nonBlocking. On Windows AF_UNIX fails with EAFNOSUPPORT.
int OpenStreamSocket(int family, bool nonBlocking);

// Waits for a connection on the blocking listening socket listenFd and accepts it: the new
// descriptor, close-on-exec and blocking, with the peer's address in *peer; -1 with errno
// otherwise (EMFILE when the process has no descriptor left, ECONNABORTED, EINTR, ...). The
// wait ends when a connection comes or when the listener is shut down (ShutdownSocket), which
// makes the call fail (EINVAL). stopped(context), when stopped is not null, is asked during
// the wait on systems where a shutdown does not end it (Windows, every 50 ms): true ends the
// wait as a shutdown does. Linux never asks it.
int AcceptConnection(int listenFd, sockaddr_in* peer, bool (*stopped)(void*), void* context);

// Closes fd, which may be given to another socket at once. Not retried on EINTR: Linux has
// already released the descriptor, and a retry could close one that another thread has just
// been given. On Windows it also forgets the marks of ShutdownSocket and ListenSocket, so every
// socket of the library is closed here.
void CloseSocket(int fd);

// Shuts down both directions of fd: the peer receives the end, reads of fd return the end of
// the stream, and an AcceptConnection waiting on a listener ends. The result is not examined.
void ShutdownSocket(int fd);

// Shuts down the write side of fd only: the system sends what it holds, then the end; fd can
// still be read. The result is not examined.
void ShutdownSend(int fd);

// Ends the connection of fd with a reset, at once where the system allows it: the peer sees an
// error (ECONNRESET), never the end of the stream, and what this side's system still held for
// it is dropped. The descriptor stays open (its owner closes it as usual) and every send, recv
// or wait on it, blocked or to come, fails or returns at once. On Linux the connection is
// dissolved (connect() to AF_UNSPEC, which sends the reset); on Windows, which cannot do that
// without closing, SO_LINGER 0 makes the close send it, and the descriptor is shut down as by
// ShutdownSocket. The result is not examined.
void ResetConnection(int fd);

// Makes the close of fd end its connection with a reset (SO_LINGER 0) instead of the orderly
// end, dropping what its system still holds for the peer. The result is not examined.
void SetResetOnClose(int fd);

// How many bytes sent on fd the peer has not acknowledged yet (sent or waiting to go out), or
// -1 when the system does not tell (Windows).
long UnacknowledgedBytes(int fd);

// The system's smoothed round-trip time of fd's connection in microseconds (TCP_INFO), or 0
// when it has none (Windows, a socket that is not connected).
uint32_t SmoothedRttMicroseconds(int fd);

// bind(), listen() and connect() of an IPv4 socket: 0, or -1 with errno (EADDRINUSE,
// EADDRNOTAVAIL, ECONNREFUSED, ...). ConnectSocketTo on a non-blocking socket fails with
// EINPROGRESS (on Windows too, where Winsock says "would block") while the connection is under
// way: PollOne for kPollOut says when it is done, and SO_ERROR (GetIntOption) how it went.
int BindSocket(int fd, const sockaddr_in& address);
int ListenSocket(int fd, int backlog);
int ConnectSocketTo(int fd, const sockaddr_in& address);

// The local and the peer's address of fd: 0, or -1 with errno (ENOTCONN: PeerAddress of a
// socket that is not connected).
int LocalAddress(int fd, sockaddr_in* address);
int PeerAddress(int fd, sockaddr_in* address);

// The calls above for an address of any family (SocketAddress): the same results.
// AcceptAny fills *peer (its length included) as AcceptConnection does.
int AcceptAny(int listenFd, SocketAddress* peer, bool (*stopped)(void*), void* context);
int BindAddress(int fd, const SocketAddress& address);
int ConnectAddress(int fd, const SocketAddress& address);
int LocalAddressOf(int fd, SocketAddress* address);
int PeerAddressOf(int fd, SocketAddress* address);

// The process of the peer of a connected Unix socket (SO_PEERCRED, as the system took it at
// connect() or listen()): 0, or -1 with errno (ENOTSUP on Windows, where Winsock does not tell).
int PeerCredentials(int fd, int* pid, int* uid, int* gid);

// getsockopt() and setsockopt() of an int option: 0, or -1 with errno (ENOPROTOOPT for an
// option the system does not know). The value of SO_ERROR is an errno value on both systems.
int GetIntOption(int fd, int level, int name, int* value);
int SetIntOption(int fd, int level, int name, int value);

// Makes fd blocking or non-blocking: true, or false with errno.
bool SetBlocking(int fd, bool blocking);

// ---- Transfer ------------------------------------------------------------------------------

// Sends up to length bytes of data: how many the system took (fewer than length when its
// buffer filled), or -1 with errno (EWOULDBLOCK when it would have to wait and must not,
// EPIPE or ECONNRESET once the connection ended; EINTR on Linux). Never raises SIGPIPE.
// noWait: without blocking, on any socket (MSG_DONTWAIT; on Windows the socket is switched to
// non-blocking mode for the call, so a concurrent blocking send on the same socket could fail
// with EWOULDBLOCK: one sender per socket at a time, as the record's send mutex makes it).
ssize_t SendBytes(int fd, const void* data, size_t length, bool noWait);

// The gathered form of SendBytes: parts[0..count) in order, of which at most IOV_MAX (1024 on
// Windows) go in one call; parts is not changed. How many bytes were taken, or -1 with errno.
ssize_t SendVector(int fd, iovec* parts, size_t count, bool noWait);

// Reads up to length bytes into buffer: how many (> 0), 0 at the end of the stream (also once
// fd was shut down here), or -1 with errno (EWOULDBLOCK on a non-blocking socket without
// bytes, ECONNRESET; EINTR on Linux). Blocks on a blocking socket until bytes or the end come.
ssize_t ReceiveBytes(int fd, void* buffer, size_t length);

// The scattered form of ReceiveBytes: one read into parts[0..count) in order, of which at most
// IOV_MAX (16 on Windows) are filled; parts is not changed. The same results as ReceiveBytes.
ssize_t ReceiveVector(int fd, iovec* parts, size_t count);

// ---- Waiting -------------------------------------------------------------------------------

// True unless a read of fd would block: bytes, the end of the stream or an error are waiting.
// Takes nothing from the socket and never blocks, whatever fd's mode.
bool HasInput(int fd);

// poll() of one descriptor for events (kPollIn, kPollOut): > 0 when ready (*revents, when
// revents is not null, says how), 0 after timeoutMs (negative: no limit), -1 with errno
// (EINTR on Linux).
int PollOne(int fd, short events, int timeoutMs, short* revents);

// poll() of entries[0..count): the number ready (their revents say how), 0 after timeoutMs
// (negative: no limit), -1 with errno (EINTR on Linux).
int PollMany(PollEntry* entries, size_t count, int timeoutMs);

// Sleeps ms milliseconds: a wait without a descriptor.
void SleepMs(int ms);

// ---- Descriptor shortage -------------------------------------------------------------------

// A descriptor held in reserve (/dev/null, close-on-exec) that the accept loop gives up for a
// moment when the process has no descriptor left, to accept and close a connection it cannot
// serve; -1 when none could be opened. Windows has no per-process descriptor limit for sockets:
// no spare is kept there (-1 always).
int OpenSpareDescriptor();
// Closes a spare of OpenSpareDescriptor (nothing for -1).
void CloseSpareDescriptor(int fd);

// ---- Errors --------------------------------------------------------------------------------

// The system's text for an errno value, Winsock's own codes (WSANOTINITIALISED) included on
// Windows, which strerror() does not know. Valid until the calling thread's next call.
const char* ErrorText(int code);

// ---- Wake pipe -----------------------------------------------------------------------------

// The self-pipe of the receive loop's wait: a pipe, non-blocking and close-on-exec, on Linux;
// on Windows a UDP socket on 127.0.0.1 connected to itself (Windows has no pipe that its
// socket poll can wait on), so that readFd == writeFd. True, or false with errno.
bool OpenWakePipe(int* readFd, int* writeFd);
void CloseWakePipe(int readFd, int writeFd);
// Makes readFd readable. Any thread; never blocks, and a full pipe already holds a wake-up, so
// nothing is lost when the write fails.
void SignalWakePipe(int writeFd);
// Takes every wake-up waiting in readFd, without blocking. The thread that waits on readFd.
void DrainWakePipe(int readFd);

#if defined(_WIN32)
// ---- Windows only --------------------------------------------------------------------------

// The errno counterpart of a Winsock error code (the code itself when there is none).
int ErrnoFromWinsock(int code);

// True once ShutdownSocket ran on fd (until CloseSocket). A socket shut down here does not
// become readable on Windows as it does on Linux, so the readiness wait asks this instead.
bool WasShutDown(int fd);
#endif

}  // namespace norv::detail::net

#if !defined(_WIN32)
#include "platform/net_posix.h"
#endif

#endif  // NORV_PLATFORM_NET_H
