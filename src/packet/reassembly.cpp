// Stream reassembly: every connection's byte stream cut back into packets.
//   Receive thread only (ProcessReceiveData is called by the receive loop), so the buffers
//   need no lock; packets are staged through PushPacket as soon as they are parsed.
//
// Per connection a RecvBuffer holds the bytes that do not form a whole frame yet:
//
//   bytes:    [frame start ... (fewer than `expected` bytes)]   when expected != 0
//             [at most 35 bytes that begin a frame] or [at most 13 bytes that begin a marker]
//             empty, expected = 36 + length: a large frame in progress (see FrameInProgress)
//             empty, expected = kDiscarding: a refused frame; nothing more is parsed
//
// Lengths are taken in checked arithmetic: a length field whose frame (36 + length) does not
// fit in 64 bits announces a frame that can never complete. It is refused like any length over
// SetMaxPacketSize; without a limit it stays in progress (expected = kNeverComplete), taking
// every byte that follows, as any frame whose end has not arrived yet.
//
// The same stream gives the same packets however the reads cut it: a frame in progress takes
// every byte that follows, marker or not; bytes that cannot start a frame are skipped up to the
// next marker; no allocation is made for announced bytes before they arrive.
#include <norv/ipc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include "channel/event.h"
#include "channel/record.h"
#include "lock/mutex_guard.h"
#include "packet/frame.h"
#include "packet/packet_core.h"

