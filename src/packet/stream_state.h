// What a connection's reassembly does with its next bytes beyond its buffer: the one opaque
// pointer of a RecvBuffer entry (RecvBuffer::state). Null while the entry seeks a frame
// (expected 0) or buffers the frame whose header it read (expected = 36 + length); otherwise a
// large frame in progress (FrameInProgress, packet/frame_order.h) or the refusal that drops
// every later byte. The mode is thus told by the pointer and expected alone, and an entry costs
// no allocation of its own.
#ifndef NORV_PACKET_STREAM_STATE_H
#define NORV_PACKET_STREAM_STATE_H

namespace norv::detail {

enum class ReassemblyMode : unsigned char {
    kSeek = 0,  // The zero of a new entry.
    kBuffered,
    kDirect,
    kRefused,
};

struct StreamState {
    ReassemblyMode mode;
};

}  // namespace norv::detail

#endif  // NORV_PACKET_STREAM_STATE_H
