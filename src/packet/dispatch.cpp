// DoRecv: body of the packet channel's dispatch thread, one per constructed packet channel.
//   Started by the IPCPacketChannel constructor; woken by Close(); joined by the destructor.
//   Sleeps on queueCond while the queue is empty, then takes everything queued in one holding
//   of queueMutex and delivers it in order to the packet callback, with no lock held. The closed
//   flag is tested before every delivery: once it is seen, nothing more is delivered, and the
//   packets left over are freed. Without a callback, a packet that reaches the front is freed.
//   The end of a connection goes to the end handler instead of the packet callback while one
//   is set.
//
//   Where the process may run on several CPUs, the thread may watch the queue for a moment
//   after a delivery before it sleeps (see WatchPolicy): finding the next packets awake spares
//   the receive thread a wake-up call and the packets the dispatch thread's wake-up delay.
#include <norv/ipc.h>
#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <exception>

#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/watch.h"
#include "lock/mutex_guard.h"
#include "packet/packet_core.h"
#include "packet/packet_slot.h"

namespace norv {
namespace {

// The largest batch that still looks like one side of an exchange.
constexpr size_t kExchangeBatch = 4;
// Cost units of delivered packets reported to the queue's account at a time.
constexpr uint64_t kCostGroup = 64 * 1024;

// The dispatch thread's view of a packet handler (SetPacketHandler): a copy of the slot's
// shared_ptr, taken again only when the slot's generation changed, so that a handler costs one
// atomic load per packet and one holding of the slot's mutex per batch at most. The copy is let
// go at the end of every batch, so that a handler replaced while the thread sleeps is not kept
// alive by it. Dispatch thread only.
class HandlerCache {
  public:
    explicit HandlerCache(const detail::PacketSlot& slot) : slot_(slot) {}

    // The handler set now, or null.
    const IPCPacketHandler* Current() {
        if (!valid_ || slot_.Generation() != generation_) {
            handler_ = slot_.Load(&generation_);
            valid_ = true;
        }
        return handler_.get();
    }

    // Delivers packet when the plain function *member was seen null: to the handler, else to a
    // function set meanwhile, else nowhere (freed). A setter that switches kinds between two
    // looks is seen as a change of the slot's generation, and the looks are taken again: a
    // packet is freed only when, at one moment, neither kind was set (see
    // channel/handler_slot.h). Each repetition needs another call of a setter.
    void Deliver(IPCPacketCallback const* member, IPCPacket1* packet) {
        for (;;) {
            if (const IPCPacketHandler* handler = Current()) {
                (*handler)(packet);
                return;
            }
            if (IPCPacketCallback callback = detail::PacketSlot::Recheck(member)) {
                callback(packet);
                return;
            }
            if (slot_.Generation() == generation_) {
                detail::FreePacket(packet);
                return;
            }
        }
    }

    // Called after each batch, with no lock held: the handler's last copy may be this one.
    void Drop() {
        handler_.reset();
        valid_ = false;
    }

