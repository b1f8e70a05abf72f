// The process-wide pool of handshake threads, as many as the process may use CPUs, started
// with the first TLS listener (none before) and serving the handshakes of every TLS listener
// of the process, so that handshakes per second grow with the cores; and the life of a
// listener's acceptor, which hands each admitted connection to the least busy thread without
// waiting and at its own end waits until its handshakes are over.
#include <norv/ipc.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "lock/mutex_guard.h"
#include "platform/clock.h"
#include "tls/handshake.h"
#include "tls/tls.h"

namespace norv::detail {
namespace {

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
        HandToWorker(pool_->Pick(), acceptor, record);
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
            StopHandshakeWorker(pool->workers_[i]);
        }
        delete pool;
    }

    // The least busy thread; ties go round, so that no thread is everyone's first choice.
    HandshakeWorker* Pick() {
        const size_t start = next_.fetch_add(1, std::memory_order_relaxed) % count_;
        const int64_t now = MonotonicMilliseconds();
        HandshakeWorker* best = workers_[start];
        int64_t least = HandshakeWorkerLoad(best, now);
        for (size_t i = 1; i < count_ && least > 0; ++i) {
            HandshakeWorker* worker = workers_[(start + i) % count_];
            const int64_t load = HandshakeWorkerLoad(worker, now);
            if (load < least) {
                best = worker;
                least = load;
            }
        }
        return best;
    }

    void WakeAll() {
        for (size_t i = 0; i < count_; ++i) {
            WakeHandshakeWorker(workers_[i]);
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
            HandshakeWorker* worker = StartHandshakeWorker();
            if (worker == nullptr) {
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

TlsAcceptor* StartTlsAcceptor(TlsListenerSide* side, TlsContext* context) {
    auto* acceptor = new (std::nothrow) TlsAcceptor(side, context);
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
