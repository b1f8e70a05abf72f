// PacketHooks: the packet channel's answers to its receive loop.
#include "packet/packet_hooks.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <typeinfo>

#include "channel/record.h"
#include "packet/packet_core.h"
#include "platform/assert.h"

namespace norv::detail {

bool ParsesOwnReads(const IPCPacketChannel* channel) {
    return typeid(*channel) == typeid(IPCPacketChannel);
}

void PacketHooks::ReadingPaused(bool behind) {
    core_->queue.FlushStaged(behind ? Backlog::kBehind : Backlog::kCaughtUp);
}

bool PacketHooks::ReadsHeld() {
    held_ = core_->queue.HoldsReads(held_);
    return held_;
}

size_t PacketHooks::ChunkLimit() {
    // The channel's own parser takes any length.
    ownReads_ = ParsesOwnReads(channel_);
    return ownReads_ ? SIZE_MAX : kChunkSize;
}

bool PacketHooks::DirectTarget(IPCSocket1* record, char** at, size_t* room, size_t* after) {
    if (!ownReads_) {
        return false;
    }
    NORV_ASSERT(core_->queue.OnReceiveThread(), "the direct target: receive thread only");
    return core_->reassembler.DirectTarget(record, at, room, after);
}

void PacketHooks::DirectReceived(IPCSocket1* record, size_t n) {
    NORV_ASSERT(core_->queue.OnReceiveThread(), "a direct read is consumed on the receive thread");
    ChannelSink sink(channel_, core_);
    try {
        core_->reassembler.DirectReceived(record, n, sink);
    } catch (const std::bad_alloc&) {
        // The completed frame could not be queued (ChannelSink::Deliver freed it): the rest of
        // the stream is dropped and the connection ends, as for any frame without memory.
        core_->reassembler.Abandon(record, true);
        sink.End(record, kEndNoMemory);
    }
}

void PacketHooks::OfferEndHold(IPCSocket1* record) {
    core_->endHoldOffered = record;
    core_->endHoldTaken = false;
}

bool PacketHooks::TookEndHold(IPCSocket1* record) {
    const bool taken = core_->endHoldTaken && core_->endHoldOffered == nullptr;
    (void)record;
    core_->endHoldOffered = nullptr;
    core_->endHoldTaken = false;
    return taken;
}

void PacketHooks::EndedQuietly(IPCSocket1* record, bool mark) {
    core_->reassembler.End(record);
    if (!mark) {
        return;
    }
    // Behind every packet of the connection: once the dispatch thread meets it, none is left.
    auto* packet = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
    if (packet == nullptr) {
        return;  // The record stays; only its memory is not given back.
    }
    packet->socket = record;
    HoldRecord(record);
    if (!core_->queue.MarkQuietEnd(packet)) {
        // Unmarked, the dispatch thread could not tell it from a peer's empty frame. The hold
        // stays, as when it cannot be staged: packets of the connection may still be staged or
        // queued, and the record must outlive them.
        std::free(packet);
        return;
    }
    if (!core_->queue.Stage(packet)) {
        // Not queued for want of memory: the mark goes with the packet, and the hold stays
        // (the record is not given back), so that the record outlives the packets of the
        // connection still staged before it.
        PacketQueue::EndMark unused;
        core_->queue.TakeEnd(packet, &unused);
        FreePacket(packet);
    }
}

// Frames in progress count against the queue limit together with the queued packets. Over the
// limit a connection with a frame in progress is read on when its frame is within reach (lacks
// at most a sixteenth of the limit, Reassembler's FrameOrder tells in O(1)) or is the one served
// first (lacks the fewest bytes of all); connections with no frame in progress are read too
// (their reads give whole packets, or start one frame). A frame that stops arriving thus holds
// up no frame within reach of any other peer, and the memory past the limit stays bounded: one
// frame within reach per connection that keeps sending, the frame served first, and what one
// read of each connection started. Frames further from complete wait: peers that announce large
// frames and stall hold the memory their frames took so far and no more, whatever their number.
// The receive loop's hold of every read while the queue alone is over the limit comes first
// (ReadsHeld).
bool PacketHooks::Admits(IPCSocket1* record) {
    const Reassembler& reassembler = core_->reassembler;
    if (!reassembler.HasFramesInProgress()) {
        return true;
    }
    const uint64_t limit = core_->queue.Limit();
    if (limit == 0) {
        return true;
    }
    const FrameInProgress* frame = reassembler.FrameOf(record);
    if (frame == nullptr) {
        return true;
    }
    if (core_->queue.Cost() + reassembler.InProgressBytes() <= limit) {
        return true;
    }
    if (frame->Lacks() <= WithinReach(limit) || reassembler.Closest() == record) {
        return true;
    }
    HoldBack(limit);
    return false;
}

bool PacketHooks::AdmitsAllPaused(IPCSocket1** first) {
    *first = nullptr;
    const Reassembler& reassembler = core_->reassembler;
    const uint64_t limit = core_->queue.Limit();
    // A larger limit than any paused connection was held back under has a larger reach: every
    // paused connection is asked again.
    if (!reassembler.HasFramesInProgress() || limit == 0 || limit > heldBackUnder_ ||
        core_->queue.Cost() + reassembler.InProgressBytes() <= limit) {
        heldBackUnder_ = UINT64_MAX;
        return true;
    }
    // Over the limit a paused frame still lacks more than the reach (it received nothing since
    // it was paused, and the reach is no larger): only the frame served first may be read now.
    *first = reassembler.Closest();
    HoldBack(limit);
    return false;
}

void PacketHooks::HoldBack(uint64_t limit) {
    heldBackUnder_ = std::min(heldBackUnder_, limit);
    // Woken when the dispatch thread has worked the queue down (PacketQueue::Delivered).
    core_->queue.WaitForRoom();
}

}  // namespace norv::detail
