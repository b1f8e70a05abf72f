// The channel's TLS layer, as the rest of the library sees it: contexts made from
// IPCTlsOptions, one session per secured connection, the handshakes of accepted connections
// (behind the listener's own half, TlsListenerSide) and of client connections, and the stream of a
// secured connection (channel/stream.h), through which the receive loop, the send path and the send
// queue reach it. OpenSSL works on memory buffers only: every byte of a secured connection still
// goes through the library's own socket calls.
//
// Built with OpenSSL (tls_openssl.cpp, tls_acceptor.cpp) or without it (tls_off.cpp, where
// SetChannelTls fails with ENOTSUP and no session ever exists). No OpenSSL type appears here.
//
// Locks: each session has a TLS mutex, a leaf taken inside the connection's send mutex by
// senders and alone by the receive loop; it is held only while OpenSSL runs on memory, never
// across a system call.
#ifndef NORV_TLS_TLS_H
#define NORV_TLS_TLS_H

#include <norv/ipc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/stream.h"    // ConnectionStream, PeerIdentity
#include "lock/mutex_guard.h"  // Mutex
#include "platform/net.h"      // iovec, sockaddr_in

namespace norv {
struct IPCTlsOptions;
}

namespace norv::detail {

class ConnectionStream;
struct PeerIdentity;
struct TlsSession;
class TlsContext;
class TlsAcceptor;

// ---- Settings of a channel (SetTls) ----------------------------------------------------------

// True when the library was built with TLS.
bool TlsAvailable();

// A channel's TLS setting, held by its core: the context of later CreateServer/CreateClient
// calls and of the listeners' next handshakes (SetTls), referenced; null for plaintext.
// Managed by the calls below.
struct TlsSetting {
    Mutex mutex;  // Guards context. Leaf.
    TlsContext* context GUARDED_BY(mutex) = nullptr;
};

// Makes the context of options (null: plaintext) and makes it the channel's. False with errno
// (ENOENT, EACCES: a file; EINVAL: a file not PEM, a key that does not match its certificate,
// a bad setting; EKEYREJECTED: a wrong key password; ENOTSUP: built without TLS) and the
// reason in the calling thread's last error text; the channel's setting is then unchanged.
// The thread's text is emptied when it succeeds.
bool SetChannelTls(TlsSetting* setting, const IPCTlsOptions* options);
// The channel's context, referenced (ReleaseTlsContext), or null for plaintext. Any thread.
TlsContext* ChannelTls(TlsSetting* setting);
void ReleaseTlsContext(TlsContext* context);
// The setting goes with its core: its context is released.
void DropChannelTls(TlsSetting* setting);
// Whether the context can serve a listener (it has a certificate and key).
bool TlsCanServe(const TlsContext* context);

// ---- Accepted connections: the process-wide handshake pool ----------------------------------

// A listener's own half of its accepted TLS connections, which the handshake pool calls: the
// records, the set they enter and the listen events are the listener's, the handshakes the
// pool's. Made by the listener's accept thread, which keeps it until StopTlsAcceptor returned.
// Its calls come from pool threads (several at once: one per handshake), Stopping from any.
class TlsListenerSide {
  public:
    // Marks the time a pool thread spends in listen callbacks (the pool's choice of thread
    // avoids one in a callback): Calling() before a callback, Called() after it.
    class CallbackWatch {
      public:
        virtual void Calling() = 0;
        virtual void Called() = 0;

      protected:
        ~CallbackWatch() = default;
    };

    virtual ~TlsListenerSide() = default;

