// The channel's shared core and the per-object thread state.
#include "channel/channel_core.h"

#include <new>

#include "channel/record.h"
#include "channel/send_queue.h"
#include "channel/send_thread.h"
#include "lock/mutex_guard.h"
#include "lock/timed_wait.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tls/tls.h"

namespace norv::detail {

ChannelCore::ChannelCore() : admission(new Admission) {
    pthread_cond_init(&cond, nullptr);
    InitTimedCond(&ended);
    if (!net::OpenWakePipe(&wakeRead, &wakeWrite)) {
        wakeRead = -1;
        wakeWrite = -1;
    }
}

ChannelCore::~ChannelCore() {
    {
        MutexGuard hold(senderMutex);
        Unref(sender);
    }
    DropChannelTls(&tls);
    Unref(admission);
    if (wakeRead >= 0) {
        net::CloseWakePipe(wakeRead, wakeWrite);
    }
    pthread_cond_destroy(&ended);
    pthread_cond_destroy(&cond);
}

bool ChannelCore::Insert(IPCSocket1* record, const bool* ownerClosed,
                         const std::atomic<bool>* ownerStop, const std::atomic<bool>* abandoned) {
    {
        MutexGuard hold(mutex);
        // Close() sets the flag before it empties the set under this mutex: a record that
        // comes after that would never be closed, so it is refused here. CloseClient(old)
        // sets abandoned before it wakes the heartbeats under this mutex: a reconnect whose
        // connect was under way then is dropped here.
        if (!loopRunning || __atomic_load_n(ownerClosed, __ATOMIC_ACQUIRE) ||
            (ownerStop != nullptr && ownerStop->load()) ||
            (abandoned != nullptr && abandoned->load(std::memory_order_acquire))) {
            return false;
        }
        SetOwner(record, this);
        sockets.insert(record);
        if (record->serverSide == kServerSide) {
            ++totals.accepted;
        }
        try {
            arrivals.push_back(record);
        } catch (const std::bad_alloc&) {
            // The set is left as it was, so the caller still owns the record and frees it.
            sockets.erase(record);
            if (record->serverSide == kServerSide) {
                --totals.accepted;
            }
            throw;
        }
        pthread_cond_signal(&cond);
    }
    WakeLoop();
    return true;
}

Sender* ChannelCore::AcquireSender() {
    MutexGuard hold(senderMutex);
    if (sender == nullptr) {
        if (owner == nullptr) {
            return nullptr;
        }
        Sender* made = new (std::nothrow) Sender(owner);
        if (made == nullptr) {
            return nullptr;
        }
        if (!made->Start()) {
            Unref(made);
            return nullptr;
        }
        sender = made;
    }
    return Ref(sender);
}

void ChannelCore::StopSender() {
    Sender* stopping;
    {
        MutexGuard hold(senderMutex);
        owner = nullptr;
        stopping = sender;
        sender = nullptr;
    }
    if (stopping != nullptr) {
        stopping->Stop();
        Unref(stopping);
    }
}

void ChannelCore::WakeLoop() {
    if (wakeWrite >= 0) {
        net::SignalWakePipe(wakeWrite);
    }
}

bool ChannelCore::PostEnd(IPCSocket1* record) {
    {
        MutexGuard hold(mutex);
        try {
            endings.push_back(record);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    WakeLoop();
    return true;
}

void ChannelCore::WakeReceiver() {
    {
        MutexGuard hold(mutex);
        pthread_cond_broadcast(&cond);
    }
    WakeLoop();
}

void ChannelCore::WakeHeartbeats() {
    MutexGuard hold(mutex);
    pthread_cond_broadcast(&ended);
}

ChannelThreads::ChannelThreads() {
    InitTimedCond(&wake);
}

ChannelThreads::~ChannelThreads() {
    Unref(loopCore);
    pthread_cond_destroy(&wake);
}

void ChannelThreads::SetReceiveHooks(IPCChannel* channel, ReceiveHooks* hooks) {
    channel->threads_->hooks.store(hooks, std::memory_order_release);
}

void ChannelThreads::WakeReceiveLoop(IPCChannel* channel) {
    if (channel->threads_->loopCore != nullptr) {
        channel->threads_->loopCore->WakeLoop();
    }
}

bool ChannelThreads::ReceiveThreadOf(const IPCChannel* channel, pthread_t* id) {
    const JoinableThread& receive = channel->threads_->receive;
    if (!receive.Joinable()) {
        return false;
    }
    *id = receive.Id();
    return true;
}

bool ChannelThreads::Stopping(const IPCChannel* channel) {
    return LoadChannelClosed(channel) || channel->threads_->stop.load(std::memory_order_acquire);
}

void ChannelThreads::WakeSleepers() {
    MutexGuard hold(mutex);
    pthread_cond_broadcast(&wake);
    for (Heartbeat& heartbeat : heartbeats) {
        if (heartbeat.core != nullptr) {
            heartbeat.core->WakeHeartbeats();
        }
    }
}

bool ChannelThreads::SleepFor(const IPCChannel* channel, long ms) {
    const int64_t end = NanosecondsFromNow(ms);
    MutexGuard hold(mutex);
    // Close() sets the flag before it broadcasts under this mutex, so testing the flag here
    // under the mutex cannot miss the wake-up.
    while (!Stopping(channel) && WaitUntil(&wake, mutex, end)) {
    }
    return Stopping(channel);
}

}  // namespace norv::detail
