// Local time and CPUs: what differs between the systems beyond the sockets and the clocks
// (platform/clock.h, included here for the files that take their timed waits from this one).
#ifndef NORV_PLATFORM_SYSTEM_H
#define NORV_PLATFORM_SYSTEM_H

#include <time.h>

#include "platform/clock.h"

#if defined(_WIN32)
#include <thread>
#else
#include <sched.h>
#endif

namespace norv::detail {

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
