// The packet writers. Any thread, the packet callback included. Each builds its header on the
// stack and hands the frame to one send within one holding of the connection's send mutex: no
// other send can put bytes inside a frame, and whole frames of any size go out (the count is
// never narrowed to int). A small frame is put together on the stack and sent from one buffer;
// a larger one, and a batch, go as one gathered send of headers and payloads. The channel's send
// timeout, read at the start of each call, bounds the wait for the mutex and for the system.
#include <norv/ipc.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "channel/record.h"
#include "channel/send.h"
#include "channel/stats.h"
#include "packet/frame.h"

namespace norv {
namespace {

// Payloads up to this size are copied behind their header and sent from one buffer.
constexpr uint64_t kCopiedPayload = 4096;

detail::FrameHeader HeaderOf(const IPCPacket1& packet, uint64_t length) {
    return detail::FrameHeader{packet.value1, packet.value2, packet.value3, length};
}

// How a frame is handed on: as every writer sends, or queued without waiting (TryWritePacket).
enum class Hand { kSend, kTry };

bool HandOn(Hand hand, const IPCChannel* channel, IPCSocket1* socket, iovec* iov, size_t count) {
    const bool sent = hand == Hand::kTry ? detail::TrySend(channel, socket, iov, count)
                                         : detail::Send(channel, socket, iov, count);
    if (sent) {
        detail::CountPacketsSent(socket, 1);
    }
    return sent;
}

// Sends header then `payload` bytes of data as one frame (or a frame's beginning).
bool SendFrame(const IPCChannel* channel, IPCSocket1* socket, const detail::FrameHeader& header,
               const char* data, uint64_t payload, Hand hand = Hand::kSend) {
    if (socket == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (detail::RefusesWrites(socket)) {
        return false;
    }
    if (payload <= kCopiedPayload) {
        // A small frame is put together here and goes out from one buffer: copying its payload
        // costs less than the kernel's reading a gather list.
        char frame[detail::kHeaderSize + kCopiedPayload];
        detail::EncodeHeader(header, frame);
        if (payload != 0) {
            std::memcpy(frame + detail::kHeaderSize, data, static_cast<size_t>(payload));
        }
        iovec whole{frame, detail::kHeaderSize + static_cast<size_t>(payload)};
        return HandOn(hand, channel, socket, &whole, 1);
    }
    char head[detail::kHeaderSize];
    detail::EncodeHeader(header, head);
    iovec parts[2] = {{head, sizeof head}, {const_cast<char*>(data), static_cast<size_t>(payload)}};
    return HandOn(hand, channel, socket, parts, 2);
}

// A batch whose frames take at most this many bytes in all is laid out back to back and sent
// from one buffer: the kernel reads one buffer faster than a gather list of two entries per
// small frame, and the copy is small.
constexpr size_t kCopiedBatch = 8192;

// The bytes of the batch's frames, or more than kCopiedBatch once they exceed it.
size_t BatchBytes(IPCPacket1* const* packets, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count && total <= kCopiedBatch; ++i) {
        const uint64_t length = packets[i]->length;
        total += length > kCopiedBatch ? kCopiedBatch + 1 : detail::kHeaderSize + length;
    }
    return total;
}

// Sends a batch of BatchBytes() <= kCopiedBatch as one buffer.
bool SendCopiedBatch(const IPCChannel* channel, IPCSocket1* socket, IPCPacket1* const* packets,
                     size_t count, size_t total) {
    char batch[kCopiedBatch];
    char* at = batch;
    for (size_t i = 0; i < count; ++i) {
        const IPCPacket1& packet = *packets[i];
        detail::EncodeHeader(HeaderOf(packet, packet.length), at);
        at += detail::kHeaderSize;
        if (packet.length != 0) {
            std::memcpy(at, packet.data, static_cast<size_t>(packet.length));
            at += packet.length;
        }
    }
    iovec whole{batch, total};
    return detail::Send(channel, socket, &whole, 1);
}

// False with errno EINVAL: what a writer gives for a call that names no connection.
bool Invalid() {
    errno = EINVAL;
    return false;
}

}  // namespace

bool IPCPacketChannel::WritePacket(IPCPacket1* packet) {
    if (packet == nullptr) {
        return Invalid();
    }
    return SendFrame(this, packet->socket, HeaderOf(*packet, packet->length), packet->data,
                     packet->length);
}

bool IPCPacketChannel::WritePacket(IPCSocket1* socket, const void* data, uint64_t length,
                                   uint64_t value1, uint32_t value2, uint16_t value3) {
    return SendFrame(this, socket, detail::FrameHeader{value1, value2, value3, length},
                     static_cast<const char*>(data), length);
}

bool IPCPacketChannel::TryWritePacket(IPCSocket1* socket, const void* data, uint64_t length,
                                      uint64_t value1, uint32_t value2, uint16_t value3) {
    return SendFrame(this, socket, detail::FrameHeader{value1, value2, value3, length},
                     static_cast<const char*>(data), length, Hand::kTry);
}

bool IPCPacketChannel::WritePacketHeader(IPCPacket1* packet) {
    if (packet == nullptr) {
        return Invalid();
    }
    // The length field carries bits 32..63 plus bits 0..15 of length; bits 16..31 take no
    // part. Only the low part of the payload follows in this send.
    uint64_t low = packet->length & 0xFFFFu;
    uint64_t high = packet->length >> 32;
    return SendFrame(this, packet->socket, HeaderOf(*packet, high + low), packet->data, low);
}

bool IPCPacketChannel::WritePacketBody(IPCPacket1* packet) {
    if (packet == nullptr || packet->socket == nullptr) {
        return Invalid();
    }
    if (detail::RefusesWrites(packet->socket)) {
        return false;
    }
    iovec part{packet->data, static_cast<size_t>(packet->length)};
    return detail::Send(this, packet->socket, &part, 1);
}

bool IPCPacketChannel::WritePackets(IPCPacket1* const* packets, size_t count) {
    if (count == 0) {
        return true;
    }
    if (packets == nullptr || packets[0] == nullptr || packets[0]->socket == nullptr) {
        return Invalid();
    }
    IPCSocket1* socket = packets[0]->socket;
    for (size_t i = 1; i < count; ++i) {
        if (packets[i] == nullptr || packets[i]->socket != socket) {
            return Invalid();
        }
    }
    if (detail::RefusesWrites(socket)) {
        return false;
    }
    // Headers and the gather list live on the stack for the usual batch sizes; a batch of
    // that many small frames goes out from one buffer.
    constexpr size_t kStackPackets = 64;
    if (count <= kStackPackets) {
        const size_t total = BatchBytes(packets, count);
        if (total <= kCopiedBatch) {
            return SendCopiedBatch(this, socket, packets, count, total);
        }
    }
    char stackHeads[kStackPackets][detail::kHeaderSize];
    iovec stackParts[2 * kStackPackets];
    std::unique_ptr<char[][detail::kHeaderSize]> heapHeads;
    std::unique_ptr<iovec[]> heapParts;
    char(*heads)[detail::kHeaderSize] = stackHeads;
    iovec* parts = stackParts;
    if (count > kStackPackets) {
        // A larger batch takes them from the heap; without memory for them nothing is sent.
        heapHeads.reset(new (std::nothrow) char[count][detail::kHeaderSize]);
        heapParts.reset(new (std::nothrow) iovec[2 * count]);
        if (!heapHeads || !heapParts) {
            errno = ENOMEM;
            return false;
        }
        heads = heapHeads.get();
        parts = heapParts.get();
    }
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        const IPCPacket1& packet = *packets[i];
        detail::EncodeHeader(HeaderOf(packet, packet.length), heads[i]);
        parts[used++] = iovec{heads[i], detail::kHeaderSize};
        if (packet.length != 0) {
            parts[used++] = iovec{packet.data, static_cast<size_t>(packet.length)};
        }
    }
    if (!detail::Send(this, socket, parts, used)) {
        return false;
    }
    detail::CountPacketsSent(socket, count);
    return true;
}

}  // namespace norv
