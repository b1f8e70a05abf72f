// The threads of the handshake pool (handshake_pool.cpp), which serve the handshakes of
// accepted TLS connections for every TLS listener of the process.
//   Each pool thread serves every handshake it was given, whatever their number: it waits in
//   poll() on their sockets (non-blocking during the handshake) and on its wake pipe, in slices
//   of at most 50 ms while it has any (and without a limit while it has none), feeds what
//   arrives to each session and sends what the session answers, never blocking on one peer.
//   Each handshake has its deadline (SetHandshakeTimeout, read when it starts), and its first
//   bytes must be able to start a TLS handshake record. A secured connection goes to its
//   listener's side (TlsListenerSide::Secure: kListenSecured, then the set and
//   kListenAccepted); every refusal goes there too (kListenRejected, the connection closed).
//   When the channel stops (Close(), destruction), the handshakes in progress end at once,
//   without events; after CloseServer() they are finished first.
//   A pool thread holds its own mutex only to take arrivals, and a listener's mutex only for
//   its options and its count of handshakes; no lock across poll(), a callback or OpenSSL.
//   The listen callbacks of the handshakes (kListenSecured, kListenAccepted, kListenRejected)
//   run on the pool thread: a callback that blocks holds up the other handshakes of its thread.
#include <norv/ipc.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/event_text.h"
#include "common/joinable_thread.h"
#include "lock/mutex_guard.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tls/handshake.h"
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

// One thread of the handshake pool and the handshakes it serves.
class HandshakeWorker final : public TlsListenerSide::CallbackWatch {
  public:
    // False when its wake pipe or thread cannot be made.
    bool Start() {
        try {
            polls_.reserve(1);  // The wake pipe's entry.
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!net::OpenWakePipe(&wakeRead_, &wakeWrite_)) {
            return false;
        }
        // Joined by StopAndJoin, when the library is unloaded or the process exits.
        if (!thread_.Start(&HandshakeWorker::Run, this)) {
            net::CloseWakePipe(wakeRead_, wakeWrite_);
            return false;
        }
        return true;
    }

    // Ends the thread and waits for it: the handshakes it was given end at once, without
    // events (as when their channel stops), and its wake pipe is closed. No Add may come any
    // more (the pool is gone for its callers first).
    void StopAndJoin() {
        stopping_.store(true, std::memory_order_release);
        Wake();
        thread_.Join();
        net::CloseWakePipe(wakeRead_, wakeWrite_);
        wakeRead_ = wakeWrite_ = -1;
    }

    // How busy the thread is at now (MonotonicMilliseconds()), for the pool's choice: its
    // handshakes given and not over, and far more while it runs a listen callback, the more
    // the longer it has been in it: a callback that blocks makes its thread the last choice,
    // after one that is in a quick callback just now.
    int64_t Load(int64_t now) const {
        int64_t load = load_.load(std::memory_order_relaxed);
        const int64_t since = callingSinceMs_.load(std::memory_order_relaxed);
        if (since != 0) {
            load += kCallingLoad * (1 + std::max<int64_t>(now - since, 0));
        }
        return load;
    }

    // On an accept thread; throws std::bad_alloc (nothing taken) when memory runs out.
    void Add(TlsAcceptor* acceptor, IPCSocket1* record) EXCLUDES(mutex_) {
        {
            MutexGuard hold(mutex_);
            arrivals_.push_back(Arrival{acceptor, record});
        }
        load_.fetch_add(1, std::memory_order_relaxed);
        net::SignalWakePipe(wakeWrite_);
    }

    // Makes the thread look at its handshakes now (a channel that stops).
    void Wake() { net::SignalWakePipe(wakeWrite_); }

    // Marks the thread as in a listen callback (Load) from now on; 1 stands for a clock at 0.
    void Calling() override {
        callingSinceMs_.store(std::max<int64_t>(MonotonicMilliseconds(), 1),
                              std::memory_order_relaxed);
    }
    void Called() override { callingSinceMs_.store(0, std::memory_order_relaxed); }

  private:
    struct Arrival {
        TlsAcceptor* acceptor;
        IPCSocket1* record;
    };

    // What a millisecond in a listen callback weighs against one handshake more.
    static constexpr int64_t kCallingLoad = 1 << 20;

