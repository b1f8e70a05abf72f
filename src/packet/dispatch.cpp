// DoRecv: body of the packet channel's dispatch thread, one per constructed packet channel.
//   Started by the IPCPacketChannel constructor; woken by Close(); joined by the destructor.
//   Sleeps on queueCond while the queue is empty, then takes everything queued in one holding
//   of queueMutex and delivers it in order to the packet callback, with no lock held. The closed
//   flag is tested before every delivery: once it is seen, nothing more is delivered, and the
//   packets left over are freed. Without a callback, a packet that reaches the front is freed.
#include <norv/ipc.h>

#include <deque>

#include "channel/channel_core.h"
#include "lock/mutex_guard.h"
#include "packet/packet_core.h"

namespace norv {

void* IPCPacketChannel::DoRecv(void* raw) {
    auto* channel = static_cast<IPCPacketChannel*>(raw);
    detail::PacketThreads* self = channel->packetThreads_;
    detail::PacketCore* core = self->core;
    auto stopping = [&] {
        return detail::LoadChannelClosed(channel) || self->stop.load(std::memory_order_acquire);
    };
    std::deque<IPCPacket1*> batch;
    detail::PacketBlocks spare;  // Made after the last batch, handed over at the next lock.
    while (!stopping()) {
        {
            detail::MutexGuard hold(core->mutex);
            core->pool.TakeInto(spare);
            while (core->queue.empty() && !stopping()) {
                core->waiting = true;
                pthread_cond_wait(&core->cond, &core->mutex);
            }
            core->waiting = false;
            batch.swap(core->queue);
        }
        // The batch's size and its last payload size tell how many blocks of which size the
        // receive thread is likely to want next.
        size_t delivered = 0;
        size_t payloadSize = 0;
        size_t sameSize = 0;
        while (!batch.empty() && !stopping()) {
            IPCPacket1* packet = batch.front();
            batch.pop_front();
            ++delivered;
            size_t size = packet->data != nullptr ? static_cast<size_t>(packet->length) + 1 : 0;
            sameSize = size == payloadSize ? sameSize + 1 : 1;
            payloadSize = size;
            IPCPacketCallback callback =
                __atomic_load_n(&channel->packetCallback, __ATOMIC_ACQUIRE);
            if (callback != nullptr) {
                callback(packet);
            } else {
                detail::FreePacket(packet);
            }
        }
        spare.Fill(delivered, payloadSize, sameSize);
    }
    for (IPCPacket1* packet : batch) {
        detail::FreePacket(packet);
    }
    spare.FreeAll();
    return nullptr;
}

}  // namespace norv
