// FrameOrder: the large frames in progress of one reassembler, in the order in which the queue
// limit serves them: the frame that lacks the fewest payload bytes first and, of frames that
// lack as many, the one started first. The receive loop asks for the first one before reads
// over the limit (PacketHooks), so every step is cheap whatever the number of frames: a binary
// min-heap whose entries know their place in it, with O(1) for the first, O(log n) for a frame
// that received bytes, joins or leaves. No lock: the reassembler's thread only.
#ifndef NORV_PACKET_FRAME_ORDER_H
#define NORV_PACKET_FRAME_ORDER_H

#include <norv/ipc.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "packet/stream_state.h"
#include "platform/assert.h"

namespace norv::detail {

// A frame too large to pass through the connection's buffer, assembled straight into the
// payload block its packet will carry: the frame is held once. Owned by its RecvBuffer entry,
// whose state it is while it lasts.
struct FrameInProgress : StreamState {
    FrameInProgress() : StreamState{ReassemblyMode::kDirect} {}

    IPCPacket1* packet = nullptr;  // Header fields set; data holds `have` payload bytes.
    uint64_t have = 0;             // Payload bytes received so far (at most packet->length).
    uint64_t capacity = 0;         // Bytes allocated at packet->data (at most length + 1).
    // Its place in the reassembler's FrameOrder, and its rank of arrival there (ties).
    size_t place = 0;
    uint64_t arrival = 0;

    // The payload bytes still to come.
    uint64_t Lacks() const { return packet->length - have; }
};

class FrameOrder {
  public:
    bool Empty() const { return heap_.empty(); }
    size_t Size() const { return heap_.size(); }
    // The frame served first (fewest bytes lacking, then the earliest); null when none is.
    FrameInProgress* First() const { return heap_.empty() ? nullptr : heap_.front(); }

    // Enters frame, which is in no order yet. False, with the order as it was, when no memory
    // was left for its place.
    bool Insert(FrameInProgress* frame) {
        try {
            heap_.push_back(frame);
        } catch (const std::bad_alloc&) {
            return false;
        }
        frame->arrival = arrivals_++;
        frame->place = heap_.size() - 1;
        Up(frame->place);
        return true;
    }

    // frame (in this order) received bytes: it lacks fewer, and moves towards the front.
    void Advanced(FrameInProgress* frame) {
        NORV_ASSERT(Holds(frame), "a frame that advanced is in the order");
        Up(frame->place);
    }

    // Takes frame (in this order) out.
    void Erase(FrameInProgress* frame) {
        NORV_ASSERT(Holds(frame), "a frame taken out of the order is in it");
        const size_t place = frame->place;
        FrameInProgress* last = heap_.back();
        heap_.pop_back();
        if (last == frame) {
            return;
        }
        Put(place, last);
        // The frame moved into the gap may belong nearer the front or further back.
        Up(place);
        Down(last->place);
    }

    // Whether frame is the entry at its place (it is in this order).
    bool Holds(const FrameInProgress* frame) const {
        return frame->place < heap_.size() && heap_[frame->place] == frame;
    }

  private:
    static bool Before(const FrameInProgress* a, const FrameInProgress* b) {
        const uint64_t lacksA = a->Lacks();
        const uint64_t lacksB = b->Lacks();
        return lacksA != lacksB ? lacksA < lacksB : a->arrival < b->arrival;
    }

    void Put(size_t place, FrameInProgress* frame) {
        heap_[place] = frame;
        frame->place = place;
    }

    void Up(size_t place) {
        FrameInProgress* frame = heap_[place];
        while (place > 0) {
            const size_t parent = (place - 1) / 2;
            if (!Before(frame, heap_[parent])) {
                break;
            }
            Put(place, heap_[parent]);
            place = parent;
        }
        Put(place, frame);
    }

    void Down(size_t place) {
        FrameInProgress* frame = heap_[place];
        const size_t size = heap_.size();
        for (;;) {
            size_t child = 2 * place + 1;
            if (child >= size) {
                break;
            }
            if (child + 1 < size && Before(heap_[child + 1], heap_[child])) {
                ++child;
            }
            if (!Before(heap_[child], frame)) {
                break;
            }
            Put(place, heap_[child]);
            place = child;
        }
        Put(place, frame);
    }

    std::vector<FrameInProgress*> heap_;
    uint64_t arrivals_ = 0;  // The next frame's rank of arrival.
};

}  // namespace norv::detail

#endif  // NORV_PACKET_FRAME_ORDER_H
