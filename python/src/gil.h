// The rules by which the module's C++ code meets the interpreter lock (GIL).
//
//   - A call that can block (connect, send, recv, close) gives the GIL up around the library call
//     with WithoutGil, never with a scoped object: at interpreter exit Python ends a daemon thread
//     that asks for the GIL back by unwinding it, and an unwind out of a destructor (noexcept)
//     would abort the process.
//   - The library's threads take the GIL with CallbackScope, and only while Python still runs
//     (Running()): the atexit hook of the module clears Running(), closes every channel, and
//     waits for every thread that holds or asks for the GIL, for every reaper (also one started
//     by a callback while the hook waited) and for every release of a pinned thread state. Once
//     the hook has returned, no library thread touches the interpreter again: a thread that ends
//     later leaves its thread state to the interpreter.
//   - CallbackScope also marks the thread as being inside a callback of its channel, so that a
//     close() or a last reference dropped there never waits for the very thread it runs on.
#ifndef NORV_PYTHON_GIL_H
#define NORV_PYTHON_GIL_H

#include <Python.h>

#include <atomic>
#include <type_traits>
#include <utility>

namespace norv::python {

// Cleared by the atexit hook before it closes the channels; read by the library's threads before
// they ask for the GIL.
extern std::atomic<bool> g_running;

inline bool Running() {
    return g_running.load(std::memory_order_acquire);
}

// Runs f() with the GIL released and returns its result; the caller holds the GIL. f must not
// raise Python errors (it runs without the GIL); a C++ exception from it passes on with the GIL
// taken back.
template <class F>
auto WithoutGil(F&& f) -> decltype(f()) {
    PyThreadState* state = PyEval_SaveThread();
    // PyEval_RestoreThread stays outside the try: the unwinding of a daemon thread at exit
    // starts there and must not be caught.
    if constexpr (std::is_void_v<decltype(f())>) {
        try {
            f();
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
    } else {
        decltype(f()) result{};
        try {
            result = f();
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
        return result;
    }
}

// Holds the GIL on one of the library's threads for one callback, and marks the thread as inside
// a callback of owner (a channel's shared state) for as long; the atexit hook waits for every
// scope to end. Entered() is false, and the scope neither takes the GIL nor marks the thread,
// when the interpreter is exiting (Running() was cleared). Nests: a callback may run another
// channel's calls, and the marks of both stay.
class CallbackScope {
  public:
    explicit CallbackScope(const void* owner);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // Whether the scope holds the GIL: run Python only when it does.
    bool Entered() const { return entered_; }

    // Whether the calling thread runs inside a callback of owner.
    static bool Inside(const void* owner);

  private:
    PyGILState_STATE gil_;
    const void* owner_;
    const CallbackScope* outer_;  // The scope this one nests in on the same thread, or null.
    bool entered_ = false;
};

}  // namespace norv::python

#endif  // NORV_PYTHON_GIL_H
