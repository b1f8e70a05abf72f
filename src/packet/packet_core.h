// The state behind an IPCPacketChannel: the packet queue and reassembly buffers that copies
// share (PacketCore), and the dispatch thread that belongs to the object that started it.
#ifndef NORV_PACKET_PACKET_CORE_H
#define NORV_PACKET_PACKET_CORE_H

#include <norv/ipc.h>
#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>
#include <vector>

#include "channel/ref_counted.h"
#include "channel/thread.h"

namespace norv::detail {

// Frees a packet the library still owns: its payload, then the record.
void FreePacket(IPCPacket1* packet);

// Shared by a packet channel, its copies and its dispatch thread; freed with the last reference,
// together with every packet still queued.
struct PacketCore : RefCounted {
    PacketCore();
    ~PacketCore();
    PacketCore(const PacketCore&) = delete;
    PacketCore& operator=(const PacketCore&) = delete;

    // Wakes the dispatch thread so that it tests its owner's flags. Takes mutex.
    void WakeDispatcher();

    pthread_mutex_t mutex;  // queueMutex. Guards queue and waiting. Leaf: no lock, no callback.
    pthread_cond_t cond;    // queueCond: the queue became non-empty, or the owner closes.
    std::deque<IPCPacket1*> queue;  // Owns each packet until the dispatch thread takes it.
    bool waiting = false;           // The dispatch thread sleeps on cond.
    std::map<IPCSocket1*, RecvBuffer> buffers;  // Receive thread only.

    // Receive thread only: while one chunk is parsed, its packets wait here and then enter the
    // queue together, in order, in one holding of mutex (see StagedPackets).
    bool staging = false;
    std::vector<IPCPacket1*> staged;
};

// Stages the packets that PushPacket receives while it lives, and queues them all when it
// ends: one lock and at most one signal per chunk instead of per packet. Receive thread only.
// Delivery order is unchanged, and nothing staged is delivered before it ends.
class StagedPackets {
  public:
    explicit StagedPackets(PacketCore* core);
    ~StagedPackets();
    StagedPackets(const StagedPackets&) = delete;
    StagedPackets& operator=(const StagedPackets&) = delete;

  private:
    PacketCore* const core_;
};

// Owned by one IPCPacketChannel object.
struct PacketThreads {
    PacketCore* core = nullptr;  // The core the dispatch thread serves (referenced).
    std::atomic<bool> stop{false};
    JoinableThread dispatch;

    ~PacketThreads() { Unref(core); }
};

}  // namespace norv::detail

#endif  // NORV_PACKET_PACKET_CORE_H
