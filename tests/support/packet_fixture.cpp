// Fixtures for the packet channel suites.
#include "support/packet_fixture.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

namespace norv_test {
namespace {

// Supplies the packet suites with a recording callback, a view into the channel's reassembly state
// and builders for raw frames. A test builds bytes with Header, PatternBytes and Cut, passes them
// in through ProbeChannel::Feed, and checks what PacketLog recorded with Compare. The callback
// finds its log through g_packets, which the log sets and clears itself, so the log must be
// created before the channel and outlive it.
PacketLog* g_packets = nullptr;
// Guards the pointer alone; the contents of a log are under its own mutex_.
std::mutex g_packets_mutex;

// Writes the lowest byte first, whatever the host's byte order: 0x0102 with width 4 becomes 02 01
// 00 00.
void PutLE(std::string& out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::string Describe(const Received& r) {
    std::ostringstream s;
    s << "{value1 " << r.value1 << ", value2 " << r.value2 << ", value3 " << r.value3 << ", length "
      << r.length << ", data " << (r.dataNull ? "null" : "set") << "}";
    return s.str();
}

}  // namespace

PacketLog::PacketLog() {
    std::lock_guard<std::mutex> hold(g_packets_mutex);
    g_packets = this;
}

PacketLog::~PacketLog() {
    std::lock_guard<std::mutex> hold(g_packets_mutex);
    // A log created later may have taken the slot, in which case it must keep it.
    if (g_packets == this) {
        g_packets = nullptr;
    }
}

// The packet is freed here in every case, even when no log is installed, so a hook must not free
// it. The copy is made before the hook runs, so changes the hook makes to the packet do not reach
// the log.
int PacketLog::Callback(IPCPacket1* packet) {
    Received r;
    r.value1 = packet->value1;
    r.value2 = packet->value2;
    r.value3 = packet->value3;
    r.length = packet->length;
    r.socket = packet->socket;
    r.dataNull = packet->data == nullptr;
    if (packet->data != nullptr) {
        r.payload.assign(packet->data, static_cast<size_t>(packet->length));
        // Reads one byte past the payload, so the channel must hand over a buffer of at least
        // length + 1 bytes.
        r.trailingZero = packet->data[packet->length] == 0;
    }
    PacketLog* log;
    std::function<void(IPCPacket1*)> hook;
    {
        std::lock_guard<std::mutex> hold(g_packets_mutex);
        log = g_packets;
    }
    if (log != nullptr) {
        {
            std::lock_guard<std::mutex> hold(log->mutex_);
            // Counts callbacks between entry and the end of their hook. Two that overlap raise
            // running_ to 2, and maxRunning_ keeps that peak.
            ++log->running_;
            if (log->running_ > log->maxRunning_) {
                log->maxRunning_ = log->running_;
            }
            // Copied so that it can run without the mutex: a hook may block for long while the
            // test still calls Count or SetHook.
            hook = log->hook_;
        }
        if (hook) {
            hook(packet);
        }
        std::lock_guard<std::mutex> hold(log->mutex_);
        --log->running_;
        // Recorded only after the hook has returned, so a packet held in a Gate is not yet visible
        // to Packets or WaitForCount.
        log->packets_.push_back(std::move(r));
        log->changed_.notify_all();
    }
    std::free(packet->data);
    std::free(packet);
    return 0;
}

// Applies from the next callback on; one already running keeps the copy it took.
void PacketLog::SetHook(std::function<void(IPCPacket1*)> hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    hook_ = std::move(hook);
}

std::vector<Received> PacketLog::Packets() {
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_;
}

size_t PacketLog::Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_.size();
}

bool PacketLog::WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
                        std::chrono::milliseconds budget) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is tested before the first sleep, so packets delivered earlier count. It must
    // not call Packets or Count, which take the same mutex.
    return changed_.wait_for(hold, budget, [&] { return done(packets_); });
}

bool PacketLog::WaitForCount(size_t n, std::chrono::milliseconds budget) {
    return WaitFor([n](const std::vector<Received>& all) { return all.size() >= n; }, budget);
}

bool PacketLog::WaitForCountWhileArriving(size_t n, std::chrono::milliseconds stall) {
    std::unique_lock<std::mutex> hold(mutex_);
    while (packets_.size() < n) {
        const size_t seen = packets_.size();
        if (!changed_.wait_for(hold, stall, [&] { return packets_.size() != seen; })) {
            return false;
        }
    }
    return true;
}

int PacketLog::MaxConcurrent() {
    std::lock_guard<std::mutex> hold(mutex_);
    return maxRunning_;
}

bool ProbeChannel::HasBuffer(IPCSocket1* socket) const {
    return recvBuffers->count(socket) != 0;
}

