#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "packet/frame.h"

namespace norv_fuzz {
namespace {

// Most bytes one read of the receive loop takes.
constexpr size_t kReadSize = 64 * 1024;
// What a large frame's block may take beyond twice the bytes fed: its first block, and the
// room it makes for one read.
constexpr uint64_t kBlockSlack = 128 * 1024 + kReadSize + 1;

}  // namespace

Harness::Harness(uint64_t maxPacketSize) {
    reassembler_.SetMaxPacketSize(maxPacketSize);
}

Harness::Sink::~Sink() = default;

IPCPacket1* Harness::Sink::NewPacket() {
    return static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
}

char* Harness::Sink::NewPayload(size_t size) {
    return static_cast<char*>(std::malloc(size));
}

void Harness::Sink::Deliver(IPCPacket1* packet) {
    if ((packet->length == 0) != (packet->data == nullptr)) {
        Fail("payload pointer does not match its length");
    }
    std::string payload;
    if (packet->data != nullptr) {
        if (packet->data[packet->length] != 0) {
            Fail("payload not followed by a 0 byte");
        }
        payload.assign(packet->data, static_cast<size_t>(packet->length));
    }
    packets.push_back(
        Packet{packet->value1, packet->value2, packet->value3, payload, packet->socket});
    std::free(packet->data);
    std::free(packet);
}

void Harness::Sink::Refuse(IPCSocket1* socket, uint64_t length, uint64_t most) {
    refusals.push_back(Refusal{socket, length, most});
}

void Harness::CheckHeld(IPCSocket1* socket, size_t fed) const {
    // Nothing is reserved for announced bytes before they come: what the connection holds is
    // what arrived and is not yet a frame, in a string that grows geometrically, or a large
    // frame's block, which grows as its bytes arrive.
    auto it = reassembler_.Streams().find(socket);
    if (it != reassembler_.Streams().end()) {
        if (it->second.bytes.size() > fed) {
            Fail("pending bytes exceed the bytes fed");
        }
        if (it->second.bytes.capacity() > 2 * fed + 64) {
            Fail("buffer capacity not bounded by the bytes fed");
        }
    }
    if (reassembler_.InProgressBytes() > 2 * static_cast<uint64_t>(fed) + kBlockSlack) {
        Fail("a large frame's block is not bounded by the bytes fed");
    }
    if (reassembler_.HasFramesInProgress() != (reassembler_.InProgressBytes() != 0)) {
        Fail("frames in progress and their bytes disagree");
    }
}

void Harness::Feed(IPCSocket1* socket, const std::string& bytes, const std::vector<size_t>& sizes) {
    size_t offset = 0;
    for (size_t i = 0; offset < bytes.size(); ++i) {
        size_t left = bytes.size() - offset;
        size_t size = i < sizes.size() && sizes[i] < left ? sizes[i] : left;
        size = std::min<size_t>(size, 4096);
        reassembler_.Receive(socket, bytes.data() + offset, size, sink_);
        offset += size;
        CheckHeld(socket, offset);
    }
}

void Harness::Read(IPCSocket1* socket, const std::string& bytes, const std::vector<size_t>& sizes) {
    size_t offset = 0;
    for (size_t i = 0; offset < bytes.size(); ++i) {
        const size_t left = bytes.size() - offset;
        size_t most = sizes.empty() ? kReadSize : sizes[std::min(i, sizes.size() - 1)];
        most = std::max<size_t>(1, std::min(most, kReadSize));
        char* target = nullptr;
        size_t room = 0;
        size_t after = 0;
        if (reassembler_.DirectTarget(socket, &target, &room, &after)) {
            if (room == 0 || after > norv::detail::kHeaderSize) {
                Fail("a direct target without room, or with more than a header behind it");
            }
            // One read: room bytes into the block, then up to after into the loop's buffer.
            const size_t got = std::min({left, room + std::min(after, kReadSize), most});
            const size_t into = std::min(got, room);
            std::memcpy(target, bytes.data() + offset, into);
            reassembler_.DirectReceived(socket, into, sink_);
            if (got > into) {
                reassembler_.Receive(socket, bytes.data() + offset + into, got - into, sink_);
            }
            offset += got;
        } else {
            const size_t got = std::min(left, most);
            reassembler_.Receive(socket, bytes.data() + offset, got, sink_);
            offset += got;
        }
        CheckHeld(socket, offset);
    }
}

void Harness::End(IPCSocket1* socket) {
    reassembler_.End(socket);
    if (reassembler_.Streams().count(socket) != 0) {
        Fail("entry kept after the end of the connection");
    }
    if (!reassembler_.BetweenFrames(socket) || reassembler_.HasFrameInProgress(socket)) {
        Fail("a frame kept after the end of the connection");
    }
}

std::vector<Packet> Harness::TakePackets() {
    std::vector<Packet> out;
    out.swap(sink_.packets);
    return out;
}

std::vector<Refusal> Harness::TakeRefusals() {
    std::vector<Refusal> out;
    out.swap(sink_.refusals);
    return out;
}

std::vector<size_t> RandomCuts(uint64_t seed, size_t total) {
    std::vector<size_t> sizes;
    size_t sum = 0;
    while (sum < total) {
        seed += 0x9E3779B97F4A7C15ull;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Mostly short chunks (cuts inside headers and markers), now and then long ones.
        size_t size = (z & 3) != 0 ? 1 + (z >> 8) % 40 : 1 + (z >> 8) % 4096;
        sizes.push_back(size);
        sum += size;
    }
    return sizes;
}

void Fail(const char* what) {
    std::fprintf(stderr, "reassembly check failed: %s\n", what);
    std::abort();
}

}  // namespace norv_fuzz
