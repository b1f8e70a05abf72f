// The TLS layer's own types (built with OpenSSL only): a context made from IPCTlsOptions, and
// the state of one connection, which OpenSSL drives through two memory buffers (ciphertext
// in, ciphertext out) while the library's own socket calls move the bytes.
#ifndef NORV_TLS_TLS_SESSION_H
#define NORV_TLS_TLS_SESSION_H

#include <norv/ipc.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/ref_counted.h"
#include "lock/mutex_guard.h"
#include "tls/tls.h"

namespace norv::detail {

// The largest plaintext of one TLS record: small pieces of a send are gathered up to it, so
// that a frame's header and its payload share records.
constexpr size_t kRecordPlaintext = 16384;
// Plaintext encrypted per round of a send: its ciphertext is held in memory until it went out.
constexpr size_t kSendBatch = 256 * 1024;
// The most room a session's output (and a sender's buffer) keeps between sends: a round of a
// send and its records.
constexpr size_t kKeptOutput = kSendBatch + 4 * kRecordPlaintext;

// An SSL_CTX made from one IPCTlsOptions, for both roles; shared by the channel (until SetTls
// replaces it) and by every handshake that started with it (referenced).
class TlsContext : public RefCounted {
  public:
    // The context of options, or null with errno EINVAL.
    static TlsContext* Make(const IPCTlsOptions& options);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* ctx() const { return ctx_; }
    bool canServe() const { return canServe_; }
    int verify() const { return verify_; }
    const std::string& serverName() const { return serverName_; }
    bool resumption() const { return resumption_; }

    // Client: the session last kept for server (its "A.B.C.D:PORT"), referenced (the caller
    // frees it), or null. Any thread.
    SSL_SESSION* FindSession(const std::string& server) EXCLUDES(sessionsMutex_);
    // Client: keeps session (its reference taken over) as the one to offer server next, in
    // place of the one before. Any thread; called by OpenSSL when a ticket arrives, under the
    // session's TLS lock.
    void KeepSession(const std::string& server, SSL_SESSION* session) EXCLUDES(sessionsMutex_);

    // Server: OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb), on the
    // thread that handshakes.
    static int TicketKey(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                         EVP_MAC_CTX* mac, int encrypt);

  private:
    TlsContext() = default;

    // One key of the ring that encrypts and authenticates session tickets (AES-256-CBC and
    // HMAC-SHA256, as OpenSSL's own tickets), made at random, kept in memory only.
    struct TicketKeys {
        unsigned char name[16];
        unsigned char aes[32];
        unsigned char hmac[32];
        int64_t madeMs;  // MonotonicMilliseconds() when made.
    };
    // Makes the current key anew when it is older than the rotation period (the one before
    // stays, for the tickets it made). False when no random bytes could be had.
    bool RotateLocked(int64_t now) REQUIRES(ticketMutex_);

    SSL_CTX* ctx_ = nullptr;
    bool canServe_ = false;  // A certificate and its key are loaded.
    int verify_ = kTlsVerifyRequired;
    std::string serverName_;
    bool resumption_ = true;
    Mutex ticketMutex_;  // Guards the ticket keys. Leaf.
    TicketKeys current_ GUARDED_BY(ticketMutex_) = {};
    TicketKeys previous_ GUARDED_BY(ticketMutex_) = {};
    bool hasCurrent_ GUARDED_BY(ticketMutex_) = false;
    bool hasPrevious_ GUARDED_BY(ticketMutex_) = false;
    // The client's sessions by server address, each referenced. Leaf (taken under a session's
    // TLS lock, when a ticket arrives).
    Mutex sessionsMutex_;
    std::map<std::string, SSL_SESSION*> sessions_ GUARDED_BY(sessionsMutex_);
};

// Why the last operation on ssl failed, from its verify result and the thread's error queue:
// the text (kEventTextSize), and the errno value a client reports (EACCES: a certificate
// check failed or the peer refused us; EPROTO otherwise). Clears the queue.
void DescribeTlsFailure(SSL* ssl, char* text, int* code);

// How one step of a handshake ended.
enum class HandshakeState { kMore, kDone, kFailed };

// One connection's TLS state. Before the record is published it belongs to the thread that
// handshakes it; afterwards the TLS mutex serialises every use of ssl between the receive
// loop and the senders.
struct TlsSession {
    // A session of context in the server or client role; host is the server's address text
    // (client role: the name checked when the options name none). Null when memory runs out.
    static TlsSession* Make(TlsContext* context, bool server, const char* host);
    TlsSession() = default;
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Handshake, by its thread only (no lock needed before publication): gives n bytes of
    // ciphertext (n may be 0) and advances. kFailed fills text (kEventTextSize) with the
    // reason and *code with the errno value a client reports.
    HandshakeState Step(const char* in, size_t n, char* text, int* code);
    // Moves the ciphertext OpenSSL produced onto the end of out; throws std::bad_alloc when
    // some of it could not be kept (the stream is broken then). Caller holds mutex, or owns
    // the session before publication.
    void TakeOutput(std::string* out);
    // After the handshake: "TLSv1.3 TLS_AES_128_GCM_SHA256"; and KeepIdentity makes peer
    // the identity of the peer's certificate (certified false when it sent none), false when
    // memory ran out (peer unchanged).
    std::string Describe() const;
    bool KeepIdentity();

