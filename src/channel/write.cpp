// WriteData: the one way application bytes reach a connection.
//   Any thread. Stamps the record's activity, then sends every byte within one holding of the
//   record's send mutex (IPCLock's mutex of the record), so calls on one connection never
//   interleave, with each other or with a heartbeat. The channel's send timeout, read at the
//   start of each call, bounds the wait for the mutex and for the system (see SendAll).
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>

#include "channel/activity.h"
#include "channel/channel_core.h"
#include "channel/record.h"

namespace norv {

bool IPCChannel::WriteData(IPCSocket1* socket, void* data, int len) {
    if (socket == nullptr) {
        errno = EINVAL;
        return false;
    }
    detail::StampActivity(socket);
    if (len < 0) {
        errno = EINVAL;
        return false;
    }
    iovec part{data, static_cast<size_t>(len)};
    return detail::SendAll(socket, &part, 1, core_->sendTimeoutMs.load(std::memory_order_relaxed),
                           this);
}

}  // namespace norv
