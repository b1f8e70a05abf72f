// The packet frame on the wire:
//
//   [0..14)  marker  "kCommand" 01 02 03 04 05 06
//   [14..22) value1  u64 LE
//   [22..26) value2  u32 LE
//   [26..28) value3  u16 LE
//   [28..36) length  u64 LE: payload bytes after the header
//   [36..36+length)  payload
//
// The marker has no byte 0 and is always handled by its 14-byte length, never as a C string.
#ifndef NORV_PACKET_FRAME_H
#define NORV_PACKET_FRAME_H

#include <cstddef>
#include <cstdint>

namespace norv::detail {

constexpr size_t kMarkerSize = 14;
constexpr size_t kHeaderSize = 36;
constexpr size_t kLengthOffset = 28;
// The 14 bytes that begin every frame.
extern const char kMarker[kMarkerSize];

// Largest length field that can be framed: 36 + length must not wrap around in 64 bits.
constexpr uint64_t kMaxFrameLength = UINT64_MAX - kHeaderSize;

struct FrameHeader {
    uint64_t value1;
    uint32_t value2;
    uint16_t value3;
    uint64_t length;
};

// Writes the 36-byte header for h into out.
void EncodeHeader(const FrameHeader& h, char* out);

// Reads the fields of the header at in (36 bytes; the marker is not checked).
FrameHeader DecodeHeader(const char* in);

// Reads the length field of the header at in.
uint64_t DecodeLength(const char* in);

// True when the 14 bytes at p are the marker (p holds at least 14 bytes).
bool IsMarker(const char* p);

// The first marker lying wholly within [start, start + size), or null.
const char* FindMarker(const char* start, size_t size);

// The length of the longest tail of [p, p + size), at most 13 bytes, that is a beginning of the
// marker: the bytes worth keeping while waiting for the rest of a marker.
size_t MarkerPrefixAtEnd(const char* p, size_t size);

}  // namespace norv::detail

#endif  // NORV_PACKET_FRAME_H
