// Listen events: the one way events reach the listen callback, of
// either kind (the plain function of SetPAsycServerListenCallback or the std::function of
// SetListenHandler).
#ifndef NORV_CHANNEL_EVENT_H
#define NORV_CHANNEL_EVENT_H

#include <norv/ipc.h>

#include <exception>
#include <memory>
#include <utility>

#include "channel/handler_slot.h"
#include "channel/stream.h"
#include "common/event_text.h"

namespace norv::detail {

static_assert(kEventTextSize == kStreamReasonSize, "a stream's reason is an event's text");

// The listen handler slot of one channel object (see channel/handler_slot.h). Owned by the
// object; read by the threads that object started.
struct ListenSlot : HandlerSlot<int(IPCServerListenData1*)> {
    // The slot of channel. Any thread.
    static ListenSlot& Of(const IPCChannel* channel) { return *channel->listenSlot_; }
};

// The listen callback as one thread read it at one moment: the plain function, or a copy of
// the handler (which it keeps alive), or neither.
struct ListenTarget {
    IPCListenCallback callback = nullptr;
    ListenSlot::Shared handler;

    bool Empty() const { return callback == nullptr && handler == nullptr; }
};

// Calls target with event unless it is empty; its result, or 0 without a callback. An
// exception is let through.
inline int CallTarget(const ListenTarget& target, IPCServerListenData1* event) {
    if (target.callback != nullptr) {
        return target.callback(event);
    }
    return target.handler != nullptr ? (*target.handler)(event) : 0;
}

// Raises the kind 4 text "callback exception: <what>" (socket = the endpoint the failed
// callback was given) through target; an exception from that call is dropped.
void RaiseCallbackException(const ListenTarget& target, IPCSocket1* socket, const char* what);

// Calls target with event unless it is empty; its result, or 0 without a callback. An
// exception that leaves the callback stops at this boundary (the library's threads must go on):
// it is reported with RaiseCallbackException through the same target, and counts as 0.
inline int RaiseEvent(const ListenTarget& target, IPCServerListenData1* event) {
    try {
        return CallTarget(target, event);
    } catch (const std::exception& e) {
        RaiseCallbackException(target, event->socket, e.what());
    } catch (...) {
        RaiseCallbackException(target, event->socket, "unknown");
    }
    return 0;
}

// The channel's listen callback as it is now (the application may replace it any time). The
// plain function costs one atomic load; the handler, a copy of its shared_ptr under the slot's
// mutex. "No callback" is only the answer when, at one moment, none was set (see
// HandlerSlot::Resolve).
inline ListenTarget LoadListenCallback(const IPCChannel* channel) {
    ListenTarget target;
    target.callback = __atomic_load_n(&channel->listenCallback, __ATOMIC_ACQUIRE);
    if (target.callback != nullptr) {
        return target;
    }
    const ListenSlot& slot = ListenSlot::Of(channel);
    auto found = slot.Resolve(&channel->listenCallback, [&slot](uint64_t* generation) {
        *generation = slot.Generation();
        return slot.Load();
    });
    target.handler = std::move(found.handler);
    target.callback = found.pointer;
    return target;
}

// Raises a kind 4 text with socket through the channel's current callback. text is a
// kEventTextSize buffer of the caller's.
void RaiseText(const IPCChannel* channel, IPCSocket1* socket, char* text);

// RaiseCallbackException through the channel's current listen callback: for an exception that
// left a callback other than the listen callback (the packet callback or handler, the end
// handler, ProcessReceiveData of a derived class).
void ReportCallbackException(const IPCChannel* channel, IPCSocket1* socket, const char* what);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_EVENT_H
