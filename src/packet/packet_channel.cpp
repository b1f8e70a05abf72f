// IPCPacketChannel: construction, copies, closing and destruction, and the settings.
#include <norv/ipc.h>

#include <memory>
#include <utility>

#include "channel/channel_core.h"
#include "packet/packet_core.h"
#include "packet/packet_slot.h"

namespace norv {

using detail::DispatchThread;
using detail::PacketCore;

// Only the 8 printable bytes of the 14-byte marker; the next two constants equal kHeaderSize and
// kLengthOffset in frame.h.
const char* const IPCPacketChannel::kCommandHeader = "kCommand";
const unsigned int IPCPacketChannel::kCommandDataMinLength = 36;
const unsigned int IPCPacketChannel::kCommandDataLengthOffset = 28;

void PacketFree::operator()(IPCPacket1* packet) const {
    if (packet != nullptr) {
        detail::FreePacket(packet);
    }
}

IPCPacketChannel::IPCPacketChannel()
    : queueMutex(nullptr),
      queueCond(nullptr),
      packetQueue(nullptr),
      packetCallback(nullptr),
      recvBuffers(nullptr),
      packetCore_(new PacketCore),
      dispatch_(new DispatchThread(this)),
      packetSlot_(new detail::PacketSlot) {
    queueMutex = packetCore_->queue.mutex.native();
    queueCond = &packetCore_->queue.cond;
    packetQueue = &packetCore_->queue.queue;
    recvBuffers = &packetCore_->reassembler.Streams();
    packetCore_->channelCore = detail::Ref(detail::ChannelThreads::CoreOf(this));
    packetCore_->queue.highWater = &packetCore_->channelCore->receiveQueueHighWater;
    dispatch_->core = detail::Ref(packetCore_);
    dispatch_->hooks.Serve(packetCore_);
    // Packets that this object's receive thread parses are staged (see PacketQueue::Push); its
    // loop hands them on and asks whether the queue has room.
    pthread_t receiveThread;
    if (detail::ChannelThreads::ReceiveThreadOf(this, &receiveThread)) {
        packetCore_->queue.SetReceiveThread(receiveThread);
    }
    detail::ChannelThreads::SetReceiveHooks(this, &dispatch_->hooks);
    dispatch_->thread.Start(&IPCPacketChannel::DoRecv, this);
}

// Starts no dispatch thread. The copy shares other's core, and packets queued there are delivered
// by the thread of the object that was constructed with that core, through that object's own
// callback.
IPCPacketChannel::IPCPacketChannel(const IPCPacketChannel& other)
    : IPCChannel(other),
      queueMutex(nullptr),
      queueCond(nullptr),
      packetQueue(nullptr),
      packetCallback(nullptr),
      recvBuffers(nullptr),
      packetCore_(nullptr),
      dispatch_(new DispatchThread(this)),
      packetSlot_(new detail::PacketSlot) {
    SharePacketFrom(other);
}

IPCPacketChannel& IPCPacketChannel::operator=(const IPCPacketChannel& other) {
    if (this != &other) {
        IPCChannel::operator=(other);
        SharePacketFrom(other);
    }
    return *this;
}

void IPCPacketChannel::SharePacketFrom(const IPCPacketChannel& other) {
    PacketCore* previous = packetCore_;
    // The new reference is taken before the old one is dropped: when both objects already share
    // one core, its count cannot reach zero in between.
    packetCore_ = detail::Ref(other.packetCore_);
    detail::Unref(previous);
    // The public pointers must follow packetCore_; dispatch_->core is left alone, so a thread this
    // object already runs goes on serving the core it started with.
    queueMutex = other.queueMutex;
    queueCond = other.queueCond;
    packetQueue = other.packetQueue;
    recvBuffers = other.recvBuffers;
    // Both kinds as one state: other's plain function, or its handler (then held by both).
    packetSlot_->CopyFrom(*other.packetSlot_, &other.packetCallback, &packetCallback);
    packetSlot_->end.CopyFrom(other.packetSlot_->end, &other.packetSlot_->endPointer,
                              &packetSlot_->endPointer);
}

IPCPacketChannel::~IPCPacketChannel() {
    // The receive loop calls ProcessReceiveData and the hooks, so it must end before this
    // class's members go.
    StopThreads();
    // The hooks live inside dispatch_, so the base class must let go of them before dispatch_ is
    // deleted.
    detail::ChannelThreads::SetReceiveHooks(this, nullptr);
    // Set before the wake-up: the dispatch thread tests this flag again after each wait, and if it
    // woke to find it unset it would go back to sleep.
    dispatch_->stop.store(true, std::memory_order_release);
    if (dispatch_->core != nullptr) {
        dispatch_->core->queue.WakeDispatcher();
    }
    // The thread uses dispatch_, the slot and packetCallback until Run returns, so nothing of
    // these may go before the join.
    dispatch_->thread.Join();
    delete dispatch_;
    // After the dispatch thread: it reads the slot for packets.
    delete packetSlot_;
    detail::Unref(packetCore_);
}

// The base class closes first, so that the woken dispatch thread finds the channel closed and
// leaves its wait. The thread is not joined here; the destructor does that.
void IPCPacketChannel::Close() {
    IPCChannel::Close();
    if (dispatch_->core != nullptr) {
        dispatch_->core->queue.WakeDispatcher();
    }
}

void IPCPacketChannel::SetPAsycPacketCallback(IPCPacketCallback callback) {
    packetSlot_->Replace(&packetCallback, callback, nullptr);
}

void IPCPacketChannel::SetPacketHandler(std::function<int(IPCPacket1*)> handler) {
    detail::PacketSlot::Shared shared;
    // An empty function stays a null pointer: wrapped, it would look like a set handler and throw
    // when called, whereas null lets the dispatch thread free the packet.
    if (handler) {
        shared = std::make_shared<const IPCPacketHandler>(std::move(handler));
    }
    packetSlot_->Replace(&packetCallback, nullptr, std::move(shared));
}

void IPCPacketChannel::SetEndHandler(std::function<void(IPCSocket1*)> handler) {
    if (!handler) {
        SetEndHandler(nullptr);
        return;
    }
    SetEndHandler(std::function<void(IPCSocket1*, IPCEndReason, int)>(
        [handler = std::move(handler)](IPCSocket1* socket, IPCEndReason, int) {
            handler(socket);
        }));
}

void IPCPacketChannel::SetEndHandler(
    std::function<void(IPCSocket1*, IPCEndReason, int error)> handler) {
    detail::PacketSlot::EndSlot::Shared shared;
    if (handler) {
        shared = std::make_shared<const detail::PacketSlot::EndHandler>(std::move(handler));
    }
    packetSlot_->end.Replace(&packetSlot_->endPointer, nullptr, std::move(shared));
}

void IPCPacketChannel::SetEndHandler(std::nullptr_t) {
    packetSlot_->end.Replace(&packetSlot_->endPointer, nullptr, nullptr);
}

// Acts on the shared core, so the limit holds for every object that shares it.
void IPCPacketChannel::SetQueueLimit(uint64_t bytes) {
    packetCore_->queue.SetLimit(bytes);
}

void IPCPacketChannel::SetMaxPacketSize(uint64_t bytes) {
    packetCore_->reassembler.SetMaxPacketSize(bytes);
}

}  // namespace norv
