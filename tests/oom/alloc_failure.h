// Allocation failures on request, for the whole process of the test binary that links this:
// its replacements of the global operator new and new[] (and, outside the sanitizer builds,
// whose runtimes own them, of malloc, calloc and realloc) make the one allocation a test names
// fail, so that a test reaches the library's paths for a failed allocation on any thread.
// Where a sanitizer's runtime is linked in statically (clang's -fsanitize=address or thread),
// operator new is the runtime's too: nothing is replaced, and every test starts with
// NORV_TEST_SKIP_WITHOUT_NEW_FAILURES so that it skips there.
#ifndef NORV_TESTS_OOM_ALLOC_FAILURE_H
#define NORV_TESTS_OOM_ALLOC_FAILURE_H

#include <cstddef>

namespace norv_test {

enum class Allocator {
    kNew,     // operator new and new[], every form: the throwing ones throw std::bad_alloc, the
              // nothrow ones return null.
    kMalloc,  // malloc, calloc and realloc: null with errno ENOMEM.
};

// The n-th allocation (n >= 1) from now on through allocator, counting only those of exactly
// size bytes (0: of any size), fails; then allocations succeed again. Any thread.
void FailAllocation(Allocator allocator, size_t n, size_t size = 0);
// While one lives on a thread, no allocation of that thread counts or fails: for a test's own
// bookkeeping (its event and packet logs), which runs on the library's threads and would
// otherwise take a failure armed for the library. Nests.
class ExemptFromFailures {
  public:
    ExemptFromFailures();
    ~ExemptFromFailures();
    ExemptFromFailures(const ExemptFromFailures&) = delete;
    ExemptFromFailures& operator=(const ExemptFromFailures&) = delete;

  private:
    bool outer_;
};
// Disarms a failure that has not happened yet.
void ClearAllocationFailure();
// How many allocations were made to fail since the process started.
size_t InjectedFailures();
// Whether malloc, calloc and realloc can be made to fail in this build.
bool MallocFailuresAvailable();
// Whether operator new can be made to fail in this build: not where it is a statically linked
// sanitizer runtime's own.
bool NewFailuresAvailable();

}  // namespace norv_test

// Skips the test that runs it (in its body or its fixture's SetUp), with the reason, where
// operator new cannot be made to fail in this build.
#define NORV_TEST_SKIP_WITHOUT_NEW_FAILURES()                                            \
    do {                                                                                 \
        if (!::norv_test::NewFailuresAvailable()) {                                      \
            GTEST_SKIP() << "operator new is the sanitizer runtime's own in this build " \
                            "(linked statically): no allocation can be made to fail";    \
        }                                                                                \
    } while (0)

#endif  // NORV_TESTS_OOM_ALLOC_FAILURE_H