size_t ProbeChannel::PendingSize(IPCSocket1* socket) const {
    auto it = recvBuffers->find(socket);
    // Uses find because indexing would create the entry being asked about. A zero may also come
    // from an entry that is empty; HasBuffer tells the two apart.
    return it == recvBuffers->end() ? 0 : it->second.bytes.size();
}

size_t ProbeChannel::PendingCapacity(IPCSocket1* socket) const {
    auto it = recvBuffers->find(socket);
    return it == recvBuffers->end() ? 0 : it->second.bytes.capacity();
}

uint64_t ProbeChannel::PendingExpected(IPCSocket1* socket) const {
    auto it = recvBuffers->find(socket);
    return it == recvBuffers->end() ? 0 : it->second.expected;
}

size_t ProbeChannel::QueuedCount() {
    pthread_mutex_lock(queueMutex);
    size_t n = packetQueue->size();
    pthread_mutex_unlock(queueMutex);
    return n;
}

void ProbeChannel::Feed(IPCSocket1* socket, const std::vector<std::string>& chunks) {
    for (const std::string& chunk : chunks) {
        Feed(socket, chunk);
    }
}

void ProbeChannel::Feed(IPCSocket1* socket, const std::string& chunk) {
    // The size is passed as an int, so a chunk must stay below 2 GiB. Zero bytes inside it are
    // kept, since the length is explicit.
    ProcessReceiveData(socket, chunk.data(), static_cast<int>(chunk.size()));
}

std::string Marker() {
    // The length is the 8 letters plus 6 bytes, and must follow any change to the literal.
    return std::string("kCommand\x01\x02\x03\x04\x05\x06", 14);
}

// The marker fills bytes 0 to 13, value1 14 to 21, value2 22 to 25, value3 26 to 27 and the length
// field 28 to 35. The length is written as given, unchecked, so tests can also build headers that
// claim a wrong size.
std::string Header(uint64_t value1, uint32_t value2, uint16_t value3, uint64_t lengthField) {
    std::string out = Marker();
    PutLE(out, value1, 8);
    PutLE(out, value2, 4);
    PutLE(out, value3, 2);
    PutLE(out, lengthField, 8);
    return out;
}

// Ten bytes cut at {3, 7} give chunks of 3, 4 and 3 bytes. Without cuts the result is one chunk
// holding everything.
std::vector<std::string> Cut(const std::string& bytes, const std::vector<size_t>& cuts) {
    std::vector<std::string> chunks;
    size_t at = 0;
    for (size_t cut : cuts) {
        chunks.push_back(bytes.substr(at, cut - at));
        at = cut;
    }
    chunks.push_back(bytes.substr(at));
    return chunks;
}

std::string PatternBytes(uint64_t seed, size_t size) {
    // The C++ standard fixes this generator's output, so a seed gives the same bytes on every
    // platform.
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    uint64_t bits = 0;
    for (size_t i = 0; i < size; ++i) {
        // One draw serves eight bytes, lowest first. Ten bytes take two draws and use two bytes of
        // the second, so a shorter result is a prefix of a longer one with the same seed.
        if (i % 8 == 0) {
            bits = gen();
        }
        out[i] = static_cast<char>(bits & 0xFF);
        bits >>= 8;
    }
    return out;
}

std::string Compare(const std::vector<Expected>& expected, const std::vector<Received>& received) {
    // Compares the packets both lists have before looking at the counts, so a wrong packet is
    // reported rather than the missing ones that may follow from it.
    for (size_t i = 0; i < expected.size() && i < received.size(); ++i) {
        const Expected& e = expected[i];
        const Received& r = received[i];
        std::ostringstream where;
        where << "packet " << i << " " << Describe(r) << ": ";
        if (r.value1 != e.value1 || r.value2 != e.value2 || r.value3 != e.value3) {
            return where.str() + "values differ";
        }
        if (r.length != e.payload.size()) {
            return where.str() + "length " + std::to_string(r.length) + ", expected " +
                   std::to_string(e.payload.size());
        }
        // Fails both ways: null data for a payload that should have bytes, and a buffer for one
        // that should be empty.
        if (e.payload.empty() != r.dataNull) {
            return where.str() + "data must be null exactly when the payload is empty";
        }
        if (!r.dataNull && !r.trailingZero) {
            return where.str() + "payload buffer lacks its trailing 0";
        }
        if (r.payload != e.payload) {
            return where.str() + "payload bytes differ";
        }
    }
    // Reached only when all the shared packets match: two good packets out of three give "2
    // packets delivered, expected 3".
    if (expected.size() != received.size()) {
        return std::to_string(received.size()) + " packets delivered, expected " +
               std::to_string(expected.size());
    }
    return "";
}

}  // namespace norv_test
