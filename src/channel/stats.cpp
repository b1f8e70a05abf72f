// GetConnectionStats and GetChannelStats: the counters of stats.h, read without stopping their
// owners.
#include "channel/stats.h"

#include <norv/ipc.h>

#include <cerrno>

#include "channel/channel_core.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "lock/mutex_guard.h"
#include "platform/net.h"
#include "tls/tls.h"

namespace norv::detail {

void RecordCounters::Clear(int64_t nowMs) {
    for (std::atomic<uint64_t>* counter :
         {&bytesReceived, &packetsReceived, &bytesSent, &packetsSent}) {
        counter->store(0, std::memory_order_relaxed);
    }
    for (std::atomic<uint32_t>* counter :
         {&heartbeatsReceived, &queuedBytes, &deliveredBytes, &heartbeatsSent}) {
        counter->store(0, std::memory_order_relaxed);
    }
    connectedAtMs = nowMs;
}

RecordCounters& CountersOf(IPCSocket1* record) {
    return BlockOf(record)->counters;
}

void ChannelTotals::Fold(IPCSocket1* record) {
    const RecordCounters& counters = CountersOf(record);
    ++ended;
    packetsReceived += counters.packetsReceived.load(std::memory_order_relaxed);
    packetsSent += counters.packetsSent.load(std::memory_order_relaxed);
    bytesReceived += counters.bytesReceived.load(std::memory_order_relaxed);
    bytesSent += counters.bytesSent.load(std::memory_order_relaxed);
}

namespace {

// The bytes waiting in record's send queue.
uint64_t QueuedBytes(IPCSocket1* record) {
    SendQueue* queue = QueueOf(record);
    if (queue == nullptr) {
        return 0;
    }
    MutexGuard hold(queue->mutex);
    return queue->buffer.Queued();
}

// What the system tells of record's socket, asked under the record's fdMutex, which the
// descriptor's owner holds to close it: the number asked about is still the record's socket.
void AskSystem(IPCSocket1* record, IPCConnectionStats* out) {
    RecordBlock* block = BlockOf(record);
    MutexGuard hold(block->fdMutex);
    if (block->end.Released()) {
        return;
    }
    const long unsent = net::UnacknowledgedBytes(record->fd);
    out->systemUnsentBytes = unsent > 0 ? static_cast<uint64_t>(unsent) : 0;
    out->rttMicroseconds = net::SmoothedRttMicroseconds(record->fd);
}

}  // namespace

}  // namespace norv::detail

namespace norv {

bool IPCChannel::GetConnectionStats(IPCSocket1* record, IPCConnectionStats* out) {
    if (record == nullptr || out == nullptr) {
        errno = EINVAL;
        return false;
    }
    detail::RecordBlock* block = detail::BlockOf(record);
    const detail::RecordCounters& counters = block->counters;
    constexpr auto relaxed = std::memory_order_relaxed;
    out->packetsReceived = counters.packetsReceived.load(relaxed);
    out->packetsSent = counters.packetsSent.load(relaxed);
    out->bytesReceived = counters.bytesReceived.load(relaxed);
    out->bytesSent = counters.bytesSent.load(relaxed);
    // A refused frame ends its connection: there is at most one, named by the end.
    out->framesRefused = detail::EndReasonOf(record) == kEndFrameRefused ? 1 : 0;
    out->heartbeatsReceived = counters.heartbeatsReceived.load(relaxed);
    out->heartbeatsSent = counters.heartbeatsSent.load(relaxed);
    out->sendQueueBytes = detail::QueuedBytes(record);
    // A packet is counted as queued before it can be delivered, but the two owners' counts
    // may be seen here in either order: a difference below 0 (a wrap past 2^31) reads as 0.
    const uint32_t delivered = counters.deliveredBytes.load(relaxed);
    const uint32_t queued = counters.queuedBytes.load(relaxed);
    const uint32_t waiting = queued - delivered;
    out->receiveQueueBytes = waiting < (1u << 31) ? waiting : 0;
    out->systemUnsentBytes = 0;
    out->rttMicroseconds = 0;
    detail::AskSystem(record, out);
    out->connectedAtMs = counters.connectedAtMs;
    out->lastReceivedMs = out->bytesReceived != 0 ? block->lastReceivedMs.load(relaxed) : 0;
    out->lastSentMs = out->bytesSent != 0 ? block->lastSentMs.load(relaxed) : 0;
    const detail::PeerIdentity* peer = block->peer;
    out->tlsVersion = peer != nullptr ? peer->version : "";
    out->tlsSuite = peer != nullptr ? peer->suite : "";
    // The first cause of the end, as the end handler is told it; 0 while open.
    out->endReason = static_cast<IPCEndReason>(detail::EndReasonOf(record));
    return true;
}

bool IPCChannel::GetChannelStats(IPCChannelStats* out) {
    if (out == nullptr) {
        errno = EINVAL;
        return false;
    }
    detail::ChannelCore* core = core_;
    IPCChannelStats sums{};
    {
        detail::MutexGuard hold(core->mutex);
        sums.connectionsOpen = core->sockets.size();
        sums.connectionsAccepted = core->totals.accepted;
        sums.connectionsEnded = core->totals.ended;
        sums.packetsReceived = core->totals.packetsReceived;
        sums.packetsSent = core->totals.packetsSent;
        sums.bytesReceived = core->totals.bytesReceived;
        sums.bytesSent = core->totals.bytesSent;
        for (IPCSocket1* record : core->sockets) {
            const detail::RecordCounters& counters = detail::CountersOf(record);
            sums.packetsReceived += counters.packetsReceived.load(std::memory_order_relaxed);
            sums.packetsSent += counters.packetsSent.load(std::memory_order_relaxed);
            sums.bytesReceived += counters.bytesReceived.load(std::memory_order_relaxed);
            sums.bytesSent += counters.bytesSent.load(std::memory_order_relaxed);
        }
    }
    sums.connectionsRefused = core->connectionsRefused.load(std::memory_order_relaxed);
    sums.sendQueueHighWaterBytes = core->sendQueueHighWater.load(std::memory_order_relaxed);
    sums.receiveQueueHighWaterBytes = core->receiveQueueHighWater.load(std::memory_order_relaxed);
    *out = sums;
    return true;
}

}  // namespace norv