namespace norv {
namespace {

// Memory kept by an idle connection's buffer after a frame went through it.
constexpr size_t kIdleBufferCapacity = 64 * 1024;
// A frame with at least this much payload that a chunk does not hold whole is assembled
// straight into its payload block rather than through the connection's buffer.
constexpr uint64_t kDirectPayload = 16 * 1024;
// The first block of a large frame; it grows (doubling, up to the frame) as bytes arrive, so
// memory follows what was received, not what a header announced.
constexpr uint64_t kFirstDirectBlock = 128 * 1024;
// `expected` of a connection whose frame was refused: its later bytes are dropped.
constexpr uint64_t kDiscarding = UINT64_MAX;
// `expected` of a frame whose 36 + length does not fit below kDiscarding: larger than any byte
// count that can arrive.
constexpr uint64_t kNeverComplete = UINT64_MAX - 1;

// length + 1 (a payload and its terminating 0) without wrapping around.
constexpr uint64_t PlusOne(uint64_t length) {
    return length == UINT64_MAX ? UINT64_MAX : length + 1;
}

IPCPacket1* NewEndOfConnection(IPCSocket1* socket) {
    auto* packet = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
    if (packet != nullptr) {
        packet->socket = socket;
    }
    return packet;
}

// The record's fields from the frame's header; data is left to the caller.
void FillFromHeader(IPCPacket1* packet, const detail::FrameHeader& header, IPCSocket1* socket) {
    packet->value1 = header.value1;
    packet->value2 = header.value2;
    packet->value3 = header.value3;
    packet->length = header.length;
    packet->socket = socket;
}

// The room a large frame in progress makes for one read straight into its block.
constexpr uint64_t kDirectReadAhead = 64 * 1024;

}  // namespace

namespace detail {

bool FrameInProgress::Reserve(uint64_t needed) {
    if (needed <= capacity) {
        return true;
    }
    const uint64_t whole = PlusOne(packet->length);
    uint64_t grown = std::min(whole, std::max(needed, capacity * 2));
    // Large blocks are their own mappings, which realloc() moves without copying.
    void* block = std::realloc(packet->data, static_cast<size_t>(grown));
    if (block == nullptr) {
        return false;
    }
    packet->data = static_cast<char*>(block);
    if (counted != nullptr) {
        *counted += grown - capacity;
    }
    capacity = grown;
    return true;
}

bool FrameInProgress::Received(uint64_t n) {
    have += n;
    if (have != packet->length) {
        return false;
    }
    packet->data[packet->length] = 0;
    return true;
}

size_t PacketThreads::ChunkLimit() {
    // A class derived from the packet channel may override ProcessReceiveData and must see what
    // every channel sees; the channel's own parser takes any length.
    wholeReads_ = typeid(*channel) == typeid(IPCPacketChannel);
    return wholeReads_ ? SIZE_MAX : 4096;
}

bool PacketThreads::DirectTarget(IPCSocket1* record, char** at, size_t* room, size_t* after) {
    if (!wholeReads_ || core->frames.empty()) {
        return false;
    }
    auto it = core->frames.find(record);
    if (it == core->frames.end()) {
        return false;
    }
    FrameInProgress& frame = it->second;
    const uint64_t length = frame.packet->length;
    // Without memory the bytes take the ordinary path, which refuses the frame.
    if (!frame.Reserve(std::min(length, frame.have + kDirectReadAhead) + 1)) {
        return false;
    }
    *at = frame.packet->data + frame.have;
    *room = static_cast<size_t>(std::min(frame.capacity - 1, length) - frame.have);
    // A read that ends the payload may take the next frame's header too, and no more: a large
    // frame behind it then goes straight into its own block as well, and a stream of large
    // frames takes one read per frame, with no copy beyond the socket's.
    *after = frame.have + *room == length ? detail::kHeaderSize : 0;
    return true;
}

void PacketThreads::OfferEndHold(IPCSocket1* record) {
    core->endHoldOffered = record;
    core->endHoldTaken = false;
}

bool PacketThreads::TookEndHold(IPCSocket1* record) {
    const bool taken = core->endHoldTaken && core->endHoldOffered == nullptr;
    (void)record;
    core->endHoldOffered = nullptr;
    core->endHoldTaken = false;
    return taken;
}

void PacketThreads::EndedQuietly(IPCSocket1* record, bool mark) {
    auto frame = core->frames.find(record);
    if (frame != core->frames.end()) {
        FreePacket(frame->second.packet);
        core->DropFrame(frame);
    }
    core->buffers.erase(record);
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
    if (!core->MarkEnd(packet, true, true)) {
        // Unmarked, the dispatch thread could not tell it from a peer's empty frame.
        std::free(packet);
        ReleaseHold(record);
        return;
    }
    core->Stage(packet);
}

// Frames in progress count against the queue limit together with the queued packets. Over the
// limit, only the frame closest to complete is read on, and the connections with no frame in
// progress (their reads give whole packets, or start one frame): a peer that announces a large
// frame and stalls holds the memory its frame took so far and no more, whatever the number of
// such peers, and the channel goes on serving the others. The receive loop's hold of every read
// while the queue alone is over the limit comes first (ReadsHeld).
bool PacketThreads::Admits(IPCSocket1* record) {
    if (core->frames.empty()) {
        return true;
    }
    const uint64_t limit = core->queueLimit.load(std::memory_order_relaxed);
    if (limit == 0) {
        return true;
    }
    auto it = core->frames.find(record);
    if (it == core->frames.end()) {
        return true;
    }
    if (core->queuedCost.load(std::memory_order_relaxed) + core->inProgress <= limit) {
        return true;
    }
    uint64_t least = UINT64_MAX;
    IPCSocket1* closest = nullptr;
    for (const auto& entry : core->frames) {
        uint64_t left = entry.second.packet->length - entry.second.have;
        if (left < least) {
            least = left;
            closest = entry.first;
        }
    }
    if (closest == record) {
        return true;
    }
    // Woken when the dispatch thread has worked the queue down (PacketCore::Delivered).
    core->readsWaiting.store(true, std::memory_order_seq_cst);
    return false;
}

void PacketThreads::DirectReceived(IPCSocket1* record, size_t n) {
    auto it = core->frames.find(record);
    if (it == core->frames.end() || !it->second.Received(n)) {
        return;
    }
    IPCPacket1* packet = it->second.packet;
    core->DropFrame(it);
    // The frame was started from the connection's buffer entry, which is there until its end.
    auto buffer = core->buffers.find(record);
    if (buffer != core->buffers.end()) {
        buffer->second.expected = 0;
    }
    core->Stage(packet);
}

}  // namespace detail

// An allocation that fails inside (a buffer or map of the parser that cannot grow) ends up in
// the handler at the end: the frame is refused and the connection ends, as when a frame's own
// memory cannot be had.
void IPCPacketChannel::ProcessReceiveData(IPCSocket1* socket, const char* data, int len) try {
    // Every packet of this call is staged behind those before it; on the receive thread they
    // are queued no later than its loop's next pause in reading or next event.
    if (data == nullptr) {
        // The end of the connection: its pending bytes go with it, so a later connection whose
        // record had the same address would start clean.
        auto frame = packetCore_->frames.find(socket);
        if (frame != packetCore_->frames.end()) {
            detail::FreePacket(frame->second.packet);
            packetCore_->DropFrame(frame);
        }
        recvBuffers->erase(socket);
        if (IPCPacket1* packet = NewEndOfConnection(socket)) {
            // The receive loop's hold of a record of the library, kept until it is delivered.
            const bool held = packetCore_->endHoldOffered == socket;
            if (!packetCore_->MarkEnd(packet, held)) {
                // Unmarked, it could not be told from a peer's empty frame: only the end's text
                // tells of this end.
                std::free(packet);
                return;
            }
            if (held) {
                packetCore_->endHoldOffered = nullptr;
                packetCore_->endHoldTaken = true;
            }
            PushPacket(packet);
        }
        return;
    }
    if (len <= 0) {
        return;
    }
    RecvBuffer& buffer = (*recvBuffers)[socket];
    size_t size = static_cast<size_t>(len);
    if (buffer.bytes.empty() && buffer.expected != 0) {
        if (buffer.expected == kDiscarding) {
            return;
        }
        size_t used = ContinueLargeFrame(socket, data, size, &buffer.expected);
        data += used;
        size -= used;
        if (size == 0) {
            return;
        }
    }
    if (buffer.bytes.empty()) {
        // Whole frames are parsed straight from the chunk; only the tail is kept.
        size_t used = ConsumeFrames(socket, data, size, &buffer.expected);
        buffer.bytes.assign(data + used, size - used);
    } else if (buffer.expected != 0 && size >= buffer.expected - buffer.bytes.size()) {
        // The chunk completes the frame in progress: only its missing bytes join the buffer,
        // and what follows them is parsed straight from the chunk.
        size_t missing = static_cast<size_t>(buffer.expected - buffer.bytes.size());
        buffer.bytes.append(data, missing);
        ParseBufData(socket, buffer.bytes, &buffer.expected);
        size_t used =
            missing + ConsumeFrames(socket, data + missing, size - missing, &buffer.expected);
        buffer.bytes.assign(data + used, size - used);
    } else {
        buffer.bytes.append(data, size);
        ParseBufData(socket, buffer.bytes, &buffer.expected);
    }
    if (buffer.bytes.empty() && buffer.bytes.capacity() > kIdleBufferCapacity) {
        std::string().swap(buffer.bytes);
    }
} catch (const std::bad_alloc&) {
    // What was parsed of the connection goes, the rest of its stream is dropped, and it ends.
    auto frame = packetCore_->frames.find(socket);
    if (frame != packetCore_->frames.end()) {
        detail::FreePacket(frame->second.packet);
        packetCore_->DropFrame(frame);
    }
    auto buffer = recvBuffers->find(socket);
    if (buffer != recvBuffers->end()) {
        std::string().swap(buffer->second.bytes);
        buffer->second.expected = data != nullptr ? kDiscarding : 0;
    }
    if (data != nullptr) {
        EndReceived(socket, detail::kEndNoMemory);
    }
}

bool IPCPacketChannel::IsHeartbeat(IPCSocket1* socket, const char* data, int len) {
    if (!IPCChannel::IsHeartbeat(socket, data, len)) {
        return false;
    }
    auto it = recvBuffers->find(socket);
    return it == recvBuffers->end() || (it->second.expected == 0 && it->second.bytes.empty());
}

void IPCPacketChannel::ParseBufData(IPCSocket1* socket, std::string& bytes, uint64_t* expected) {
    size_t used = ConsumeFrames(socket, bytes.data(), bytes.size(), expected);
    bytes.erase(0, used);
}

// Parses every complete frame at the front of [p, p + n) and skips bytes that cannot start a
// frame. A large frame that [p, p + n) does not hold whole takes the rest into its own block.
// Returns how many bytes were taken; the rest must be kept for the next chunk.
size_t IPCPacketChannel::ConsumeFrames(IPCSocket1* socket, const char* p, size_t n,
                                       uint64_t* expected) {
    size_t offset = 0;
    for (;;) {
        const char* front = p + offset;
        size_t left = n - offset;
        if (*expected == 0) {
            if (left < detail::kMarkerSize || !detail::IsMarker(front)) {
                const char* marker = detail::FindCommandHeader(front, left);
                if (marker == nullptr) {
                    return n - detail::MarkerPrefixAtEnd(front, left);
                }
                offset = static_cast<size_t>(marker - p);
                continue;
            }
            if (left < detail::kHeaderSize) {
                return offset;
            }
            uint64_t length = detail::DecodeLength(front);
            uint64_t most = packetCore_->maxPacketSize.load(std::memory_order_relaxed);
            if (most != 0 && length > most) {
                RefuseFrame(socket, length, most);
                *expected = kDiscarding;
                return n;
            }
            // Checked: 36 + length stays below kDiscarding, and one that would not is a frame
            // that can never complete (no memory holds 2^64 - 38 bytes either).
            *expected = length > kNeverComplete - detail::kHeaderSize
                            ? kNeverComplete
                            : detail::kHeaderSize + length;
            if (left < *expected && length >= kDirectPayload) {
                StartLargeFrame(socket, front, left, expected);
                return n;
            }
        }
        if (left < *expected) {
            return offset;
        }
        packetCore_->frameRefused = false;
        ParsePacketData(socket, front, *expected);
        if (packetCore_->frameRefused) {
            *expected = kDiscarding;  // No memory for it: the connection ends.
            return n;
        }
        offset += static_cast<size_t>(*expected);
        *expected = 0;
    }
}

// The header at frame announces a large payload of which size - 36 bytes are at hand: its
// packet is made now and takes those bytes; the frame's later bytes go straight into it.
void IPCPacketChannel::StartLargeFrame(IPCSocket1* socket, const char* frame, size_t size,
                                       uint64_t* expected) {
    detail::FrameHeader header = detail::DecodeHeader(frame);
    // The entry first: should it throw, no packet is left behind.
    detail::FrameInProgress& progress = packetCore_->frames[socket];
    auto* packet = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
    if (packet == nullptr) {
        packetCore_->frames.erase(socket);
        RefuseFrame(socket, header.length, 0);
        *expected = kDiscarding;
        return;
    }
    FillFromHeader(packet, header, socket);
    progress = detail::FrameInProgress{packet, 0, 0, &packetCore_->inProgress};
    size_t have = size - detail::kHeaderSize;
    if (!progress.Reserve(std::min<uint64_t>(PlusOne(header.length), kFirstDirectBlock))) {
        detail::FreePacket(packet);
        packetCore_->DropFrame(packetCore_->frames.find(socket));
        RefuseFrame(socket, header.length, 0);
        *expected = kDiscarding;
        return;
    }
    ContinueLargeFrame(socket, frame + detail::kHeaderSize, have, expected);
}

// Adds the bytes at p to the large frame of socket in progress; returns how many it took (at
// most what the frame still lacks). A completed frame is pushed and *expected becomes 0.
size_t IPCPacketChannel::ContinueLargeFrame(IPCSocket1* socket, const char* p, size_t n,
                                            uint64_t* expected) {
    auto it = packetCore_->frames.find(socket);
    if (it == packetCore_->frames.end()) {
        *expected = 0;  // Not one of ours: parse the bytes as they come.
        return 0;
    }
    detail::FrameInProgress& frame = it->second;
    IPCPacket1* packet = frame.packet;
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, packet->length - frame.have));
    if (!frame.Reserve(frame.have + take + 1)) {
        uint64_t length = packet->length;
        detail::FreePacket(packet);
        packetCore_->DropFrame(it);
        RefuseFrame(socket, length, 0);
        *expected = kDiscarding;
        return n;
    }
    std::memcpy(packet->data + frame.have, p, take);
    if (frame.Received(take)) {
        packetCore_->DropFrame(it);
        *expected = 0;
        PushPacket(packet);
    }
    return take;
}

