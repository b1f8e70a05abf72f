// The listener's half of its secured connections: the handshake pool (tls/) secures each
// connection without blocking; this side closes what it refuses, raises the listen events and
// enters what the application took into the set. Its calls run on the pool's threads, several
// at once (one per handshake), and hold no lock of their own.
#include "channel/tls_listener.h"

#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "channel/address.h"
#include "channel/admission.h"
#include "channel/channel_core.h"
#include "channel/event.h"
#include "channel/record.h"
#include "channel/send_queue.h"
#include "platform/net.h"
#include "tls/tls.h"

namespace norv::detail {

class SecuredListener final : public TlsListenerSide {
  public:
    SecuredListener(IPCChannel* owner, ChannelCore* ownerCore, IPCSocket1* listening,
                    const ListenTarget& target, const std::atomic<bool>* ownerStop)
        : channel_(owner),
          core_(ownerCore),
          listener_(listening),
          callback_(target),
          ownerStop_(ownerStop) {}

    TlsAcceptor* acceptor = nullptr;  // The pool's half; made and stopped by the accept thread.

    bool Stopping() const override {
        return ChannelThreads::Stopping(channel_) || ownerStop_->load(std::memory_order_acquire);
    }

    int HandshakeTimeoutMs() const override {
        return core_->handshakeTimeoutMs.load(std::memory_order_relaxed);
    }

    TlsContext* CurrentContext() override { return ChannelTls(&core_->tls); }

    void PeerName(IPCSocket1* record, char* text, size_t size) override {
        PeerText(BlockOf(record)->peerKey, text, size);
    }

    ConnectionStream* PlainStream(IPCSocket1* record) override { return PlainStreamOf(record); }

    void Drop(IPCSocket1* record) override {
        net::CloseSocket(record->fd);
        DeleteUnpublishedRecord(record);
    }

    void Refuse(IPCSocket1* record, const char* reason, CallbackWatch* watch) override {
        const PeerKey address = BlockOf(record)->peerKey;
        Drop(record);
        Rejected(address, reason, watch);
    }

    void Secure(IPCSocket1* record, ConnectionStream* stream, PeerIdentity* identity, char* text,
                CallbackWatch* watch) override;

  private:
    // Raises a listen event of a handshake; new handshakes go to other pool threads meanwhile.
    int Raise(IPCServerListenData1* event, CallbackWatch* watch) {
        watch->Calling();
        const int result = RaiseEvent(callback_, event);
        watch->Called();
        return result;
    }

    void Rejected(const PeerKey& peer, const char* reason, CallbackWatch* watch) {
        core_->connectionsRefused.fetch_add(1, std::memory_order_relaxed);
        watch->Calling();
        RaiseRejected(callback_, listener_, peer, reason);
        watch->Called();
    }

    void Enter(IPCSocket1* record, const PeerKey& address, bool blocking, CallbackWatch* watch);

    // Closes a record the application saw (in kListenSecured) that does not enter the set. A
    // send from the callback may have made its send queue, which no receive loop will end: it
    // ends here, giving back its send thread's reference.
    static void Abandon(IPCSocket1* record) {
        ReleaseRecord(record);
        MarkClosed(record);
        EndQueue(record, false);
    }

    IPCChannel* const channel_;
    ChannelCore* const core_;  // Referenced by the accept thread, which outlives this.
    IPCSocket1* const listener_;
    const ListenTarget callback_;
    const std::atomic<bool>* const ownerStop_;
};

// The application sees the record from here on: it is never freed.
void SecuredListener::Secure(IPCSocket1* record, ConnectionStream* stream, PeerIdentity* identity,
                             char* text, CallbackWatch* watch) {
    const PeerKey address = BlockOf(record)->peerKey;
    IPCServerListenData1 secured{};
    secured.type = kListenSecured;
    secured.socket = record;
    secured.message = text;
    SetStream(record, stream, identity);
    // Blocking from here on, as every connection of the set: a send from the callback waits
    // for room like any other.
    const bool blocking = net::SetBlocking(record->fd, true);
    if (Raise(&secured, watch) != 0) {
        Abandon(record);
        Rejected(address, "refused by the listen callback", watch);
        return;
    }
    // A sender that holds the send mutex now sends the queued answer before its bytes.
    FlushStreamAnswers(record);
    Enter(record, address, blocking, watch);
}

// Enters a record the listen callback took into the set and raises kListenAccepted; a record
// that cannot enter (blocking mode failed, the channel closes, no memory) is abandoned.
void SecuredListener::Enter(IPCSocket1* record, const PeerKey& address, bool blocking,
                            CallbackWatch* watch) {
    // Held for kListenAccepted: the loop may meet the connection's end before it is raised.
    HoldRecord(record);
    bool entered = false;
    bool noMemory = false;
    if (blocking) {
        try {
            entered = core_->Insert(record, &channel_->closed, ownerStop_);
        } catch (const std::bad_alloc&) {
            noMemory = true;  // The set is as it was: the record is this thread's still.
        }
    }
    if (!entered) {
        // The channel closes meanwhile (or the socket failed, or memory ran out): nobody
        // would serve it.
        Abandon(record);
        if (noMemory) {
            Rejected(address, "out of memory", watch);
        }
        return;
    }
    IPCServerListenData1 accepted{};
    accepted.type = kListenAccepted;
    accepted.socket = record;
    Raise(&accepted, watch);
    ReleaseHold(record);
}

SecuredListener* StartSecuredListener(IPCChannel* channel, ChannelCore* core, IPCSocket1* listener,
                                      const ListenTarget& callback,
                                      const std::atomic<bool>* ownerStop, TlsContext* context) {
    auto* secured =
        new (std::nothrow) SecuredListener(channel, core, listener, callback, ownerStop);
    if (secured == nullptr) {
        ReleaseTlsContext(context);
        errno = ENOMEM;
        return nullptr;
    }
    secured->acceptor = StartTlsAcceptor(secured, context);
    if (secured->acceptor == nullptr) {
        const int code = errno;
        delete secured;
        errno = code;
        return nullptr;
    }
    return secured;
}

void SecuredListenerAdd(SecuredListener* secured, IPCSocket1* record) {
    TlsAcceptorAdd(secured->acceptor, record);
}

void StopSecuredListener(SecuredListener* secured) {
    if (secured != nullptr) {
        StopTlsAcceptor(secured->acceptor);
        delete secured;
    }
}

}  // namespace norv::detail
