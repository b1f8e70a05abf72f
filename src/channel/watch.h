// Short watches in place of sleeps. A thread that would sleep until its peers give it work may
// first watch for that work for up to kMaxWatchNanoseconds: when the work comes within the
// watch, no one has to wake the thread (a system call for the waker, and a delay for the
// sleeper that makes up most of a loopback round trip). Watching takes a CPU, so it happens only
// where the process may use several, and a WatchWindow shrinks it to nothing while work pauses.
#ifndef NORV_CHANNEL_WATCH_H
#define NORV_CHANNEL_WATCH_H

#include "platform/clock.h"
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

// The policy's clock: MonotonicNanoseconds() as a long, which the policy's gaps fit in. Where long
// has 32 bits (Windows) the value wraps every 4.3 s and a gap of more than 2.1 s may be taken for
// a short one; that costs one watch at most.
inline long WatchClock() {
    return static_cast<long>(MonotonicNanoseconds());
}

// The length of the next watch, adapted to the gaps in the work: a gap that a full watch would
// cover sets it to the full length; each longer gap halves it, down to none. Traffic that
// pauses thus costs a few watches at most.
//
// Once it is none, every kProbeSleeps-th sleep tries the full length again. Without that, an
// exchange whose round trip once grew past a watch (a hiccup at its start, a busy moment) could
// never come back: with neither side watching, every round trip takes the wake-ups of both
// sides, longer than a watch, which keeps the watches off (measured on 15 CPUs: 120-130 us
// round trips stuck that way, 20-55 us with the watches on). A peer that really pauses costs
// the probe's few halving watches per kProbeSleeps messages. One thread only.
class WatchWindow {
  public:
    static constexpr int kProbeSleeps = 32;

    long Length() const { return length_; }

    // The thread slept, and work came gap nanoseconds after the last work.
    void Slept(long gap) {
        if (gap <= kMaxWatchNanoseconds) {
            length_ = kMaxWatchNanoseconds;
        } else if (length_ == 0) {
            if (++sleepsOff_ >= kProbeSleeps) {
                sleepsOff_ = 0;
                length_ = kMaxWatchNanoseconds;
            }
        } else {
            length_ /= 2;
            if (length_ < kMinWatchNanoseconds) {
                length_ = 0;
            }
        }
    }

  private:
    long length_ = kMaxWatchNanoseconds;
    int sleepsOff_ = 0;  // Sleeps since the length became none.
};

// When a thread that would sleep until its peers give it work watches for it instead: the one
// policy of the receive thread (looking at its connections again) and of the dispatch thread
// (looking at its queue). The thread tells the policy when it finished the work at hand and
// when it found more; the policy tells it whether to look again rather than sleep.
//
// Watching pays in two cases, and only where the process may use kWatchMinCpus CPUs:
// - exchanges, work that comes after a gap of kExchangeGapNanoseconds or more and is small
//   (a few packets, as a request or a reply): the sleeper's wake-up delay is part of every round
//   trip. Measured on 15 CPUs (loopback ping-pong of 64 B packets): 109 us per round trip
//   without any watch, 44-48 us with the dispatch thread's, 39 us with the receive thread's too.
// - the receive thread being behind its peers (its reads filled the buffer): every wake-up call
//   it makes is time taken from reading.
// It does not pay when a peer streams work that the thread keeps up with: a watch there only
// makes the watcher take the work in smaller pieces, and the peer pays for more wake-ups
// (watching unconditionally made one-way 64 B packets 25% slower). On 2 CPUs a watch takes the
// CPU of the very threads that make the work. 100 us covers a loopback round trip with room;
// 15 us is above the gap between packets that a peer sends back to back.
//
// The clock is injected (monotonic nanoseconds) so that tests can drive the policy. One
// thread only.
class WatchPolicy {
  public:
    using Clock = long (*)();

    explicit WatchPolicy(bool enabled = WatchingPays(), Clock clock = WatchClock)
        : enabled_(enabled), clock_(clock) {}

    bool Enabled() const { return enabled_; }

    // The work at hand is done: a watch, if one is wanted, runs from now.
    void Finished() {
        if (enabled_) {
            finished_ = clock_();
        }
    }

    // New work was found; the thread slept for it or found it while looking. small: the work is
    // the size of one side of an exchange. behind: the thread is behind its peers.
    void Found(bool slept, bool small, bool behind) {
        if (!enabled_) {
            return;
        }
        long gap = clock_() - finished_;
        if (slept) {
            window_.Slept(gap);
        }
        wanted_ = behind || (small && gap >= kExchangeGapNanoseconds);
    }

    // Whether to look for work again rather than sleep, now.
    bool Watching() const {
        return enabled_ && wanted_ && window_.Length() > 0 &&
               clock_() - finished_ < window_.Length();
    }

  private:
    const bool enabled_;
    const Clock clock_;
    bool wanted_ = false;  // The last work found called for a watch.
    WatchWindow window_;
    long finished_ = 0;  // When the work at hand was last done.
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_WATCH_H
