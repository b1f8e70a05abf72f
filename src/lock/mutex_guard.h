// The library's mutex type and the scoped holder of a mutex, used by every folder of the library.
#ifndef NORV_LOCK_MUTEX_GUARD_H
#define NORV_LOCK_MUTEX_GUARD_H

#include <pthread.h>

#include "lock/thread_annotations.h"

namespace norv::detail {

// A pthread mutex with default attributes that the thread-safety analysis knows as a lock, so
// that fields can be GUARDED_BY it. Its pthread_mutex_t stays where it is for the object's life:
// the public header hands out its address (clientMutex, queueMutex), and condition waits use it.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    ~Mutex() { pthread_mutex_destroy(&m_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { pthread_mutex_lock(&m_); }
    void Unlock() RELEASE() { pthread_mutex_unlock(&m_); }

    // The pthread mutex, for pthread_cond_wait and for the public pointers to it.
    pthread_mutex_t* native() { return &m_; }

  private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex for one scope.
class SCOPED_CAPABILITY MutexGuard {
  public:
    explicit MutexGuard(Mutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
    ~MutexGuard() RELEASE() { m_.Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    Mutex& m_;
};

// Holds for one scope a mutex the analysis does not know: one reached through the public
// header's pointers (clientMutex) or an IPCLock mutex of the registry.
class PthreadMutexGuard {
  public:
    explicit PthreadMutexGuard(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~PthreadMutexGuard() { pthread_mutex_unlock(&m_); }
    PthreadMutexGuard(const PthreadMutexGuard&) = delete;
    PthreadMutexGuard& operator=(const PthreadMutexGuard&) = delete;

  private:
    pthread_mutex_t& m_;
};

// Holds for the rest of a scope a pthread mutex the caller already took (with trylock).
class AdoptedLock {
  public:
    explicit AdoptedLock(pthread_mutex_t* m) : m_(m) {}
    ~AdoptedLock() { pthread_mutex_unlock(m_); }
    AdoptedLock(const AdoptedLock&) = delete;
    AdoptedLock& operator=(const AdoptedLock&) = delete;

  private:
    pthread_mutex_t* m_;
};

}  // namespace norv::detail

#endif  // NORV_LOCK_MUTEX_GUARD_H
