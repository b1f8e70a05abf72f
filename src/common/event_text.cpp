// The event text formatter.
#include "common/event_text.h"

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

}  // namespace norv::detail
