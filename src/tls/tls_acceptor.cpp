// TlsAcceptor: the handshake thread of one TLS listener.
//   Started by the listener's accept thread, which hands it every admitted connection and, at
//   its own end, stops and joins it. One thread serves every handshake in progress of the
//   listener, whatever their number: it waits in poll() on their sockets (non-blocking during
//   the handshake) and on its wake pipe, in slices of at most 50 ms, feeds what arrives to each
//   session and sends what the session answers, never blocking on one peer.
//   Each handshake has its deadline (SetHandshakeTimeout, read when it starts), and its first
//   bytes must be able to start a TLS handshake record. A secured connection raises
//   kListenSecured; unless the callback refuses it, it enters the set (in blocking mode, its
//   session in the record) and kListenAccepted follows. Every refusal raises kListenRejected
//   and closes the connection.
//   When the channel stops (Close(), destruction), the handshakes in progress end at once,
//   without events; after CloseServer() they are finished first.
//   Holds its own mutex only to take arrivals; no lock across poll(), a callback or OpenSSL.
#include <norv/ipc.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "channel/admission.h"
#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "channel/thread.h"
#include "lock/mutex_guard.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tls/tls.h"
#include "tls/tls_session.h"

namespace norv::detail {
namespace {

constexpr int kSliceMs = 50;
constexpr size_t kReadSize = 16384;

// A TLS record that starts a handshake: content type 22, then protocol version 3.x (x <= 4).
// The packet header ("kCommand...") and the heartbeat (0x16 0x16 ...) both fail at once.
bool CanStartHandshake(size_t position, unsigned char byte) {
    switch (position) {
        case 0:
            return byte == 0x16;
        case 1:
            return byte == 0x03;
        case 2:
            return byte <= 0x04;
        default:
            return true;
    }
}

}  // namespace

class TlsAcceptor {
  public:
    TlsAcceptor(IPCChannel* channel, ChannelCore* core, IPCSocket1* listener,
                const ListenTarget& callback, const std::atomic<bool>* ownerStop,
                TlsContext* context)
        : channel_(channel),
          core_(core),
          listener_(listener),
          callback_(callback),
          ownerStop_(ownerStop),
          context_(context) {}

    ~TlsAcceptor() {
        if (wakeRead_ >= 0) {
            net::CloseWakePipe(wakeRead_, wakeWrite_);
        }
        Unref(context_);
    }

    bool Start() {
        try {
            polls_.reserve(1);  // The wake pipe's entry.
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!net::OpenWakePipe(&wakeRead_, &wakeWrite_)) {
            wakeRead_ = wakeWrite_ = -1;
            return false;
        }
        return thread_.Start(&TlsAcceptor::Run, this);
    }

    // On the accept thread, which refuses the connection when this throws std::bad_alloc (it
    // still owns the record then).
    void Add(IPCSocket1* record) EXCLUDES(mutex_) {
        {
            MutexGuard hold(mutex_);
            arrivals_.push_back(record);
        }
        net::SignalWakePipe(wakeWrite_);
    }

    void Stop() EXCLUDES(mutex_) {
        {
            MutexGuard hold(mutex_);
            noMore_ = true;
        }
        net::SignalWakePipe(wakeWrite_);
        thread_.Join();
    }

  private:
    struct Handshake {
        IPCSocket1* record;
        TlsSession* session;
        int64_t deadlineMs;
        int timeoutMs;
        int port;           // The peer's, for the texts.
        size_t seen = 0;    // Bytes received so far (the first ones are checked).
        std::string out;    // Ciphertext for the peer not sent yet.
        bool over = false;  // Secured or refused: leaves the list.
    };

    static void* Run(void* self) noexcept {
        static_cast<TlsAcceptor*>(self)->Loop();
        return nullptr;
    }

    bool Stopping() const {
        return ChannelThreads::Stopping(channel_) || ownerStop_->load(std::memory_order_acquire);
    }

