// HandlerSlot: where a channel keeps the std::function kind of one of its callbacks, beside the
// plain function pointer member that the designed setter stores.
//
// Exactly one kind is set at a time (or neither). The pointer member stays what the threads read
// first, with one atomic load, so the plain-pointer path costs that load alone; only when it is
// null does a thread look at the slot. A reader copies the handler's shared_ptr, so a call in
// progress keeps the handler it started with alive while another thread replaces it.
//
// Ordering. Setters are serialised by mutex_, and every one bumps the generation. Replace()
// publishes a new handler (and the generation) before it clears the pointer, and a new pointer
// before it clears the handler (and bumps the generation). A reader that saw the pointer null
// and then no handler loads the pointer once more (Resolve); if that is null too, it compares
// the generation with the one it read before its looks: unchanged, neither kind was set at that
// moment; changed, a setter switched kinds in between and the reader looks again. So a stream
// of switches between two non-null callbacks never makes a reader see "no callback".
#ifndef NORV_CHANNEL_HANDLER_SLOT_H
#define NORV_CHANNEL_HANDLER_SLOT_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "lock/mutex_guard.h"

namespace norv::detail {

template <class Signature>
class HandlerSlot {
  public:
    using Handler = std::function<Signature>;
    using Shared = std::shared_ptr<const Handler>;
    using Pointer = Signature*;

    HandlerSlot() = default;
    HandlerSlot(const HandlerSlot&) = delete;
    HandlerSlot& operator=(const HandlerSlot&) = delete;

    // Makes handler (when not null) or else pointer the callback; the other kind is cleared.
    // *member is the channel's public pointer member, read by the threads with atomic loads.
    // Any thread. The handler that is replaced is released after mutex_ is let go, so that
    // destructors of what it captured may call into the library.
    void Replace(Pointer* member, Pointer pointer, Shared handler) {
        Shared old;
        {
            MutexGuard hold(mutex_);
            old.swap(handler_);
            if (handler != nullptr) {
                handler_ = std::move(handler);
                PublishLocked();
                __atomic_store_n(member, static_cast<Pointer>(nullptr), __ATOMIC_RELEASE);
            } else {
                __atomic_store_n(member, pointer, __ATOMIC_RELEASE);
                PublishLocked();
            }
        }
    }

    // Copies both kinds of other's callback (other's *otherMember and handler, as one state)
    // into this slot and *member. Any thread. Takes other's mutex, then, after letting it go,
    // this one's: two copies made in opposite directions at once cannot deadlock.
    void CopyFrom(const HandlerSlot& other, const Pointer* otherMember, Pointer* member) {
        Pointer pointer;
        Shared handler;
        {
            MutexGuard hold(other.mutex_);
            pointer = __atomic_load_n(otherMember, __ATOMIC_ACQUIRE);
            handler = other.handler_;
        }
        Replace(member, pointer, std::move(handler));
    }

    // The current handler, or null. Cheap when none is set (one atomic load); otherwise takes
    // mutex_ to copy the shared_ptr. Any thread.
    Shared Load() const {
        if (!set_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        MutexGuard hold(mutex_);
        return handler_;
    }

    // As Load(), also giving the generation it belongs to. Any thread.
    Shared Load(uint64_t* generation) const {
        MutexGuard hold(mutex_);
        *generation = generation_.load(std::memory_order_relaxed);
        return handler_;
    }

    // Changes with every Replace: a reader that cached a handler with its generation may keep
    // using it while Generation() still gives that value. One atomic load.
    uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

    // What a reader found: a handler, or else a pointer, or neither.
    template <class HandlerRef>
    struct Found {
        HandlerRef handler;
        Pointer pointer;
    };

    // The callback for a reader that saw the pointer member *member null (see the ordering
    // note). loadHandler(&generation) gives the handler set now (null: none), having read the
    // generation it belongs to first. When it gives none, *member is loaded again; when that is
    // null too and the generation is unchanged, neither kind was set at that moment; otherwise
    // a setter switched kinds between the looks, and they are taken again (each repetition
    // needs another call of a setter). Any thread.
    template <class LoadHandler>
    auto Resolve(const Pointer* member, LoadHandler&& loadHandler) const
        -> Found<decltype(loadHandler(static_cast<uint64_t*>(nullptr)))> {
        for (;;) {
            uint64_t generation = 0;
            auto handler = loadHandler(&generation);
            if (handler != nullptr) {
                return {handler, nullptr};
            }
            Pointer pointer = __atomic_load_n(member, __ATOMIC_ACQUIRE);
            if (pointer != nullptr || Generation() == generation) {
                return {nullptr, pointer};
            }
        }
    }

  private:
    void PublishLocked() REQUIRES(mutex_) {
        set_.store(handler_ != nullptr, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }

    mutable Mutex mutex_;  // Guards handler_; serialises Replace. Leaf: held only to copy or swap
                           // pointers, never across a call.
    Shared handler_ GUARDED_BY(mutex_);
    std::atomic<bool> set_{false};         // handler_ != nullptr, readable without mutex_.
    std::atomic<uint64_t> generation_{0};  // Bumped under mutex_ by every Replace.
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_HANDLER_SLOT_H
