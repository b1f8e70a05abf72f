// Scoped holders for pthread mutexes, used by every folder of the library.
#ifndef NORV_LOCK_MUTEX_GUARD_H
#define NORV_LOCK_MUTEX_GUARD_H

#include <pthread.h>

namespace norv::detail {

// Holds a pthread mutex for one scope.
class MutexGuard {
  public:
    explicit MutexGuard(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexGuard() { pthread_mutex_unlock(&m_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    pthread_mutex_t& m_;
};

}  // namespace norv::detail

#endif  // NORV_LOCK_MUTEX_GUARD_H
