// Outgoing connections.
//   The connect is always non-blocking and waited on with poll(POLLOUT) in slices of at most
//   kSliceMs, so that a Close() of the channel is seen between two slices whatever the timeout;
//   the socket goes back to blocking mode before it is handed on.
#include "channel/connect.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "channel/channel_core.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tls/tls.h"

namespace norv::detail {
namespace {

// Longest single wait: how late a Close() of the channel may be noticed.
constexpr int64_t kSliceMs = 100;
// The TLS handshake's limit after the connect, when no connect timeout is set.
constexpr int64_t kHandshakeMs = 10000;

// Waits for the connect in progress on fd to finish: 0, or -1 with errno (the connect's own
// error, ETIMEDOUT at the deadline, ECANCELED when the channel stops).
int FinishConnect(int fd, int timeoutMs, const IPCChannel* channel) {
    // On the precise clock: the connect gives up no earlier than timeoutMs after the call.
    const int64_t deadline = timeoutMs > 0 ? NanosecondsFromNow(timeoutMs) : 0;
    for (;;) {
        if (channel != nullptr && ChannelThreads::Stopping(channel)) {
            errno = ECANCELED;
            return -1;
        }
        int64_t slice = kSliceMs;
        if (deadline != 0) {
            const int64_t left = deadline - MonotonicNanoseconds();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            slice = std::min(slice, MillisecondsRoundedUp(left));
        }
        int ready = net::PollOne(fd, net::kPollOut, static_cast<int>(slice), nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (ready > 0) {
            break;
        }
    }
    int error = 0;
    if (net::GetIntOption(fd, SOL_SOCKET, SO_ERROR, &error) != 0) {
        return -1;
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int Connect(int fd, const sockaddr_in& address, int timeoutMs, const IPCChannel* channel) {
    if (net::ConnectSocketTo(fd, address) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return -1;
    }
    return FinishConnect(fd, timeoutMs, channel);
}

}  // namespace

int ConnectSocket(const sockaddr_in& address, int timeoutMs, const IPCChannel* channel) {
    int fd = net::OpenTcpSocket(true);
    if (fd < 0) {
        return -1;
    }
    if (Connect(fd, address, timeoutMs, channel) == -1 || !net::SetBlocking(fd, true)) {
        int code = errno;
        net::CloseSocket(fd);
        errno = code;
        return -1;
    }
    return fd;
}

int ConnectChannel(const sockaddr_in& address, const char* host, ChannelCore* core,
                   const IPCChannel* channel, TlsSession** session, char* tlsText) {
    *session = nullptr;
    const int timeoutMs = core->connectTimeoutMs.load(std::memory_order_relaxed);
    const int64_t start = MonotonicMilliseconds();
    TlsContext* tls = ChannelTls(core);
    int fd = ConnectSocket(address, timeoutMs, channel);
    if (fd < 0 || tls == nullptr) {
        int code = errno;
        ReleaseTlsContext(tls);
        errno = code;
        return fd;
    }
    const int64_t deadline =
        timeoutMs > 0 ? start + timeoutMs : MonotonicMilliseconds() + kHandshakeMs;
    int code = SecureClient(fd, host, tls, deadline, channel, session, tlsText);
    ReleaseTlsContext(tls);
    if (code != 0) {
        net::CloseSocket(fd);
        errno = code;
        return -1;
    }
    return fd;
}

}  // namespace norv::detail
