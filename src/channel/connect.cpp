// Outgoing connections: CreateClient, and the reconnects of its connections (SetReconnect).
//   The connect is always non-blocking and waited on with poll(POLLOUT) in slices of at most
//   kSliceMs, so that a Close() of the channel is seen between two slices whatever the timeout;
//   the socket goes back to blocking mode before it is handed on.
//   CreateClient runs on the application's thread and starts the connection's heartbeat thread
//   (channel/heartbeat.cpp). A connection that ended other than by the application's
//   CloseClient or Close is made again by that thread (Reconnect), which then serves the new
//   record: between tries it sleeps on the core's `ended` condition (Close(), the destructor and
//   CloseClient(old record) wake it), each delay twice the last up to the maximum.
#include "channel/connect.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/socket_util.h"
#include "channel/unique_fd.h"
#include "lock/mutex_guard.h"
#include "lock/timed_wait.h"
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

// A new close-on-exec IPv4 TCP socket connected to address, in blocking mode; none (errno set)
// when the connect failed, and the socket is closed then.
//   timeoutMs > 0: gives up after that long with errno ETIMEDOUT. 0: waits as long as the
//   system does (its own SYN retries, then its errno, usually ETIMEDOUT after about two
//   minutes).
//   channel (may be null): whatever the timeout, once ChannelThreads::Stopping(channel) holds
//   (Close() on it, its destruction) the connect gives up within kSliceMs with errno ECANCELED.
UniqueFd ConnectSocket(const sockaddr_in& address, int timeoutMs, const IPCChannel* channel) {
    UniqueFd fd(net::OpenTcpSocket(/*nonBlocking=*/true));
    if (!fd.Valid() || Connect(fd.Get(), address, timeoutMs, channel) == -1 ||
        !net::SetBlocking(fd.Get(), /*blocking=*/true)) {
        return UniqueFd();
    }
    return fd;
}

// Makes session (taken over; null for plaintext) the secured stream of the connection made's
// record, with the identity the handshake kept. False, with made emptied (its descriptor closed)
// and session freed, when memory ran out for the record or the stream.
bool UseSession(UnpublishedRecord& made, TlsSession* session) {
    if (!made || session == nullptr) {
        FreeTlsSession(session);
        return static_cast<bool>(made);
    }
    ConnectionStream* stream = MakeTlsStream(session, PlainStreamOf(made.Get()));
    if (stream == nullptr) {
        FreeTlsSession(session);
        made.Reset();
        return false;
    }
    SetStream(made.Get(), stream, TakePeerIdentity(session));
    return true;
}

// ConnectSocket under the channel's connect timeout, then, when the channel has TLS options
// (SetTls), the TLS handshake to host, within the same timeout (without one: within
// kHandshakeMs of the connect). The descriptor and, for TLS, the session in *session (null
// otherwise), to put into the record before it is published; or none with errno and, when the
// handshake failed, its reason in tlsText (kEventTextSize bytes; left empty otherwise).
UniqueFd ConnectChannel(const sockaddr_in& address, const char* host, ChannelCore* core,
                        const IPCChannel* channel, TlsSession** session, char* tlsText) {
    *session = nullptr;
    const int timeoutMs = core->connectTimeoutMs.load(std::memory_order_relaxed);
    const int64_t start = MonotonicMilliseconds();
    TlsContext* tls = ChannelTls(core);
    UniqueFd fd = ConnectSocket(address, timeoutMs, channel);
    if (!fd.Valid() || tls == nullptr) {
        int code = errno;
        ReleaseTlsContext(tls);
        errno = code;
        return fd;
    }
    const int64_t deadline =
        timeoutMs > 0 ? start + timeoutMs : MonotonicMilliseconds() + kHandshakeMs;
    int code = SecureClient(fd.Get(), host, tls, deadline, channel, session, tlsText);
    ReleaseTlsContext(tls);
    if (code != 0) {
        fd.Reset();
        errno = code;
    }
    return fd;
}

