// Listen event helpers.
#include "channel/event.h"

namespace norv::detail {

void RaiseText(const IPCChannel* channel, IPCSocket1* socket, char* text) {
    IPCServerListenData1 event{};
    event.type = kListenMessage;
    event.socket = socket;
    event.message = text;
    RaiseEvent(LoadListenCallback(channel), &event);
}

void RaiseCallbackException(const ListenTarget& target, IPCSocket1* socket, const char* what) {
    // The event points into this stack buffer, so the text is valid only during the call.
    char text[kEventTextSize] = {};
    FormatEventText(text, "callback exception: %s", what != nullptr ? what : "unknown");
    IPCServerListenData1 event{};
    event.type = kListenMessage;
    event.socket = socket;
    event.message = text;
    try {
        // Not RaiseEvent, which would answer a second throw by calling this function again,
        // without end if the callback throws each time.
        CallTarget(target, &event);
    } catch (...) {
        // A listen callback that throws on this report too: nothing more can be told.
    }
}

void ReportCallbackException(const IPCChannel* channel, IPCSocket1* socket, const char* what) {
    RaiseCallbackException(LoadListenCallback(channel), socket, what);
}

}  // namespace norv::detail
