// The packet handler slot of one packet channel object (SetPacketHandler; see
// channel/handler_slot.h). Owned by the object; read by the dispatch thread it started.
#ifndef NORV_PACKET_PACKET_SLOT_H
#define NORV_PACKET_PACKET_SLOT_H

#include <norv/ipc.h>

#include <functional>

#include "channel/handler_slot.h"

namespace norv::detail {

struct PacketSlot : HandlerSlot<int(IPCPacket1*)> {
    // The end handler (SetEndHandler), in its form that is told the end's reason and error (the
    // form without them is wrapped into it). It has no plain-function kind: endPointer stays
    // null, and the slot's ordering rules reduce to "the handler set at the moment it is
    // loaded".
    using EndHandler = std::function<void(IPCSocket1*, IPCEndReason, int)>;
    using EndSlot = HandlerSlot<void(IPCSocket1*, IPCEndReason, int)>;
    EndSlot end;
    EndSlot::Pointer endPointer = nullptr;
};

}  // namespace norv::detail

#endif  // NORV_PACKET_PACKET_SLOT_H
