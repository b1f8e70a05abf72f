// PacketHooks: what the packet channel answers to its receive loop (ReceiveHooks), in one place.
// Receive thread only.
#ifndef NORV_PACKET_PACKET_HOOKS_H
#define NORV_PACKET_PACKET_HOOKS_H

#include <norv/ipc.h>

#include <cstddef>
#include <cstdint>

#include "channel/receive_hooks.h"

namespace norv::detail {

struct PacketCore;

// Whether channel's own parser takes the reads: no class derived from the packet channel may
// see them (one may override ProcessReceiveData and must see what every channel sees). The one
// test of the channel's exact type.
bool ParsesOwnReads(const IPCPacketChannel* channel);

class PacketHooks final : public ReceiveHooks {
  public:
    explicit PacketHooks(const IPCPacketChannel* channel) : channel_(channel) {}
    // The core whose packets the loop's reads give (set once, before the loop has records).
    void Serve(PacketCore* core) { core_ = core; }

    void ReadingPaused(bool behind) override;
    bool ReadsHeld() override;
    size_t ChunkLimit() override;
    bool DirectTarget(IPCSocket1* record, char** at, size_t* room, size_t* after) override;
    void DirectReceived(IPCSocket1* record, size_t n) override;
    void OfferEndHold(IPCSocket1* record) override;
    bool TookEndHold(IPCSocket1* record) override;
    void EndedQuietly(IPCSocket1* record, bool mark) override;
    bool Admits(IPCSocket1* record) override;
    bool AdmitsAllPaused(IPCSocket1** first) override;

    // Over the queue limit, a frame in progress that lacks at most this many payload bytes is
    // still read on, to its end: a sixteenth of the limit (4 MiB of the default 64 MiB).
    static constexpr uint64_t WithinReach(uint64_t limit) { return limit / 16; }

  private:
    // A connection is held back over limit: the limit is noted (a larger one has a larger
    // reach) and the dispatch thread asked to wake the loop once it has worked the queue down.
    void HoldBack(uint64_t limit);

    const IPCPacketChannel* channel_;  // The object whose loop calls these.
    PacketCore* core_ = nullptr;
    bool held_ = false;      // The loop's reads wait for the queue to go down.
    bool ownReads_ = false;  // ParsesOwnReads(channel_), asked once through ChunkLimit.
    // The smallest queue limit under which a connection was held back since the loop last
    // read every paused one again.
    uint64_t heldBackUnder_ = UINT64_MAX;
};

}  // namespace norv::detail

#endif  // NORV_PACKET_PACKET_HOOKS_H
