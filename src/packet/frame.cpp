// Encoding and searching of packet frames, little-endian whatever the host.
#include "packet/frame.h"

#include <algorithm>
#include <cstring>

namespace norv::detail {
namespace {

// Shifts bytes out of the value, lowest first, so the host's byte order never matters: 0x0124 with
// width 2 becomes 24 01. Bits beyond width bytes are dropped.
void PutLE(char* out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
    }
}

uint64_t GetLE(const char* in, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        // The step through unsigned char matters where char is signed: a byte of 0x80 or more
        // would otherwise spread its sign bit over all higher bytes.
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    return value;
}

}  // namespace

const char kMarker[kMarkerSize] = {'k', 'C', 'o', 'm', 'm', 'a', 'n', 'd', 1, 2, 3, 4, 5, 6};

void EncodeHeader(const FrameHeader& h, char* out) {
    std::memcpy(out, kMarker, kMarkerSize);
    PutLE(out + 14, h.value1, 8);
    PutLE(out + 22, h.value2, 4);
    PutLE(out + 26, h.value3, 2);
    PutLE(out + kLengthOffset, h.length, 8);
}

FrameHeader DecodeHeader(const char* in) {
    FrameHeader h;
    h.value1 = GetLE(in + 14, 8);
    h.value2 = static_cast<uint32_t>(GetLE(in + 22, 4));
    h.value3 = static_cast<uint16_t>(GetLE(in + 26, 2));
    h.length = GetLE(in + kLengthOffset, 8);
    return h;
}

uint64_t DecodeLength(const char* in) {
    return GetLE(in + kLengthOffset, 8);
}

bool IsMarker(const char* p) {
    return std::memcmp(p, kMarker, kMarkerSize) == 0;
}

const char* FindMarker(const char* start, size_t size) {
    if (size < kMarkerSize) {
        return nullptr;
    }
    // The last place where a whole marker still fits; the size test above keeps this subtraction
    // from wrapping.
    const char* last = start + (size - kMarkerSize);
    for (const char* p = start; p <= last; ++p) {
        // Jumps to the next candidate first byte; the + 1 lets last itself be searched.
        p = static_cast<const char*>(std::memchr(p, kMarker[0], static_cast<size_t>(last - p) + 1));
        if (p == nullptr) {
            return nullptr;
        }
        if (IsMarker(p)) {
            return p;
        }
    }
    return nullptr;
}

size_t MarkerPrefixAtEnd(const char* p, size_t size) {
    // Tries the longest tail first, so a buffer ending in "xkCo" yields 3.
    for (size_t keep = std::min(size, kMarkerSize - 1); keep > 0; --keep) {
        if (std::memcmp(p + size - keep, kMarker, keep) == 0) {
            return keep;
        }
    }
    return 0;
}

}  // namespace norv::detail
