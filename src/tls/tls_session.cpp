// The TLS layer with OpenSSL 3, its sessions: one connection's SSL between two memory buffers
// (ciphertext in, ciphertext out), its handshake steps, the peer's identity and the plaintext
// it yields, and the text of a failed handshake (tls/tls_session.h).
//   TLS 1.2 at least (1.3 preferred), no renegotiation, no compression, no early data.
#include "tls/tls_session.h"

#include <norv/ipc.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "common/event_text.h"
#include "lock/mutex_guard.h"
#include "tls/tls.h"

namespace norv::detail {
namespace {

// The peer's FIN came where a record or close_notify was due (after TlsPutEnd): OpenSSL 3
// reports it as an SSL error with reason "unexpected eof while reading", 1.1.1 as a syscall
// error with an empty error queue.
bool IsTruncation(int error) {
    unsigned long code = ERR_peek_error();
    if (error == SSL_ERROR_SYSCALL) {
        return code == 0;
    }
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    return error == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#else
    return false;
#endif
}

// Alerts by which a peer says it does not accept our certificate or us.
bool RefusalAlert(int alert) {
    return (alert >= SSL_AD_BAD_CERTIFICATE && alert <= SSL_AD_ACCESS_DENIED) ||
           alert == SSL_AD_CERTIFICATE_REQUIRED;
}

}  // namespace

void DescribeTlsFailure(SSL* ssl, char* text, int* code) {
    long verify = SSL_get_verify_result(ssl);
    unsigned long error = ERR_peek_last_error();
    int reason = ERR_GET_REASON(error);
    if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE && verify != X509_V_OK) {
        FormatEventText(text, "certificate verify failed: %s (%ld)",
                        X509_verify_cert_error_string(verify), verify);
        *code = EACCES;
    } else if (error != 0 && ERR_GET_LIB(error) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET) {
        int alert = reason - SSL_AD_REASON_OFFSET;
        // OpenSSL 3.0 has no name for the alert of TLS 1.3 that asks for a certificate.
        const char* name = alert == SSL_AD_CERTIFICATE_REQUIRED ? "certificate required"
                                                                : SSL_alert_desc_string_long(alert);
        FormatEventText(text, "peer sent alert %d: %s", alert, name);
        *code = RefusalAlert(alert) ? EACCES : EPROTO;
    } else if (error != 0) {
        const char* what = ERR_reason_error_string(error);
        FormatEventText(text, "%s", what != nullptr ? what : "TLS error");
        *code = EPROTO;
    } else {
        FormatEventText(text, "TLS error");
        *code = EPROTO;
    }
    ERR_clear_error();
}

// ---- Sessions --------------------------------------------------------------------------------

namespace {

// The input BIO of a session (TlsSession::input): reads the session's inbox.
int InputRead(BIO* bio, char* out, int size) {
    auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const size_t left = session->inboxEnd - session->inboxAt;
    if (left == 0) {
        // More to come; after the peer's FIN, TlsTakePlaintext itself calls the stream
        // truncated once the whole records are read, so that OpenSSL neither fails the session
        // nor writes an alert to a peer that has gone.
        BIO_set_retry_read(bio);
        return -1;
    }
    const size_t n = std::min(left, static_cast<size_t>(size > 0 ? size : 0));
    std::memcpy(out, session->inbox.get() + session->inboxAt, n);
    session->inboxAt += n;
    if (session->inboxAt == session->inboxEnd) {
        session->inboxAt = session->inboxEnd = 0;  // Its room stays for the next read.
    }
    return static_cast<int>(n);
}

long InputControl(BIO* bio, int command, long, void*) {
    auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_PENDING:
            return session != nullptr ? static_cast<long>(session->inboxEnd - session->inboxAt) : 0;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

int InputCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The output BIO of a session (TlsSession::output): appends to the session's written.
int OutputWrite(BIO* bio, const char* data, int size) {
    auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    try {
        session->written.append(data, static_cast<size_t>(size > 0 ? size : 0));
    } catch (const std::bad_alloc&) {
        session->outputFailed = true;
        return -1;
    }
    return size;
}

long OutputControl(BIO* bio, int command, long, void*) {
    auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_PENDING:
            return session != nullptr ? static_cast<long>(session->written.size()) : 0;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

// Made once, for the life of the process.
BIO_METHOD* OutputMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "norv output");
        if (made != nullptr) {
            BIO_meth_set_write(made, &OutputWrite);
            BIO_meth_set_ctrl(made, &OutputControl);
            BIO_meth_set_create(made, &InputCreate);
        }
        return made;
    }();
    return method;
}

