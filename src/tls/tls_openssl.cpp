// The TLS layer with OpenSSL 3, its contexts: the options pinned on an SSL_CTX, the files it
// loads, the client's kept sessions and the server's ticket keys (tls/tls.h; sessions are in
// tls_session.cpp). OpenSSL reads and writes memory buffers only; the library's own socket
// calls move the ciphertext, under its own deadlines.
//   TLS 1.2 at least (1.3 preferred), no renegotiation, no compression, no early data; TLS 1.2
//   offers only ECDHE key exchange with AES-GCM or ChaCha20-Poly1305.
#include <norv/ipc.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/last_error.h"
#include "lock/mutex_guard.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tls/tls.h"
#include "tls/tls_session.h"

namespace norv::detail {
namespace {

// TLS 1.2: the ECDHE suites of Mozilla's "intermediate" list, ECDSA and RSA certificates
// alike, each named (no class expression that a newer OpenSSL could widen). Its DHE suites are
// left out: a client could make the server compute finite-field Diffie-Hellman for free.
constexpr const char* kCipherList12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3: OpenSSL's three suites, AES-128-GCM first (with AES instructions about a third
// cheaper than AES-256 per byte, and the same strength class as the P-256 keys it is used with).
constexpr const char* kCipherSuites13 =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key exchange groups when the options name none: elliptic curves only, each a fraction of a
// millisecond per handshake. OpenSSL's built-in list also accepts ffdhe2048..8192, which cost
// a server up to ~136 ms of CPU per handshake that a replayed hello makes it spend for free.
constexpr const char* kGroups = "X25519:P-256:P-384";
// Signatures accepted in handshakes and certificates, both ways: ECDSA, EdDSA and RSA (PSS
// first) with SHA-2, as Mozilla's "intermediate" list; no SHA-1 and no SHA-224.
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";
// IPCTlsOptions::caFile: the system's trust store, named.
constexpr const char* kTlsSystemStore = "system";

// Client: notes that the server asked for our certificate (the callback runs in both roles,
// before a certificate is chosen).
int NoteCertificateRequest(SSL* ssl, void*) {
    if (SSL_is_server(ssl) == 0) {
        if (auto* session = static_cast<TlsSession*>(SSL_get_app_data(ssl))) {
            session->requested = true;
        }
    }
    return 1;
}

// Client: a session ticket arrived, which a TLS 1.3 server sends once it has accepted our
// certificate. With resumption it is kept, for the next connect to the same server.
int NoteTicket(SSL* ssl, SSL_SESSION* ticket) {
    auto* session = static_cast<TlsSession*>(SSL_get_app_data(ssl));
    if (session == nullptr) {
        return 0;
    }
    session->confirmed = true;
    if (!session->context->resumption() || session->server.empty() ||
        SSL_SESSION_is_resumable(ticket) == 0) {
        return 0;
    }
    // A copy, for the reason OfferSession copies it: the connection's own may be spoilt.
    SSL_SESSION* copy = SSL_SESSION_dup(ticket);
    if (copy != nullptr) {
        session->context->KeepSession(session->server, copy);
    }
    return 0;
}

// How long a server's ticket keys encrypt new tickets before they are made anew, and how long
// a ticket (and a resumed session) is valid: a key decrypts tickets for at most two periods.
constexpr int64_t kTicketKeyPeriodMs = 12 * 3600 * 1000;
constexpr long kSessionLifetimeSeconds = 2 * 3600;
// Servers a client keeps a session for; one more forgets the first in address order.
constexpr size_t kMostSessions = 1024;

}  // namespace

// ---- Contexts --------------------------------------------------------------------------------

namespace {

// What the key password callback is given while SetTls loads files: the password (null: the
// key must not be encrypted) and whether OpenSSL asked for one. Lives on SetTls's stack; the
// context's callback sees null outside the loading, so that OpenSSL never prompts.
struct PasswordRequest {
    const char* password = nullptr;
    bool asked = false;
};

// OpenSSL's password callback for every PEM file of a context: the given password, or a
// refusal, never a prompt on the terminal (OpenSSL's own default).
int GivePassword(char* buffer, int size, int, void* data) {
    auto* request = static_cast<PasswordRequest*>(data);
    if (request == nullptr) {
        return -1;
    }
    request->asked = true;
    if (request->password == nullptr || size <= 0) {
        return -1;
    }
    const size_t length = std::strlen(request->password);
    if (length > static_cast<size_t>(size)) {
        return -1;  // Longer than OpenSSL takes: it cannot be the right one.
    }
    std::memcpy(buffer, request->password, length);
    return static_cast<int>(length);
}

// The last reason OpenSSL queued on this thread, or fallback; clears the queue.
const char* OpenSslReason(const char* fallback) {
    unsigned long error = ERR_peek_last_error();
    const char* what = error != 0 ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return what != nullptr ? what : fallback;
}

// Whether the file at path can be opened for reading; else false with errno (ENOENT, EACCES,
// ...) and the reason in the thread's text: "<role> file <path>: no such file".
bool CheckReadable(const char* role, const std::string& path) {
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        std::fclose(file);
        return true;
    }
    const int code = errno;
    const char* what = code == ENOENT   ? "no such file"
                       : code == EACCES ? "permission denied"
                                        : std::strerror(code);
    SetLastErrorText("%s file %s: %s", role, path.c_str(), what);
    errno = code;
    return false;
}

// The trust anchors of peers: caFile's certificates, or the system's store where caFile is
// the word "system" (or empty on a context that cannot serve). A server also sends caFile's
// CA names with its certificate request. False with errno and the thread's text.
bool LoadTrust(SSL_CTX* ctx, const IPCTlsOptions& options) {
    if (options.caFile.empty() || options.caFile == kTlsSystemStore) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            SetLastErrorText("the system's trust store: %s", OpenSslReason("it cannot be loaded"));
            errno = EINVAL;
            return false;
        }
        return true;
    }
    if (!CheckReadable("CA", options.caFile)) {
        return false;
    }
    if (SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1) {
        SetLastErrorText("CA file %s: no PEM certificate in it (%s)", options.caFile.c_str(),
                         OpenSslReason("not PEM"));
        errno = EINVAL;
        return false;
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.caFile.c_str());
    if (names != nullptr) {
        SSL_CTX_set_client_CA_list(ctx, names);
    }
    ERR_clear_error();
    return true;
}