    // Whether the listener's channel stops: its handshakes then end at once, without events.
    virtual bool Stopping() const = 0;
    // The handshake timeout of a handshake that starts now, in milliseconds.
    virtual int HandshakeTimeoutMs() const = 0;
    // The channel's TLS options of the moment (referenced), or null when it went back to
    // plaintext.
    virtual TlsContext* CurrentContext() = 0;
    // The peer's address as event text ("A.B.C.D:PORT"), into text (size bytes).
    virtual void PeerName(IPCSocket1* record, char* text, size_t size) = 0;
    // The plain stream of record, which carries its ciphertext.
    virtual ConnectionStream* PlainStream(IPCSocket1* record) = 0;
    // Closes and frees a record nobody saw, without an event.
    virtual void Drop(IPCSocket1* record) = 0;
    // Closes and frees a record nobody saw and raises kListenRejected with reason.
    virtual void Refuse(IPCSocket1* record, const char* reason, CallbackWatch* watch) = 0;
    // The handshake of record is done: it takes stream (which owns the session) and identity
    // (null: none), raises kListenSecured with text and, unless the callback refuses it,
    // enters the set and raises kListenAccepted. The record is the listener's from here on.
    virtual void Secure(IPCSocket1* record, ConnectionStream* stream, PeerIdentity* identity,
                        char* text, CallbackWatch* watch) = 0;
};

// Starts serving the handshakes of a TLS listener on the process's handshake pool (as many
// threads as the process may use CPUs, shared by every TLS listener; the first listener of the
// process starts it). Accepted records are handed over with TlsAcceptorAdd, which never waits
// for a handshake; the pool secures them without blocking, each within the channel's handshake
// timeout, and hands each secured record to side (Secure), or refuses it (side's Refuse).
// Null (errno EAGAIN or ENOMEM; ENOTSUP without TLS) when the pool cannot be started. Accept
// thread. side: the listener's half, which outlives the acceptor. context: the options
// CreateServer found (referenced; taken over, also on failure), used until the channel sets
// other ones (a channel that went back to plaintext leaves the listener with its last).
TlsAcceptor* StartTlsAcceptor(TlsListenerSide* side, TlsContext* context);
// Hands over an accepted, admitted, unpublished record with its descriptor: the pool owns both
// from here on (it hands the record to its side or closes and frees it). Throws
// std::bad_alloc, the record still the caller's, when memory runs out. Accept thread.
void TlsAcceptorAdd(TlsAcceptor* acceptor, IPCSocket1* record);
// No more records come: waits until the listener's handshakes in progress are over (they
// finish, or end at once when the channel stops) and frees the acceptor. Accept thread, at
// its end.
void StopTlsAcceptor(TlsAcceptor* acceptor);

// ---- Client connections ----------------------------------------------------------------------

// How a client handshake learns that its channel stops: stopped(owner), asked between waits
// of at most 100 ms. A null stopped never stops.
struct TlsStopCheck {
    bool (*stopped)(const void* owner) = nullptr;
    const void* owner = nullptr;

    bool Stopped() const { return stopped != nullptr && stopped(owner); }
};

// Secures the connected blocking socket fd to host (dotted IPv4 text) with context, on the
// calling thread, without blocking longer than until deadlineMs (MonotonicMilliseconds()), and
// giving up within 100 ms once stop says so. serverName: the server's address as event text,
// under which sessions are kept for resumption (null: none kept or offered). 0 and the session
// in *session, which the caller puts into the record (RecordBlock::tls) before publishing it;
// or an errno value (EACCES: certificate check failed or the server refused us; EPROTO:
// protocol error or not a TLS server; ETIMEDOUT; ECONNRESET; ECANCELED: the channel stops)
// with the reason in text (kEventTextSize bytes). fd is in blocking mode again on return.
int SecureClient(int fd, const char* host, const char* serverName, TlsContext* context,
                 int64_t deadlineMs, const TlsStopCheck& stop, TlsSession** session, char* text);

// ---- Sessions on records ---------------------------------------------------------------------

// Frees a session (null: nothing). Its owner only: see RecordBlock::tls, where a record keeps
// its session.
void FreeTlsSession(TlsSession* session);

// The identity the session's handshake established (null: none was kept, as in a build
// without TLS); the caller owns it from here on (delete). Before the record is published.
PeerIdentity* TakePeerIdentity(TlsSession* session);

// ---- A secured connection's stream -----------------------------------------------------------

// The stream of a secured connection (channel/stream.h), layered on plain, its connection's
// plain stream, which carries its ciphertext: it decrypts what plain reads, encrypts what is
// sent, keeps the session's own answers (a key update's answer, an alert, close_notify) in
// order with the records sent, and says "broken" to its caller where the TLS stream cannot go
// on. It owns session from here on and frees it with itself. Null when memory ran out (session
// still the caller's). Before the record is published, by the thread that secured it.
ConnectionStream* MakeTlsStream(TlsSession* session, ConnectionStream* plain);

// ---- Sessions from memory (the stream's read side, and tests) --------------------------------

// Gives the session n bytes of ciphertext read from the connection; throws std::bad_alloc
// when the session could not keep them (its stream is broken then).
void TlsPutCiphertext(TlsSession* session, const char* data, size_t n);
// The peer's end of the stream (a FIN) arrived: no more ciphertext comes. The plaintext left
// in the session is still taken; after it TlsTakePlaintext ends the stream, as a truncation
// unless the peer's close_notify came before.
void TlsPutEnd(TlsSession* session);
// Decrypts up to room bytes of plaintext into at: the number written, 0 when the session needs
// more ciphertext, or -1 when the stream ended (the peer's close_notify, which is answered with
// ours; the peer's FIN without one, "truncated (no close_notify)"; or an error) with the reason
// in text (kEventTextSize bytes). Bytes the session has to send meanwhile (a key update's
// answer, an alert, our close_notify) are queued in the session (TlsSession::outgoing).
// On -1, *why (when not null) says which end it was, as an IPCEndReason: kEndPeerClosed for the
// peer's close_notify, kEndTlsTruncated, or kEndTlsError.
long TlsTakePlaintext(TlsSession* session, char* at, size_t room, char* text, int* why = nullptr);

}  // namespace norv::detail

#endif  // NORV_TLS_TLS_H
