// Stream reassembly: every connection's byte stream cut back into packets.
//   Receive thread only (ProcessReceiveData is called by the receive loop), so the buffers
//   need no lock; packets go to the queue through PushPacket as soon as they are parsed.
//
// Per connection a RecvBuffer holds the bytes that do not form a whole frame yet:
//
//   bytes:    [frame start ... (fewer than `expected` bytes)]   when expected != 0
//             [at most 35 bytes that begin a frame] or [at most 13 bytes that begin a marker]
//
// The same stream gives the same packets however the reads cut it: a frame in progress takes
// every byte that follows, marker or not; bytes that cannot start a frame are skipped up to the
// next marker; no allocation is made for announced bytes before they arrive.
#include <norv/ipc.h>

#include <cstdlib>
#include <cstring>

#include "packet/frame.h"
#include "packet/packet_core.h"

namespace norv {
namespace {

// Memory kept by an idle connection's buffer after a large frame went through.
constexpr size_t kIdleBufferCapacity = 64 * 1024;

IPCPacket1* NewEndOfConnection(IPCSocket1* socket) {
    auto* packet = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
    if (packet != nullptr) {
        packet->socket = socket;
    }
    return packet;
}

}  // namespace

void IPCPacketChannel::ProcessReceiveData(IPCSocket1* socket, const char* data, int len) {
    // Every packet of this call enters the queue after those staged before it; on the receive
    // thread no later than its loop's next pause in reading or next event.
    detail::StagedPackets staged(packetCore_);
    if (data == nullptr) {
        // The end of the connection: its pending bytes go with it, so a later connection whose
        // record had the same address would start clean.
        recvBuffers->erase(socket);
        if (IPCPacket1* packet = NewEndOfConnection(socket)) {
            PushPacket(packet);
        }
        return;
    }
    if (len <= 0) {
        return;
    }
    RecvBuffer& buffer = (*recvBuffers)[socket];
    size_t size = static_cast<size_t>(len);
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
        size_t used = missing + ConsumeFrames(socket, data + missing, size - missing,
                                              &buffer.expected);
        buffer.bytes.assign(data + used, size - used);
    } else {
        buffer.bytes.append(data, size);
        ParseBufData(socket, buffer.bytes, &buffer.expected);
    }
    if (buffer.bytes.empty() && buffer.bytes.capacity() > kIdleBufferCapacity) {
        std::string().swap(buffer.bytes);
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
// frame. Returns how many bytes were taken; the rest must be kept for the next chunk.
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
            if (length > detail::kMaxFrameLength) {
                // 36 + length would wrap around: not a header. Skip its marker.
                offset += detail::kMarkerSize;
                continue;
            }
            *expected = detail::kHeaderSize + length;
        }
        if (left < *expected) {
            return offset;
        }
        ParsePacketData(socket, front, *expected);
        offset += static_cast<size_t>(*expected);
        *expected = 0;
    }
}

void IPCPacketChannel::ParsePacketData(IPCSocket1* socket, const char* frame, uint64_t size) {
    (void)size;  // The payload length comes from the header.
    detail::FrameHeader header = detail::DecodeHeader(frame);
    IPCPacket1* packet = packetCore_->NewRecord();
    if (packet == nullptr) {
        return;
    }
    packet->value1 = header.value1;
    packet->value2 = header.value2;
    packet->value3 = header.value3;
    packet->length = header.length;
    packet->socket = socket;
    if (header.length != 0) {
        packet->data = packetCore_->NewPayload(static_cast<size_t>(header.length) + 1);
        if (packet->data == nullptr) {
            std::free(packet);
            return;
        }
        std::memcpy(packet->data, frame + detail::kHeaderSize, static_cast<size_t>(header.length));
        packet->data[header.length] = 0;
    }
    PushPacket(packet);
}

}  // namespace norv
