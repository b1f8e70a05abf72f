// How long recv() watches its queue before it sleeps on it. A packet that comes within the watch
// reaches Python without a wake-up: the dispatch thread's notify and the sleeper's delay make up
// much of a round trip (measured with python/bench/bench.py, 64 B ping-pong between two Python
// processes, on 15 busy CPUs: median 403 us sleeping at once, 292 us with a 100 us watch, 65 us
// with a 300 us watch; pyzmq REQ/REP 305-354 us in the same runs).
//
// Watching takes a CPU, so it happens only where the process may use kMinCpus, and the window
// adapts to the gaps: a packet that came within a full watch keeps the window full; each one
// that came later halves it, down to none, and once at none every kProbeSleeps-th sleep tries
// the full length again, so that an exchange that once grew slower can come back. A recv() in a
// quiet loop thus costs a few halving watches after the traffic stops.
#ifndef NORV_PYTHON_RECV_WATCH_H
#define NORV_PYTHON_RECV_WATCH_H

#include <sched.h>

#include <atomic>
#include <chrono>

namespace norv::python {

class RecvWatch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kFull{300};
    static constexpr std::chrono::microseconds kLeast{2};
    static constexpr int kMinCpus = 4;
    static constexpr int kProbeSleeps = 32;

    static bool Pays() {
        static const bool pays = [] {
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= kMinCpus;
        }();
        return pays;
    }

    // The watch the next wait starts with (zero: sleep at once). Any thread.
    std::chrono::microseconds Length() const {
        return Pays() ? std::chrono::microseconds(length_.load(std::memory_order_relaxed))
                      : std::chrono::microseconds(0);
    }

    // A wait that watched found its packet. Any thread.
    void Caught() { length_.store(kFull.count(), std::memory_order_relaxed); }

    // A wait slept, and its packet came gap after the wait began. Any thread; concurrent
    // callers may lose an update, which only shifts the window by one step.
    void Slept(Clock::duration gap) {
        if (gap <= kFull) {
            length_.store(kFull.count(), std::memory_order_relaxed);
            return;
        }
        long length = length_.load(std::memory_order_relaxed);
        if (length == 0) {
            if (sleepsOff_.fetch_add(1, std::memory_order_relaxed) + 1 >= kProbeSleeps) {
                sleepsOff_.store(0, std::memory_order_relaxed);
                length_.store(kFull.count(), std::memory_order_relaxed);
            }
            return;
        }
        length /= 2;
        length_.store(length < kLeast.count() ? 0 : length, std::memory_order_relaxed);
    }

  private:
    std::atomic<long> length_{kFull.count()};  // Microseconds.
    std::atomic<int> sleepsOff_{0};            // Sleeps since the length became none.
};

}  // namespace norv::python

#endif  // NORV_PYTHON_RECV_WATCH_H
