// Fixtures for the packet channel suites: a log fed by the packet callback, a channel subclass
// that reaches the protected reassembly and queue state, and frame builders.
#ifndef NORV_TESTS_SUPPORT_PACKET_FIXTURE_H
#define NORV_TESTS_SUPPORT_PACKET_FIXTURE_H

#include <norv/ipc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace norv_test {

// One delivered packet, copied out before the record is freed.
struct Received {
    uint64_t value1 = 0;
    uint32_t value2 = 0;
    uint16_t value3 = 0;
    uint64_t length = 0;
    bool dataNull = true;
    bool trailingZero = false;  // data[length] == 0 (only meaningful when data is not null).
    std::string payload;        // The length bytes at data.
    IPCSocket1* socket = nullptr;
};

// What a test expects of one packet.
struct Expected {
    uint64_t value1;
    uint32_t value2;
    uint16_t value3;
    std::string payload;
};

// Collects packets. The packet callback has no context pointer, so a log installs itself in a
// process-wide slot for its lifetime; Callback() is what a channel is given. Create the log
// before the channel, so that the channel (and its dispatch thread) goes first.
class PacketLog {
  public:
    PacketLog();
    ~PacketLog();
    PacketLog(const PacketLog&) = delete;
    PacketLog& operator=(const PacketLog&) = delete;

    // Copies the packet into the log, runs the hook (if any) with the packet, frees it.
    static int Callback(IPCPacket1* packet);

    // Runs on the dispatch thread for every packet, before it is freed; may block or send.
    void SetHook(std::function<void(IPCPacket1*)> hook);

    std::vector<Received> Packets();
    size_t Count();
    // True once done(packets delivered so far) holds within budget; done runs under the log's
    // mutex, each time a packet arrives.
    bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
                 std::chrono::milliseconds budget);
    // True once at least n packets were delivered within budget.
    bool WaitForCount(size_t n, std::chrono::milliseconds budget);
    // True once at least n packets were delivered, however long that takes while they keep
    // coming; false once none came for stall. For bulk deliveries, whose total time grows with
    // the load on the machine while a stuck one stops at once.
    bool WaitForCountWhileArriving(size_t n, std::chrono::milliseconds stall);
    // Largest number of callbacks seen running at once.
    int MaxConcurrent();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> packets_;
    std::function<void(IPCPacket1*)> hook_;
    int running_ = 0;
    int maxRunning_ = 0;
};

// A latch the dispatch thread waits on inside the callback, so that a test decides when the
// callback returns. Waits are bounded, so a broken library fails the test instead of hanging it.
class Gate {
  public:
    void Open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Called by the callback: marks it entered and holds it until Open() (or 10 s, scaled).
    void Enter() {
        std::unique_lock<std::mutex> hold(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(hold, Budget(10000), [this] { return open_; });
    }
    // True once a callback is held in Enter().
    bool WaitEntered() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, Budget(5000), [this] { return entered_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool entered_ = false;
};

// A packet channel that lets tests look at its reassembly buffers and its queue. Reads of
// recvBuffers are only safe while no connection exists (the receive thread then never touches
// it), which is how the reassembly suites use it.
class ProbeChannel : public norv::IPCPacketChannel {
  public:
    // As every derived channel: its threads end before its own part goes.
    ~ProbeChannel() override { StopThreads(); }

    // True when the channel holds a reassembly entry for socket.
    bool HasBuffer(IPCSocket1* socket) const;
    // The pending bytes, their capacity and the expected frame length of socket's entry
    // (zeros when there is none).
    size_t PendingSize(IPCSocket1* socket) const;
    size_t PendingCapacity(IPCSocket1* socket) const;
    uint64_t PendingExpected(IPCSocket1* socket) const;
    // Number of packets waiting in the queue (taken under the queue's mutex).
    size_t QueuedCount();

    // ProcessReceiveData over each chunk in turn.
    void Feed(IPCSocket1* socket, const std::vector<std::string>& chunks);
    void Feed(IPCSocket1* socket, const std::string& chunk);

    using norv::IPCPacketChannel::kCommandDataLengthOffset;
    using norv::IPCPacketChannel::kCommandDataMinLength;
    using norv::IPCPacketChannel::kCommandHeader;
    using norv::IPCPacketChannel::ParseBufData;
};

// The 14-byte marker that begins every header.
std::string Marker();

// A 36-byte header whose length field is lengthField (no payload follows).
std::string Header(uint64_t value1, uint32_t value2, uint16_t value3, uint64_t lengthField);

// Cuts bytes at the given ascending offsets (0 < cut < size) into chunks.
std::vector<std::string> Cut(const std::string& bytes, const std::vector<size_t>& cuts);

// Deterministic payload bytes for a seed (every byte value occurs).
std::string PatternBytes(uint64_t seed, size_t size);

// Checks received against expected field by field, payload bytes included; also checks the
// payload buffer's trailing 0 and that an empty payload comes with null data. Returns a
// description of the first difference, or "" when they match.
std::string Compare(const std::vector<Expected>& expected, const std::vector<Received>& received);

}  // namespace norv_test

#endif  // NORV_TESTS_SUPPORT_PACKET_FIXTURE_H
