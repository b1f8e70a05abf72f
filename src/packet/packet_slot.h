// The packet handler slot of one packet channel object (SetPacketHandler; see
// channel/handler_slot.h). Owned by the object; read by the dispatch thread it started.
#ifndef NORV_PACKET_PACKET_SLOT_H
#define NORV_PACKET_PACKET_SLOT_H

#include <norv/ipc.h>

#include "channel/handler_slot.h"

namespace norv::detail {

struct PacketSlot : HandlerSlot<int(IPCPacket1*)> {};

}  // namespace norv::detail

#endif  // NORV_PACKET_PACKET_SLOT_H
