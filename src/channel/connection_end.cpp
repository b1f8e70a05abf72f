// The transitions of a connection's end (channel/connection_end.h).
#include "channel/connection_end.h"

#include "platform/assert.h"

namespace norv::detail {

// Moves the packed end word from state to state with compare-and-swap loops and turns a reason
// into text. Each transition loads the word, checks the state it starts from, builds the successor
// here and retries if another thread changed the word in between. A reason of kEndNone replaces
// the state byte alone, so the reason and error already stored survive later steps.
uint64_t ConnectionEnd::With(uint64_t word, EndState state, int reason, int error) {
    word = (word & ~kStateMask) | static_cast<uint64_t>(state);
    if (reason != kEndNone) {
        // Only the flags are carried over, clearing the old reason and error before the new ones
        // are merged in. With the reset bit set, Ask(2, 104) turns 0x20000 into 0x6800020201.
        const uint64_t flags = word & (kShutBit | kResetBit);
        word = flags | static_cast<uint64_t>(state) |
               (static_cast<uint64_t>(reason & 0xff) << kReasonShift) |
               (static_cast<uint64_t>(static_cast<uint32_t>(error)) << kErrorShift);
    }
    return word;
}

bool ConnectionEnd::Ask(int reason, int error) {
    NORV_ASSERT(reason != kEndNone, "an end asked without a reason");
    uint64_t word = Load();
    // A failed exchange reloads word, so the state is tested again: of several threads asking at
    // once, one gets true.
    while (StateOf(word) == EndState::kOpen) {
        if (word_.compare_exchange_weak(word, With(word, EndState::kEndAsked, reason, error),
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

void ConnectionEnd::Meet(int reason, int error) {
    uint64_t word = Load();
    for (;;) {
        const EndState from = StateOf(word);
        NORV_ASSERT(from == EndState::kOpen || from == EndState::kEndAsked,
                    "an end met twice, or after its descriptor was closed");
        // Chosen afresh on each retry, since an Ask may slip in after the load; its reason must
        // then win over the arguments.
        const uint64_t met = from == EndState::kOpen ? With(word, EndState::kEndMet, reason, error)
                                                     : With(word, EndState::kEndMet, kEndNone, 0);
        if (word_.compare_exchange_weak(word, met, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
            return;
        }
    }
}

void ConnectionEnd::StartLinger() {
    uint64_t word = Load();
    for (;;) {
        NORV_ASSERT(StateOf(word) == EndState::kEndMet, "a linger of an end not met");
        // A concurrent MarkReset or MarkShut makes this exchange fail, and the retry carries the
        // new flag along.
        if (word_.compare_exchange_weak(word, With(word, EndState::kLingering, kEndNone, 0),
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
            return;
        }
    }
}

void ConnectionEnd::Release() {
    uint64_t word = Load();
    for (;;) {
        NORV_ASSERT(StateOf(word) != EndState::kReleased, "a descriptor released twice");
        // Released straight from open, the word keeps kEndNone as its reason, and a later Ask
        // returns false.
        if (word_.compare_exchange_weak(word, With(word, EndState::kReleased, kEndNone, 0),
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
            return;
        }
    }
}

// Returns string literals, which the caller must not free.
const char* EndReasonText(int reason) {
    switch (reason) {
        case kEndPeerClosed:
            return "peer closed";
        case kEndPeerReset:
            return "peer reset";
        case kEndSendTimeout:
            return "send timeout";
        case kEndIdleTimeout:
            return "idle timeout";
        case kEndFrameRefused:
            return "packet refused";
        case kEndClosedHere:
            return "closed";
        case kEndTlsError:
            return "TLS error";
        case kEndTlsTruncated:
            return "TLS truncated";
        case kEndOutOfMemory:
            return "out of memory";
        case kEndSendError:
            return "send error";
        case kEndSendQueueFull:
            return "send queue full";
        default:
            return "unknown";
    }
}

}  // namespace norv::detail
