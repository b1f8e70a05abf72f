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
#include <string>

#include "channel/ref_counted.h"
#include "lock/mutex_guard.h"
#include "tls/tls.h"

namespace norv::detail {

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

  private:
    TlsContext() = default;
    SSL_CTX* ctx_ = nullptr;
    bool canServe_ = false;  // A certificate and its key are loaded.
    int verify_ = kTlsVerifyRequired;
    std::string serverName_;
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
    // Moves the ciphertext OpenSSL produced onto the end of out. Caller holds mutex, or owns
    // the session before publication.
    void TakeOutput(std::string* out);
    // After the handshake: "TLSv1.3 TLS_AES_128_GCM_SHA256"; and KeepIdentity makes peer
    // the identity of the peer's certificate (certified false when it sent none), false when
    // memory ran out (peer unchanged).
    std::string Describe() const;
    bool KeepIdentity();

    Mutex mutex;  // The TLS lock. Guards ssl and outgoing once published. Leaf.
    SSL* ssl = nullptr;
    BIO* input = nullptr;           // Ciphertext from the peer (owned by ssl).
    BIO* output = nullptr;          // Ciphertext for the peer (owned by ssl).
    TlsContext* context = nullptr;  // Referenced.
    // Ciphertext produced by the receive side (a key update's answer, an alert) that no sender
    // has taken yet; every sender sends it before its own. Guarded by mutex.
    std::string outgoing;
    std::atomic<bool> hasOutgoing{false};  // !outgoing.empty(), readable without the mutex.
    // The peer's identity once secured (KeepIdentity), owned until the record takes it
    // (TakePeerIdentity) before it is published.
    PeerIdentity* peer = nullptr;
    // Send queue writer (TlsWriteNoWaitLocked): the plaintext bytes at the queue's front that
    // were encrypted into the last record, which leave the queue once the pendingCipher bytes
    // at the front of outgoing (the record and what was queued before it) went to the system.
    // Guarded by the record's send mutex.
    size_t pendingPlain = 0;
    size_t pendingCipher = 0;
    bool requested = false;  // Client: the server asked for our certificate.
    bool confirmed = false;  // Client: the server sent a session ticket after the handshake.
};

}  // namespace norv::detail

#endif  // NORV_TLS_TLS_SESSION_H
