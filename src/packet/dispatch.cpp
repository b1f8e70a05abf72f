// DoRecv: body of the packet channel's dispatch thread, one per constructed packet channel.
//   Started by the IPCPacketChannel constructor; woken by Close(); joined by the destructor.
//   Sleeps on queueCond while the queue is empty, then takes everything queued in one holding
//   of queueMutex and delivers it in order to the packet callback, with no lock held. The closed
//   flag is tested before every delivery: once it is seen, nothing more is delivered, and the
//   packets left over are freed. Without a callback, a packet that reaches the front is freed.
//   The end of a connection goes to the end handler instead of the packet callback while one
//   is set.
//
//   The thread sleeps as soon as the queue is empty; the receive thread wakes it once per
//   batch it queues, and only when it sleeps. With a busy poll set (SetBusyPoll), it first
//   watches the queue for up to that long after a delivery.
#include <norv/ipc.h>
#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <exception>
#include <unordered_set>

#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/stats.h"
#include "channel/watch.h"
#include "lock/mutex_guard.h"
#include "packet/packet_core.h"
#include "packet/packet_slot.h"

namespace norv {
namespace {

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
    // function set meanwhile, else nowhere (freed) when, at one moment, neither kind was set
    // (see HandlerSlot::Resolve).
    void Deliver(IPCPacketCallback const* member, IPCPacket1* packet) {
        auto found = slot_.Resolve(member, [this](uint64_t* generation) {
            const IPCPacketHandler* handler = Current();
            *generation = generation_;
            return handler;
        });
        if (found.handler != nullptr) {
            (*found.handler)(packet);
        } else if (found.pointer != nullptr) {
            found.pointer(packet);
        } else {
            detail::FreePacket(packet);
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

// What the deliveries since the last top-up tell of the blocks the receive thread will want
// next: how many packets, and how many of the last ones had payload blocks of one size.
struct BlockDemand {
    size_t delivered = 0;
    size_t blockSize = 0;
    size_t sameSize = 0;

    void Count(const IPCPacket1* packet) {
        if (detail::LooksLikeEnd(packet)) {
            // The ends of connections are made apart from the blocks (and so are empty frames
            // of zero values, which are rare): blocks made for them would pile up in the pool.
            return;
        }
        ++delivered;
        size_t size = packet->data != nullptr ? static_cast<size_t>(packet->length) + 1 : 0;
        sameSize = size == blockSize ? sameSize + 1 : 1;
        blockSize = size;
    }
    // Tops the spare set of blocks up for as many, and starts counting again.
    void TopUp(detail::PacketBlocks& spare) {
        detail::BlockPool::Made(spare, delivered, blockSize, std::min(sameSize, delivered));
        delivered = 0;
    }
};

// The dispatch thread of one packet channel: watch the queue, take its packets, deliver them.
class Dispatcher {
  public:
    Dispatcher(IPCPacketChannel* channel, detail::DispatchThread* self,
               const detail::PacketSlot& slot, IPCPacketCallback const* callback)
        : channel_(channel),
          self_(self),
          core_(self->core),
          slot_(slot),
          callback_(callback),
          handlers_(slot),
          poll_(detail::ChannelThreads::BusyPollSetting(channel)) {}

    void Run() {
        while (!Stopping()) {
            Watch();
            TakeBatch();
            DeliverBatch();
        }
        for (IPCPacket1* packet : batch_) {
            core_->queue.Discard(packet);
        }
        spare_.FreeAll();
    }

  private:
    bool Stopping() const {
        return detail::LoadChannelClosed(channel_) || self_->stop.load(std::memory_order_acquire);
    }

    // With a busy poll set (SetBusyPoll), watches the queue for up to that long after a
    // delivery before it sleeps. The blocks made for the last batch go over first, so that the
    // receive thread finds them for the next packets rather than allocating its own (see
    // BlockPool::RefillStash). Without a poll they go over at the next holding of the mutex,
    // which saves a lock per batch.
    void Watch() {
        poll_.Finished();
        if (!poll_.Polling()) {
            return;
        }
        detail::PacketQueue& queue = core_->queue;
        core_->blocks.Give(spare_);
        while (poll_.Polling() && !queue.queued.load(std::memory_order_acquire) && !Stopping()) {
            detail::CpuRelax();
        }
    }

    // Sleeps until packets are queued (or the channel stops), then takes them all in one
    // holding of the queue's mutex, handing the spare blocks over in the same holding.
    void TakeBatch() {
        detail::PacketQueue& queue = core_->queue;
        detail::MutexGuard hold(queue.mutex);
        core_->blocks.Holding(queue.mutex);
        core_->blocks.GiveLocked(spare_);
        while (queue.queue.empty() && !Stopping()) {
            queue.waiting = true;
            pthread_cond_wait(&queue.cond, queue.mutex.native());
        }
        queue.waiting = false;
        batch_.swap(queue.queue);
        if (!hand_.empty()) {
            hand_.clear();
        }
        if (!queue.handQueued.empty()) {
            hand_.swap(queue.handQueued);
        }
        queue.queued.store(false, std::memory_order_relaxed);
    }

    // Delivers the batch in order with no lock held. A long batch hands blocks over in groups,
    // so that a receive thread that ran dry allocates no more of its own; delivered packets leave
    // the queue's account in groups: one atomic update per group, yet a receive loop held by a full
    // queue resumes while a slow callback works on.
    void DeliverBatch() {
        BlockDemand demand;
        uint64_t cost = 0;
        while (!batch_.empty() && !Stopping()) {
            IPCPacket1* packet = batch_.front();
            batch_.pop_front();
            // Counted before the delivery: the packet is the application's from then on.
            demand.Count(packet);
            cost += detail::QueuedCost(packet);
            Deliver(packet);
            if (cost >= kCostGroup) {
                core_->queue.Delivered(cost, channel_);
                cost = 0;
            }
            if (demand.delivered == detail::PacketBlocks::kMaxBlocks) {
                demand.TopUp(spare_);
                core_->blocks.Give(spare_);
            }
        }
        if (cost != 0) {
            core_->queue.Delivered(cost, channel_);
        }
        handlers_.Drop();
        demand.TopUp(spare_);
    }

    // One packet to its callback: the end of a connection to the end handler when one is set,
    // else to the packet callback of either kind.
    void Deliver(IPCPacket1* packet) {
        // Read before the delivery: the packet is the application's from then on.
        IPCSocket1* const socket = packet->socket;
        if (packet->length != 0 && (hand_.empty() || hand_.count(packet) == 0)) {
            // A packet of the receive thread: its record is the library's, and this thread
            // alone counts its deliveries.
            detail::AddOwned(&detail::CountersOf(socket).deliveredBytes, packet->length);
        }
        // Only packets with the look of an end are asked about, so that other packets cost
        // nothing more.
        detail::PacketQueue::EndMark mark;
        const bool isEnd = detail::LooksLikeEnd(packet) && core_->queue.TakeEnd(packet, &mark);
        if (isEnd && mark.silent) {
            // The mark of a connection closed without an end: nothing to deliver, and the
            // packets before it are all delivered.
            detail::FreePacket(packet);
            if (mark.held) {
                detail::ReleaseHold(socket);
            }
            return;
        }
        // An exception that leaves a callback stops here and is reported; the packet it was
        // given stays the application's, and the next packet is delivered as usual.
        try {
            detail::PacketSlot::EndSlot::Shared end;
            if (isEnd && (end = slot_.end.Load()) != nullptr) {
                detail::FreePacket(packet);
                // The record's end was met before its end-of-connection packet was queued.
                (*end)(socket, static_cast<IPCEndReason>(detail::EndReasonOf(socket)),
                       detail::EndErrorOf(socket));
            } else if (IPCPacketCallback callback = __atomic_load_n(callback_, __ATOMIC_ACQUIRE)) {
                // The plain function first: one atomic load.
                callback(packet);
            } else {
                handlers_.Deliver(callback_, packet);
            }
        } catch (const std::exception& e) {
            detail::ReportCallbackException(channel_, socket, e.what());
        } catch (...) {
            detail::ReportCallbackException(channel_, socket, "unknown");
        }
        if (isEnd && mark.held) {
            // Every packet of the connection is delivered: nothing refers to it any more.
            detail::ReleaseHold(socket);
        }
    }

    IPCPacketChannel* const channel_;
    detail::DispatchThread* const self_;
    detail::PacketCore* const core_;
    const detail::PacketSlot& slot_;
    IPCPacketCallback const* const callback_;  // The channel's plain function member.
    HandlerCache handlers_;
    std::deque<IPCPacket1*> batch_;
    std::unordered_set<IPCPacket1*> hand_;  // Those of batch_ that were queued by hand.
    detail::PacketBlocks spare_;  // Made after the last batch, handed over at the next lock.
    detail::BusyPoll poll_;       // Whether to watch the queue before sleeping (SetBusyPoll).
};

}  // namespace

void* IPCPacketChannel::DoRecv(void* raw) {
    auto* channel = static_cast<IPCPacketChannel*>(raw);
    Dispatcher(channel, channel->dispatch_, *channel->packetSlot_, &channel->packetCallback).Run();
    return nullptr;
}

}  // namespace norv
