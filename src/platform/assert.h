#pragma once

// NORV_ASSERT states a rule the code relies on: who may call a function, what a buffer index may
// be, how much a partial frame may hold. Builds with NORV_ASSERTS defined (the debug and sanitizer
// presets; CMake option NORV_ASSERTS) test the rule and abort with its text on a breach, so a test
// that breaks one fails at the spot instead of corrupting state far away. Other builds compile
// the condition out entirely: it must have no side effects.
//
//   NORV_ASSERT(used <= capacity, "read index past the buffer's end");

#ifdef NORV_ASSERTS

namespace norv::detail {
// Prints "norv assert failed: <text> (<condition>) at <file>:<line>" to stderr, then aborts.
[[noreturn]] void AssertFailed(const char* condition, const char* text, const char* file,
                               int line) noexcept;
}  // namespace norv::detail

#define NORV_ASSERT(condition, text)                                            \
    do {                                                                        \
        if (!(condition))                                                       \
            ::norv::detail::AssertFailed(#condition, text, __FILE__, __LINE__); \
    } while (0)

#else

// sizeof keeps the condition type-checked (and its names "used") without evaluating it.
#define NORV_ASSERT(condition, text) \
    do {                             \
        (void)sizeof(!(condition));  \
    } while (0)

#endif
