// The calling thread's text of why its last SetTls failed (IPCChannel::GetLastErrorText):
// errno names the kind of failure, this text names the file and what is wrong with it.
#ifndef NORV_COMMON_LAST_ERROR_H
#define NORV_COMMON_LAST_ERROR_H

#include <cstddef>

namespace norv::detail {

// The room of the text, terminator included; a longer reason is cut.
constexpr size_t kLastErrorTextSize = 512;

// Sets the calling thread's text like sprintf (cut to fit, always terminated).
void SetLastErrorText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Empties the calling thread's text (a call that gives reasons succeeded).
void ClearLastErrorText();
// The calling thread's text (never null; valid until the thread sets it again).
const char* LastErrorText();

}  // namespace norv::detail

#endif  // NORV_COMMON_LAST_ERROR_H
