// Outgoing connections.
#include "channel/connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace norv::detail {
namespace {

// connect() that is not restarted by EINTR: the connection goes on in the background, so wait
// for it to finish and take its result.
int Connect(int fd, const sockaddr_in& address) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return 0;
    }
    if (errno != EINTR) {
        return -1;
    }
    pollfd wait{fd, POLLOUT, 0};
    while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return -1;
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

int ConnectSocket(const sockaddr_in& address, int timeoutMs, const IPCChannel* channel) {
    (void)timeoutMs;
    (void)channel;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return -1;
    }
    if (Connect(fd, address) == -1) {
        int code = errno;
        close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

}  // namespace norv::detail
