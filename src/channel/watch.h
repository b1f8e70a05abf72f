// Busy polling on request (IPCChannel::SetBusyPoll). By default every thread of the library
// that runs out of work sleeps at once (condition variable, epoll, poll) and is woken by whoever
// makes the next work; the wake-ups are batched (one per batch of packets or frames, and none
// while the other side is known to be awake). With a busy poll set, a thread that has just
// finished its work looks for new work on the CPU for up to that long before it sleeps: work that
// comes within the poll spares the waker its system call and the sleeper its wake-up delay, at
// the price of a CPU kept busy for the poll's length after every piece of work.
#ifndef NORV_CHANNEL_WATCH_H
#define NORV_CHANNEL_WATCH_H

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace norv::detail {

// The longest busy poll SetBusyPoll takes; longer ones are cut to it (a poll that long is a CPU
// given away, and 100 ms already covers any round trip worth polling for).
constexpr int kMaxBusyPollMicroseconds = 100 * 1000;

// Tells the CPU that this is a wait loop (saves power, frees the core's sibling thread).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One thread's busy poll: the thread tells it when it finished the work at hand, and asks it
// whether to look for work again rather than sleep. The setting (microseconds, 0 = off) is the
// channel's, shared by copies and changed by any thread at any time: it is read once per piece
// of work, so that a thread with the poll off reads no clock at all. The clock is injected
// (monotonic nanoseconds) so that tests can drive the poll. One thread only.
class BusyPoll {
  public:
    using Clock = int64_t (*)();

    explicit BusyPoll(const std::atomic<int>* microseconds, Clock clock = MonotonicNanoseconds)
        : setting_(microseconds), clock_(clock) {}

    // The work at hand is done: a poll, if one is set, runs from now.
    void Finished() {
        const int us = setting_ != nullptr ? setting_->load(std::memory_order_relaxed) : 0;
        lengthNs_ = static_cast<int64_t>(us) * 1000;
        if (lengthNs_ > 0) {
            finished_ = clock_();
        }
    }

    // Whether to look for work again rather than sleep, now.
    bool Polling() const { return lengthNs_ > 0 && clock_() - finished_ < lengthNs_; }

  private:
    const std::atomic<int>* const setting_;
    const Clock clock_;
    int64_t lengthNs_ = 0;  // The poll set when the last work was finished; 0: none.
    int64_t finished_ = 0;  // When the last work was finished.
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_WATCH_H
