// The receive loop's paused connections: those the layer above may not read now, which the
// loop stops watching (they stay ready, and would make every wait return at once) until the
// layer lets go of what it holds.
#include <new>

#include "channel/loop_connections.h"
#include "channel/record.h"
#include "platform/assert.h"

namespace norv::detail {

void LoopConnections::Pause(IPCSocket1* record) {
    RecordBlock* block = BlockOf(record);
    if (block->paused || record->inReadSet == 0) {
        return;
    }
    try {
        paused_.insert(record);
        resuming_.reserve(paused_.size());  // CheckPaused lists them without allocating.
    } catch (const std::bad_alloc&) {
        paused_.erase(record);
        return;  // Watched still: the loop asks again at its next readiness.
    }
    readiness_.Remove(record->fd);
    block->paused = true;
}

void LoopConnections::Unpause(IPCSocket1* record, bool watch) {
    RecordBlock* block = BlockOf(record);
    if (!block->paused) {
        return;
    }
    block->paused = false;
    const size_t erased = paused_.erase(record);
    NORV_ASSERT(erased == 1, "a paused record missing from the paused set");
    (void)erased;
    if (watch) {
        WatchAgain(record);
    }
}

void LoopConnections::WatchAgain(IPCSocket1* record) {
    if (!readiness_.Add(record->fd, record)) {
        // Without memory to watch it, it would never be read again: it ends.
        RequestEnd(record, kEndRefused);
    }
}

void LoopConnections::CheckPaused() {
    if (paused_.empty()) {
        return;
    }
    ReceiveHooks* hooks = hooks_->load(std::memory_order_acquire);
    IPCSocket1* first = nullptr;
    if (hooks != nullptr && !hooks->AdmitsAllPaused(&first)) {
        // The layer may name a record of its own that is not this loop's (a test's).
        if (first != nullptr && tracked_.count(first) != 0 && BlockOf(first)->paused) {
            Unpause(first);
        }
        return;
    }
    // All of them: the list is emptied at once rather than searched for each.
    resuming_.assign(paused_.begin(), paused_.end());
    paused_.clear();
    for (IPCSocket1* record : resuming_) {
        BlockOf(record)->paused = false;
        WatchAgain(record);
    }
}

}  // namespace norv::detail
