// Time, timed waits and CPUs: what differs between the systems beyond the sockets.
//
// Timed condition waits: on Linux the library's condition variables run on CLOCK_MONOTONIC, so
// that a change of the wall clock never stretches or cuts a sleep. The Windows pthreads
// (winpthreads) refuse pthread_condattr_setclock(CLOCK_MONOTONIC) and measure every deadline on
// CLOCK_REALTIME; there the deadlines are taken on that clock. InitTimedCond and
// TimedCondDeadline always go together.
#ifndef NORV_PLATFORM_SYSTEM_H
#define NORV_PLATFORM_SYSTEM_H

#include <pthread.h>
#include <time.h>

#if defined(_WIN32)
#include <thread>
#else
#include <sched.h>
#endif

namespace norv::detail {

#if defined(_WIN32)
// Windows has no coarse clock; its monotonic clock is cheap (QueryPerformanceCounter).
constexpr clockid_t kCoarseMonotonicClock = CLOCK_MONOTONIC;
constexpr clockid_t kTimedCondClock = CLOCK_REALTIME;
#else
// The clock of the activity stamps: cheap enough for a stamp per send or per read.
constexpr clockid_t kCoarseMonotonicClock = CLOCK_MONOTONIC_COARSE;
constexpr clockid_t kTimedCondClock = CLOCK_MONOTONIC;
#endif

// Initialises a condition variable whose timed waits take TimedCondDeadline's deadlines.
inline void InitTimedCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
#if !defined(_WIN32)
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
#endif
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// The instant ms milliseconds from now on kTimedCondClock.
inline timespec TimedCondDeadline(long ms) {
    timespec until{};
    clock_gettime(kTimedCondClock, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return until;
}

// The local time of now into fields, thread-safe: localtime_r, on Windows localtime_s.
inline void LocalTime(time_t now, tm* fields) {
#if defined(_WIN32)
    localtime_s(fields, &now);
#else
    localtime_r(&now, fields);
#endif
}

// The number of CPUs this process may run on.
inline int UsableCpus() {
#if defined(_WIN32)
    return static_cast<int>(std::thread::hardware_concurrency());
#else
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
#endif
}

}  // namespace norv::detail

#endif  // NORV_PLATFORM_SYSTEM_H