// This side's certificate chain and its key (encrypted with keyPassword, or not at all). False
// with errno and the thread's text.
bool LoadCertificate(SSL_CTX* ctx, const IPCTlsOptions& options) {
    if (!CheckReadable("certificate", options.certificateFile) ||
        !CheckReadable("key", options.keyFile)) {
        return false;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, options.certificateFile.c_str()) != 1) {
        SetLastErrorText("certificate file %s: not a PEM certificate chain that may be used (%s)",
                         options.certificateFile.c_str(), OpenSslReason("not PEM"));
        errno = EINVAL;
        return false;
    }
    PasswordRequest request;
    request.password = options.keyPassword;
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &request);
    const bool loaded =
        SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (!loaded) {
        // OpenSSL checks a key against the certificate as it takes it.
        const unsigned long error = ERR_peek_last_error();
        const bool mismatch = ERR_GET_LIB(error) == ERR_LIB_X509 &&
                              (ERR_GET_REASON(error) == X509_R_KEY_VALUES_MISMATCH ||
                               ERR_GET_REASON(error) == X509_R_KEY_TYPE_MISMATCH);
        const char* reason = OpenSslReason("not PEM");
        if (mismatch) {
            SetLastErrorText("key does not match the certificate");
            errno = EINVAL;
        } else if (request.asked && options.keyPassword == nullptr) {
            SetLastErrorText("key file %s: the key is encrypted and no keyPassword is given",
                             options.keyFile.c_str());
            errno = EINVAL;
        } else if (request.asked) {
            SetLastErrorText("key file %s: keyPassword does not decrypt the key",
                             options.keyFile.c_str());
            errno = EKEYREJECTED;
        } else {
            SetLastErrorText("key file %s: not a PEM private key that may be used (%s)",
                             options.keyFile.c_str(), reason);
            errno = EINVAL;
        }
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        SetLastErrorText("key does not match the certificate");
        errno = EINVAL;
        return false;
    }
    return true;
}

