// DoRecv: body of the packet channel's dispatch thread, one per constructed packet channel.
//   Started by the IPCPacketChannel constructor; woken by Close(); joined by the destructor.
//   Sleeps on queueCond while the queue is empty, then takes everything queued in one holding
//   of queueMutex and delivers it in order to the packet callback, with no lock held. The closed
//   flag is tested before every delivery: once it is seen, nothing more is delivered, and the
//   packets left over are freed. Without a callback, a packet that reaches the front is freed.
//
//   Where the process may run on several CPUs, the thread watches the queue for a moment after
//   its last delivery before it sleeps: under traffic the next packets usually come within
//   microseconds, and finding them awake spares both sides a sleep and a wake-up (the dearest
//   step of a round trip). With few CPUs the watch would take time from the threads that make
//   those packets, so there it sleeps at once.
#include <norv/ipc.h>
#include <pthread.h>
#include <sched.h>

#include <ctime>
#include <deque>

#include "channel/channel_core.h"
#include "lock/mutex_guard.h"
#include "packet/packet_core.h"

namespace norv {
namespace {

// The longest watch of an empty queue, and the CPUs the process must be allowed to use for the
// dispatch thread to watch at all.
constexpr long kMaxWatchNanoseconds = 100 * 1000;
constexpr long kMinWatchNanoseconds = 1000;
constexpr int kWatchMinCpus = 4;

// Tells the CPU that this is a wait loop (saves power, frees the core's sibling thread).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long NanosecondsBetween(const timespec& from, const timespec& to) {
    return (to.tv_sec - from.tv_sec) * 1000000000L + (to.tv_nsec - from.tv_nsec);
}

// How long the dispatch thread watches its empty queue before it sleeps. The watch adapts to the
// gaps between batches: a gap that a full watch covers sets it to the full length; each gap too
// long for it halves it, down to none. Slow traffic thus costs no watching, and traffic that
// pauses for good costs a few watches at most. Dispatch thread only.
class QueueWatch {
  public:
    QueueWatch() {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        bool enough = sched_getaffinity(0, sizeof cpus, &cpus) == 0 &&
                      CPU_COUNT(&cpus) >= kWatchMinCpus;
        window_ = enough ? kMaxWatchNanoseconds : 0;
        enabled_ = enough;
    }

    // Watches until core has queued packets, stopping() holds or the window is over. Notes when
    // it began, so that Slept() can tell the whole gap.
    template <class Stopping>
    void Watch(const detail::PacketCore* core, const Stopping& stopping) {
        if (!enabled_) {
            return;
        }
        began_ = Now();
        if (window_ == 0) {
            return;
        }
        while (!core->queued.load(std::memory_order_acquire) && !stopping() &&
               NanosecondsBetween(began_, Now()) < window_) {
            CpuRelax();
        }
    }

    // The thread slept after its watch and has been woken: adapts the window to the gap.
    void Slept() {
        if (!enabled_) {
            return;
        }
        if (NanosecondsBetween(began_, Now()) <= kMaxWatchNanoseconds) {
            window_ = kMaxWatchNanoseconds;
        } else {
            window_ /= 2;
            if (window_ < kMinWatchNanoseconds) {
                window_ = 0;
            }
        }
    }

  private:
    bool enabled_ = false;
    long window_ = 0;
    timespec began_{};
};

}  // namespace

void* IPCPacketChannel::DoRecv(void* raw) {
    auto* channel = static_cast<IPCPacketChannel*>(raw);
    detail::PacketThreads* self = channel->packetThreads_;
    detail::PacketCore* core = self->core;
    auto stopping = [&] {
        return detail::LoadChannelClosed(channel) || self->stop.load(std::memory_order_acquire);
    };
    std::deque<IPCPacket1*> batch;
    detail::PacketBlocks spare;  // Made after the last batch, handed over at the next lock.
    QueueWatch watch;
    while (!stopping()) {
        watch.Watch(core, stopping);
        {
            detail::MutexGuard hold(core->mutex);
            core->pool.TakeInto(spare);
            bool slept = false;
            while (core->queue.empty() && !stopping()) {
                core->waiting = true;
                pthread_cond_wait(&core->cond, &core->mutex);
                slept = true;
            }
            if (slept) {
                watch.Slept();
            }
            core->waiting = false;
            batch.swap(core->queue);
            core->queued.store(false, std::memory_order_relaxed);
        }
        // The batch's size and its last payload size tell how many blocks of which size the
        // receive thread is likely to want next.
        size_t delivered = 0;
        size_t payloadSize = 0;
        size_t sameSize = 0;
        while (!batch.empty() && !stopping()) {
            IPCPacket1* packet = batch.front();
            batch.pop_front();
            ++delivered;
            size_t size = packet->data != nullptr ? static_cast<size_t>(packet->length) + 1 : 0;
            sameSize = size == payloadSize ? sameSize + 1 : 1;
            payloadSize = size;
            IPCPacketCallback callback =
                __atomic_load_n(&channel->packetCallback, __ATOMIC_ACQUIRE);
            if (callback != nullptr) {
                callback(packet);
            } else {
                detail::FreePacket(packet);
            }
        }
        spare.Fill(delivered, payloadSize, sameSize);
    }
    for (IPCPacket1* packet : batch) {
        detail::FreePacket(packet);
    }
    spare.FreeAll();
    return nullptr;
}

}  // namespace norv
