// Listen event helpers.
#include "channel/event.h"

#include <cstdarg>
#include <cstdio>


namespace norv::detail {

int FormatEventText(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, kEventTextSize, format, args);
    va_end(args);
    if (n < 0) {
        return -1;
    }
    return n < kEventTextSize ? n : kEventTextSize - 1;
}

void RaiseText(const IPCChannel* channel, IPCSocket1* socket, char* text) {
    IPCServerListenData1 event{};
    event.type = kListenMessage;
    event.socket = socket;
    event.message = text;
    RaiseEvent(LoadListenCallback(channel), &event);
}

}  // namespace norv::detail
