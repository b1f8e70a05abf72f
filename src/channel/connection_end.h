// The end of a connection as one state machine, kept in its record (RecordBlock::end).
//
//   open ──Ask──▶ end asked ──Meet──▶ end met ──StartLinger──▶ lingering
//     └─────────────Meet─────────────▶  │                         │
//                                      └────────Release─────────▶ released ◀┘
//
// Open: the connection carries bytes. End asked: this side ended it (a send timeout, a refused
// frame, a close, ...) and the receive loop has not met that end yet; any thread asks. End met:
// the receive loop met the end (the one asked, or the peer's, or a broken stream), took the
// record out of the set and told the layers above. Lingering: the loop still reads and drops
// what the peer sends until the peer's end arrives or the linger runs out. Released: the
// descriptor is closed. Beside the state it keeps why the connection ended (the first reason
// wins: an end asked keeps its reason when the loop meets it), the system's error code behind
// that, and two facts about the descriptor: shut (shutdown() was called on it) and reset (the
// connection is to end with a reset rather than a clean end of its stream).
//
// Threads: Ask, MarkReset and the readers on any thread; MarkShut under the record's fdMutex;
// Meet, StartLinger on the receive thread; Release by the descriptor's owning thread, under the
// record's fdMutex and send mutex (so a reader holding either sees released stay as it is).
// Every change is one atomic update of a single word, so readers never see half a transition.
#ifndef NORV_CHANNEL_CONNECTION_END_H
#define NORV_CHANNEL_CONNECTION_END_H

#include <norv/ipc.h>

#include <atomic>
#include <cstdint>

namespace norv::detail {

// Where a connection is on its way to its end; see the diagram above.
enum class EndState : uint8_t { kOpen, kEndAsked, kEndMet, kLingering, kReleased };

// No reason yet: the connection is open. The reasons themselves are IPCEndReason values, which
// start at 1.
constexpr int kEndNone = 0;

// The library's names of the reasons an end of this side gives.
constexpr IPCEndReason kEndRefused = kEndFrameRefused;
constexpr IPCEndReason kEndIdle = kEndIdleTimeout;
constexpr IPCEndReason kEndClosed = kEndClosedHere;
constexpr IPCEndReason kEndNoMemory = kEndOutOfMemory;
constexpr IPCEndReason kEndQueueFull = kEndSendQueueFull;

// The state, reason and error of one connection's end. Move-only, as a record's descriptor is:
// the end belongs to one record.
class ConnectionEnd {
  public:
    ConnectionEnd() = default;
    ConnectionEnd(ConnectionEnd&& other) noexcept
        : word_(other.word_.exchange(0, std::memory_order_acq_rel)) {}
    ConnectionEnd& operator=(ConnectionEnd&& other) noexcept {
        if (this != &other) {
            word_.store(other.word_.exchange(0, std::memory_order_acq_rel),
                        std::memory_order_release);
        }
        return *this;
    }
    ConnectionEnd(const ConnectionEnd&) = delete;
    ConnectionEnd& operator=(const ConnectionEnd&) = delete;

    EndState State() const { return StateOf(Load()); }
    // kEndNone while open, else the IPCEndReason of the end.
    int Reason() const { return ReasonOf(Load()); }
    // The system's error code behind the end (errno values), 0 where none.
    int Error() const { return static_cast<int32_t>(Load() >> kErrorShift); }
    bool IsOpen() const { return State() == EndState::kOpen; }
    // True once an end was asked or met: nothing more of the connection is delivered.
    bool Ending() const { return State() != EndState::kOpen; }
    bool Lingering() const { return State() == EndState::kLingering; }
    bool Released() const { return State() == EndState::kReleased; }
    bool Shut() const { return (Load() & kShutBit) != 0; }
    bool EndsWithReset() const { return (Load() & kResetBit) != 0; }

    // open -> end asked, for reason (an IPCEndReason) with error. True when this call asked the
    // end; false, changing nothing, once the connection is no longer open (an end asked or met
    // before keeps its reason). Any thread.
    bool Ask(int reason, int error = 0);

    // open or end asked -> end met. The end asked keeps its reason and error; an open connection
    // takes reason and error (the peer's end, a broken stream). Receive thread.
    void Meet(int reason, int error);

    // end met -> lingering. Receive thread.
    void StartLinger();

    // any state but released -> released: the descriptor is closed. The owning thread, under the
    // record's fdMutex and send mutex.
    void Release();

    // The connection ends with a reset. Any thread; stays set.
    void MarkReset() { word_.fetch_or(kResetBit, std::memory_order_acq_rel); }
    // shutdown() was called on the descriptor. Under the record's fdMutex; stays set.
    void MarkShut() { word_.fetch_or(kShutBit, std::memory_order_acq_rel); }

  private:
    // One word: the state in bits 0-7, the reason in 8-15, the flags in 16-23, the error in
    // 32-63.
    static constexpr uint64_t kStateMask = 0xff;
    static constexpr int kReasonShift = 8;
    static constexpr uint64_t kReasonMask = uint64_t{0xff} << kReasonShift;
    static constexpr uint64_t kShutBit = uint64_t{1} << 16;
    static constexpr uint64_t kResetBit = uint64_t{1} << 17;
    static constexpr int kErrorShift = 32;

    static EndState StateOf(uint64_t word) { return static_cast<EndState>(word & kStateMask); }
    static int ReasonOf(uint64_t word) {
        return static_cast<int>((word & kReasonMask) >> kReasonShift);
    }
    // word moved to state, with reason and error when given (reason not kEndNone).
    static uint64_t With(uint64_t word, EndState state, int reason, int error);

    uint64_t Load() const { return word_.load(std::memory_order_acquire); }

    std::atomic<uint64_t> word_{0};
};

// The reason as the end text names it ("SelectRecv end: %s").
const char* EndReasonText(int reason);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_CONNECTION_END_H