// Made once, for the life of the process.
BIO_METHOD* InputMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "norv input");
        if (made != nullptr) {
            BIO_meth_set_read(made, &InputRead);
            BIO_meth_set_ctrl(made, &InputControl);
            BIO_meth_set_create(made, &InputCreate);
        }
        return made;
    }();
    return method;
}

}  // namespace

char* TlsSession::InputRoom(size_t n) noexcept {
    const size_t left = inboxEnd - inboxAt;
    if (inboxRoom - inboxEnd >= n) {
        return inbox.get() + inboxEnd;
    }
    if (inboxAt != 0 && inboxRoom - left >= n) {
        // Rarely: most reads take the whole input.
        std::memmove(inbox.get(), inbox.get() + inboxAt, left);
        inboxAt = 0;
        inboxEnd = left;
        return inbox.get() + inboxEnd;
    }
    const size_t room = std::max(left + n, 2 * inboxRoom);
    std::unique_ptr<char[]> grown(new (std::nothrow) char[room]);
    if (!grown) {
        return nullptr;
    }
    if (left != 0) {
        std::memcpy(grown.get(), inbox.get() + inboxAt, left);
    }
    inbox = std::move(grown);
    inboxRoom = room;
    inboxAt = 0;
    inboxEnd = left;
    return inbox.get() + inboxEnd;
}

bool TlsSession::Put(const char* data, size_t n) noexcept {
    char* room = InputRoom(n);
    if (room == nullptr) {
        return false;
    }
    if (n != 0) {
        std::memcpy(room, data, n);
    }
    InputAdded(n);
    return true;
}

TlsSession* TlsSession::Make(TlsContext* context, bool server, const char* host) {
    auto* session = new (std::nothrow) TlsSession;
    if (session == nullptr) {
        return nullptr;
    }
    session->context = Ref(context);
    session->ssl = SSL_new(context->ctx());
    BIO_METHOD* in = InputMethod();
    BIO_METHOD* out = OutputMethod();
    session->input = in != nullptr ? BIO_new(in) : nullptr;
    session->output = out != nullptr ? BIO_new(out) : nullptr;
    if (session->input != nullptr) {
        BIO_set_data(session->input, session);
    }
    if (session->output != nullptr) {
        BIO_set_data(session->output, session);
    }
    if (session->ssl == nullptr || session->input == nullptr || session->output == nullptr) {
        BIO_free(session->input);
        BIO_free(session->output);
        session->input = session->output = nullptr;
        delete session;
        return nullptr;
    }
    SSL_set_bio(session->ssl, session->input, session->output);
    SSL_set_app_data(session->ssl, session);
    const int verify = context->verify();
    if (server) {
        SSL_set_accept_state(session->ssl);
        int mode = verify == kTlsVerifyNone ? SSL_VERIFY_NONE
                   : verify == kTlsVerifyOptional
                       ? SSL_VERIFY_PEER
                       : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_set_verify(session->ssl, mode, nullptr);
    } else {
        SSL_set_connect_state(session->ssl);
        SSL_set_verify(session->ssl, verify == kTlsVerifyNone ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                       nullptr);
        const std::string& name = context->serverName();
        bool named;
        if (!name.empty()) {
            named = SSL_set_tlsext_host_name(session->ssl, name.c_str()) == 1 &&
                    SSL_set1_host(session->ssl, name.c_str()) == 1;
        } else if (host != nullptr) {
            // An address literal is checked against the certificate's IP entries, a host name
            // against its DNS names (and sent as SNI).
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session->ssl), host) == 1 ||
                    (SSL_set_tlsext_host_name(session->ssl, host) == 1 &&
                     SSL_set1_host(session->ssl, host) == 1);
        } else {
            named = false;
        }
        if (!named && verify != kTlsVerifyNone) {
            delete session;
            return nullptr;
        }
    }
    ERR_clear_error();
    return session;
}

TlsSession::~TlsSession() {
    delete peer;
    SSL_free(ssl);  // Frees both buffers.
    Unref(context);
}

HandshakeState TlsSession::Step(const char* in, size_t n, char* text, int* code) {
    ERR_clear_error();
    if (n != 0 && !Put(in, n)) {
        FormatEventText(text, "out of memory");
        *code = ENOMEM;
        return HandshakeState::kFailed;
    }
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
        return HandshakeState::kDone;
    }
    int error = SSL_get_error(ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return HandshakeState::kMore;
    }
    DescribeTlsFailure(ssl, text, code);
    return HandshakeState::kFailed;
}

