// Intrusive reference counts for state shared by copies of a channel and by its threads.
#ifndef NORV_COMMON_REF_COUNTED_H
#define NORV_COMMON_REF_COUNTED_H

#include <atomic>

namespace norv::detail {

// Starts with one reference, the creator's.
struct RefCounted {
    std::atomic<int> refs{1};
};

// Adds a reference to object and returns it.
template <class T>
T* Ref(T* object) {
    object->refs.fetch_add(1, std::memory_order_relaxed);
    return object;
}

// Drops a reference; the last one deletes object. Null is ignored.
template <class T>
void Unref(T* object) {
    if (object != nullptr && object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete object;
    }
}

}  // namespace norv::detail

#endif  // NORV_COMMON_REF_COUNTED_H