// Nothing more is to be made again: the channel stops, its receive loop ended, or the
// application closed the old record.
bool ReconnectOverLocked(const IPCChannel* channel, ChannelCore* core, IPCSocket1* record)
    REQUIRES(core->mutex) {
    return ChannelThreads::Stopping(channel) || !core->loopRunning ||
           BlockOf(record)->appClosed.load(std::memory_order_acquire);
}

// Sleeps ms before the next try; true when reconnecting is over instead. Whoever changes what
// ReconnectOverLocked() tests broadcasts `ended` under the core's mutex afterwards.
bool SleepBeforeTry(const IPCChannel* channel, ChannelCore* core, IPCSocket1* record, long ms) {
    const int64_t end = NanosecondsFromNow(ms);
    MutexGuard hold(core->mutex);
    while (!ReconnectOverLocked(channel, core, record) &&
           WaitUntil(&core->ended, core->mutex, end)) {
    }
    return ReconnectOverLocked(channel, core, record);
}

// Raises "connect error: <code>" on the calling thread, then leaves errno at code whatever the
// callback did to it.
void RaiseConnectError(const IPCChannel* channel, int code) {
    char text[kEventTextSize] = {};
    FormatEventText(text, "connect error: %d", code);
    RaiseText(channel, nullptr, text);
    errno = code;
}

}  // namespace

IPCSocket1* Reconnect(IPCChannel* channel, const std::atomic<bool>* ownerStop, ChannelCore* core,
                      IPCSocket1* old) {
    long delay = core->reconnectFirstMs.load(std::memory_order_relaxed);
    if (delay <= 0 || old->host == nullptr) {
        return nullptr;
    }
    sockaddr_in address;
    if (!MakeAddress(old->host, old->port, &address)) {
        return nullptr;
    }
    while (!SleepBeforeTry(channel, core, old, delay)) {
        TlsSession* session = nullptr;
        char tlsText[kEventTextSize] = {};
        UniqueFd fd = ConnectChannel(address, old->host, core, channel, &session, tlsText);
        if (fd.Valid()) {
            // A connection made without the memory to take it in is closed and counts as a
            // failed try, reported as "connect error: <ENOMEM>" on this thread.
            UnpublishedRecord made(std::move(fd), old->port, old->host, kClientSide);
            if (UseSession(made, session)) {
                try {
                    // Null when the channel closes, or the application closed old during the
                    // connect; the hold is the heartbeat thread's, which serves the record from
                    // now on.
                    return made.Enter(core, &channel->closed, ownerStop, &BlockOf(old)->appClosed);
                } catch (const std::bad_alloc&) {
                }
            }
            RaiseConnectError(channel, ENOMEM);
        }
        long most = core->reconnectMaxMs.load(std::memory_order_relaxed);
        delay = std::max(std::min(delay * 2, most), 1L);
    }
    return nullptr;
}

}  // namespace norv::detail

namespace norv {

IPCSocket1* IPCChannel::CreateClient(int port, const char* host) {
    sockaddr_in address;
    if (!detail::MakeAddress(host, port, &address)) {
        detail::RaiseConnectError(this, EINVAL);
        return nullptr;
    }
    if (IsClose()) {
        return detail::Fail(EBADF);
    }
    detail::TlsSession* session = nullptr;
    char tlsText[detail::kEventTextSize] = {};
    detail::UniqueFd fd = detail::ConnectChannel(address, host, core_, this, &session, tlsText);
    if (!fd.Valid()) {
        int code = errno;
        detail::RaiseConnectError(this, code);
        if (tlsText[0] != '\0') {
            detail::RaiseText(this, nullptr, tlsText);
            errno = code;
        }
        return nullptr;
    }
    detail::UnpublishedRecord made(std::move(fd), port, host, detail::kClientSide);
    if (!detail::UseSession(made, session)) {
        return detail::Fail(ENOMEM);
    }
    // The hold is the heartbeat thread's.
    IPCSocket1* record = made.Enter(core_, &closed, &threads_->stop);
    if (record == nullptr) {
        // Close() (or the destruction) came while the connection was being made.
        return detail::Fail(ECANCELED);
    }
    detail::ChannelThreads::StartHeartbeat(this, record);
    return record;
}

}  // namespace norv