  private:
    const detail::PacketSlot& slot_;
    detail::PacketSlot::Shared handler_;
    uint64_t generation_ = 0;
    bool valid_ = false;
};

}  // namespace

void* IPCPacketChannel::DoRecv(void* raw) {
    auto* channel = static_cast<IPCPacketChannel*>(raw);
    detail::PacketThreads* self = channel->packetThreads_;
    detail::PacketCore* core = self->core;
    auto stopping = [&] {
        return detail::LoadChannelClosed(channel) || self->stop.load(std::memory_order_acquire);
    };
    std::deque<IPCPacket1*> batch;
    detail::PacketBlocks spare;  // Made after the last batch, handed over at the next lock.
    detail::WatchPolicy watch;
    bool exchange = false;  // The last batch was the size of one side of an exchange.
    HandlerCache handlers(*channel->packetSlot_);
    while (!stopping()) {
        // After an exchange's few packets, the blocks made for them go over before the watch: a
        // receive thread that runs out of blocks waits for them (see PacketCore::RefillStash),
        // and would otherwise wait the watch out, which every round trip then pays for
        // (measured on 15 CPUs: 64 B round trips of 120-130 us instead of 20-40 us). After a
        // long batch they wait for the next holding of the mutex, which saves a lock per batch.
        watch.Finished();
        if (exchange && watch.Watching()) {
            detail::MutexGuard hold(core->mutex);
            core->GiveBlocksLocked(spare);
        }
        while (watch.Watching() && !core->queued.load(std::memory_order_acquire) && !stopping()) {
            if (core->blocksWanted.load(std::memory_order_relaxed)) {
                // The receive thread ran out: its next packets wait for these blocks, and this
                // watch for its next packets.
                detail::MutexGuard hold(core->mutex);
                core->GiveBlocksLocked(spare);
            }
            detail::CpuRelax();
        }
        {
            detail::MutexGuard hold(core->mutex);
            core->GiveBlocksLocked(spare);
            bool slept = false;
            while (core->queue.empty() && !stopping()) {
                core->waiting = true;
                pthread_cond_wait(&core->cond, core->mutex.native());
                slept = true;
            }
            core->waiting = false;
            exchange = core->queue.size() <= kExchangeBatch;
            watch.Found(slept, exchange, core->backlogged);
            batch.swap(core->queue);
            core->queued.store(false, std::memory_order_relaxed);
        }
        // The packets delivered since the last top-up, and the last payload block size, tell how
        // many blocks of which size the receive thread is likely to want next. A long batch hands
        // blocks over in groups, so that a receive thread that waits for them goes on early.
        size_t delivered = 0;
        size_t blockSize = 0;
        size_t sameSize = 0;
        // Delivered packets leave the queue's account in groups: one atomic update per group,
        // yet a receive loop held by a full queue resumes while a slow callback works on.
        uint64_t cost = 0;
        while (!batch.empty() && !stopping()) {
            IPCPacket1* packet = batch.front();
            batch.pop_front();
            ++delivered;
            size_t size = packet->data != nullptr ? static_cast<size_t>(packet->length) + 1 : 0;
            sameSize = size == blockSize ? sameSize + 1 : 1;
            blockSize = size;
            cost += detail::QueuedCost(packet);
            // Read before the delivery: the packet is the application's from then on.
            IPCSocket1* const socket = packet->socket;
            // The end of a connection goes to the end handler when one is set; only packets with
            // the look of an end are asked about, so that other packets cost nothing more.
            detail::PacketCore::EndMark mark;
            const bool isEnd = detail::LooksLikeEnd(packet) && core->TakeEnd(packet, &mark);
            if (isEnd && mark.silent) {
                // The mark of a connection closed without an end: nothing to deliver, and the
                // packets before it are all delivered.
                detail::FreePacket(packet);
                if (mark.held) {
                    detail::ReleaseHold(socket);
                }
                continue;
            }
            // An exception that leaves a callback stops here and is reported; the packet it was
            // given stays the application's, and the next packet is delivered as usual.
            try {
                detail::PacketSlot::EndSlot::Shared end;
                if (isEnd && (end = channel->packetSlot_->end.Load()) != nullptr) {
                    detail::FreePacket(packet);
                    (*end)(socket);
                } else if (IPCPacketCallback callback =
                               __atomic_load_n(&channel->packetCallback, __ATOMIC_ACQUIRE)) {
                    // The plain function first: one atomic load, as it always was.
                    callback(packet);
                } else {
                    handlers.Deliver(&channel->packetCallback, packet);
                }
            } catch (const std::exception& e) {
                detail::ReportCallbackException(channel, socket, e.what());
            } catch (...) {
                detail::ReportCallbackException(channel, socket, "unknown");
            }
            if (isEnd && mark.held) {
                // Every packet of the connection is delivered: nothing refers to it any more.
                detail::ReleaseHold(socket);
            }
            if (cost >= kCostGroup) {
                core->Delivered(cost, channel);
                cost = 0;
            }
            if (delivered == detail::PacketBlocks::kMaxBlocks) {
                spare.TopUp(delivered, blockSize, std::min(sameSize, delivered));
                delivered = 0;
                detail::MutexGuard hold(core->mutex);
                core->GiveBlocksLocked(spare);
            }
        }
        if (cost != 0) {
            core->Delivered(cost, channel);
        }
        handlers.Drop();
        spare.TopUp(delivered, blockSize, std::min(sameSize, delivered));
    }
    for (IPCPacket1* packet : batch) {
        core->Discard(packet);
    }
    spare.FreeAll();
    return nullptr;
}

}  // namespace norv
