// The replaced allocation functions behind alloc_failure.h. Memory comes from glibc's own
// allocator (__libc_malloc and friends) where malloc itself is replaced, and from malloc under
// a sanitizer, whose runtime replaces malloc and keeps its checks.
#include "oom/alloc_failure.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NORV_TEST_SANITIZED 1
#endif
#endif

// Whose operator new and delete the program has. Clang links a sanitizer's runtime statically
// (libclang_rt.*_cxx.a), and the archive's own definitions of every form of operator new and
// delete then clash with a second set here: the binary would not link. There the replacement
// is left out and the tests skip (NewFailuresAvailable). GCC links its runtimes as shared
// libraries, whose definitions this executable's replace as any program's do, so the sanitizer
// builds with GCC (the asan and tsan presets among them) keep the replacement.
#if defined(NORV_TEST_SANITIZED) && defined(__clang__)
#define NORV_TEST_RUNTIME_OWNS_NEW 1
#endif

#if !defined(NORV_TEST_SANITIZED)
// Declared by hand, since glibc's headers do not offer these names. Calling them keeps the
// replaced malloc below from calling itself.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void __libc_free(void* block);
#endif

namespace norv_test {
namespace {

// 0: nothing armed; else 1 + the Allocator whose allocation is to fail.
std::atomic<int> g_armed{0};
std::atomic<int64_t> g_countdown{0};
std::atomic<size_t> g_size{0};
std::atomic<size_t> g_failures{0};
// Set while an ExemptFromFailures lives on this thread.
thread_local bool t_exempt = false;

// True for the one allocation that is to fail; the fast path is one relaxed load. Unused where
// neither malloc nor operator new is replaced.
[[maybe_unused]] bool ShouldFail(Allocator allocator, size_t size) {
    if (g_armed.load(std::memory_order_relaxed) != 1 + static_cast<int>(allocator)) {
        return false;
    }
    if (t_exempt) {
        return false;
    }
    const size_t only = g_size.load(std::memory_order_relaxed);
    if (only != 0 && size != only) {
        return false;
    }
    if (g_countdown.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return false;
    }
    g_armed.store(0, std::memory_order_relaxed);
    g_failures.fetch_add(1, std::memory_order_relaxed);
    return true;
}

#if !defined(NORV_TEST_RUNTIME_OWNS_NEW)
// A request for 0 bytes becomes 1, because malloc(0) may return null and NewOrThrow would take
// that for exhausted memory. Going past the replaced malloc also keeps operator new out of the
// kMalloc count.
void* RawAllocate(size_t size) {
#if defined(NORV_TEST_SANITIZED)
    return std::malloc(size == 0 ? 1 : size);
#else
    return __libc_malloc(size == 0 ? 1 : size);
#endif
}

void RawFree(void* block) {
#if defined(NORV_TEST_SANITIZED)
    std::free(block);
#else
    __libc_free(block);
#endif
}

void* NewOrThrow(size_t size) {
    if (ShouldFail(Allocator::kNew, size)) {
        throw std::bad_alloc();
    }
    void* block = RawAllocate(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* NewOrNull(size_t size) noexcept {
    if (ShouldFail(Allocator::kNew, size)) {
        return nullptr;
    }
    return RawAllocate(size);
}
#endif

}  // namespace

void FailAllocation(Allocator allocator, size_t n, size_t size) {
    // Disarmed first and armed last, so size and countdown change while nothing is armed.
    g_armed.store(0, std::memory_order_relaxed);
    g_size.store(size, std::memory_order_relaxed);
    g_countdown.store(static_cast<int64_t>(n), std::memory_order_relaxed);
    g_armed.store(1 + static_cast<int>(allocator), std::memory_order_release);
}

ExemptFromFailures::ExemptFromFailures() : outer_(t_exempt) {
    t_exempt = true;
}

ExemptFromFailures::~ExemptFromFailures() {
    t_exempt = outer_;
}

void ClearAllocationFailure() {
    g_armed.store(0, std::memory_order_relaxed);
}

size_t InjectedFailures() {
    return g_failures.load(std::memory_order_relaxed);
}

bool NewFailuresAvailable() {
#if defined(NORV_TEST_RUNTIME_OWNS_NEW)
    return false;
#else
    return true;
#endif
}

bool MallocFailuresAvailable() {
#if defined(NORV_TEST_SANITIZED)
    // The malloc family below is compiled out here, so arming kMalloc would never fire.
    return false;
#else
    return true;
#endif
}

}  // namespace norv_test

#if !defined(NORV_TEST_RUNTIME_OWNS_NEW)
using norv_test::NewOrNull;
using norv_test::NewOrThrow;
using norv_test::RawFree;

void* operator new(size_t size) {
    return NewOrThrow(size);
}
void* operator new[](size_t size) {
    return NewOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return NewOrNull(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return NewOrNull(size);
}
void operator delete(void* block) noexcept {
    RawFree(block);
}
void operator delete[](void* block) noexcept {
    RawFree(block);
}
void operator delete(void* block, size_t) noexcept {
    RawFree(block);
}
void operator delete[](void* block, size_t) noexcept {
    RawFree(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    RawFree(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    RawFree(block);
}
#endif

#if !defined(NORV_TEST_SANITIZED)
extern "C" void* malloc(size_t size) {
    if (norv_test::ShouldFail(norv_test::Allocator::kMalloc, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
    size_t total = 0;
    // The size filter sees the product: 4 items of 10 bytes match 40. An overflowing product uses
    // up no count and is left to __libc_calloc to refuse.
    if (!__builtin_mul_overflow(count, size, &total) &&
        norv_test::ShouldFail(norv_test::Allocator::kMalloc, total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size) {
    // Compared with the new total size, not the growth. On an injected failure the old block stays
    // valid and still belongs to the caller.
    if (norv_test::ShouldFail(norv_test::Allocator::kMalloc, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(block, size);
}
#endif
