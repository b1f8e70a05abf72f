// HeartbeatLoop: the thread that keeps each client connection alive.
//   One heartbeat thread per client connection, started by CreateClient (StartHeartbeat) and
//   owned (and joined) by the object that made the connection. Each pass checks that the record
//   is still in the set and open, sleeps one period on the core's `ended` condition (Close(),
//   the destructor and the end of the connection wake it, and it then ends without events or a
//   send, so that a channel that reconnects often keeps no idle thread per ended connection),
//   raises kListenHeartbeatTick, and when the period saw no activity raises kListenHeartbeatDue
//   and, unless the callback declines, sends the 8-byte heartbeat under the record's send
//   mutex. Holds clientMutex only for the membership tests (the sleep waits on `ended` with it,
//   released while waiting).
//   With SetReconnect, a connection that ended other than by the application's CloseClient or
//   Close is made again by the same thread (Reconnect, channel/connect.cpp), which then serves
//   the new record.
#include "channel/heartbeat.h"

#include <norv/ipc.h>

#include <atomic>
#include <list>
#include <new>

#include "channel/activity.h"
#include "channel/channel_core.h"
#include "channel/connect.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/send.h"
#include "channel/send_queue.h"
#include "lock/mutex_guard.h"
#include "lock/timed_wait.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace norv::detail {
namespace {

std::atomic<long> g_interval_ms{kHeartbeatIntervalMs};

struct HeartbeatArgs {
    IPCSocket1* socket;
    IPCChannel* channel;
    ChannelCore* core;  // Referenced for the thread's lifetime.
    std::atomic<bool>* done;
};

bool InSetAndOpen(ChannelCore* core, IPCSocket1* record) {
    MutexGuard hold(core->mutex);
    return core->sockets.count(record) != 0 && LoadClosed(record) == 0;
}

// The heartbeat has nothing more to do: the channel stops, or the connection left the set, was
// closed, or lost its receive loop.
bool HeartbeatOverLocked(const IPCChannel* channel, ChannelCore* core, IPCSocket1* record)
    REQUIRES(core->mutex) {
    return ChannelThreads::Stopping(channel) || !core->loopRunning ||
           core->sockets.count(record) == 0 || LoadClosed(record) != 0;
}

// Sleeps one period; true when the heartbeat is over instead. Whoever ends the connection or
// stops the channel changes what HeartbeatOverLocked() tests before it broadcasts `ended` under the
// core's mutex, so testing under that mutex cannot miss the wake-up. SetHeartbeatInterval
// broadcasts it too: the period is measured from the start of the sleep with the interval read at
// each wake-up, so a shorter one takes effect at once and 0 sleeps until the interval or the
// connection changes.
bool SleepOnePeriod(const IPCChannel* channel, ChannelCore* core, IPCSocket1* record) {
    const int64_t start = MonotonicNanoseconds();
    MutexGuard hold(core->mutex);
    while (!HeartbeatOverLocked(channel, core, record)) {
        const long interval = HeartbeatInterval(core);
        const int64_t end =
            interval == 0 ? kNoDeadline : start + interval * kNanosecondsPerMillisecond;
        if (!WaitUntil(&core->ended, core->mutex, end)) {
            break;
        }
    }
    return HeartbeatOverLocked(channel, core, record);
}

// Sends the heartbeat unless the record or channel was closed meanwhile, as any send: under the
// record's send mutex (which keeps the descriptor from being closed during the send) and the
// channel's send timeout (a heartbeat cut short ends the connection). A record closed between
// the test and the send only makes the send fail on its shut descriptor.
void SendHeartbeat(const IPCChannel* channel, IPCSocket1* record) {
    if (LoadClosed(record) != 0 || ChannelThreads::Stopping(channel)) {
        return;
    }
    iovec part{const_cast<char*>(kHeartbeatMessage), sizeof kHeartbeatMessage};
    SendAll(record, &part, 1, ChannelThreads::SendTimeoutMs(channel), channel);
}

}  // namespace

void SetHeartbeatIntervalForTesting(long ms) {
    g_interval_ms.store(ms > 0 ? ms : kHeartbeatIntervalMs);
}

long HeartbeatInterval(const ChannelCore* core) {
    int set = core->heartbeatIntervalMs.load(std::memory_order_relaxed);
    return set == ChannelCore::kDefaultHeartbeat ? g_interval_ms.load() : set;
}

void* ChannelThreads::HeartbeatLoop(void* raw) noexcept {
    HeartbeatArgs* args = static_cast<HeartbeatArgs*>(raw);
    IPCSocket1* record = args->socket;
    IPCChannel* channel = args->channel;
    ChannelCore* core = args->core;
    std::atomic<bool>* done = args->done;
    delete args;

    int32_t tick = 0;
    while (!Stopping(channel)) {
        if (!InSetAndOpen(core, record) || SleepOnePeriod(channel, core, record)) {
            // The connection ended (or the channel stops, which Reconnect sees at once).
            IPCSocket1* old = record;
            record = Reconnect(channel, &channel->threads_->stop, core, old);
            if (record == nullptr) {
                record = old;  // Let go of below.
                break;
            }
            // The frames still queued go out first on the new connection.
            MoveQueue(old, record);
            ReleaseHold(old);
            tick = 0;
            IPCServerListenData1 event{};
            event.type = kListenReconnected;
            event.socket = record;
            RaiseEvent(LoadListenCallback(channel), &event);
            continue;
        }
        tick = NextTick(tick);
        IPCServerListenData1 event{};
        event.type = kListenHeartbeatTick;
        event.socket = record;
        event.tick = tick;
        RaiseEvent(LoadListenCallback(channel), &event);
        if (TakeActivity(record) != 0) {
            continue;
        }
        event.type = kListenHeartbeatDue;
        // No callback counts as 0: the heartbeat is sent.
        if (RaiseEvent(LoadListenCallback(channel), &event) == 0) {
            SendHeartbeat(channel, record);
        }
    }
    // Frames kept for a new connection that is not coming are freed.
    DropQueue(record);
    ReleaseHold(record);
    detail::Unref(core);
    done->store(true, std::memory_order_release);
    return nullptr;
}

void ChannelThreads::StartHeartbeat(IPCChannel* channel, IPCSocket1* record) {
    ChannelThreads* self = channel->threads_;
    // Ended heartbeat threads are joined here (outside the lock, once spliced out), so a
    // long-lived channel keeps no dead threads. The new thread is started under the lock so
    // that no other caller can reap its entry before it is set up.
    std::list<Heartbeat> ended;
    {
        MutexGuard hold(self->mutex);
        auto& list = self->heartbeats;
        for (auto it = list.begin(); it != list.end();) {
            auto next = std::next(it);
            if (it->done.load(std::memory_order_acquire)) {
                ended.splice(ended.end(), list, it);
            }
            it = next;
        }
        Heartbeat& entry = list.emplace_back();
        entry.core = Ref(channel->core_);
        auto* args =
            new (std::nothrow) HeartbeatArgs{record, channel, Ref(channel->core_), &entry.done};
        if (args == nullptr || !entry.thread.Start(&HeartbeatLoop, args)) {
            // The connection works without its heartbeat; only the keep-alive is lost.
            if (args != nullptr) {
                Unref(args->core);
                delete args;
            }
            entry.done.store(true);
            ReleaseHold(record);
        }
    }
}

}  // namespace norv::detail
