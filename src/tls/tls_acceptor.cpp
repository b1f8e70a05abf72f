// The handshakes of accepted TLS connections: one process-wide pool of handshake threads, as
// many as the process may use CPUs, started with the first TLS listener (none before), serves
// the handshakes of every TLS listener of the process, so that handshakes per second grow with
// the cores. A TlsAcceptor is what one listener's handshakes share (its channel, callback and
// options); its accept thread hands each admitted connection to the least busy thread of the
// pool, without waiting, and at its own end waits until its handshakes are over.
//   Each pool thread serves every handshake it was given, whatever their number: it waits in
//   poll() on their sockets (non-blocking during the handshake) and on its wake pipe, in slices
//   of at most 50 ms while it has any (and without a limit while it has none), feeds what
//   arrives to each session and sends what the session answers, never blocking on one peer.
//   Each handshake has its deadline (SetHandshakeTimeout, read when it starts), and its first
//   bytes must be able to start a TLS handshake record. A secured connection raises
//   kListenSecured; unless the callback refuses it, it enters the set (in blocking mode, its
//   session in the record) and kListenAccepted follows. Every refusal raises kListenRejected
//   and closes the connection.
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

// What the handshakes of one TLS listener share. Made by its accept thread, which hands it
// every admitted connection and at its end stops and frees it (StopTlsAcceptor).
class TlsAcceptor {
  public:
    TlsAcceptor(IPCChannel* owner, ChannelCore* ownerCore, IPCSocket1* listening,
                const ListenTarget& target, const std::atomic<bool>* ownerStop, TlsContext* context)
        : channel(owner),
          core(ownerCore),
          listener(listening),
          callback(target),
          ownerStop_(ownerStop),
          context_(context) {
        pthread_cond_init(&over_, nullptr);
    }

    ~TlsAcceptor() {
        pthread_cond_destroy(&over_);
        Unref(context_);
    }

    bool Stopping() const {
        return ChannelThreads::Stopping(channel) || ownerStop_->load(std::memory_order_acquire);
    }

    // The options for a new handshake, referenced: the channel's of the moment (a reload
    // takes effect here), or, when the channel dropped TLS, the last ones this listener had.
    TlsContext* Options() EXCLUDES(mutex_) {
        TlsContext* now = ChannelTls(core);
        MutexGuard hold(mutex_);
        if (now != nullptr) {
            Unref(context_);
            context_ = now;
        }
        return context_ != nullptr ? Ref(context_) : nullptr;
    }

    // A handshake of this listener was handed to the pool; throws std::bad_alloc (counted
    // nothing then) when the pool thread has no room for it.
    void Add(IPCSocket1* record);

    // A handshake of this listener is over (its events raised): the last use of the acceptor
    // by its pool thread.
    void Finished() EXCLUDES(mutex_) {
        MutexGuard hold(mutex_);
        if (--inFlight_ == 0) {
            pthread_cond_broadcast(&over_);
        }
    }

    // No more records come: waits until every handshake handed over is over. They finish, or,
    // when the channel stops, end at once (the pool threads are woken to see that).
    void Stop() EXCLUDES(mutex_);

    const std::atomic<bool>* OwnerStop() const { return ownerStop_; }

    IPCChannel* const channel;
    ChannelCore* const core;  // Referenced by the accept thread, which outlives the acceptor.
    IPCSocket1* const listener;
    const ListenTarget callback;

  private:
    const std::atomic<bool>* const ownerStop_;
    Mutex mutex_;  // Guards the fields below. Leaf.
    // The options of the last handshake begun (referenced); first those the listener was made
    // with.
    TlsContext* context_ GUARDED_BY(mutex_);
    int inFlight_ GUARDED_BY(mutex_) = 0;  // Handed to the pool and not over yet.
    pthread_cond_t over_;                  // Signalled when inFlight_ falls to 0.
};

namespace {

// One thread of the handshake pool and the handshakes it serves.
class HandshakeWorker {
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

  private:
    struct Arrival {
        TlsAcceptor* acceptor;
        IPCSocket1* record;
    };

    // What a millisecond in a listen callback weighs against one handshake more.
    static constexpr int64_t kCallingLoad = 1 << 20;

    // Marks the thread as in a listen callback (Load) from now on; 1 stands for a clock at 0.
    void Calling() {
        callingSinceMs_.store(std::max<int64_t>(MonotonicMilliseconds(), 1),
                              std::memory_order_relaxed);
    }
    void Called() { callingSinceMs_.store(0, std::memory_order_relaxed); }

    // Raises a listen event of a handshake; new handshakes go to other threads meanwhile.
    int Raise(const ListenTarget& callback, IPCServerListenData1* event) {
        Calling();
        const int result = RaiseEvent(callback, event);
        Called();
        return result;
    }