    // Adds n bytes of ciphertext from the peer to the input, where OpenSSL reads them. False
    // when memory ran out (nothing was added). Caller holds mutex, or owns the session before
    // publication.
    bool Put(const char* data, size_t n) noexcept;
    // Room for n bytes of ciphertext at the end of the input, for a read straight into it, or
    // null when memory ran out; InputAdded(k) then adds the first k bytes written there. The
    // room is the caller's between the two calls: only the thread that reads the connection
    // (or owns the session before publication) calls these and Put, and OpenSSL reads only the
    // bytes added before, so the read may run without mutex. Both under mutex otherwise.
    char* InputRoom(size_t n) noexcept;
    void InputAdded(size_t n) { inboxEnd += n; }
    // The peer's end of the stream arrived: once the input is read, OpenSSL meets its end.
    void PutEnd() { inputEnded = true; }

    Mutex mutex;  // The TLS lock. Guards ssl, the input and outgoing once published. Leaf.
    SSL* ssl = nullptr;
    // Ciphertext from the peer (owned by ssl), a BIO that reads inbox[inboxAt..inboxEnd). Its
    // own rather than a memory BIO, which zeroes every byte it grows by and moves what is left
    // to its front after every read: the receive side reads its ciphertext straight into it.
    BIO* input = nullptr;
    std::unique_ptr<char[]> inbox;
    size_t inboxRoom = 0;     // The bytes inbox holds.
    size_t inboxAt = 0;       // The first byte of inbox not read yet.
    size_t inboxEnd = 0;      // One past the last byte added.
    bool inputEnded = false;  // PutEnd was called.
    // Ciphertext for the peer (owned by ssl), a BIO that appends to written, which keeps its
    // room and which TakeOutput copies on (a memory BIO zeroes its room first). outputFailed:
    // an append found no memory, which TakeOutput reports as std::bad_alloc.
    BIO* output = nullptr;
    std::string written;
    bool outputFailed = false;
    TlsContext* context = nullptr;  // Referenced.
    // Ciphertext produced by the receive side (a key update's answer, an alert) that no sender
    // has taken yet; every sender sends it before its own. Guarded by mutex.
    std::string outgoing;
    std::atomic<bool> hasOutgoing{false};  // !outgoing.empty(), readable without the mutex.
    // The peer's identity once secured (KeepIdentity), owned until the record takes it
    // (TakePeerIdentity) before it is published.
    PeerIdentity* peer = nullptr;
    // Send queue writer (the stream's WriteNoWaitLocked): the plaintext bytes at the queue's front
    // that were encrypted into the last record, which leave the queue once the pendingCipher bytes
    // at the front of outgoing (the record and what was queued before it) went to the system.
    // Guarded by the record's send mutex.
    size_t pendingPlain = 0;
    size_t pendingCipher = 0;
    // Client with resumption: the server's "A.B.C.D:PORT", under which its tickets are kept.
    // Set before the handshake, then only read.
    std::string server;
    bool requested = false;  // Client: the server asked for our certificate.
    bool confirmed = false;  // Client: the server sent a session ticket after the handshake.
};

}  // namespace norv::detail

#endif  // NORV_TLS_TLS_SESSION_H