void TlsSession::TakeOutput(std::string* out) {
    if (outputFailed) {
        throw std::bad_alloc();
    }
    if (written.empty()) {
        return;
    }
    // Swapped into an empty out that has the room (a sender's kept buffer): written gets that
    // room in exchange. Otherwise copied, not swapped: written keeps its room for the next
    // records (grown anew each time, it would cost a copy per doubling and the allocator's
    // work), up to a round of a send.
    if (out->empty() && out->capacity() >= written.size()) {
        out->swap(written);
    } else {
        out->append(written);
    }
    written.clear();
    if (written.capacity() > kKeptOutput) {
        std::string().swap(written);
    }
}

std::string TlsSession::Describe() const {
    return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
}

bool TlsSession::KeepIdentity() {
    auto* kept = new (std::nothrow) PeerIdentity;
    if (kept == nullptr) {
        return false;
    }
    kept->version = SSL_get_version(ssl);
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
        kept->suite = SSL_CIPHER_get_name(cipher);
    }
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) {
        delete peer;
        peer = kept;  // Secured, without certificate.
        return true;
    }
    bool ok = false;
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), kept->sha256, &length) == 1 &&
        length == sizeof kept->sha256) {
        // RFC 4514 text: ",+\"\\<>;" and a leading "#" or blank escaped with "\\", control
        // and non-ASCII bytes as "\\XX" (ESC_CTRL, ESC_MSB): plain ASCII with no unescaped ";".
        if (BIO* text = BIO_new(BIO_s_mem())) {
            if (X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) >=
                0) {
                char* data = nullptr;
                long size = BIO_get_mem_data(text, &data);
                try {
                    static const char kDigits[] = "0123456789ABCDEF";
                    std::string identity = "sha256=";
                    for (unsigned char byte : kept->sha256) {
                        identity += kDigits[byte >> 4];
                        identity += kDigits[byte & 15];
                    }
                    identity += ";subject=";
                    identity.append(data, static_cast<size_t>(size > 0 ? size : 0));
                    kept->text.swap(identity);
                    kept->certified = true;
                    ok = true;
                } catch (const std::bad_alloc&) {
                }
            }
            BIO_free(text);
        }
    }
    X509_free(certificate);
    ERR_clear_error();
    if (!ok) {
        delete kept;
        return false;
    }
    delete peer;
    peer = kept;
    return true;
}

void FreeTlsSession(TlsSession* session) {
    delete session;
}

PeerIdentity* TakePeerIdentity(TlsSession* session) {
    if (session == nullptr) {
        return nullptr;
    }
    PeerIdentity* taken = session->peer;
    session->peer = nullptr;
    return taken;
}

// ---- Sessions from memory -------------------------------------------------------------------

void TlsPutCiphertext(TlsSession* session, const char* data, size_t n) {
    MutexGuard hold(session->mutex);
    if (!session->Put(data, n)) {
        throw std::bad_alloc();  // The receive loop ends the connection for want of memory.
    }
}

void TlsPutEnd(TlsSession* session) {
    MutexGuard hold(session->mutex);
    // An empty input is the end of the stream from now on: once the records buffered are
    // read, SSL_read reports the end, as the truncation it is unless close_notify came.
    session->PutEnd();
}

long TlsTakePlaintext(TlsSession* session, char* at, size_t room, char* text, int* why) {
    long result;
    int reason = kEndTlsError;
    {
        MutexGuard hold(session->mutex);
        ERR_clear_error();
        int r = SSL_read(session->ssl, at, static_cast<int>(std::min<size_t>(room, INT_MAX)));
        if (r > 0) {
            result = r;
        } else {
            int error = SSL_get_error(session->ssl, r);
            if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
                session->inputEnded) {
                FormatEventText(text, "truncated (no close_notify)");
                reason = kEndTlsTruncated;
                result = -1;
            } else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                result = 0;
            } else if (error == SSL_ERROR_ZERO_RETURN) {
                FormatEventText(text, "the peer ended the TLS session (close_notify)");
                // Answered with ours, which goes out below with whatever is queued.
                SSL_shutdown(session->ssl);
                reason = kEndPeerClosed;
                result = -1;
            } else if (IsTruncation(error)) {
                FormatEventText(text, "truncated (no close_notify)");
                reason = kEndTlsTruncated;
                result = -1;
            } else {
                int code = 0;
                DescribeTlsFailure(session->ssl, text, &code);
                result = -1;
            }
            ERR_clear_error();
        }
        // What OpenSSL wrote meanwhile (a key update's answer, an alert) goes behind what is
        // queued already, in the order it was made.
        session->TakeOutput(&session->outgoing);
        session->hasOutgoing.store(!session->outgoing.empty(), std::memory_order_relaxed);
    }
    if (result < 0 && why != nullptr) {
        *why = reason;
    }
    return result;
}

}  // namespace norv::detail
