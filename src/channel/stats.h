// The counters behind GetConnectionStats and GetChannelStats.
//
// A connection's counters live in its record (RecordBlock::counters), each written by one owner
// so that counting costs a relaxed load and store, never a lock or a locked instruction on the
// hot path:
//   - the receive thread that serves the connection: what it read and what the packet layer
//     made of it (packets, heartbeats, bytes handed to the packet queue);
//   - the dispatch thread of the packet channel: the payload bytes it delivered;
//   - whoever holds the record's send mutex: the bytes handed to the system (every write to
//     the socket is made under it).
// The packet writers and the heartbeats may be any thread; they count with a relaxed
// fetch_add, beside the two the send already makes on the record's hold count.
//
// A channel's totals are the sum over its set at the moment of the read, plus the counters of
// the connections that left the set, folded in under the core's mutex when they leave it
// (ChannelCore::ended).
#ifndef NORV_CHANNEL_STATS_H
#define NORV_CHANNEL_STATS_H

#include <norv/ipc.h>

#include <atomic>
#include <cstdint>

namespace norv::detail {

// A counter that only one thread writes at a time: a relaxed load and store, no locked
// instruction. Readers on other threads see a whole value, perhaps a moment old.
// A 32-bit counter wraps.
template <class T>
inline void AddOwned(std::atomic<T>* counter, uint64_t n) {
    counter->store(static_cast<T>(counter->load(std::memory_order_relaxed) + n),
                   std::memory_order_relaxed);
}

// Raises a high-water mark that several threads may raise: only a new maximum writes.
inline void RaiseHighWater(std::atomic<uint64_t>* mark, uint64_t now) {
    uint64_t seen = mark->load(std::memory_order_relaxed);
    while (now > seen && !mark->compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

// A connection's counters (see the owners above), kept to 56 bytes: a record that lives for the
// process (SetFreeEndedRecords off) costs a few hundred bytes, and these are part of that.
struct RecordCounters {
    // Receive thread.
    std::atomic<uint64_t> bytesReceived;
    std::atomic<uint64_t> packetsReceived;
    std::atomic<uint32_t> heartbeatsReceived;
    // Payload bytes of its packets handed to the packet queue (receive thread) and delivered
    // (dispatch thread), both modulo 2^32: their difference is what waits, which a queue
    // limit keeps far below 4 GiB.
    std::atomic<uint32_t> queuedBytes;
    std::atomic<uint32_t> deliveredBytes;
    // Any thread (fetch_add).
    std::atomic<uint32_t> heartbeatsSent;
    std::atomic<uint64_t> packetsSent;
    // The holder of the send mutex.
    std::atomic<uint64_t> bytesSent;
    // Set when the record is made.
    int64_t connectedAtMs;

    // Every counter 0; connectedAtMs now. Before the record is published.
    void Clear(int64_t nowMs);
};

// The counters of a record the library made.
RecordCounters& CountersOf(IPCSocket1* record);

// Bytes handed to the system on record. Caller holds the record's send mutex.
inline void CountSent(IPCSocket1* record, uint64_t n) {
    AddOwned(&CountersOf(record).bytesSent, n);
}

// Frames a packet writer took on record. Any thread.
inline void CountPacketsSent(IPCSocket1* record, uint64_t n) {
    CountersOf(record).packetsSent.fetch_add(n, std::memory_order_relaxed);
}

// A heartbeat handed to the system on record. Any thread.
inline void CountHeartbeatSent(IPCSocket1* record) {
    CountersOf(record).heartbeatsSent.fetch_add(1, std::memory_order_relaxed);
}

// The sums a channel keeps of the connections that left its set, and its own counts of
// connections. Guarded by the core's mutex.
struct ChannelTotals {
    uint64_t accepted = 0;
    uint64_t ended = 0;
    uint64_t packetsReceived = 0;
    uint64_t packetsSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;

    // Adds record's counters (it leaves the set now).
    void Fold(IPCSocket1* record);
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_STATS_H
