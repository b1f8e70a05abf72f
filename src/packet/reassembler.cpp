// Reassembler: see reassembler.h for the states of a connection's entry.
#include "packet/reassembler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "packet/frame.h"
#include "platform/assert.h"

namespace norv::detail {
namespace {

// Memory kept by an idle connection's buffer after a frame went through it.
constexpr size_t kIdleBufferCapacity = 64 * 1024;
// A frame with at least this much payload that a chunk does not hold whole is assembled
// straight into its payload block rather than through the connection's buffer.
constexpr uint64_t kDirectPayload = 16 * 1024;
// The first block of a large frame; it grows (doubling, up to the frame) as bytes arrive, so
// memory follows what was received, not what a header announced.
constexpr uint64_t kFirstDirectBlock = 128 * 1024;
// The room a large frame in progress makes for one read straight into its block.
constexpr uint64_t kDirectReadAhead = 64 * 1024;
// expected of a frame whose 36 + length does not fit in 64 bits: larger than any byte count
// that can arrive.
constexpr uint64_t kUnreachable = UINT64_MAX;

// length + 1 (a payload and its terminating 0) without wrapping around.
constexpr uint64_t PlusOne(uint64_t length) {
    return length == UINT64_MAX ? UINT64_MAX : length + 1;
}

// The record's fields from the frame's header; data is left to the caller.
void FillFromHeader(IPCPacket1* packet, const FrameHeader& header, IPCSocket1* socket) {
    packet->value1 = header.value1;
    packet->value2 = header.value2;
    packet->value3 = header.value3;
    packet->length = header.length;
    packet->socket = socket;
}

void FreeFramePacket(IPCPacket1* packet) {
    std::free(packet->data);
    std::free(packet);
}

// The state of every refused entry (never written).
StreamState refusedStream{ReassemblyMode::kRefused};

// The entry drops every later byte of its connection.
void SetRefused(RecvBuffer& stream) {
    stream.state = &refusedStream;
    stream.expected = 0;
}

// The entry seeks the next frame.
void SetSeeking(RecvBuffer& stream) {
    stream.state = nullptr;
    stream.expected = 0;
}

}  // namespace

Reassembler::~Reassembler() {
    for (auto& entry : streams_) {
        if (DirectFrame(entry.second) != nullptr) {
            FreeFramePacket(DetachFrame(entry.second));
        }
    }
}

bool Reassembler::Reserve(FrameInProgress& frame, uint64_t needed) {
    if (needed <= frame.capacity) {
        return true;
    }
    const uint64_t whole = PlusOne(frame.packet->length);
    uint64_t grown = std::min(whole, std::max(needed, frame.capacity * 2));
    // Large blocks are their own mappings, which realloc() moves without copying.
    void* block = std::realloc(frame.packet->data, static_cast<size_t>(grown));
    if (block == nullptr) {
        return false;
    }
    frame.packet->data = static_cast<char*>(block);
    inProgressBytes_ += grown - frame.capacity;
    frame.capacity = grown;
    return true;
}

bool Reassembler::Received(FrameInProgress& frame, uint64_t n) {
    frame.have += n;
    NORV_ASSERT(frame.have <= frame.packet->length,
                "a frame in progress holds no more than its length");
    NORV_ASSERT(frame.have < frame.capacity, "a frame in progress stays within its block");
    if (frame.have != frame.packet->length) {
        if (n != 0) {
            order_.Advanced(&frame);
        }
        return false;
    }
    frame.packet->data[frame.packet->length] = 0;
    return true;
}

IPCPacket1* Reassembler::DetachFrame(RecvBuffer& stream) {
    FrameInProgress* frame = DirectFrame(stream);
    NORV_ASSERT(frame != nullptr, "a frame in progress to detach");
    order_.Erase(frame);
    inProgressBytes_ -= frame->capacity;
    IPCPacket1* packet = frame->packet;
    delete frame;
    SetSeeking(stream);
    return packet;
}

const FrameInProgress* Reassembler::FrameOf(IPCSocket1* socket) const {
    if (order_.Empty()) {
        return nullptr;
    }
    auto it = streams_.find(socket);
    return it != streams_.end() ? DirectFrame(it->second) : nullptr;
}

void Reassembler::End(IPCSocket1* socket) {
    auto it = streams_.find(socket);
    if (it == streams_.end()) {
        return;
    }
    if (DirectFrame(it->second) != nullptr) {
        FreeFramePacket(DetachFrame(it->second));
    }
    streams_.erase(it);
}

void Reassembler::Abandon(IPCSocket1* socket, bool refuse) {
    auto it = streams_.find(socket);
    if (it == streams_.end()) {
        return;
    }
    RecvBuffer& stream = it->second;
    if (DirectFrame(stream) != nullptr) {
        FreeFramePacket(DetachFrame(stream));
    }
    std::string().swap(stream.bytes);
    refuse ? SetRefused(stream) : SetSeeking(stream);
}

bool Reassembler::BetweenFrames(IPCSocket1* socket) const {
    auto it = streams_.find(socket);
    return it == streams_.end() ||
           (ModeOf(it->second) == ReassemblyMode::kSeek && it->second.bytes.empty());
}

void Reassembler::Receive(IPCSocket1* socket, const char* data, size_t size, ReassemblySink& sink) {
    RecvBuffer& stream = streams_[socket];
    const ReassemblyMode mode = ModeOf(stream);
    if (mode == ReassemblyMode::kRefused) {
        return;
    }
    if (mode == ReassemblyMode::kDirect) {
        NORV_ASSERT(stream.bytes.empty(), "a connection with a frame in progress holds no bytes");
        size_t used = ContinueLargeFrame(socket, stream, data, size, sink);
        data += used;
        size -= used;
        if (size == 0) {
            return;
        }
    }
    if (stream.bytes.empty()) {
        // Whole frames are parsed straight from the chunk; only the tail is kept.
        size_t used = ConsumeFrames(socket, stream, data, size, true, sink);
        stream.bytes.assign(data + used, size - used);
    } else if (ModeOf(stream) == ReassemblyMode::kBuffered &&
               size >= stream.expected - stream.bytes.size()) {
        // The chunk completes the frame in progress: only its missing bytes join the buffer,
        // and what follows them is parsed straight from the chunk.
        size_t missing = static_cast<size_t>(stream.expected - stream.bytes.size());
        stream.bytes.append(data, missing);
        size_t parsed =
            ConsumeFrames(socket, stream, stream.bytes.data(), stream.bytes.size(), true, sink);
        stream.bytes.erase(0, parsed);
        size_t used =
            missing + ConsumeFrames(socket, stream, data + missing, size - missing, true, sink);
        stream.bytes.assign(data + used, size - used);
    } else {
        stream.bytes.append(data, size);
        size_t parsed =
            ConsumeFrames(socket, stream, stream.bytes.data(), stream.bytes.size(), true, sink);
        stream.bytes.erase(0, parsed);
    }
    if (stream.bytes.empty() && stream.bytes.capacity() > kIdleBufferCapacity) {
        std::string().swap(stream.bytes);
    }
}

void Reassembler::ParseBuffer(IPCSocket1* socket, std::string& bytes, uint64_t* expected,
                              ReassemblySink& sink) {
    RecvBuffer stream{};
    stream.expected = *expected;  // Seeking when 0, else buffering.
    size_t used = ConsumeFrames(socket, stream, bytes.data(), bytes.size(), false, sink);
    bytes.erase(0, used);
    *expected = ModeOf(stream) == ReassemblyMode::kRefused ? UINT64_MAX : stream.expected;
}

size_t Reassembler::ConsumeFrames(IPCSocket1* socket, RecvBuffer& stream, const char* p, size_t n,
                                  bool allowDirect, ReassemblySink& sink) {
    // A refusal earlier in the same chunk (a buffered frame with no memory for it) drops the
    // rest; inside the loop a refusal returns at once.
    if (ModeOf(stream) == ReassemblyMode::kRefused) {
        return n;
    }
    size_t offset = 0;
    for (;;) {
        const char* front = p + offset;
        size_t left = n - offset;
        if (ModeOf(stream) == ReassemblyMode::kSeek) {
            if (left < kMarkerSize || !IsMarker(front)) {
                const char* marker = FindMarker(front, left);
                if (marker == nullptr) {
                    return n - MarkerPrefixAtEnd(front, left);
                }
                offset = static_cast<size_t>(marker - p);
                continue;
            }
            if (left < kHeaderSize) {
                return offset;
            }
            uint64_t length = DecodeLength(front);
            uint64_t most = maxPacketSize_.load(std::memory_order_relaxed);
            if (most != 0 && length > most) {
                Refuse(socket, stream, length, most, sink);
                return n;
            }
            // Checked: a frame whose 36 + length does not fit can never complete (no memory
            // holds 2^64 - 37 bytes either).
            // Buffering from here: expected is never 0 for a frame.
            stream.expected = length > kMaxFrameLength ? kUnreachable : kHeaderSize + length;
            if (allowDirect && left < stream.expected && length >= kDirectPayload) {
                StartLargeFrame(socket, stream, front, left, sink);
                return n;
            }
        }
        NORV_ASSERT(ModeOf(stream) == ReassemblyMode::kBuffered,
                    "frames are consumed only between frames or from the buffer");
        if (left < stream.expected) {
            return offset;
        }
        if (!ParseFrame(socket, front, sink)) {
            SetRefused(stream);  // No memory for it: the connection ends.
            return n;
        }
        offset += static_cast<size_t>(stream.expected);
        SetSeeking(stream);
    }
}

// The packet is made now and takes the bytes at hand; the frame's later bytes go straight
// into it.
void Reassembler::StartLargeFrame(IPCSocket1* socket, RecvBuffer& stream, const char* frame,
                                  size_t size, ReassemblySink& sink) {
    FrameHeader header = DecodeHeader(frame);
    auto* packet = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
    auto* progress = packet != nullptr ? new (std::nothrow) FrameInProgress : nullptr;
    if (progress == nullptr) {
        std::free(packet);
        Refuse(socket, stream, header.length, 0, sink);
        return;
    }
    FillFromHeader(packet, header, socket);
    progress->packet = packet;
    if (!order_.Insert(progress)) {
        delete progress;
        std::free(packet);
        Refuse(socket, stream, header.length, 0, sink);
        return;
    }
    stream.state = progress;
    size_t have = size - kHeaderSize;
    if (!Reserve(*progress, std::min<uint64_t>(PlusOne(header.length), kFirstDirectBlock))) {
        FreeFramePacket(DetachFrame(stream));
        Refuse(socket, stream, header.length, 0, sink);
        return;
    }
    ContinueLargeFrame(socket, stream, frame + kHeaderSize, have, sink);
}

size_t Reassembler::ContinueLargeFrame(IPCSocket1* socket, RecvBuffer& stream, const char* p,
                                       size_t n, ReassemblySink& sink) {
    NORV_ASSERT(DirectFrame(stream) != nullptr, "a large frame continues only in its own block");
    FrameInProgress& frame = *DirectFrame(stream);
    IPCPacket1* packet = frame.packet;
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, packet->length - frame.have));
    if (!Reserve(frame, frame.have + take + 1)) {
        uint64_t length = packet->length;
        FreeFramePacket(DetachFrame(stream));
        Refuse(socket, stream, length, 0, sink);
        return n;
    }
    std::memcpy(packet->data + frame.have, p, take);
    if (Received(frame, take)) {
        DetachFrame(stream);
        sink.Deliver(packet);
    }
    return take;
}