    void Loop() {
        std::vector<pollfd>& polls = polls_;
        for (;;) {
            bool noMore;
            std::vector<IPCSocket1*> arrived;
            {
                MutexGuard hold(mutex_);
                arrived.swap(arrivals_);
                noMore = noMore_;
            }
            for (IPCSocket1* record : arrived) {
                Begin(record);
            }
            if (Stopping()) {
                for (Handshake& h : active_) {
                    Drop(h);
                }
                active_.clear();
                // The accept thread adds nothing once it found the channel stopping; whatever
                // it still adds before Stop() is taken and dropped in the next pass.
                if (noMore) {
                    break;
                }
            } else if (noMore && active_.empty()) {
                break;
            }
            polls.clear();
            polls.push_back(pollfd{wakeRead_, POLLIN, 0});
            int64_t now = MonotonicMilliseconds();
            int64_t wait = kSliceMs;
            for (const Handshake& h : active_) {
                short events = POLLIN;
                if (!h.out.empty()) {
                    events |= POLLOUT;
                }
                polls.push_back(pollfd{h.record->fd, events, 0});
                wait = std::min(wait, std::max<int64_t>(h.deadlineMs - now, 0));
            }
            int ready = poll(polls.data(), polls.size(), static_cast<int>(wait));
            if (ready < 0 && errno != EINTR) {
                net::SleepMs(kSliceMs);  // Out of memory: try again shortly.
                continue;
            }
            if (polls[0].revents != 0) {
                net::DrainWakePipe(wakeRead_);
            }
            now = MonotonicMilliseconds();
            for (size_t i = 0; i < active_.size(); ++i) {
                Handshake& h = active_[i];
                short revents = ready > 0 ? polls[i + 1].revents : 0;
                if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                    Receive(h);
                }
                if (!h.over && (revents & POLLOUT) != 0) {
                    Flush(h);
                }
                if (!h.over && now >= h.deadlineMs) {
                    char reason[kEventTextSize];
                    FormatEventText(reason, "handshake timeout (%d ms)", h.timeoutMs);
                    Refuse(h, reason);
                }
            }
            active_.erase(std::remove_if(active_.begin(), active_.end(),
                                         [](const Handshake& h) { return h.over; }),
                          active_.end());
        }
    }

    // Starts the handshake of a record the accept thread handed over.
    void Begin(IPCSocket1* record) {
        // New handshakes take the channel's options of the moment (a reload takes effect
        // here); a listener whose channel dropped TLS keeps the options it had.
        if (TlsContext* now = ChannelTls(core_)) {
            Unref(context_);
            context_ = now;
        }
        Handshake h{};
        h.record = record;
        h.timeoutMs = core_->handshakeTimeoutMs.load(std::memory_order_relaxed);
        h.deadlineMs = MonotonicMilliseconds() + h.timeoutMs;
        sockaddr_in peer{};
        h.port = net::PeerAddress(record->fd, &peer) == 0 ? ntohs(peer.sin_port) : 0;
        h.session = context_ != nullptr ? TlsSession::Make(context_, true, nullptr) : nullptr;
        if (h.session == nullptr || !net::SetBlocking(record->fd, false)) {
            Refuse(h, "no TLS session (out of memory)");
            return;
        }
        // Room for its poll entry is taken with its place, so that the loop never allocates.
        try {
            polls_.reserve(active_.size() + 2);
            active_.push_back(std::move(h));
        } catch (const std::bad_alloc&) {
            Refuse(h, "out of memory");
        }
    }

    void Receive(Handshake& h) {
        char buffer[kReadSize];
        ssize_t n;
        do {
            n = net::ReceiveBytes(h.record->fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            char reason[kEventTextSize];
            FormatEventText(reason, "connection ended during the handshake (%s)",
                            n == 0 ? "closed" : net::ErrorText(errno));
            Refuse(h, reason);
            return;
        }
        for (size_t i = 0; h.seen + i < 3 && i < static_cast<size_t>(n); ++i) {
            if (!CanStartHandshake(h.seen + i, static_cast<unsigned char>(buffer[i]))) {
                Refuse(h, "plaintext peer (its first bytes cannot start a TLS handshake)");
                return;
            }
        }
        h.seen += static_cast<size_t>(n);
        char reason[kEventTextSize] = {};
        int code = 0;
        HandshakeState state = h.session->Step(buffer, static_cast<size_t>(n), reason, &code);
        try {
            h.session->TakeOutput(&h.out);
        } catch (const std::bad_alloc&) {
            Refuse(h, "out of memory");
            return;
        }
        if (state == HandshakeState::kFailed) {
            Flush(h);  // The alert that tells the peer why, if the socket takes it.
            if (!h.over) {
                Refuse(h, reason);
            }
            return;
        }
        if (state == HandshakeState::kDone) {
            Secure(h);
            return;
        }
        Flush(h);
    }

    // Sends what the session answered, as far as the socket takes it.
    void Flush(Handshake& h) {
        size_t done = 0;
        while (done < h.out.size()) {
            ssize_t n =
                net::SendBytes(h.record->fd, h.out.data() + done, h.out.size() - done, true);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                char reason[kEventTextSize];
                FormatEventText(reason, "connection ended during the handshake (%s)",
                                net::ErrorText(errno));
                h.out.clear();
                Refuse(h, reason);
                return;
            }
        }
        h.out.erase(0, done);
    }

