// Listen events: the text formatter and the one way events reach the listen callback.
#ifndef NORV_CHANNEL_EVENT_H
#define NORV_CHANNEL_EVENT_H

#include <norv/ipc.h>

namespace norv::detail {

constexpr int kEventTextSize = 260;

// Formats like sprintf into buffer (kEventTextSize bytes, always terminated). Returns the
// number of characters written, or -1 when formatting fails.
int FormatEventText(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Calls callback with event unless it is null; its result, or 0 without a callback.
inline int RaiseEvent(IPCListenCallback callback, IPCServerListenData1* event) {
    return callback != nullptr ? callback(event) : 0;
}

// The channel's listen callback, read atomically (the application may replace it any time).
inline IPCListenCallback LoadListenCallback(const IPCChannel* channel) {
    return __atomic_load_n(&channel->listenCallback, __ATOMIC_ACQUIRE);
}

// Raises a kind 4 text with socket through the channel's current callback. text is a
// kEventTextSize buffer of the caller's.
void RaiseText(const IPCChannel* channel, IPCSocket1* socket, char* text);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_EVENT_H
