// The channel's TLS layer, as the rest of the library sees it: contexts made from
// IPCTlsOptions, one session per secured connection, and the hooks the accept loop, the
// receive loop, the send path and the client connect call. OpenSSL works on memory buffers
// only: every byte of a secured connection still goes through the library's own socket calls.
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

#include "platform/net.h"  // iovec, sockaddr_in

namespace norv {
struct IPCTlsOptions;
}

namespace norv::detail {

struct ChannelCore;
struct ListenTarget;
struct SendDeadline;
struct SendReport;
struct TlsSession;
class TlsContext;
class TlsAcceptor;

// ---- Settings of a channel (SetTls) ----------------------------------------------------------

// True when the library was built with TLS.
bool TlsAvailable();

// Makes the context of options (null: plaintext) and makes it the channel's. False with errno
// (ENOENT, EACCES: a file; EINVAL: a file not PEM, a key that does not match its certificate,
// a bad setting; EKEYREJECTED: a wrong key password; ENOTSUP: built without TLS) and the
// reason in the calling thread's last error text; the channel's setting is then unchanged.
// The thread's text is emptied when it succeeds.
bool SetChannelTls(ChannelCore* core, const IPCTlsOptions* options);
// The channel's context, referenced (ReleaseTlsContext), or null for plaintext. Any thread.
TlsContext* ChannelTls(ChannelCore* core);
void ReleaseTlsContext(TlsContext* context);
// The core's TLS setting goes with the core.
void DropChannelTls(ChannelCore* core);
// Whether the context can serve a listener (it has a certificate and key).
bool TlsCanServe(const TlsContext* context);

// ---- Accepted connections: the process-wide handshake pool ----------------------------------

// Starts serving the handshakes of a TLS listener on the process's handshake pool (as many
// threads as the process may use CPUs, shared by every TLS listener; the first listener of the
// process starts it). Accepted records are handed over with TlsAcceptorAdd, which never waits
// for a handshake; the pool secures them without blocking, each within the channel's handshake
// timeout, raises kListenSecured, enters the record into the set and raises kListenAccepted, or
// raises kListenRejected and closes it; those events run on a pool thread. Null (errno EAGAIN or
// ENOMEM) when the pool cannot be started. Accept thread.
// ownerStop: the stop flag of the channel object that runs the accept thread. context: the
// options CreateServer found (referenced; taken over, also on failure), used until the channel
// sets other ones (a channel that went back to plaintext leaves the listener with its last).
TlsAcceptor* StartTlsAcceptor(IPCChannel* channel, ChannelCore* core, IPCSocket1* listener,
                              const ListenTarget& callback, const std::atomic<bool>* ownerStop,
                              TlsContext* context);
// Hands over an accepted, admitted, unpublished record with its descriptor: the pool owns both
// from here on (it enters or closes and frees the record). Throws std::bad_alloc, the record
// still the caller's, when memory runs out. Accept thread.
void TlsAcceptorAdd(TlsAcceptor* acceptor, IPCSocket1* record);
// No more records come: waits until the listener's handshakes in progress are over (they
// finish, or end at once when the channel stops) and frees the acceptor. Accept thread, at
// its end.
void StopTlsAcceptor(TlsAcceptor* acceptor);

// ---- Client connections ----------------------------------------------------------------------

// Secures the connected blocking socket fd to host (dotted IPv4 text) with context, on the
// calling thread, without blocking longer than until deadlineMs (MonotonicMilliseconds()), and
// giving up within 100 ms once the channel stops. 0 and the session in *session, which the
// caller puts into the record (RecordBlock::tls) before publishing it; or an errno value (EACCES:
// certificate check failed or the server refused us; EPROTO: protocol error or not a TLS
// server; ETIMEDOUT; ECONNRESET; ECANCELED: the channel stops) with the reason in text
// (kEventTextSize bytes). fd is in blocking mode again on return.
int SecureClient(int fd, const char* host, TlsContext* context, int64_t deadlineMs,
                 const IPCChannel* channel, TlsSession** session, char* text);

// ---- Sessions on records ---------------------------------------------------------------------

// Frees a session (null: nothing). Its owner only: see RecordBlock::tls, where a record keeps
// its session.
void FreeTlsSession(TlsSession* session);

// What a secured connection's peer proved of itself, taken from its session once the handshake
// is done and kept by the record (RecordBlock::peer) for the record's life: GetPeerIdentity
// and GetPeerFingerprint read it without a lock, since it is set before the record is
// published and never changed.
struct PeerIdentity {
    bool certified = false;      // The peer sent a certificate; the fields below are set.
    unsigned char sha256[32]{};  // SHA-256 of the certificate's DER encoding.
    // "sha256=<64 upper-case hex digits>;subject=<RFC 4514 name>": the fingerprint first and
    // of fixed length, so that nothing in the peer-chosen subject can pass for it.
    std::string text;
};

// The identity the session's handshake established (null: none was kept, as in a build
// without TLS); the caller owns it from here on (delete). Before the record is published.
PeerIdentity* TakePeerIdentity(TlsSession* session);

// ---- The receive loop's side (receive thread only) -------------------------------------------

// Gives the session n bytes of ciphertext read from the connection.
void TlsPutCiphertext(TlsSession* session, const char* data, size_t n);
// The peer's end of the stream (a FIN) arrived: no more ciphertext comes. The plaintext left
// in the session is still taken; after it TlsTakePlaintext ends the stream, as a truncation
// unless the peer's close_notify came before.
void TlsPutEnd(TlsSession* session);
// Decrypts up to room bytes of plaintext into at: the number written, 0 when the session needs
// more ciphertext, or -1 when the stream ended (the peer's close_notify, which is answered with
// ours; the peer's FIN without one, "truncated (no close_notify)"; or an error) with the reason
// in text (kEventTextSize bytes). Bytes the session has to send meanwhile (a key update's
// answer, an alert, our close_notify) are queued for the connection and sent without waiting.
// On -1, *why (when not null) says which end it was, as an IPCEndReason: kEndPeerClosed for the
// peer's close_notify, kEndTlsTruncated, or kEndTlsError.
long TlsTakePlaintext(IPCSocket1* record, TlsSession* session, char* at, size_t room, char* text,
                      int* why = nullptr);
// Sends the ciphertext the session queued (TlsTakePlaintext's answers) without waiting, when
// the record's send mutex is free; a sender that holds it sends them before its own bytes, and
// so does the send queue's writer when they wait behind the rest of its record. True when
// nothing is left for the receive thread to send. Receive thread.
bool TlsFlush(IPCSocket1* record, TlsSession* session);

// This side ends a secured connection: when no send is in progress on it (its send mutex is
// free) and its socket has room, close_notify goes out now, behind every record sent before,
// so that the peer can tell the end from a cut. A send in progress means a record may be half
// sent, after which close_notify could not be read: then nothing is sent. Never blocks; no-op
// for a plaintext record or one released. Called right before the write side is shut down.
void TlsSendCloseNotify(IPCSocket1* record);

// ---- The send path ---------------------------------------------------------------------------

// SendAllLocked for a secured record: encrypts iov[0..count) and sends the ciphertext, after
// any ciphertext queued before it, through SendRawLocked, under the same deadline. Caller
// holds the record's send mutex and found it not released. A send that fails or times out
// after it encrypted bytes ends the connection (RequestEnd): the TLS stream cannot go on
// without them.
bool TlsSendAllLocked(IPCSocket1* record, TlsSession* session, iovec* iov, size_t count,
                      const SendDeadline& deadline, SendReport* report);
// The send queue's non-blocking write (SetSendQueue) for a secured record, in place of one
// sendmsg(): sends the ciphertext left by the previous call, then encrypts plaintext from
// parts[0..count) one TLS record at a time and sends each without waiting; parts stay as they
// are. Returns the plaintext bytes taken off the queue: those whose ciphertext all went to the
// system; or -1 with errno (EAGAIN: no room for any). The plaintext of a record whose
// ciphertext the socket did not take whole stays counted as unsent, at the front of the queue,
// until it went out, so that the queue waits for room as for a plain send and a connection
// made again sends its whole frames. Caller holds the send mutex and found the record not
// released.
long TlsWriteNoWaitLocked(IPCSocket1* record, TlsSession* session, iovec* parts, size_t count);
// Encrypts n bytes and sends them without waiting (the liveness heartbeat); what the socket
// does not take stays queued for the next send. Caller holds the send mutex.
bool TlsSendNoWaitLocked(IPCSocket1* record, TlsSession* session, const void* data, size_t n);

}  // namespace norv::detail

#endif  // NORV_TLS_TLS_H
