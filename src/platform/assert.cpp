/*
 * Prints the broken rule, then kills the process; empty unless NORV_ASSERTS is defined.
 */
#include "platform/assert.h"

#ifdef NORV_ASSERTS

#include <cstdio>
#include <cstdlib>

namespace norv::detail {

void AssertFailed(const char* condition, const char* text, const char* file, int line) noexcept {
    std::fprintf(stderr, "norv assert failed: %s (%s) at %s:%d\n", text, condition, file, line);
    // abort() need not flush stdio buffers.
    std::fflush(stderr);
    std::abort();
}

}  // namespace norv::detail

#endif