    void Rejected(TlsAcceptor* acceptor, const PeerKey& peer, const char* reason) {
        Calling();
        RaiseRejected(acceptor->callback, acceptor->listener, peer, reason);
        Called();
    }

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
        std::vector<pollfd>& polls = polls_;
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
            polls.clear();
            polls.push_back(pollfd{wakeRead_, POLLIN, 0});
            int64_t now = MonotonicMilliseconds();
            int64_t wait = active_.empty() ? -1 : kSliceMs;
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
            Sweep();
        }
    }

    // The pool stops: every handshake given (begun or just arrived) ends at once, without
    // events, and its listener hears of it.
    void End(const std::vector<Arrival>& arrived) {
        for (const Arrival& a : arrived) {
            net::CloseSocket(a.record->fd);
            DeleteUnpublishedRecord(a.record);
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
        h.timeoutMs = acceptor->core->handshakeTimeoutMs.load(std::memory_order_relaxed);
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

    // The handshake is done: ask the application, then enter the record. The session's last
    // answer (TLS 1.2: its Finished; TLS 1.3: the ticket that tells the client it was
    // accepted) goes out only once the application took the peer in (or sent to it).
    void Secure(Handshake& h) {
        TlsAcceptor* acceptor = h.acceptor;
        IPCSocket1* record = h.record;
        const PeerKey address = BlockOf(record)->peerKey;
        char text[kEventTextSize] = {};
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
            PeerText(address, who, sizeof who);
            FormatEventText(text, "%s peer %s %s", h.session->Describe().c_str(), who,
                            peer->certified ? peer->text.c_str() : "without certificate");
            stream = MakeTlsStream(h.session, PlainStreamOf(record));
            if (stream == nullptr) {
                throw std::bad_alloc();
            }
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
        // The stream owns the session from here on.
        SetStream(record, stream, TakePeerIdentity(session));
        h.session = nullptr;
        h.over = true;
        // Blocking from here on, as every connection of the set: a send from the callback
        // waits for room like any other.
        const bool blocking = net::SetBlocking(record->fd, true);
        if (Raise(acceptor->callback, &secured) != 0) {
            Abandon(record);
            Rejected(acceptor, address, "refused by the listen callback");
            return;
        }
        // A sender that holds the send mutex now sends the queued answer before its bytes.
        FlushStreamAnswers(record);
        // Held for kListenAccepted: the loop may meet the connection's end before it is raised.
        HoldRecord(record);
        bool entered = false;
        bool noMemory = false;
        if (blocking) {
            try {
                entered = acceptor->core->Insert(record, &acceptor->channel->closed,
                                                 acceptor->OwnerStop());
            } catch (const std::bad_alloc&) {
                noMemory = true;  // The set is as it was: the record is this thread's still.
            }
        }
        if (!entered) {
            // The channel closes meanwhile (or the socket failed, or memory ran out): nobody
            // would serve it.
            Abandon(record);
            if (noMemory) {
                Rejected(acceptor, address, "out of memory");
            }
            return;
        }
        IPCServerListenData1 accepted{};
        accepted.type = kListenAccepted;
        accepted.socket = record;
        Raise(acceptor->callback, &accepted);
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
        const PeerKey address = BlockOf(h.record)->peerKey;
        Drop(h);
        Rejected(h.acceptor, address, reason);
    }

    static void Drop(Handshake& h) {
        net::CloseSocket(h.record->fd);
        FreeTlsSession(h.session);
        h.session = nullptr;
        DeleteUnpublishedRecord(h.record);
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

// The CPUs this process may run on (its affinity mask), at least 1.
int UsableCpus() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) {
            return n;
        }
    }
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// The process-wide pool: made with the first TLS listener; its threads sleep while no
// handshake waits, and are stopped and joined when the library is unloaded or the process
// exits (PoolStop). Reached only through its functions below, under the pool mutex, so that no
// handshake is handed to a thread that stopped.
void StopPoolAtExit();

class HandshakePool {
  public:
    // Starts the pool unless it runs; false (errno EAGAIN or ENOMEM) when not one of its
    // threads could be started (tried again with the next listener), or the pool was stopped
    // (errno ECANCELED: the library is being unloaded).
    static bool Start() EXCLUDES(mutex_) {
        MutexGuard hold(mutex_);
        if (ended_) {
            errno = ECANCELED;
            return false;
        }
        if (pool_ == nullptr) {
            auto* made = new (std::nothrow) HandshakePool;
            if (made == nullptr) {
                errno = ENOMEM;
                return false;
            }
            if (!made->StartThreads(UsableCpus())) {
                delete made;
                return false;
            }
            made->pid_ = getpid();
            pool_ = made;
            // Registered after OpenSSL's own exit handler (OpenSSL was set up when the first
            // context was made), so run before it: the threads end while OpenSSL still works,
            // and OpenSSL frees their state as they end. Once per process: the pool is never
            // made again after it stopped.
            std::atexit(&StopPoolAtExit);
        }
        return true;
    }

    // Hands record to the least busy thread. Throws std::bad_alloc (nothing taken) when memory
    // runs out or the pool was stopped meanwhile.
    static void Hand(TlsAcceptor* acceptor, IPCSocket1* record) EXCLUDES(mutex_) {
        MutexGuard hold(mutex_);
        if (pool_ == nullptr) {
            throw std::bad_alloc();
        }
        pool_->Pick()->Add(acceptor, record);
    }

    // Makes every thread look at its handshakes now (a channel that stops).
    static void WakeAllThreads() EXCLUDES(mutex_) {
        MutexGuard hold(mutex_);
        if (pool_ != nullptr) {
            pool_->WakeAll();
        }
    }

    // Stops and joins every thread and frees the pool; no pool starts afterwards. At unload
    // or exit, once.
    static void StopAll() EXCLUDES(mutex_) {
        HandshakePool* pool;
        {
            MutexGuard hold(mutex_);
            ended_ = true;
            pool = pool_;
            pool_ = nullptr;
        }
        // A child made by fork() has none of the threads (and must not wait for them).
        if (pool == nullptr || pool->pid_ != getpid()) {
            return;
        }
        for (size_t i = 0; i < pool->count_; ++i) {
            pool->workers_[i]->StopAndJoin();
            delete pool->workers_[i];
        }
        delete pool;
    }

    // The least busy thread; ties go round, so that no thread is everyone's first choice.
    HandshakeWorker* Pick() {
        const size_t start = next_.fetch_add(1, std::memory_order_relaxed) % count_;
        const int64_t now = MonotonicMilliseconds();
        HandshakeWorker* best = workers_[start];
        int64_t least = best->Load(now);
        for (size_t i = 1; i < count_ && least > 0; ++i) {
            HandshakeWorker* worker = workers_[(start + i) % count_];
            const int64_t load = worker->Load(now);
            if (load < least) {
                best = worker;
                least = load;
            }
        }
        return best;
    }

    void WakeAll() {
        for (size_t i = 0; i < count_; ++i) {
            workers_[i]->Wake();
        }
    }

  private:
    // Guards pool_ and ended_; taken before a thread's own mutex (Add).
    static Mutex mutex_;
    static HandshakePool* pool_ GUARDED_BY(mutex_);
    static bool ended_ GUARDED_BY(mutex_);

    // Starts up to n threads (fewer when the system refuses more); false when none started.
    bool StartThreads(int n) {
        count_ = 0;
        for (int i = 0; i < n && i < kMaxWorkers; ++i) {
            auto* worker = new (std::nothrow) HandshakeWorker;
            if (worker == nullptr || !worker->Start()) {
                delete worker;
                break;
            }
            workers_[count_++] = worker;
        }
        if (count_ == 0) {
            errno = EAGAIN;
            return false;
        }
        return true;
    }

    static constexpr int kMaxWorkers = 1024;  // CPU_SETSIZE.
    HandshakeWorker* workers_[kMaxWorkers] = {};
    size_t count_ = 0;             // Set before the pool is published, then only read.
    pid_t pid_ = 0;                // The process that started the threads.
    std::atomic<size_t> next_{0};  // Where the next choice starts looking.
};

Mutex HandshakePool::mutex_;
HandshakePool* HandshakePool::pool_ = nullptr;
bool HandshakePool::ended_ = false;

// Stops the pool when the process exits or the library is unloaded: its threads would
// otherwise run on in code that is gone, or in OpenSSL after its own clean-up.
void StopPoolAtExit() {
    HandshakePool::StopAll();
}

}  // namespace

void TlsAcceptor::Add(IPCSocket1* record) {
    {
        MutexGuard hold(mutex_);
        ++inFlight_;
    }
    try {
        HandshakePool::Hand(this, record);
    } catch (const std::bad_alloc&) {
        Finished();
        throw;
    }
}

void TlsAcceptor::Stop() {
    HandshakePool::WakeAllThreads();
    MutexGuard hold(mutex_);
    while (inFlight_ > 0) {
        pthread_cond_wait(&over_, mutex_.native());
    }
}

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
    // The first TLS listener of the process starts the pool.
    if (!HandshakePool::Start()) {
        const int code = errno;
        delete acceptor;
        errno = code;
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