// The settings that do not depend on the files: every list the handshake negotiates is the
// library's own, whatever the host's OpenSSL configuration put into a new context. False with
// errno and the thread's text (groups OpenSSL does not know).
bool PinProtocol(SSL_CTX* ctx, const IPCTlsOptions& options) {
    SSL_CTX_set_security_level(ctx, 2);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, 0);  // The highest OpenSSL speaks.
    // Tickets: see Make (resumption).
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_max_early_data(ctx, 0);
    SSL_CTX_set_recv_max_early_data(ctx, 0);
    if (SSL_CTX_set_cipher_list(ctx, kCipherList12) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, kCipherSuites13) != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) != 1 ||
        SSL_CTX_set1_client_sigalgs_list(ctx, kSignatureAlgorithms) != 1) {
        SetLastErrorText("OpenSSL refused the library's suites or signature algorithms (%s)",
                         OpenSslReason("unknown"));
        errno = EINVAL;
        return false;
    }
    const char* groups =
        options.groups != nullptr && options.groups[0] != '\0' ? options.groups : kGroups;
    if (SSL_CTX_set1_groups_list(ctx, groups) != 1) {
        ERR_clear_error();
        SetLastErrorText("groups \"%s\": not a list of groups OpenSSL knows", groups);
        errno = EINVAL;
        return false;
    }
    return true;
}

// The checks of options that need no file. False with errno EINVAL and the thread's text.
bool CheckSettings(const IPCTlsOptions& options) {
    if (options.verifyPeer < kTlsVerifyNone || options.verifyPeer > kTlsVerifyRequired) {
        SetLastErrorText(
            "verifyPeer %d: not kTlsVerifyNone, kTlsVerifyOptional or "
            "kTlsVerifyRequired",
            options.verifyPeer);
    } else if (options.certificateFile.empty() && !options.keyFile.empty()) {
        SetLastErrorText("keyFile without certificateFile");
    } else if (!options.certificateFile.empty() && options.keyFile.empty()) {
        SetLastErrorText("certificateFile without keyFile");
    } else if (!options.certificateFile.empty() && options.verifyPeer != kTlsVerifyNone &&
               options.caFile.empty()) {
        // A listener would check its clients against every public CA of the system: anyone
        // with a certificate from one would come in.
        SetLastErrorText(
            "options with a certificate that verify peers need a caFile (a file "
            "of the CAs trusted, or \"system\" for the system's store)");
    } else {
        return true;
    }
    errno = EINVAL;
    return false;
}

// The tickets of a context, both roles. True when it resumes sessions: resumption was asked
// and random bytes for its session context could be had.
bool SetUpTickets(SSL_CTX* ctx, bool resumption) {
    // One TLS 1.3 ticket, sent once the server has accepted the client: the client takes it as
    // the server's word that its certificate was accepted (see SecureClient), and, with
    // resumption, offers it on its next connect.
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, &NoteTicket);
    if (resumption) {
        // Stateless tickets under keys of our own, rotated (TicketKey). The session context
        // ties a ticket to these options: no other context of the process takes it, even
        // where one verifies clients and the other does not.
        unsigned char id[SSL_MAX_SID_CTX_LENGTH];
        SSL_CTX_set_timeout(ctx, kSessionLifetimeSeconds);
        SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TlsContext::TicketKey);
        if (RAND_bytes(id, sizeof id) != 1 ||
            SSL_CTX_set_session_id_context(ctx, id, sizeof id) != 1) {
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);  // No random bytes: no resumption.
            return false;
        }
    } else {
        // A TLS 1.3 server then sends a ticket of its session cache, which it does not keep:
        // the ticket still confirms the client, and never resumes.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    return resumption;
}

}  // namespace

