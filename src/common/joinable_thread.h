// A move-only owner of one pthread: started with Start(), joined by its destructor.
#ifndef NORV_COMMON_JOINABLE_THREAD_H
#define NORV_COMMON_JOINABLE_THREAD_H

#include <pthread.h>

namespace norv::detail {

class JoinableThread {
  public:
    JoinableThread() = default;
    JoinableThread(JoinableThread&& other) noexcept
        : thread_(other.thread_), joinable_(other.joinable_) {
        other.joinable_ = false;
    }
    JoinableThread& operator=(JoinableThread&& other) noexcept {
        if (this != &other) {
            Join();
            thread_ = other.thread_;
            joinable_ = other.joinable_;
            other.joinable_ = false;
        }
        return *this;
    }
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;
    ~JoinableThread() { Join(); }

    // Starts routine(arg) with default attributes. False when no thread could be made.
    bool Start(void* (*routine)(void*), void* arg) {
        Join();
        joinable_ = pthread_create(&thread_, nullptr, routine, arg) == 0;
        return joinable_;
    }

    // Waits for the thread to end. A thread cannot wait for itself: called on the thread itself
    // (a channel destroyed from its own callback), it lets the thread go instead of deadlocking.
    void Join() {
        if (!joinable_) {
            return;
        }
        joinable_ = false;
        if (pthread_equal(thread_, pthread_self())) {
            pthread_detach(thread_);
            return;
        }
        pthread_join(thread_, nullptr);
    }

    bool Joinable() const { return joinable_; }
    // The thread's id; meaningful while Joinable().
    pthread_t Id() const { return thread_; }

  private:
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace norv::detail

#endif  // NORV_COMMON_JOINABLE_THREAD_H