// Ends the connection of a frame that cannot be delivered, as if its peer had closed it: what
// was parsed before is queued, a text says why (most 0: memory ran out), the receive loop ends
// the connection after this chunk ("SelectRecv end: packet refused", or "SelectRecv end: out of
// memory") and the end-of-connection packet follows.
void IPCPacketChannel::RefuseFrame(IPCSocket1* socket, uint64_t length, uint64_t most) {
    if (packetCore_->OnReceiveThread()) {
        packetCore_->FlushStaged(false);
    }
    char text[detail::kEventTextSize];
    if (most != 0) {
        detail::FormatEventText(text, "Packet refused: length %llu is over the limit %llu",
                                static_cast<unsigned long long>(length),
                                static_cast<unsigned long long>(most));
    } else {
        detail::FormatEventText(text, "Packet refused: no memory for length %llu",
                                static_cast<unsigned long long>(length));
    }
    detail::RaiseText(this, socket, text);
    EndReceived(socket, most != 0 ? detail::kEndRefused : detail::kEndNoMemory);
}

void IPCPacketChannel::EndReceived(IPCSocket1* socket, int reason) {
    if (packetCore_->OnReceiveThread()) {
        packetCore_->FlushStaged(false);
    }
    // Only a record of this channel's set is the library's own, with a descriptor to end.
    bool ours;
    {
        detail::PthreadMutexGuard hold(*clientMutex);
        ours = clientSockets->count(socket) != 0;
    }
    if (ours) {
        detail::RequestEnd(socket, reason);
    }
}

void IPCPacketChannel::ParsePacketData(IPCSocket1* socket, const char* frame, uint64_t size) {
    (void)size;  // The payload length comes from the header.
    detail::FrameHeader header = detail::DecodeHeader(frame);
    IPCPacket1* packet = packetCore_->NewRecord();
    if (packet == nullptr) {
        RefuseFrame(socket, header.length, 0);
        packetCore_->frameRefused = true;
        return;
    }
    FillFromHeader(packet, header, socket);
    if (header.length != 0) {
        packet->data = packetCore_->NewPayload(static_cast<size_t>(header.length) + 1);
        if (packet->data == nullptr) {
            std::free(packet);
            RefuseFrame(socket, header.length, 0);
            packetCore_->frameRefused = true;
            return;
        }
        std::memcpy(packet->data, frame + detail::kHeaderSize, static_cast<size_t>(header.length));
        packet->data[header.length] = 0;
    }
    PushPacket(packet);
}

}  // namespace norv
