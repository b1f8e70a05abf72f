// The state behind an IPCPacketChannel: what copies share (PacketCore: the packet queue, the block
// pool and the reassembler), the sink through which the reassembler hands packets to the queue,
// and the dispatch thread that belongs to the object that started it.
#ifndef NORV_PACKET_PACKET_CORE_H
#define NORV_PACKET_PACKET_CORE_H

#include <norv/ipc.h>

#include <atomic>

#include "channel/channel_core.h"
#include "common/joinable_thread.h"
#include "common/ref_counted.h"
#include "packet/block_pool.h"
#include "packet/packet_hooks.h"
#include "packet/packet_queue.h"
#include "packet/reassembler.h"

namespace norv::detail {

// Shared by a packet channel, its copies and its dispatch thread; freed with the last reference,
// together with every packet still queued.
struct PacketCore : RefCounted {
    PacketCore() = default;
    ~PacketCore() {
        queue.DiscardAll();
        Unref(channelCore);
    }
    PacketCore(const PacketCore&) = delete;
    PacketCore& operator=(const PacketCore&) = delete;

    PacketQueue queue;
    BlockPool blocks{&queue};
    Reassembler reassembler;  // Receive thread only (or a test driving a channel without
                              // connections).
    // The core of the channel whose constructor made this one (referenced): the queue raises
    // its receive queue high-water mark.
    ChannelCore* channelCore = nullptr;

    // Receive thread only: the record whose end the loop is telling and whose hold it offers
    // (ReceiveHooks::OfferEndHold), and whether the end packet took it.
    IPCSocket1* endHoldOffered = nullptr;
    bool endHoldTaken = false;
};

// The reassembler's sink for the packets of channel: records and payloads from the block pool,
// packets into the queue (staged on the receive thread), refusals told through channel's listen
// callback and ending the connection.
class ChannelSink final : public ReassemblySink {
  public:
    ChannelSink(const IPCPacketChannel* channel, PacketCore* core)
        : channel_(channel), core_(core) {}

    IPCPacket1* NewPacket() override { return core_->blocks.NewPacket(); }
    char* NewPayload(size_t size) override { return core_->blocks.NewPayload(size); }
    // Throws std::bad_alloc, with packet freed, when the queue could not take it.
    void Deliver(IPCPacket1* packet) override;
    // Ends the connection as if its peer had closed it: what was parsed before is queued, a
    // text says why (most 0: memory ran out), the receive loop ends the connection after this
    // chunk ("SelectRecv end: packet refused", or "SelectRecv end: out of memory") and the
    // end-of-connection packet follows.
    void Refuse(IPCSocket1* socket, uint64_t length, uint64_t most) override;
    // Ends socket's connection, when it is one of the channel's, after the chunk being parsed
    // (reason: an EndReason); what was parsed before is queued first.
    void End(IPCSocket1* socket, int reason);

  private:
    const IPCPacketChannel* channel_;
    PacketCore* core_;
};

// Owned by one IPCPacketChannel object: its dispatch thread, and the hooks its receive loop
// calls (the loop is the IPCChannel part's own).
struct DispatchThread {
    PacketCore* core = nullptr;  // The core the dispatch thread serves (referenced).
    std::atomic<bool> stop{false};
    JoinableThread thread;
    PacketHooks hooks;

    explicit DispatchThread(const IPCPacketChannel* channel) : hooks(channel) {}
    ~DispatchThread() { Unref(core); }
};

}  // namespace norv::detail

#endif  // NORV_PACKET_PACKET_CORE_H