TlsContext* TlsContext::Make(const IPCTlsOptions& options) {
    if (!CheckSettings(options)) {
        return nullptr;
    }
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        SetLastErrorText("out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    // Before any file is read: OpenSSL's default would prompt on the terminal.
    SSL_CTX_set_default_passwd_cb(ctx, &GivePassword);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    auto* context = new (std::nothrow) TlsContext;
    if (context == nullptr) {
        SSL_CTX_free(ctx);
        SetLastErrorText("out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    context->ctx_ = ctx;
    context->verify_ = options.verifyPeer;
    context->serverName_ = options.serverName;
    SSL_CTX_set_app_data(ctx, context);
    context->resumption_ = SetUpTickets(ctx, options.resumption);
    SSL_CTX_set_cert_cb(ctx, &NoteCertificateRequest, nullptr);
    bool ok = PinProtocol(ctx, options);
    if (ok && !options.certificateFile.empty()) {
        ok = LoadCertificate(ctx, options);
        context->canServe_ = ok;
    }
    ok = ok && LoadTrust(ctx, options);
    ERR_clear_error();
    if (!ok) {
        const int code = errno;
        Unref(context);
        errno = code;
        return nullptr;
    }
    return context;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
    MutexGuard hold(sessionsMutex_);
    for (auto& entry : sessions_) {
        SSL_SESSION_free(entry.second);
    }
    MutexGuard keys(ticketMutex_);
    OPENSSL_cleanse(&current_, sizeof current_);
    OPENSSL_cleanse(&previous_, sizeof previous_);
}

SSL_SESSION* TlsContext::FindSession(const std::string& server) {
    MutexGuard hold(sessionsMutex_);
    auto it = sessions_.find(server);
    if (it == sessions_.end()) {
        return nullptr;
    }
    SSL_SESSION_up_ref(it->second);
    return it->second;
}

void TlsContext::KeepSession(const std::string& server, SSL_SESSION* session) {
    MutexGuard hold(sessionsMutex_);
    try {
        auto it = sessions_.find(server);
        if (it != sessions_.end()) {
            SSL_SESSION_free(it->second);
            it->second = session;
            return;
        }
        if (sessions_.size() >= kMostSessions) {
            SSL_SESSION_free(sessions_.begin()->second);
            sessions_.erase(sessions_.begin());
        }
        sessions_.emplace(server, session);
    } catch (const std::bad_alloc&) {
        SSL_SESSION_free(session);  // Not kept: the next connect is a full handshake.
    }
}

bool TlsContext::RotateLocked(int64_t now) {
    if (hasCurrent_ && now - current_.madeMs < kTicketKeyPeriodMs) {
        return true;
    }
    TicketKeys made{};
    if (RAND_bytes(made.name, sizeof made.name) != 1 ||
        RAND_bytes(made.aes, sizeof made.aes) != 1 ||
        RAND_bytes(made.hmac, sizeof made.hmac) != 1) {
        OPENSSL_cleanse(&made, sizeof made);
        return hasCurrent_;  // The old key goes on until random bytes can be had.
    }
    made.madeMs = now;
    if (hasCurrent_) {
        previous_ = current_;
        hasPrevious_ = true;
    }
    current_ = made;
    hasCurrent_ = true;
    OPENSSL_cleanse(&made, sizeof made);
    return true;
}

int TlsContext::TicketKey(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                          EVP_MAC_CTX* mac, int encrypt) {
    auto* self = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (self == nullptr) {
        return -1;
    }
    char digest[] = "SHA256";
    MutexGuard hold(self->ticketMutex_);
    const int64_t now = MonotonicMilliseconds();
    const TicketKeys* key = nullptr;
    int result = 1;
    if (encrypt != 0) {
        if (!self->RotateLocked(now) || RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) {
            return -1;
        }
        key = &self->current_;
        std::memcpy(name, key->name, sizeof key->name);
    } else {
        self->RotateLocked(now);
        if (self->hasCurrent_ && std::memcmp(name, self->current_.name, 16) == 0) {
            key = &self->current_;
        } else if (self->hasPrevious_ && std::memcmp(name, self->previous_.name, 16) == 0 &&
                   now - self->previous_.madeMs < 2 * kTicketKeyPeriodMs) {
            key = &self->previous_;
            result = 2;  // Valid, but the client gets a ticket of the current key.
        } else {
            return 0;  // Unknown or too old: a full handshake.
        }
    }
    OSSL_PARAM params[3];
    params[0] = OSSL_PARAM_construct_octet_string(
        OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->hmac), sizeof key->hmac);
    params[1] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0);
    params[2] = OSSL_PARAM_construct_end();
    if (EVP_MAC_CTX_set_params(mac, params) != 1) {
        return -1;
    }
    const int ok = encrypt != 0
                       ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes, iv)
                       : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes, iv);
    return ok == 1 ? result : -1;
}

bool TlsAvailable() {
    return true;
}

bool SetChannelTls(TlsSetting* setting, const IPCTlsOptions* options) {
    TlsContext* context = nullptr;
    if (options != nullptr) {
        context = TlsContext::Make(*options);
        if (context == nullptr) {
            return false;
        }
    }
    ClearLastErrorText();
    TlsContext* previous;
    {
        MutexGuard hold(setting->mutex);
        previous = setting->context;
        setting->context = context;
    }
    Unref(previous);
    return true;
}

TlsContext* ChannelTls(TlsSetting* setting) {
    MutexGuard hold(setting->mutex);
    return setting->context != nullptr ? Ref(setting->context) : nullptr;
}

void ReleaseTlsContext(TlsContext* context) {
    Unref(context);
}

void DropChannelTls(TlsSetting* setting) {
    TlsContext* context;
    {
        MutexGuard hold(setting->mutex);
        context = setting->context;
        setting->context = nullptr;
    }
    Unref(context);
}

bool TlsCanServe(const TlsContext* context) {
    return context != nullptr && context->canServe();
}

}  // namespace norv::detail
