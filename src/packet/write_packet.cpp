// The packet writers. Any thread, the packet callback included. Each builds its header on the
// stack and hands header and payload to one gathered send within one holding of the
// connection's send mutex: no other send can put bytes inside a frame, and whole frames of any
// size go out (the count is never narrowed to int).
#include <norv/ipc.h>
#include <sys/uio.h>

#include "channel/activity.h"
#include "channel/record.h"
#include "packet/frame.h"

namespace norv {
namespace {

detail::FrameHeader HeaderOf(const IPCPacket1& packet, uint64_t length) {
    return detail::FrameHeader{packet.value1, packet.value2, packet.value3, length};
}

// Sends header then `payload` bytes of data as one frame (or a frame's beginning).
bool SendFrame(IPCSocket1* socket, const detail::FrameHeader& header, const char* data,
               uint64_t payload) {
    if (socket == nullptr) {
        return false;
    }
    char head[detail::kHeaderSize];
    detail::EncodeHeader(header, head);
    detail::StampActivity(socket);
    iovec parts[2] = {{head, sizeof head}, {const_cast<char*>(data), static_cast<size_t>(payload)}};
    return detail::SendAll(socket, parts, payload != 0 ? 2 : 1);
}

}  // namespace

bool IPCPacketChannel::WritePacket(IPCPacket1* packet) {
    if (packet == nullptr) {
        return false;
    }
    return SendFrame(packet->socket, HeaderOf(*packet, packet->length), packet->data,
                     packet->length);
}

bool IPCPacketChannel::WritePacketHeader(IPCPacket1* packet) {
    if (packet == nullptr) {
        return false;
    }
    // The length field carries bits 32..63 plus bits 0..15 of length; bits 16..31 take no
    // part. Only the low part of the payload follows in this send.
    uint64_t low = packet->length & 0xFFFFu;
    uint64_t high = packet->length >> 32;
    return SendFrame(packet->socket, HeaderOf(*packet, high + low), packet->data, low);
}

bool IPCPacketChannel::WritePacketBody(IPCPacket1* packet) {
    if (packet == nullptr || packet->socket == nullptr) {
        return false;
    }
    detail::StampActivity(packet->socket);
    iovec part{packet->data, static_cast<size_t>(packet->length)};
    return detail::SendAll(packet->socket, &part, 1);
}

}  // namespace norv