    struct Handshake {
        IPCSocket1* record;
        TlsSession* session;
        TlsAcceptor* acceptor;  // The listener's; lives until this handshake is over.
        int64_t deadlineMs;
        int timeoutMs;
        size_t seen = 0;    // Bytes received so far (the first ones are checked).
        std::string out;    // Ciphertext for the peer not sent yet.
        bool over = false;  // Secured or refused: leaves the list.
    };

    static void* Run(void* self) noexcept {
        static_cast<HandshakeWorker*>(self)->Loop();
        return nullptr;
    }

    void Loop() {
        std::vector<Arrival> arrived;
        for (;;) {
            arrived.clear();
            {
                MutexGuard hold(mutex_);
                arrived.swap(arrivals_);
            }
            if (stopping_.load(std::memory_order_acquire)) {
                End(arrived);
                OPENSSL_thread_stop();  // This thread's OpenSSL state goes with it.
                return;
            }
            for (const Arrival& a : arrived) {
                Begin(a.acceptor, a.record);
            }
            for (Handshake& h : active_) {
                // The channel stops: its handshakes end at once, without events.
                if (!h.over && h.acceptor->Stopping()) {
                    Drop(h);
                }
            }
            Sweep();
            const int ready = Poll();
            if (ready < 0 && errno != EINTR) {
                net::SleepMs(kSliceMs);  // Out of memory: try again shortly.
                continue;
            }
            if (polls_[0].revents != 0) {
                net::DrainWakePipe(wakeRead_);
            }
            Serve(ready);
            Sweep();
        }
    }

    // Waits in poll() on the wake pipe and every handshake's socket, until one is ready, the
    // next slice or the nearest deadline. poll()'s result; polls_ holds its entries.
    int Poll() {
        std::vector<pollfd>& polls = polls_;
        polls.clear();
        polls.push_back(pollfd{wakeRead_, POLLIN, 0});
        const int64_t now = MonotonicMilliseconds();
        int64_t wait = active_.empty() ? -1 : kSliceMs;
        for (const Handshake& h : active_) {
            short events = POLLIN;
            if (!h.out.empty()) {
                events |= POLLOUT;
            }
            polls.push_back(pollfd{h.record->fd, events, 0});
            wait = std::min(wait, std::max<int64_t>(h.deadlineMs - now, 0));
        }
        return poll(polls.data(), polls.size(), static_cast<int>(wait));
    }

