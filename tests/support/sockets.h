// The tests' own socket calls: plain IPv4 TCP sockets with POSIX results on both systems, so
// that a test reads the same on Linux and under Winsock. Each returns what the system call it
// names returns (-1 on failure) and leaves errno saying why; on Windows the Winsock codes the
// tests look at (EWOULDBLOCK, EINPROGRESS, ECONNRESET, ...) are translated. Any thread.
//
// They stand beside the library, not on its internals, so that what a test checks does not
// pass through the code under test.
#ifndef NORV_TESTS_SUPPORT_SOCKETS_H
#define NORV_TESTS_SUPPORT_SOCKETS_H

#include <cstddef>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// After the Winsock headers, which want to come before windows.h.
#include <sys/types.h>  // ssize_t
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace norv_test::sock {

// The option a listening socket of the library sets on its address: SO_REUSEADDR on Linux, and
// on Windows SO_EXCLUSIVEADDRUSE, under which no second live listener can take the port.
#if defined(_WIN32)
constexpr int kReuseAddressOption = SO_EXCLUSIVEADDRUSE;
#else
constexpr int kReuseAddressOption = SO_REUSEADDR;
#endif

// A TCP socket, close-on-exec (not inherited by the child processes of other tests), and
// non-blocking when nonBlocking.
int OpenTcpSocket(bool nonBlocking);
// socket() as an application makes it: blocking, and inheritable on Linux.
int PlainSocket();
void CloseSocket(int fd);

int BindSocket(int fd, const sockaddr_in& address);
int ListenSocket(int fd, int backlog);
// accept() without the peer's address.
int Accept(int listenFd);
// On a non-blocking socket, -1 with EINPROGRESS while the connection is under way.
int ConnectSocketTo(int fd, const sockaddr_in& address);

int LocalAddress(int fd, sockaddr_in* address);
int PeerAddress(int fd, sockaddr_in* address);
int GetIntOption(int fd, int level, int name, int* value);
int SetIntOption(int fd, int level, int name, int value);

// send() without SIGPIPE; noWait: without blocking (EWOULDBLOCK when the socket has no room).
ssize_t SendBytes(int fd, const void* data, size_t length, bool noWait);
ssize_t ReceiveBytes(int fd, void* buffer, size_t length);
// poll() of one descriptor for events (POLLIN, POLLOUT): > 0 ready (*revents, when not null,
// says how), 0 after timeoutMs, -1 with errno.
int PollOne(int fd, short events, int timeoutMs, short* revents);

}  // namespace norv_test::sock

#endif  // NORV_TESTS_SUPPORT_SOCKETS_H
