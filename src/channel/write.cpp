// WriteData: the one way application bytes reach a connection.
//   Any thread. Hands the bytes to the send protocol (channel/send.h), which stamps the record's
//   activity and sends every byte within one holding of the record's send mutex (IPCLock's mutex
//   of the record), so calls on one connection never interleave, with each other or with a
//   heartbeat. The channel's send timeout, read at the start of each call, bounds the wait for
//   the mutex and for the system.
#include <norv/ipc.h>

#include <cerrno>

#include "channel/activity.h"
#include "channel/record.h"
#include "channel/send.h"

namespace norv {

bool IPCChannel::WriteData(IPCSocket1* socket, void* data, int len) {
    if (socket == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (detail::RefusesWrites(socket)) {
        return false;
    }
    if (len < 0) {
        // A write that asks for nothing possible still counts as activity.
        detail::StampActivity(socket);
        errno = EINVAL;
        return false;
    }
    iovec part{data, static_cast<size_t>(len)};
    return detail::Send(this, socket, &part, 1);
}

}  // namespace norv
