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
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "channel/address.h"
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

int Connect(int fd, const net::SocketAddress& address, int timeoutMs, const IPCChannel* channel) {
    if (net::ConnectAddress(fd, address) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return -1;  // A Unix listener with a full backlog answers EAGAIN at once.
    }
    return FinishConnect(fd, timeoutMs, channel);
}

// A new close-on-exec stream socket connected to address, in blocking mode; none (errno set)
// when the connect failed, and the socket is closed then.
//   timeoutMs > 0: gives up after that long with errno ETIMEDOUT. 0: waits as long as the
//   system does (its own SYN retries, then its errno, usually ETIMEDOUT after about two
//   minutes).
//   channel (may be null): whatever the timeout, once ChannelThreads::Stopping(channel) holds
//   (Close() on it, its destruction) the connect gives up within kSliceMs with errno ECANCELED.
UniqueFd ConnectSocket(const net::SocketAddress& address, int timeoutMs,
                       const IPCChannel* channel) {
    UniqueFd fd(net::OpenStreamSocket(address.Family(), /*nonBlocking=*/true));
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

// Milliseconds left before deadlineNs (0: no deadline, and 0 is given); -1 once it passed.
int MillisecondsLeft(int64_t deadlineNs) {
    if (deadlineNs == 0) {
        return 0;
    }
    const int64_t left = deadlineNs - MonotonicNanoseconds();
    return left <= 0 ? -1
                     : static_cast<int>(std::min<int64_t>(MillisecondsRoundedUp(left), INT32_MAX));
}

// Tries each address in turn until one connects, all before deadlineNs (0: none; each try then
// waits as long as the system does). The last try's errno when none did.
UniqueFd ConnectAny(const std::vector<net::SocketAddress>& targets, int64_t deadlineNs,
                    const IPCChannel* channel) {
    int code = ECONNREFUSED;
    for (const net::SocketAddress& target : targets) {
        const int ms = MillisecondsLeft(deadlineNs);
        if (ms < 0) {
            code = ETIMEDOUT;
            break;
        }
        UniqueFd fd = ConnectSocket(target, ms, channel);
        if (fd.Valid()) {
            return fd;
        }
        code = errno;
        if (code == ECANCELED) {
            break;
        }
    }
    errno = code;
    return UniqueFd();
}

bool ChannelStopping(const void* channel) {
    return channel != nullptr && ChannelThreads::Stopping(static_cast<const IPCChannel*>(channel));
}

// The name a TLS client checks the server's certificate against when SetTls names none: the
// host as given, an IPv6 literal without brackets or scope; none for a Unix socket.
std::string TlsNameOf(const char* host) {
    if (host == nullptr || std::strncmp(host, "unix:", 5) == 0) {
        return std::string();
    }
    std::string name(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    const size_t scope = name.find('%');
    if (scope != std::string::npos && name.find(':') != std::string::npos) {
        name.erase(scope);
    }
    return name;
}

// The TLS handshake of a connected client socket to host (see SecureClient): the name the
// certificate is checked against, the name sessions are kept under for resumption (the
// server's address and port), and the channel's stop.
int SecureConnection(int fd, const char* host, TlsContext* tls, int64_t deadlineMs,
                     const IPCChannel* channel, TlsSession** session, char* text) {
    const std::string name = TlsNameOf(host);
    net::SocketAddress peer{};
    char server[kEventTextSize] = {};
    const bool named = net::PeerAddressOf(fd, &peer) == 0;
    if (named) {
        PeerText(MakePeerKey(peer, fd), server, sizeof server);
    }
    TlsStopCheck stop;
    stop.stopped = &ChannelStopping;
    stop.owner = channel;
    return SecureClient(fd, name.empty() ? nullptr : name.c_str(), named ? server : nullptr, tls,
                        deadlineMs, stop, session, text);
}

// The connect of CreateClient and of each reconnect: resolves host (a name) and tries its
// addresses, all within the channel's connect timeout, then, when the channel has TLS options
// (SetTls), makes the TLS handshake within the same timeout (without one: within kHandshakeMs
// of the connect). The descriptor and, for TLS, the session in *session (null otherwise), to
// put into the record before it is published; or none with errno and, when the handshake
// failed, its reason in tlsText, when a name resolved to nothing, "connect error: resolve
// <name>: <reason>" in tlsText with errno EHOSTUNREACH (kEventTextSize bytes; left empty
// otherwise). *resolved: whether the host gave addresses to try.
UniqueFd ConnectChannel(const char* host, int port, ChannelCore* core, const IPCChannel* channel,
                        TlsSession** session, char* tlsText, bool* resolved) {
    *session = nullptr;
    *resolved = false;
    const int timeoutMs = core->connectTimeoutMs.load(std::memory_order_relaxed);
    const int64_t startMs = MonotonicMilliseconds();
    const int64_t deadlineNs = timeoutMs > 0 ? NanosecondsFromNow(timeoutMs) : 0;
    std::vector<net::SocketAddress> targets;
    int gaiCode = 0;
    int code = AddressesOf(host, port, /*passive=*/false, timeoutMs, channel, &targets, &gaiCode);
    if (code != 0) {
        if (code == EHOSTUNREACH) {
            FormatEventText(tlsText, "connect error: resolve %s: %s", host,
                            ResolveErrorText(gaiCode));
        }
        errno = code;
        return UniqueFd();
    }
    *resolved = true;
    TlsContext* tls = ChannelTls(&core->tls);
    UniqueFd fd = ConnectAny(targets, deadlineNs, channel);
    if (!fd.Valid() || tls == nullptr) {
        code = errno;
        ReleaseTlsContext(tls);
        errno = code;
        return fd;
    }
    const int64_t deadline =
        timeoutMs > 0 ? startMs + timeoutMs : MonotonicMilliseconds() + kHandshakeMs;
    code = SecureConnection(fd.Get(), host, tls, deadline, channel, session, tlsText);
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

// The failures of a connect to a server that may only be starting: nothing listens yet
// (refused; for a Unix socket, no file yet or a full backlog), no route yet, or no answer.
bool ServerNotThereYet(int code) {
    return code == ECONNREFUSED || code == ENETUNREACH || code == EHOSTUNREACH ||
           code == ETIMEDOUT || code == ENOENT || code == EAGAIN;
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

int AddressesOf(const char* host, int port, bool passive, int timeoutMs, const IPCChannel* channel,
                std::vector<net::SocketAddress>* out, int* gaiCode) {
    *gaiCode = 0;
    net::SocketAddress address{};
    switch (ParseHost(host, port, &address)) {
        case HostKind::kInvalid:
            return EINVAL;
        case HostKind::kUnsupported:
            return ENOTSUP;
        case HostKind::kAddress:
            try {
                out->assign(1, address);
            } catch (const std::bad_alloc&) {
                return ENOMEM;
            }
            return 0;
        case HostKind::kName:
            break;
    }
    try {
        if (LocalhostAddresses(host, port, out)) {
            if (passive) {
                out->resize(1);  // A server on "localhost" listens on 127.0.0.1.
            }
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return Resolve(host, port, passive, timeoutMs, &ChannelStopping, channel, out, gaiCode);
}

IPCSocket1* Reconnect(IPCChannel* channel, const std::atomic<bool>* ownerStop, ChannelCore* core,
                      IPCSocket1* old) {
    long delay = core->reconnectFirstMs.load(std::memory_order_relaxed);
    if (delay <= 0 || old->host == nullptr) {
        return nullptr;
    }
    net::SocketAddress literal{};
    const HostKind kind = ParseHost(old->host, old->port, &literal);
    if (kind == HostKind::kInvalid || kind == HostKind::kUnsupported) {
        return nullptr;
    }
    while (!SleepBeforeTry(channel, core, old, delay)) {
        TlsSession* session = nullptr;
        char tlsText[kEventTextSize] = {};
        bool resolved = false;
        // Resolved again on each try: a name may have moved meanwhile.
        UniqueFd fd =
            ConnectChannel(old->host, old->port, core, channel, &session, tlsText, &resolved);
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

namespace {

// Raises the events of CreateClient's last failed try (code its errno, tlsText the TLS
// layer's text or empty): the resolver's "connect error: resolve ..." for a name that resolved
// to nothing, else "connect error: <code>" and the TLS text after it.
void RaiseClientFailure(IPCChannel* channel, int code, bool resolved, char* tlsText) {
    if (!resolved && code == EHOSTUNREACH) {
        RaiseText(channel, nullptr, tlsText);
        return;
    }
    RaiseConnectError(channel, code);
    if (tlsText[0] != '\0') {
        RaiseText(channel, nullptr, tlsText);
    }
}

}  // namespace

}  // namespace norv::detail

namespace norv {

IPCSocket1* IPCChannel::CreateClient(int port, const char* host) {
    detail::net::SocketAddress literal{};
    const detail::HostKind kind = detail::ParseHost(host, port, &literal);
    if (kind == detail::HostKind::kInvalid || kind == detail::HostKind::kUnsupported) {
        detail::RaiseConnectError(this, kind == detail::HostKind::kInvalid ? EINVAL : ENOTSUP);
        return nullptr;
    }
    if (IsClose()) {
        return detail::Fail(EBADF);
    }
    if (kind == detail::HostKind::kAddress && literal.Family() != AF_INET &&
        literal.Family() != AF_INET6) {
        port = 0;  // Ignored for a Unix socket: the record says 0.
    }
    // With SetReconnect and a connect timeout, a server that is not there yet is waited for:
    // the tries follow the reconnect delays until the timeout has passed.
    const int timeoutMs = core_->connectTimeoutMs.load(std::memory_order_relaxed);
    const int64_t deadlineNs = timeoutMs > 0 ? detail::NanosecondsFromNow(timeoutMs) : 0;
    long delay = core_->reconnectFirstMs.load(std::memory_order_relaxed);
    detail::TlsSession* session = nullptr;
    char tlsText[detail::kEventTextSize] = {};
    detail::UniqueFd fd;
    for (;;) {
        bool resolved = false;
        tlsText[0] = '\0';
        fd = detail::ConnectChannel(host, port, core_, this, &session, tlsText, &resolved);
        if (fd.Valid()) {
            break;
        }
        const int code = errno;
        const int left = detail::MillisecondsLeft(deadlineNs);
        if (delay <= 0 || deadlineNs == 0 || left <= 0 || !resolved || tlsText[0] != '\0' ||
            !detail::ServerNotThereYet(code)) {
            detail::RaiseClientFailure(this, code, resolved, tlsText);
            errno = code;
            return nullptr;
        }
        if (threads_->SleepFor(this, std::min<long>(delay, left))) {
            detail::RaiseConnectError(this, ECANCELED);
            return nullptr;
        }
        const long most = core_->reconnectMaxMs.load(std::memory_order_relaxed);
        delay = std::max(std::min(delay * 2, most), delay);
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
