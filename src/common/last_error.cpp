// The calling thread's text of why its last SetTls failed.
#include "common/last_error.h"

#include <cstdarg>
#include <cstdio>

namespace norv::detail {
namespace {

// One per thread, so that two threads' failures never mix; static storage, so that setting it
// never allocates (a reason may be for want of memory).
thread_local char lastErrorText[kLastErrorTextSize];

}  // namespace

void SetLastErrorText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(lastErrorText, sizeof lastErrorText, format, args) < 0) {
        lastErrorText[0] = '\0';
    }
    va_end(args);
}

void ClearLastErrorText() {
    lastErrorText[0] = '\0';
}

const char* LastErrorText() {
    return lastErrorText;
}

}  // namespace norv::detail