    // The handshake is done: ask the application, then enter the record. The session's last
    // answer (TLS 1.2: its Finished; TLS 1.3: the ticket that tells the client it was
    // accepted) goes out only once the application took the peer in (or sent to it).
    void Secure(Handshake& h) {
        IPCSocket1* record = h.record;
        const uint32_t address = BlockOf(record)->peerAddress;
        char text[kEventTextSize] = {};
        // Nobody saw the record yet: without memory for its texts it is refused like any other.
        try {
            if (!h.session->KeepIdentity()) {
                throw std::bad_alloc();
            }
            // The identity starts with its fingerprint: a cut of a long subject keeps it whole.
            const PeerIdentity* peer = h.session->peer;
            FormatEventText(text, "%s peer %u.%u.%u.%u:%d %s", h.session->Describe().c_str(),
                            address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                            address & 0xFF, h.port,
                            peer->certified ? peer->text.c_str() : "without certificate");
        } catch (const std::bad_alloc&) {
            Refuse(h, "out of memory");
            return;
        }
        IPCServerListenData1 secured{};
        secured.type = kListenSecured;
        secured.socket = record;
        secured.message = text;
        // The application sees the record from here on: it is never freed. Its session's last
        // answer is queued first, so that a send from the callback goes out behind it.
        TlsSession* session = h.session;
        session->outgoing.swap(h.out);
        session->hasOutgoing.store(!session->outgoing.empty(), std::memory_order_relaxed);
        BlockOf(record)->tls = session;
        BlockOf(record)->peer = TakePeerIdentity(session);
        h.session = nullptr;
        h.over = true;
        // Blocking from here on, as every connection of the set: a send from the callback
        // waits for room like any other.
        const bool blocking = net::SetBlocking(record->fd, true);
        if (RaiseEvent(callback_, &secured) != 0) {
            Abandon(record);
            RaiseRejected(callback_, listener_, address, h.port, "refused by the listen callback");
            return;
        }
        // A sender that holds the send mutex now sends the queued answer before its bytes.
        TlsFlush(record, session);
        // Held for kListenAccepted: the loop may meet the connection's end before it is raised.
        HoldRecord(record);
        bool entered = false;
        bool noMemory = false;
        if (blocking) {
            try {
                entered = core_->Insert(record, &channel_->closed, ownerStop_);
            } catch (const std::bad_alloc&) {
                noMemory = true;  // The set is as it was: the record is this thread's still.
            }
        }
        if (!entered) {
            // The channel closes meanwhile (or the socket failed, or memory ran out): nobody
            // would serve it.
            Abandon(record);
            if (noMemory) {
                RaiseRejected(callback_, listener_, address, h.port, "out of memory");
            }
            return;
        }
        IPCServerListenData1 accepted{};
        accepted.type = kListenAccepted;
        accepted.socket = record;
        RaiseEvent(callback_, &accepted);
        ReleaseHold(record);
    }

    // Closes a record the application saw (in kListenSecured) that does not enter the set. A
    // send from the callback may have made its send queue, which no receive loop will end: it
    // ends here, giving back its send thread's reference.
    static void Abandon(IPCSocket1* record) {
        ReleaseRecord(record);
        MarkClosed(record);
        EndQueue(record, false);
    }

    // Refuses a peer whose record the application never saw: closes and frees it.
    void Refuse(Handshake& h, const char* reason) {
        const uint32_t address = BlockOf(h.record)->peerAddress;
        Drop(h);
        RaiseRejected(callback_, listener_, address, h.port, reason);
    }

    void Drop(Handshake& h) {
        net::CloseSocket(h.record->fd);
        FreeTlsSession(h.session);
        h.session = nullptr;
        DeleteUnpublishedRecord(h.record);
        h.over = true;
    }

    IPCChannel* const channel_;
    ChannelCore* const core_;  // Referenced by the accept thread, which outlives this one.
    IPCSocket1* const listener_;
    const ListenTarget callback_;
    const std::atomic<bool>* const ownerStop_;
    Mutex mutex_;  // Guards the two fields below. Leaf.
    std::vector<IPCSocket1*> arrivals_ GUARDED_BY(mutex_);
    bool noMore_ GUARDED_BY(mutex_) = false;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    // The options of the last handshake begun (referenced); first those the listener was made
    // with.
    TlsContext* context_;
    std::vector<Handshake> active_;  // The handshake thread's alone.
    // The poll entries of a pass (the wake pipe's, then one per handshake), the handshake
    // thread's alone; its capacity always exceeds active_.size().
    std::vector<pollfd> polls_;
    JoinableThread thread_;
};

TlsAcceptor* StartTlsAcceptor(IPCChannel* channel, ChannelCore* core, IPCSocket1* listener,
                              const ListenTarget& callback, const std::atomic<bool>* ownerStop,
                              TlsContext* context) {
    auto* acceptor =
        new (std::nothrow) TlsAcceptor(channel, core, listener, callback, ownerStop, context);
    if (acceptor == nullptr) {
        Unref(context);
        errno = ENOMEM;
        return nullptr;
    }
    if (!acceptor->Start()) {
        delete acceptor;
        errno = EAGAIN;
        return nullptr;
    }
    return acceptor;
}

void TlsAcceptorAdd(TlsAcceptor* acceptor, IPCSocket1* record) {
    acceptor->Add(record);
}

void StopTlsAcceptor(TlsAcceptor* acceptor) {
    if (acceptor != nullptr) {
        acceptor->Stop();
        delete acceptor;
    }
}

}  // namespace norv::detail
