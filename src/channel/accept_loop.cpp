// CreateServer and AcceptLoop: the channel's listening endpoint and its accept thread.
//   One accept thread per successful CreateServer, owned (and joined) by the object that made
//   it, raising its events through the listen callback CreateServer read for it. It waits in
//   accept4() on its own listening record, raises kListenAccepting before each call, gives every
//   new socket SO_KEEPALIVE and blocking mode, enters its record into the set and raises
//   kListenAccepted. CloseServer() and Close() only shut the listening socket
//   down; accept() then fails and the thread closes the descriptor and ends.
//   Each new connection is first admitted (peer filter, connection limits: channel/admission.h)
//   before any of its bytes is read; a refused one raises kListenRejected and is closed once
//   what its peer sent is read (RefusedPeers, a few milliseconds at most), so that the peer
//   sees the end rather than a reset.
//   On a TLS listener the admitted record goes to the listener's handshake pool
//   (channel/tls_listener.h), which enters it once secured; this thread stops that one, after its
//   last accept, and waits for it.
#include <norv/ipc.h>

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "channel/address.h"
#include "channel/admission.h"
#include "channel/channel_core.h"
#include "channel/connect.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/socket_util.h"
#include "channel/tls_listener.h"
#include "channel/unique_fd.h"
#include "lock/mutex_guard.h"
#include "platform/assert.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "tls/tls.h"

