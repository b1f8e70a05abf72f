// The TLS layer of a build without OpenSSL (NORV_IPC_TLS OFF): SetTls fails with ENOTSUP, so
// no context and no session ever exists, and the hooks below are never reached.
#include <cerrno>
#include <cstdlib>

#include "common/last_error.h"
#include "tls/tls.h"

namespace norv::detail {

bool TlsAvailable() {
    return false;
}

bool SetChannelTls(TlsSetting*, const IPCTlsOptions* options) {
    if (options == nullptr) {
        ClearLastErrorText();
        return true;  // Plaintext, which is all there is.
    }
    SetLastErrorText("the library was built without TLS");
    errno = ENOTSUP;
    return false;
}

TlsContext* ChannelTls(TlsSetting*) {
    return nullptr;
}

void ReleaseTlsContext(TlsContext*) {}

void DropChannelTls(TlsSetting*) {}

bool TlsCanServe(const TlsContext*) {
    return false;
}

TlsAcceptor* StartTlsAcceptor(TlsListenerSide*, TlsContext*) {
    errno = ENOTSUP;
    return nullptr;
}

void TlsAcceptorAdd(TlsAcceptor*, IPCSocket1*) {
    std::abort();  // No acceptor exists.
}

void StopTlsAcceptor(TlsAcceptor*) {}

int SecureClient(int, const char*, const char*, TlsContext*, int64_t, const TlsStopCheck&,
                 TlsSession**, char*) {
    return ENOTSUP;
}

void FreeTlsSession(TlsSession*) {}

PeerIdentity* TakePeerIdentity(TlsSession*) {
    return nullptr;
}

ConnectionStream* MakeTlsStream(TlsSession*, ConnectionStream*) {
    std::abort();  // No session exists.
}

void TlsPutCiphertext(TlsSession*, const char*, size_t) {
    std::abort();
}

void TlsPutEnd(TlsSession*) {
    std::abort();
}

long TlsTakePlaintext(TlsSession*, char*, size_t, char*, int*) {
    std::abort();
}

}  // namespace norv::detail
