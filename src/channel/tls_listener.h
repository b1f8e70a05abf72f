// A listener that secures its connections: its accept thread hands each admitted connection to
// the handshake pool, and the records the pool secured come back here to be published (the
// listen events, the set).
#ifndef NORV_CHANNEL_TLS_LISTENER_H
#define NORV_CHANNEL_TLS_LISTENER_H

#include <norv/ipc.h>

#include <atomic>

namespace norv::detail {

struct ChannelCore;
struct ListenTarget;
class TlsContext;
class SecuredListener;

// Starts securing the connections of listener, a listener of channel (core: its core, which
// the accept thread keeps referenced while the listener lives). The handshakes run on the
// process's handshake pool, each within the channel's handshake timeout; a secured connection
// raises kListenSecured through callback and, unless the callback refuses it, enters the set
// and raises kListenAccepted; every refusal raises kListenRejected and closes the connection.
// Those events run on a pool thread. ownerStop: the stop flag of the channel object that runs
// the accept thread. context: the options CreateServer found (referenced; taken over, also on
// failure). Null with errno (EAGAIN, ENOMEM; ENOTSUP without TLS) when it cannot start.
// Accept thread.
SecuredListener* StartSecuredListener(IPCChannel* channel, ChannelCore* core, IPCSocket1* listener,
                                      const ListenTarget& callback,
                                      const std::atomic<bool>* ownerStop, TlsContext* context);
// Hands over an accepted, admitted, unpublished record with its descriptor: the handshake pool
// owns both from here on. Throws std::bad_alloc, the record still the caller's, when memory
// runs out. Accept thread.
void SecuredListenerAdd(SecuredListener* secured, IPCSocket1* record);
// No more records come: waits until the handshakes in progress are over (they finish, or end
// at once when the channel stops) and frees it (null: nothing). Accept thread, at its end.
void StopSecuredListener(SecuredListener* secured);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_TLS_LISTENER_H