void Reassembler::Refuse(IPCSocket1* socket, RecvBuffer& stream, uint64_t length, uint64_t most,
                         ReassemblySink& sink) {
    SetRefused(stream);
    sink.Refuse(socket, length, most);
}

bool Reassembler::DirectTarget(IPCSocket1* socket, char** at, size_t* room, size_t* after) {
    if (order_.Empty()) {
        return false;
    }
    auto it = streams_.find(socket);
    FrameInProgress* const found = it != streams_.end() ? DirectFrame(it->second) : nullptr;
    if (found == nullptr) {
        return false;
    }
    FrameInProgress& frame = *found;
    const uint64_t length = frame.packet->length;
    // Without memory the bytes take the ordinary path, which refuses the frame.
    if (!Reserve(frame, std::min(length, frame.have + kDirectReadAhead) + 1)) {
        return false;
    }
    *at = frame.packet->data + frame.have;
    *room = static_cast<size_t>(std::min(frame.capacity - 1, length) - frame.have);
    // A read that ends the payload may take the next frame's header too, and no more: a large
    // frame behind it then goes straight into its own block as well, and a stream of large
    // frames takes one read per frame, with no copy beyond the socket's.
    *after = frame.have + *room == length ? kHeaderSize : 0;
    return true;
}

void Reassembler::DirectReceived(IPCSocket1* socket, size_t n, ReassemblySink& sink) {
    auto it = streams_.find(socket);
    FrameInProgress* const frame = it != streams_.end() ? DirectFrame(it->second) : nullptr;
    if (frame == nullptr) {
        return;
    }
    RecvBuffer& stream = it->second;
    NORV_ASSERT(n <= frame->capacity - 1 - frame->have,
                "a direct read stays within the room it was given");
    if (!Received(*frame, n)) {
        return;
    }
    sink.Deliver(DetachFrame(stream));
}

bool Reassembler::ParseFrame(IPCSocket1* socket, const char* frame, ReassemblySink& sink) {
    FrameHeader header = DecodeHeader(frame);
    IPCPacket1* packet = sink.NewPacket();
    if (packet == nullptr) {
        sink.Refuse(socket, header.length, 0);
        return false;
    }
    FillFromHeader(packet, header, socket);
    if (header.length != 0) {
        packet->data = sink.NewPayload(static_cast<size_t>(header.length) + 1);
        if (packet->data == nullptr) {
            std::free(packet);
            sink.Refuse(socket, header.length, 0);
            return false;
        }
        std::memcpy(packet->data, frame + kHeaderSize, static_cast<size_t>(header.length));
        packet->data[header.length] = 0;
    }
    sink.Deliver(packet);
    return true;
}

}  // namespace norv::detail
