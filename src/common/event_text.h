// The fixed-size texts of events and end reasons: the buffer size every layer uses and the one
// formatter that fills such a buffer.
#ifndef NORV_COMMON_EVENT_TEXT_H
#define NORV_COMMON_EVENT_TEXT_H

namespace norv::detail {

constexpr int kEventTextSize = 260;

// Formats like sprintf into buffer (kEventTextSize bytes, always terminated). Returns the
// number of characters written, or -1 when formatting fails.
int FormatEventText(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace norv::detail

#endif  // NORV_COMMON_EVENT_TEXT_H
