// Every clock the library reads, and the deadlines of its timed waits.
//
// Two monotonic clocks, so that a change of the wall clock never stretches or cuts a wait:
// - CLOCK_MONOTONIC, precise: what is measured in micro- or nanoseconds (watches, send and
//   connect deadlines, the sleeps of the heartbeat, reconnect and accept threads);
// - its coarse variant (a few milliseconds of precision, a read without a system call where the
//   system has one): the stamps taken per send or per chunk read, and the deadlines derived from
//   them (liveness, lingers, handshakes, Close()).
// The wall clock is read for the activity stamp (channel/activity.cpp) and for the deadline of
// pthread_mutex_timedlock, which only takes CLOCK_REALTIME.
//
// Timed condition waits: on Linux the library's condition variables run on CLOCK_MONOTONIC. The
// Windows pthreads (winpthreads) refuse pthread_condattr_setclock(CLOCK_MONOTONIC) and measure
// every deadline on CLOCK_REALTIME; there the deadlines are taken on that clock. InitTimedCond
// and TimedCondDeadline always go together. Any thread.
#ifndef NORV_PLATFORM_CLOCK_H
#define NORV_PLATFORM_CLOCK_H

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace norv::detail {

#if defined(_WIN32)
// Windows has no coarse clock; its monotonic clock is cheap (QueryPerformanceCounter).
constexpr clockid_t kCoarseMonotonicClock = CLOCK_MONOTONIC;
constexpr clockid_t kCoarseRealtimeClock = CLOCK_REALTIME;
constexpr clockid_t kTimedCondClock = CLOCK_REALTIME;
#else
constexpr clockid_t kCoarseMonotonicClock = CLOCK_MONOTONIC_COARSE;
// The wall clock at the kernel's last tick (a few ms behind at most): enough for stamps in
// whole seconds, at a fraction of the precise clock's cost on every send.
constexpr clockid_t kCoarseRealtimeClock = CLOCK_REALTIME_COARSE;
constexpr clockid_t kTimedCondClock = CLOCK_MONOTONIC;
#endif

constexpr int64_t kNanosecondsPerMillisecond = 1000000;
constexpr long kNanosecondsPerSecond = 1000000000L;

// The time on clock.
inline timespec ClockNow(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return now;
}

// The instant ms milliseconds (ms >= 0) after now on clock: the deadline of every wait that
// takes a timespec.
inline timespec ClockDeadline(clockid_t clock, long ms) {
    timespec until = ClockNow(clock);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= kNanosecondsPerSecond) {
        until.tv_sec += 1;
        until.tv_nsec -= kNanosecondsPerSecond;
    }
    return until;
}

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

// The instant ms milliseconds from now on kTimedCondClock, for pthread_cond_timedwait on a
// condition that InitTimedCond made.
inline timespec TimedCondDeadline(long ms) {
    return ClockDeadline(kTimedCondClock, ms);
}

// CLOCK_MONOTONIC as it is, and the nanoseconds between two of its readings.
inline timespec MonotonicNow() {
    return ClockNow(CLOCK_MONOTONIC);
}
// 64 bits wide everywhere: long is 32 bits on Windows, where it would wrap after 2.1 s.
inline int64_t NanosecondsBetween(const timespec& from, const timespec& to) {
    return static_cast<int64_t>(to.tv_sec - from.tv_sec) * kNanosecondsPerSecond +
           (to.tv_nsec - from.tv_nsec);
}

// CLOCK_MONOTONIC in nanoseconds.
inline int64_t MonotonicNanoseconds() {
    timespec now = MonotonicNow();
    return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// The instant ms milliseconds from now on MonotonicNanoseconds(): the deadline of a wait measured
// on that clock.
inline int64_t NanosecondsFromNow(int64_t ms) {
    return MonotonicNanoseconds() + ms * kNanosecondsPerMillisecond;
}

// Nanoseconds (>= 0) as whole milliseconds, rounded up: a wait of that many milliseconds never
// ends before an instant that many nanoseconds away.
inline int64_t MillisecondsRoundedUp(int64_t ns) {
    return (ns + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond;
}

// The coarse monotonic clock in milliseconds: cheap enough for a stamp per send or per read,
// and precise to a few milliseconds, which is all the liveness timeouts need.
inline int64_t MonotonicMilliseconds() {
    timespec now = ClockNow(kCoarseMonotonicClock);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace norv::detail

#endif  // NORV_PLATFORM_CLOCK_H
