// The one timed wait on a condition variable: the step of every loop that sleeps until its
// condition holds or a deadline passes.
#ifndef NORV_LOCK_TIMED_WAIT_H
#define NORV_LOCK_TIMED_WAIT_H

#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include "lock/mutex_guard.h"
#include "platform/clock.h"

namespace norv::detail {

// A deadline that never passes: the wait ends on a wake-up alone.
constexpr int64_t kNoDeadline = INT64_MAX;

// Waits once on cond, which InitTimedCond made, with mutex released during the wait, until a
// wake-up or deadlineNs (an instant of MonotonicNanoseconds() as NanosecondsFromNow gives it, or
// kNoDeadline). False, without waiting, once the deadline has passed; true after the wait,
// whatever ended it (a wake-up, the deadline, a spurious return), so that the caller tests its
// condition under mutex and calls again:
//     while (!StopAskedLocked() && WaitUntil(&cond, mutex, deadline)) {}
// Whoever changes what the condition tests does so under mutex before it broadcasts cond, so no
// wake-up is missed. Caller holds mutex.
inline bool WaitUntil(pthread_cond_t* cond, Mutex& mutex, int64_t deadlineNs) REQUIRES(mutex) {
    if (deadlineNs == kNoDeadline) {
        pthread_cond_wait(cond, mutex.native());
        return true;
    }
    const int64_t left = deadlineNs - MonotonicNanoseconds();
    if (left <= 0) {
        return false;
    }
    // Rounded up, so that the wait does not end before the deadline and the next call finds it
    // passed. A wait longer than 24 days ends early and is taken up again by the caller's loop.
    const int64_t ms = std::min<int64_t>(MillisecondsRoundedUp(left), INT32_MAX);
    timespec until = TimedCondDeadline(static_cast<long>(ms));
    pthread_cond_timedwait(cond, mutex.native(), &until);
    return true;
}

}  // namespace norv::detail

#endif  // NORV_LOCK_TIMED_WAIT_H
