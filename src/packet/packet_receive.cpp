// IPCPacketChannel's receive side: ProcessReceiveData and the protected parse calls hand bytes to
// the core's reassembler (packet/reassembler.h), whose packets go to the queue through a
// ChannelSink. Receive thread only (ProcessReceiveData is called by the receive loop), or a test
// driving a channel without connections.
#include <norv/ipc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "channel/event.h"
#include "channel/record.h"
#include "channel/stats.h"
#include "lock/mutex_guard.h"
#include "packet/packet_core.h"

namespace norv {
namespace detail {

void ChannelSink::Deliver(IPCPacket1* packet) {
    // Counted on the receive thread only, whose records are the library's (a test may drive the
    // parser with records of its own), and before the push: the dispatch thread counts the
    // delivery once the packet is queued.
    RecordCounters* counters =
        core_->queue.OnReceiveThread() ? &CountersOf(packet->socket) : nullptr;
    const uint64_t length = packet->length;
    if (counters != nullptr) {
        AddOwned(&counters->packetsReceived, 1);
        AddOwned(&counters->queuedBytes, length);
    }
    try {
        core_->queue.Push(packet);
    } catch (const std::bad_alloc&) {
        if (counters != nullptr) {
            counters->queuedBytes.store(
                static_cast<uint32_t>(counters->queuedBytes.load(std::memory_order_relaxed) -
                                      length),
                std::memory_order_relaxed);
        }
        FreePacket(packet);
        throw;
    }
}

void ChannelSink::Refuse(IPCSocket1* socket, uint64_t length, uint64_t most) {
    if (core_->queue.OnReceiveThread()) {
        core_->queue.FlushStaged(Backlog::kCaughtUp);
    }
    char text[kEventTextSize];
    if (most != 0) {
        FormatEventText(text, "Packet refused: length %llu is over the limit %llu",
                        static_cast<unsigned long long>(length),
                        static_cast<unsigned long long>(most));
    } else {
        FormatEventText(text, "Packet refused: no memory for length %llu",
                        static_cast<unsigned long long>(length));
    }
    RaiseText(channel_, socket, text);
    End(socket, most != 0 ? kEndRefused : kEndNoMemory);
}

void ChannelSink::End(IPCSocket1* socket, int reason) {
    if (core_->queue.OnReceiveThread()) {
        core_->queue.FlushStaged(Backlog::kCaughtUp);
    }
    // Only a record of this channel's set is the library's own, with a descriptor to end.
    bool ours;
    {
        PthreadMutexGuard hold(*channel_->clientMutex);
        ours = channel_->clientSockets->count(socket) != 0;
    }
    if (ours) {
        RequestEnd(socket, reason);
    }
}

}  // namespace detail

// An allocation that fails inside (a buffer or map of the parser that cannot grow) ends up in
// the handler at the end: the frame is refused and the connection ends, as when a frame's own
// memory cannot be had.
void IPCPacketChannel::ProcessReceiveData(IPCSocket1* socket, const char* data, int len) try {
    // Every packet of this call is staged behind those before it; on the receive thread they
    // are queued no later than its loop's next pause in reading or next event.
    detail::PacketCore* core = packetCore_;
    if (data == nullptr) {
        // The end of the connection: its pending bytes go with it, so a later connection whose
        // record had the same address would start clean.
        core->reassembler.End(socket);
        auto* packet = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
        if (packet != nullptr) {
            packet->socket = socket;
            // The receive loop's hold of a record of the library, kept until it is delivered.
            const bool held = core->endHoldOffered == socket;
            if (!core->queue.MarkEnd(packet, held)) {
                // Unmarked, it could not be told from a peer's empty frame: only the end's text
                // tells of this end.
                std::free(packet);
                return;
            }
            try {
                core->queue.Push(packet);
            } catch (const std::bad_alloc&) {
                // Not queued: the mark and the packet go, the hold stays the loop's, and only
                // the end's text tells of this end.
                detail::PacketQueue::EndMark unused;
                core->queue.TakeEnd(packet, &unused);
                detail::FreePacket(packet);
                return;
            }
            if (held) {
                core->endHoldOffered = nullptr;
                core->endHoldTaken = true;
            }
        }
        return;
    }
    if (len <= 0) {
        return;
    }
    detail::ChannelSink sink(this, core);
    core->reassembler.Receive(socket, data, static_cast<size_t>(len), sink);
} catch (const std::bad_alloc&) {
    // What was parsed of the connection goes, the rest of its stream is dropped, and it ends.
    packetCore_->reassembler.Abandon(socket, data != nullptr);
    if (data != nullptr) {
        detail::ChannelSink(this, packetCore_).End(socket, detail::kEndNoMemory);
    }
}

bool IPCPacketChannel::IsHeartbeat(IPCSocket1* socket, const char* data, int len) {
    return IPCChannel::IsHeartbeat(socket, data, len) &&
           packetCore_->reassembler.BetweenFrames(socket);
}

void IPCPacketChannel::ParseBufData(IPCSocket1* socket, std::string& bytes, uint64_t* expected) {
    detail::ChannelSink sink(this, packetCore_);
    packetCore_->reassembler.ParseBuffer(socket, bytes, expected, sink);
}

void IPCPacketChannel::ParsePacketData(IPCSocket1* socket, const char* frame, uint64_t size) {
    (void)size;  // The payload length comes from the header.
    detail::ChannelSink sink(this, packetCore_);
    (void)packetCore_->reassembler.ParseFrame(socket, frame, sink);
}

void IPCPacketChannel::PushPacket(IPCPacket1* packet) {
    packetCore_->queue.Push(packet);
}

}  // namespace norv
