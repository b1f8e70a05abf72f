#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace norv_fuzz {

Reassembler& Reassembler::Get() {
    static Reassembler* instance = [] {
        auto* source = new norv::IPCPacketChannel;
        auto* copy = new Reassembler(*source);
        delete source;  // Joins the threads it started; the copy keeps the shared state.
        return copy;
    }();
    return *instance;  // Never destroyed: reachable until exit.
}

void Reassembler::Feed(IPCSocket1* socket, const std::string& bytes,
                       const std::vector<size_t>& sizes) {
    size_t offset = 0;
    for (size_t i = 0; offset < bytes.size(); ++i) {
        size_t left = bytes.size() - offset;
        size_t size = i < sizes.size() && sizes[i] < left ? sizes[i] : left;
        if (size > 4096) {
            size = 4096;
        }
        ProcessReceiveData(socket, bytes.data() + offset, static_cast<int>(size));
        offset += size;
        // Nothing is reserved for announced bytes before they come: what the connection holds
        // is what arrived and is not yet a frame, in a string that grows geometrically.
        auto it = recvBuffers->find(socket);
        if (it != recvBuffers->end()) {
            if (it->second.bytes.size() > offset) {
                Fail("pending bytes exceed the bytes fed");
            }
            if (it->second.bytes.capacity() > 2 * offset + 64) {
                Fail("buffer capacity not bounded by the bytes fed");
            }
        }
    }
}

void Reassembler::End(IPCSocket1* socket) {
    ProcessReceiveData(socket, nullptr, 0);
    if (recvBuffers->count(socket) != 0) {
        Fail("buffer entry kept after the end of the connection");
    }
}

std::vector<Packet> Reassembler::Drain() {
    std::vector<Packet> out;
    pthread_mutex_lock(queueMutex);
    for (IPCPacket1* p : *packetQueue) {
        if ((p->length == 0) != (p->data == nullptr)) {
            Fail("payload pointer does not match its length");
        }
        std::string payload;
        if (p->data != nullptr) {
            if (p->data[p->length] != 0) {
                Fail("payload not followed by a 0 byte");
            }
            payload.assign(p->data, static_cast<size_t>(p->length));
        }
        out.push_back(Packet{p->value1, p->value2, p->value3, payload, p->socket});
        std::free(p->data);
        std::free(p);
    }
    packetQueue->clear();
    pthread_mutex_unlock(queueMutex);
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
