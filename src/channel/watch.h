// Short watches in place of sleeps. A thread that would sleep until its peers give it work may
// first watch for that work for up to kMaxWatchNanoseconds: when the work comes within the
// watch, no one has to wake the thread (a system call for the waker, and a delay for the
// sleeper that makes up most of a loopback round trip). Watching takes a CPU, so it happens only
// where the process may use several, and a WatchWindow shrinks it to nothing while work pauses.
#ifndef NORV_CHANNEL_WATCH_H
#define NORV_CHANNEL_WATCH_H

#include <ctime>

#include "platform/system.h"

namespace norv::detail {

// The longest watch; watches shorter than the minimum are not worth their clock reads.
constexpr long kMaxWatchNanoseconds = 100 * 1000;
constexpr long kMinWatchNanoseconds = 1000;
// The CPUs the process must be allowed to use for any watch: with fewer, the watch would take
// time from the very threads that make the work.
constexpr int kWatchMinCpus = 4;

// Work that comes after a gap this long, rather than back to back, looks like one side of an
// exchange (request and reply), where the watch shortens every round trip. Work that comes back
// to back from a streaming peer gains nothing: the watch only makes the watching thread take it
// in smaller pieces, and the peer pays for the extra acknowledgements and wake-ups.
constexpr long kExchangeGapNanoseconds = 15 * 1000;

inline bool WatchingPays() {
    return UsableCpus() >= kWatchMinCpus;
}

// Tells the CPU that this is a wait loop (saves power, frees the core's sibling thread).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

inline timespec MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

inline long NanosecondsBetween(const timespec& from, const timespec& to) {
    return (to.tv_sec - from.tv_sec) * 1000000000L + (to.tv_nsec - from.tv_nsec);
}

// The length of the next watch, adapted to the gaps in the work: a gap that a full watch would
// cover sets it to the full length; each longer gap halves it, down to none. Traffic that
// pauses thus costs a few watches at most. One thread only.
class WatchWindow {
  public:
    long Length() const { return length_; }

    // The thread slept, and work came gap nanoseconds after the last work.
    void Slept(long gap) {
        if (gap <= kMaxWatchNanoseconds) {
            length_ = kMaxWatchNanoseconds;
        } else {
            length_ /= 2;
            if (length_ < kMinWatchNanoseconds) {
                length_ = 0;
            }
        }
    }

  private:
    long length_ = kMaxWatchNanoseconds;
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_WATCH_H