    // Serves what a poll() that gave ready found: reads, sends, and refuses the handshakes
    // whose deadline passed.
    void Serve(int ready) {
        const int64_t now = MonotonicMilliseconds();
        for (size_t i = 0; i < active_.size(); ++i) {
            Handshake& h = active_[i];
            short revents = ready > 0 ? polls_[i + 1].revents : 0;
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
    }

    // The pool stops: every handshake given (begun or just arrived) ends at once, without
    // events, and its listener hears of it.
    void End(const std::vector<Arrival>& arrived) {
        for (const Arrival& a : arrived) {
            a.acceptor->side->Drop(a.record);
            load_.fetch_sub(1, std::memory_order_relaxed);
            a.acceptor->Finished();
        }
        for (Handshake& h : active_) {
            if (!h.over) {
                Drop(h);
            }
        }
        Sweep();
    }

    // The handshakes that are over leave the list; their listeners hear of it last.
    void Sweep() {
        auto end = std::remove_if(active_.begin(), active_.end(),
                                  [](const Handshake& h) { return h.over; });
        for (auto it = end; it != active_.end(); ++it) {
            TlsAcceptor* acceptor = it->acceptor;
            load_.fetch_sub(1, std::memory_order_relaxed);
            acceptor->Finished();  // It may be gone from here on.
        }
        active_.erase(end, active_.end());
        if (active_.empty() && active_.capacity() != 0) {
            // A flood's list is given back once it is over: a quiet thread holds nothing.
            std::vector<Handshake>().swap(active_);
        }
    }

    // Starts the handshake of a record an accept thread handed over.
    void Begin(TlsAcceptor* acceptor, IPCSocket1* record) {
        Handshake h{};
        h.record = record;
        h.acceptor = acceptor;
        h.timeoutMs = acceptor->side->HandshakeTimeoutMs();
        h.deadlineMs = MonotonicMilliseconds() + h.timeoutMs;
        TlsContext* context = acceptor->Options();
        h.session = context != nullptr ? TlsSession::Make(context, true, nullptr) : nullptr;
        Unref(context);
        bool listed = false;
        if (h.session == nullptr || !net::SetBlocking(record->fd, false)) {
            Refuse(h, "no TLS session (out of memory)");
        } else {
            // Room for its poll entry is taken with its place, so that the loop never
            // allocates.
            try {
                polls_.reserve(active_.size() + 2);
                active_.push_back(std::move(h));
                listed = true;
            } catch (const std::bad_alloc&) {
                Refuse(h, "out of memory");
            }
        }
        if (!listed) {
            load_.fetch_sub(1, std::memory_order_relaxed);
            acceptor->Finished();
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

    // The stream of a secured handshake, and its kListenSecured text in text; null when memory
    // ran out (the handshake is refused then).
    ConnectionStream* SecuredStream(Handshake& h, char* text) {
        ConnectionStream* stream = nullptr;
        // Nobody saw the record yet: without memory for its texts or its stream it is refused
        // like any other.
        try {
            if (!h.session->KeepIdentity()) {
                throw std::bad_alloc();
            }
            // The identity starts with its fingerprint: a cut of a long subject keeps it whole.
            const PeerIdentity* peer = h.session->peer;
            char who[kEventTextSize] = {};
            h.acceptor->side->PeerName(h.record, who, sizeof who);
            FormatEventText(text, "%s peer %s %s", h.session->Describe().c_str(), who,
                            peer->certified ? peer->text.c_str() : "without certificate");
            stream = MakeTlsStream(h.session, h.acceptor->side->PlainStream(h.record));
            if (stream == nullptr) {
                throw std::bad_alloc();
            }
        } catch (const std::bad_alloc&) {
            Refuse(h, "out of memory");
            return nullptr;
        }
        return stream;
    }

    // The handshake is done: the listener's side asks the application and enters the record.
    // The session's last answer (TLS 1.2: its Finished; TLS 1.3: the ticket that tells the
    // client it was accepted) goes out only once the application took the peer in (or sent to
    // it).
    void Secure(Handshake& h) {
        char text[kEventTextSize] = {};
        ConnectionStream* stream = SecuredStream(h, text);
        if (stream == nullptr) {
            return;  // Refused.
        }
        // The application sees the record from here on: it is never freed. Its session's last
        // answer is queued first, so that a send from the callback goes out behind it.
        TlsSession* session = h.session;
        session->outgoing.swap(h.out);
        session->hasOutgoing.store(!session->outgoing.empty(), std::memory_order_relaxed);
        // The stream owns the session from here on.
        PeerIdentity* identity = TakePeerIdentity(session);
        h.session = nullptr;
        h.over = true;
        h.acceptor->side->Secure(h.record, stream, identity, text, this);
    }

    // Refuses a peer whose record the application never saw: closes and frees it.
    void Refuse(Handshake& h, const char* reason) {
        FreeTlsSession(h.session);
        h.session = nullptr;
        h.over = true;
        h.acceptor->side->Refuse(h.record, reason, this);
    }

    static void Drop(Handshake& h) {
        h.acceptor->side->Drop(h.record);
        FreeTlsSession(h.session);
        h.session = nullptr;
        h.over = true;
    }

    Mutex mutex_;  // Guards arrivals_. Leaf.
    std::vector<Arrival> arrivals_ GUARDED_BY(mutex_);
    std::atomic<int> load_{0};
    // Since when the thread is in a listen callback (Raise), or 0.
    std::atomic<int64_t> callingSinceMs_{0};
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};  // StopAndJoin was called.
    JoinableThread thread_;
    std::vector<Handshake> active_;  // The pool thread's alone.
    // The poll entries of a pass (the wake pipe's, then one per handshake), the pool thread's
    // alone; its capacity always exceeds active_.size().
    std::vector<pollfd> polls_;
};

HandshakeWorker* StartHandshakeWorker() {
    auto* worker = new (std::nothrow) HandshakeWorker;
    if (worker == nullptr || !worker->Start()) {
        delete worker;
        return nullptr;
    }
    return worker;
}

void StopHandshakeWorker(HandshakeWorker* worker) {
    worker->StopAndJoin();
    delete worker;
}

int64_t HandshakeWorkerLoad(const HandshakeWorker* worker, int64_t now) {
    return worker->Load(now);
}

void HandToWorker(HandshakeWorker* worker, TlsAcceptor* acceptor, IPCSocket1* record) {
    worker->Add(acceptor, record);
}

void WakeHandshakeWorker(HandshakeWorker* worker) {
    worker->Wake();
}

}  // namespace norv::detail