namespace norv::detail {
namespace {

// The system's largest backlog: a burst of connects is queued rather than dropped, since a
// dropped SYN is only retried a second or more later.
constexpr int kListenBacklog = SOMAXCONN;
constexpr long kAcceptBackoffMs = 100;
// Longest wait for refused connections before the listener's state is asked again (on Windows
// a shut listener does not become readable). The connections' own deadlines are shorter.
constexpr int kRefusedServeMs = 50;
// "AcceptLoop accept error: %d" is raised at most this often while accept() keeps failing for
// want of descriptors or memory.
constexpr int64_t kAcceptErrorReportMs = 1000;

struct AcceptArgs {
    IPCChannel* channel;
    IPCSocket1* listener;
    ChannelCore* core;      // Referenced for the thread's lifetime.
    ListenTarget callback;  // The listen callback, read once by CreateServer.
    TlsContext* tls;        // A TLS listener's options, as CreateServer found them (referenced;
                            // the handshake thread takes them over); null for plaintext.
    int spare;              // The reserve descriptor (see AcceptLoop), -1 without; the thread's.
};

// The arguments of the accept thread of channel's listener, with the listen callback as it is
// now and the reserve descriptor. tls is taken over: released when memory runs out (null).
AcceptArgs* NewAcceptArgs(IPCChannel* channel, IPCSocket1* listener, ChannelCore* core,
                          TlsContext* tls) {
    auto* args = new (std::nothrow) AcceptArgs{
        channel, listener, Ref(core), LoadListenCallback(channel), tls, net::OpenSpareDescriptor()};
    if (args == nullptr) {
        ReleaseTlsContext(tls);
    }
    return args;
}

// Frees the arguments of an accept thread that was not started, with what they hold.
void DeleteAcceptArgs(AcceptArgs* args) {
    Unref(args->core);
    ReleaseTlsContext(args->tls);
    if (args->spare >= 0) {
        net::CloseSpareDescriptor(args->spare);
    }
    delete args;
}

// Sets the options of an accepted socket, raising a text for each step that succeeds. A Unix
// socket has no keep-alive probes: it gets blocking mode alone.
void PrepareAccepted(const ListenTarget& callback, IPCSocket1* listener, int fd, bool network) {
    char text[kEventTextSize] = {};
    IPCServerListenData1 event{};
    event.type = kListenMessage;
    event.socket = listener;
    int value = 0;
    if (network && net::GetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, &value) != -1) {
        FormatEventText(text, "SO_KEEPALIVE Value: %ld", static_cast<long>(value));
        event.message = text;
        RaiseEvent(callback, &event);
    }
    if (network && net::SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != -1) {
        FormatEventText(text, "Set SO_KEEPALIVE: ON");
        event.message = text;
        RaiseEvent(callback, &event);
    }
    if (net::SetBlocking(fd, true)) {
        FormatEventText(text, "Set ioctlsocket : FIONBIO ON");
        event.message = text;
        RaiseEvent(callback, &event);
    }
}

// Errors after which accept() can succeed again.
bool Transient(int code) {
    return code == EINTR || code == ECONNABORTED || code == EPROTO || code == EPERM ||
           code == EAGAIN || code == ENETDOWN || code == ENOPROTOOPT || code == EHOSTDOWN ||
           code == ENONET || code == EHOSTUNREACH || code == EOPNOTSUPP || code == ENETUNREACH;
}

// Errors of resource exhaustion: worth another try after a pause.
bool Exhausted(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// The process has no descriptor left (EMFILE) or the system none (ENFILE).
bool OutOfDescriptors(int code) {
    return code == EMFILE || code == ENFILE;
}

// Raises "AcceptLoop accept error: <code>" unless it was raised less than kAcceptErrorReportMs
// ago (*reportedMs, MonotonicMilliseconds(); *reported false before the first time).
void ReportAcceptError(const ListenTarget& callback, IPCSocket1* listener, int code, bool* reported,
                       int64_t* reportedMs) {
    const int64_t now = MonotonicMilliseconds();
    if (*reported && now - *reportedMs < kAcceptErrorReportMs) {
        return;
    }
    *reported = true;
    *reportedMs = now;
    char text[kEventTextSize] = {};
    FormatEventText(text, "AcceptLoop accept error: %d", code);
    IPCServerListenData1 event{};
    event.type = kListenMessage;
    event.socket = listener;
    event.message = text;
    RaiseEvent(callback, &event);
}

// Removes a new listener's socket file unless dismissed, keeping errno.
class SocketFileGuard {
  public:
    explicit SocketFileGuard(UnixSocketFile* file) : file_(file) {}
    ~SocketFileGuard() {
        if (file_ != nullptr) {
            const int code = errno;
            RemoveSocketFile(file_);
            errno = code;
        }
    }
    SocketFileGuard(const SocketFileGuard&) = delete;
    SocketFileGuard& operator=(const SocketFileGuard&) = delete;
    void Dismiss() { file_ = nullptr; }

  private:
    UnixSocketFile* file_;
};

// A socket listening on address, or none with the failed call's errno (which the close keeps).
// For a Unix socket file (unixPath not null) a stale file is removed first, the new one gets
// mode before the socket listens, and *file names it (removed again when the listen fails).
UniqueFd OpenListener(const net::SocketAddress& address, const char* unixPath, int mode,
                      UnixSocketFile* file) {
    const int family = address.Family();
    UniqueFd fd(net::OpenStreamSocket(family, /*nonBlocking=*/false));
    if (!fd.Valid()) {
        return fd;
    }
    if (family == AF_INET || family == AF_INET6) {
        // SO_REUSEADDR lets a restarted server bind while connections of its previous run wait
        // in TIME_WAIT; it never lets two live listeners share the port. SO_REUSEPORT would, so
        // it is not used.
        if (net::SetIntOption(fd.Get(), SOL_SOCKET, net::kReuseAddressOption, 1) == -1) {
            fd.Reset();
            return fd;
        }
        // "::" takes both families (IPv4 peers arrive as mapped addresses); any other IPv6
        // address is of one family anyway. Set either way, whatever the system's default.
        if (family == AF_INET6 && net::SetIntOption(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY,
                                                    IsAnyIPv6(address) ? 0 : 1) == -1) {
            fd.Reset();
            return fd;
        }
    }
    // A live listener keeps its file: EADDRINUSE.
    if ((unixPath != nullptr && !RemoveStaleSocketFile(unixPath)) ||
        net::BindAddress(fd.Get(), address) == -1 ||
        (unixPath != nullptr && !TakeSocketFile(unixPath, mode, file))) {
        fd.Reset();
        return fd;
    }
    if (net::ListenSocket(fd.Get(), kListenBacklog) == -1) {
        const int code = errno;
        RemoveSocketFile(file);
        fd.Reset();
        errno = code;
    }
    return fd;
}

// Makes the place of an accept thread in threads before it starts, so that nothing can fail
// once it runs. Only CreateServer adds to accepts, under serverMutex, and only the destructor
// takes them away: the place is still there when the thread has started. False without memory.
bool ReserveAcceptPlace(ChannelThreads* threads) {
    MutexGuard hold(threads->mutex);
    try {
        threads->accepts.reserve(threads->accepts.size() + 1);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Whether the accept loop's listener was shut down (CloseServer, Close).
bool ListenerGone(void* listener) {
    return IsShut(static_cast<IPCSocket1*>(listener));
}

}  // namespace

namespace {

// What AcceptConnection's caller does next after a failed accept(): try again, or end the loop.
constexpr int kAcceptAgain = -1;
constexpr int kAcceptStop = -2;

// The accept thread's state and its steps; the thread alone touches it.
class Acceptor {
  public:
    Acceptor(AcceptArgs* args, ChannelThreads* self, const bool* closed)
        : channel_(args->channel),
          listener_(args->listener),
          core_(args->core),
          self_(self),
          closed_(closed),
          callback_(std::move(args->callback)),
          spare_(args->spare) {
        if (args->tls != nullptr) {
            acceptor_ =
                StartSecuredListener(channel_, core_, listener_, callback_, &self->stop, args->tls);
            if (acceptor_ == nullptr) {
                // Without its handshake thread the listener would let nobody in: it closes.
                ShutdownRecord(listener_);
            }
        }
        delete args;
    }

    ~Acceptor() {
        refused_.CloseAll();
        if (spare_ >= 0) {
            net::CloseSpareDescriptor(spare_);
        }
        StopSecuredListener(acceptor_);
        ReleaseRecord(listener_);
        Unref(core_);
    }

    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    void Run() {
        while (!ChannelThreads::Stopping(channel_)) {
            IPCServerListenData1 accepting{};
            accepting.type = kListenAccepting;
            accepting.socket = listener_;
            RaiseEvent(callback_, &accepting);
            ServeRefused();
            net::SocketAddress peer{};
            const int fd = Accept(&peer);
            if (fd == kAcceptStop) {
                break;
            }
            if (fd == kAcceptAgain) {
                continue;
            }
            if (spare_ < 0) {
                spare_ = net::OpenSpareDescriptor();  // Lost in a shortage; taken again after it.
            }
            if (!Take(UniqueFd(fd), peer)) {
                break;
            }
        }
    }

  private:
    bool Gone() const { return ChannelThreads::Stopping(channel_) || IsShut(listener_); }

    // While refused connections are still read, the loop waits for them and the listener
    // together, and accepts only once a connection waits: accept() then does not block.
    void ServeRefused() {
        while (refused_.Holding()) {
            if (refused_.Serve(listener_->fd, kRefusedServeMs) || Gone()) {
                break;
            }
        }
    }

    // The next connection's descriptor, kAcceptAgain after a failure worth another try, or
    // kAcceptStop once the listener is gone or accept() failed for good.
    int Accept(net::SocketAddress* peer) {
        // Close-on-exec from the start: a child that another thread spawns meanwhile must not
        // inherit the connection (it would keep it open after the channel closed it).
        int fd = net::AcceptAny(listener_->fd, peer, &ListenerGone, listener_);
        if (fd >= 0) {
            return fd;
        }
        const int code = errno;
        if (Gone()) {
            return kAcceptStop;
        }
        if (Transient(code)) {
            return kAcceptAgain;
        }
        if (!Exhausted(code)) {
            return kAcceptStop;
        }
        ReportAcceptError(callback_, listener_, code, &reported_, &reportedMs_);
        if (spare_ < 0) {
            // Taken by another thread's descriptor in a shed: tried again each time.
            spare_ = net::OpenSpareDescriptor();
        }
        fd = OutOfDescriptors(code) ? Shed(peer) : kAcceptAgain;
        if (fd == kAcceptAgain && !shedOn_) {
            // Memory, no spare to give up, or no connection waiting: tried again after a
            // pause, so that the loop never spins on a failing accept().
            self_->SleepFor(channel_, kAcceptBackoffMs);
        }
        shedOn_ = false;
        return fd;
    }

    // Out of descriptors. The spare is given up when accept() finds no descriptor, so that the
    // connection at the front of the backlog can be accepted and closed at once: its peer sees
    // the end rather than waiting in the backlog, unserved and unanswered, for as long as the
    // shortage lasts. Only while a connection waits (accept() then returns at once): the loop
    // sheds the backlog without a pause, and never waits holding the one free descriptor,
    // which would shed the first connection after the shortage too. Returns the connection
    // taken once the shortage is over, else kAcceptAgain (shedOn_ set: the next waiting
    // connection at once).
    int Shed(net::SocketAddress* peer) {
        if (spare_ < 0 || net::PollOne(listener_->fd, net::kPollIn, 0, nullptr) <= 0) {
            return kAcceptAgain;
        }
        net::CloseSpareDescriptor(spare_);
        int taken = net::AcceptAny(listener_->fd, peer, &ListenerGone, listener_);
        // The reserve comes back only once the shortage is over: then the connection just
        // taken is served like any other.
        spare_ = net::OpenSpareDescriptor();
        if (taken >= 0 && spare_ < 0) {
            net::CloseSocket(taken);
            spare_ = net::OpenSpareDescriptor();
            shedOn_ = spare_ >= 0;
            return kAcceptAgain;
        }
        return taken >= 0 ? taken : kAcceptAgain;
    }

    // Admits the connection, makes its record and enters it (or hands it to the handshake
    // thread). A connection the loop has no memory to take in (its admission count, record,
    // place in the set or handshake queue) is closed at once and reported as an accept error:
    // its peer sees the end, and the loop goes on with the next one. False when the loop ends.
    bool Take(UniqueFd connection, const net::SocketAddress& peer) {
        // An IPv4 peer of a dual-stack listener is known by its IPv4 address.
        const PeerKey address = MakePeerKey(peer, connection.Get());
        const bool network = address.family == AF_INET || address.family == AF_INET6;
        bool admitted = false;
        char reason[kEventTextSize] = {};
        try {
            admitted = core_->admission->Admit(address, reason);
        } catch (const std::bad_alloc&) {
            connection.Reset();
            ReportAcceptError(callback_, listener_, ENOMEM, &reported_, &reportedMs_);
            return true;
        }
        if (!admitted) {
            // Closed once what the peer sent is read: its peer sees the end, not a reset.
            refused_.Add(connection.Release());
            core_->connectionsRefused.fetch_add(1, std::memory_order_relaxed);
            RaiseRejected(callback_, listener_, address, reason);
            return true;
        }
        PrepareAccepted(callback_, listener_, connection.Get(), network);
        UnpublishedRecord made(std::move(connection), listener_->port, nullptr, kServerSide);
        if (!made) {
            core_->admission->Release(address);
            ReportAcceptError(callback_, listener_, ENOMEM, &reported_, &reportedMs_);
            return true;
        }
        MarkAdmitted(made.Get(), core_->admission, address);
        return Enter(made);
    }

    // Enters the admitted record made holds, and raises kListenAccepted. False when it was
    // accepted while the channel closes: nobody would ever read or close it.
    bool Enter(UnpublishedRecord& made) {
        IPCSocket1* record = nullptr;
        try {
            if (acceptor_ != nullptr) {
                SecuredListenerAdd(acceptor_, made.Get());
                made.Release();
                return true;
            }
            // Held for kListenAccepted: the loop may meet the connection's end before it is
            // raised.
            record = made.Enter(core_, closed_, &self_->stop);
        } catch (const std::bad_alloc&) {
            // made still owns the record: it closes the connection and gives its admission
            // place back when it goes.
            ReportAcceptError(callback_, listener_, ENOMEM, &reported_, &reportedMs_);
            return true;
        }
        if (record == nullptr) {
            return false;
        }
        IPCServerListenData1 accepted{};
        accepted.type = kListenAccepted;
        accepted.socket = record;
        RaiseEvent(callback_, &accepted);
        ReleaseHold(record);
        return true;
    }

    IPCChannel* const channel_;
    IPCSocket1* const listener_;
    ChannelCore* const core_;  // Referenced for the thread's lifetime.
    ChannelThreads* const self_;
    const bool* const closed_;  // The channel's closed flag.
    // Read once, by CreateServer before the thread started: a callback set later does not
    // reach this thread. A handler's copy is kept alive here until the thread ends.
    const ListenTarget callback_;
    SecuredListener* acceptor_ = nullptr;  // A TLS listener's handshakes; null otherwise.
    // The reserve descriptor (see Shed). Opened by CreateServer, so that the listener has it
    // from its first connection; -1 while none is held.
    int spare_;
    bool shedOn_ = false;  // Shed closed a connection and took the reserve back: no pause.
    int64_t reportedMs_ = 0;
    bool reported_ = false;
    // Refused connections, read a few milliseconds before they are closed (see RefusedPeers).
    RefusedPeers refused_;
};

}  // namespace

namespace {

// The address CreateServer listens on for host:port: the first of a name's addresses; *port is
// made 0 for a Unix socket, whose record says 0. 0 or AddressesOf's errno.
int ListenAddressOf(const char* host, int* port, int timeoutMs, const IPCChannel* channel,
                    net::SocketAddress* address) {
    std::vector<net::SocketAddress> addresses;
    int gaiCode = 0;
    const int code =
        AddressesOf(host, *port, /*passive=*/true, timeoutMs, channel, &addresses, &gaiCode);
    if (code != 0) {
        return code;
    }
    *address = addresses.front();
    if (address->Family() != AF_INET && address->Family() != AF_INET6) {
        *port = 0;
    }
    return 0;
}

}  // namespace

void* ChannelThreads::AcceptLoop(void* raw) noexcept {
    auto* args = static_cast<AcceptArgs*>(raw);
    IPCChannel* channel = args->channel;
    Acceptor acceptor(args, channel->threads_, &channel->closed);
    acceptor.Run();
    return nullptr;
}

int ChannelThreads::StartAcceptThread(IPCChannel* channel, UnpublishedRecord* made,
                                      IPCSocket1* previous, TlsContext* tls) {
    ChannelThreads* self = channel->threads_;
    AcceptArgs* args = NewAcceptArgs(channel, made->Get(), channel->core_, tls);
    if (args == nullptr) {
        return ENOMEM;
    }
    if (!ReserveAcceptPlace(self)) {
        DeleteAcceptArgs(args);
        return ENOMEM;
    }
    JoinableThread thread;
    // serverSocket is set before the thread starts: kListenAccepting's record is this one.
    SetServerSocketLocked(channel, made->Get());
    if (!thread.Start(&AcceptLoop, args)) {
        SetServerSocketLocked(channel, previous);
        DeleteAcceptArgs(args);
        return EAGAIN;
    }
    made->Release();
    MutexGuard hold(self->mutex);
    NORV_ASSERT(self->accepts.size() < self->accepts.capacity(),
                "the accept thread's place was made before it started");
    self->accepts.push_back(std::move(thread));
    return 0;
}

}  // namespace norv::detail

namespace norv {

IPCSocket1* IPCChannel::CreateServer(int port, const char* host) {
    detail::net::SocketAddress address{};
    const int code = detail::ListenAddressOf(
        host, &port, core_->connectTimeoutMs.load(std::memory_order_relaxed), this, &address);
    if (code != 0) {
        return detail::Fail(code);
    }
    const char* unixPath = detail::UnixSocketPath(host);
    if (IsClose()) {
        return detail::Fail(EBADF);
    }
    detail::MutexGuard hold(threads_->serverMutex);
    // Close() sets the flag before it takes this mutex to shut serverSocket down: a listener
    // made after that would never be shut, so the flag is tested again under the mutex.
    if (IsClose()) {
        return detail::Fail(EBADF);
    }
    // One listening endpoint at a time; after CloseServer() a new one may be made.
    IPCSocket1* previous = detail::ChannelThreads::ServerSocketLocked(this);
    if (previous != nullptr && !detail::IsShut(previous)) {
        return detail::Fail(EALREADY);
    }
    detail::UnixSocketFile file;
    detail::UniqueFd fd = detail::OpenListener(
        address, unixPath, core_->unixSocketMode.load(std::memory_order_relaxed), &file);
    if (!fd.Valid()) {
        return nullptr;  // The failed call's errno.
    }
    // Removed again on every failure below; the listener's from its start on, when CloseServer
    // and Close remove it.
    detail::SocketFileGuard fileGuard(&file);
    detail::UnpublishedRecord made(std::move(fd), port, host, detail::kServerSide);
    if (!made) {
        return detail::Fail(ENOMEM);
    }
    detail::BlockOf(made.Get())->listening = true;
    detail::TlsContext* tls = detail::ChannelTls(&core_->tls);
    if (tls != nullptr && !detail::TlsCanServe(tls)) {
        // TLS without a certificate of this side's own: nobody could be let in.
        detail::ReleaseTlsContext(tls);
        return detail::Fail(EINVAL);
    }
    // The accept thread's once it started: it closes the descriptor when it ends.
    IPCSocket1* record = made.Get();
    if (const int failed = detail::ChannelThreads::StartAcceptThread(this, &made, previous, tls)) {
        return detail::Fail(failed);
    }
    detail::RemoveSocketFile(&threads_->unixFile);  // A previous listener's, if still there.
    threads_->unixFile = std::move(file);
    fileGuard.Dismiss();
    return record;
}

}  // namespace norv
