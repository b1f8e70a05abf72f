// Busy polling on request (IPCChannel::SetBusyPoll). By default every thread of the library
// that runs out of work sleeps at once (condition variable, epoll, poll) and is woken by whoever
// makes the next work; the wake-ups are batched (one per batch of packets or frames, and none
// while the other side is known to be awake). With a busy poll set, a thread that has run out of
// work looks for new work on the CPU until that long after the channel's last work before it
// sleeps: work that comes within the poll spares the waker its system call and the sleeper its
// wake-up delay, at the price of a CPU kept busy for the poll's length after every piece of work.
#ifndef NORV_CHANNEL_WATCH_H
#define NORV_CHANNEL_WATCH_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace norv::detail {

// The longest busy poll SetBusyPoll takes; longer ones are cut to it (a poll that long is a CPU
// given away, and 100 ms already covers any round trip worth polling for).
constexpr int kMaxBusyPollMicroseconds = 100 * 1000;

// One look of a busy poll found nothing: tells the CPU that this is a wait loop (saves power,
// frees the core's sibling thread), and every kYieldEvery-th time gives the CPU to a thread that
// waits for one. A poll that held its CPU would hold up the very work it waits for wherever the
// busy threads outnumber the CPUs (two processes that exchange messages have four polling
// threads and the application's), and wherever other programs share the CPUs. Measured with a
// 50 us poll, 64 B ping-pong, on 2 CPUs and on 6 CPUs shared with other work: never yielding,
// 139-166 us a round trip; yielding every 16th look, 28-42 us; every 4th, 20-33 us; every look,
// 23-38 us. Where no other thread waits for the CPU the yield returns at once.
constexpr unsigned kYieldEvery = 4;
inline void CpuRelax() {
    static thread_local unsigned looks = 0;
    if (++looks % kYieldEvery == 0) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A channel's busy poll, shared by its threads and its copies: the setting (microseconds, 0 =
// off; SetBusyPoll, any thread, any time) and when the channel's last work was done, by any of
// its threads or by a send of the application. A poll runs from the channel's last work, not
// the thread's own: in an exchange of requests and replies, a thread's next work comes one
// round trip after its own last work, but within one half of it after the reply this side
// sent. Polls measured from the thread's own work run out before a round trip longer than the
// poll ends, and every thread then sleeps and is woken as without a poll, having spent its CPU
// for nothing (the round trip grows, and stays longer than the poll).
struct BusyPollState {
    std::atomic<int> microseconds{0};
    std::atomic<int64_t> lastWorkNs{0};  // Written only while the setting is on.

    // Work was done on the channel (a thread's work, a send): polls run from now. Reads the
    // clock only while the setting is on. Any thread.
    void NoteWork(int64_t (*clock)() = MonotonicNanoseconds) {
        if (microseconds.load(std::memory_order_relaxed) > 0) {
            lastWorkNs.store(clock(), std::memory_order_relaxed);
        }
    }
};

// One thread's busy poll: the thread tells it when it finished the work at hand, and asks it
// whether to look for work again rather than sleep. The setting is read once per piece of work,
// so that a thread with the poll off reads no clock at all. The clock is injected (monotonic
// nanoseconds) so that tests can drive the poll. One thread only.
class BusyPoll {
  public:
    using Clock = int64_t (*)();

    explicit BusyPoll(BusyPollState* shared, Clock clock = MonotonicNanoseconds)
        : shared_(shared), clock_(clock) {}

    // The work at hand is done: a poll, if one is set, runs from now (or from the channel's
    // later work).
    void Finished() {
        const int us =
            shared_ != nullptr ? shared_->microseconds.load(std::memory_order_relaxed) : 0;
        lengthNs_ = static_cast<int64_t>(us) * 1000;
        if (lengthNs_ > 0) {
            finished_ = clock_();
            shared_->lastWorkNs.store(finished_, std::memory_order_relaxed);
        }
    }

    // Whether to look for work again rather than sleep, now.
    bool Polling() const {
        if (lengthNs_ <= 0) {
            return false;
        }
        const int64_t last =
            std::max(finished_, shared_->lastWorkNs.load(std::memory_order_relaxed));
        return clock_() - last < lengthNs_;
    }

  private:
    BusyPollState* const shared_;
    const Clock clock_;
    int64_t lengthNs_ = 0;  // The poll set when the last work was finished; 0: none.
    int64_t finished_ = 0;  // When the thread's last work was finished.
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_WATCH_H
