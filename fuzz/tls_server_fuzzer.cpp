// The server's TLS read path from memory. Mode 0: the input, cut into pieces, is what a peer
// sends to a new server session: the handshake must fail cleanly or, should it ever succeed,
// the read path take the rest. Mode 1: a client session and a server session complete a real
// handshake in memory; the client encrypts payloads from the input, one byte of the ciphertext
// may be flipped, and the ciphertext reaches the server in random cuts: the server gives out
// exactly the payloads (no flip) or a prefix of them and then ends the stream (a flip).
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "channel/event.h"
#include "channel/record.h"
#include "harness.h"
#include "tls/tls.h"
#include "tls/tls_session.h"

namespace {

using norv::detail::HandshakeState;
using norv::detail::TlsContext;
using norv::detail::TlsSession;
using norv_fuzz::Fail;

// A self-signed ECDSA P-256 certificate for 127.0.0.1 and its key, made for this target only.
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkzCCATqgAwIBAgIUCPcjcP3+mzQfTppSCQaIiZbGXGgwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLZnV6eiBzZXJ2ZXIwIBcNMjYxMjI1MTUxNTQ1WhgPMjEyNjEy\n"
    "MDExNTE1NDVaMBYxFDASBgNVBAMMC2Z1enogc2VydmVyMFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAEUi9sZyVkDnR2BIz61w7SRC1rGnDtW2wbRMvz7Vplq4GKqAf8\n"
    "TpHH4JARoFsHdAGL8pZbF6xhdpw5gjqvouuiyKNkMGIwHQYDVR0OBBYEFPT/Kzsa\n"
    "Hx9BKfO0og0u0BNvB1u9MB8GA1UdIwQYMBaAFPT/KzsaHx9BKfO0og0u0BNvB1u9\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wDwYDVR0RBAgwBocEfwAAATAKBggqhkjOPQQDAgNH\n"
    "ADBEAiASIi+yOybLfJLnYkiv0mfDSfXJLQVPfOpjWfkM86UXggIgSBRxxD64lyqR\n"
    "suUXnbLiVdJ8ncTiJCAab5Rq/zJP6CQ=\n"
    "-----END CERTIFICATE-----\n";
const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgUS4+8HzUcqgK8iEQ\n"
    "ogKHpvlkJMFBpunWAJZPauUClrihRANCAARSL2xnJWQOdHYEjPrXDtJELWsacO1b\n"
    "bBtEy/PtWmWrgYqoB/xOkcfgkBGgWwd0AYvyllsXrGF2nDmCOq+i66LI\n"
    "-----END PRIVATE KEY-----\n";

TlsContext* g_server = nullptr;
TlsContext* g_client = nullptr;

std::string WriteTemp(const char* name, const char* text) {
    std::string path = std::string("/tmp/norv-fuzz-tls-") + std::to_string(getpid()) + "-" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fputs(text, f) < 0 || std::fclose(f) != 0) {
        Fail("cannot write the certificate files");
    }
    return path;
}

// Moves what from produced to to, as its peer's input.
void Carry(TlsSession* from, TlsSession* to) {
    std::string bytes;
    from->TakeOutput(&bytes);
    if (!bytes.empty() && !to->Put(bytes.data(), bytes.size())) {
        Fail("no memory for the handshake's ciphertext");
    }
}

// Takes the server's plaintext until it needs more ciphertext (0) or the stream ends (-1).
long Drain(IPCSocket1*, TlsSession* server, std::string* plain) {
    char buffer[4096];
    char text[norv::detail::kEventTextSize];
    for (;;) {
        long n = norv::detail::TlsTakePlaintext(server, buffer, sizeof buffer, text);
        if (n <= 0) {
            return n;
        }
        plain->append(buffer, static_cast<size_t>(n));
    }
}

void RawPeer(FuzzedDataProvider& input, IPCSocket1* record) {
    TlsSession* server = TlsSession::Make(g_server, true, nullptr);
    char text[norv::detail::kEventTextSize];
    int code = 0;
    HandshakeState state = HandshakeState::kMore;
    while (state == HandshakeState::kMore && input.remaining_bytes() > 0) {
        std::string piece =
            input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 4096));
        state = server->Step(piece.data(), piece.size(), text, &code);
        std::string out;
        server->TakeOutput(&out);
    }
    if (state == HandshakeState::kDone) {
        std::string rest = input.ConsumeRemainingBytesAsString();
        norv::detail::TlsPutCiphertext(server, rest.data(), rest.size());
        std::string plain;
        Drain(record, server, &plain);
    }
    norv::detail::FreeTlsSession(server);
}

void RealPeer(FuzzedDataProvider& input, IPCSocket1* record) {
    TlsSession* server = TlsSession::Make(g_server, true, nullptr);
    TlsSession* client = TlsSession::Make(g_client, false, "127.0.0.1");
    char text[norv::detail::kEventTextSize];
    int code = 0;
    HandshakeState s = HandshakeState::kMore, c = HandshakeState::kMore;
    for (int round = 0; round < 8 && (s != HandshakeState::kDone || c != HandshakeState::kDone);
         ++round) {
        c = client->Step(nullptr, 0, text, &code);
        Carry(client, server);
        s = server->Step(nullptr, 0, text, &code);
        Carry(server, client);
        if (c == HandshakeState::kFailed || s == HandshakeState::kFailed) {
            Fail("the in-memory handshake failed");
        }
    }
    if (s != HandshakeState::kDone || c != HandshakeState::kDone) {
        Fail("the in-memory handshake did not finish");
    }
    std::string sent;
    int payloads = input.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < payloads; ++i) {
        std::string payload =
            input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 40000));
        if (!payload.empty()) {
            SSL_write(client->ssl, payload.data(), static_cast<int>(payload.size()));
            sent += payload;
        }
    }
    std::string cipher;
    client->TakeOutput(&cipher);
    const bool flip = input.ConsumeBool() && !cipher.empty();
    if (flip) {
        size_t at = input.ConsumeIntegralInRange<size_t>(0, cipher.size() - 1);
        cipher[at] = static_cast<char>(cipher[at] ^ (input.ConsumeIntegralInRange<int>(1, 255)));
    }
    std::string plain;
    long last = 0;
    for (size_t at = 0; at < cipher.size() && last >= 0;) {
        size_t n = input.remaining_bytes() > 0
                       ? input.ConsumeIntegralInRange<size_t>(1, cipher.size() - at)
                       : cipher.size() - at;
        norv::detail::TlsPutCiphertext(server, cipher.data() + at, n);
        at += n;
        last = Drain(record, server, &plain);
    }
    if (sent.compare(0, plain.size(), plain) != 0) {
        Fail("the server gave out bytes the client did not send");
    }
    if (!flip && (plain != sent || last != 0)) {
        Fail("the server did not give out exactly what the client sent");
    }
    // A flip may also leave the server waiting for more (a record's length grew): it never
    // yields altered bytes, which the prefix check above makes sure of.
    norv::detail::FreeTlsSession(client);
    norv::detail::FreeTlsSession(server);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string cert = WriteTemp("server.crt", kCertificate);
    std::string key = WriteTemp("server.key", kKey);
    norv::IPCTlsOptions server;
    server.certificateFile = cert;
    server.keyFile = key;
    server.verifyPeer = norv::kTlsVerifyNone;
    g_server = TlsContext::Make(server);
    norv::IPCTlsOptions client;
    client.verifyPeer = norv::kTlsVerifyNone;
    g_client = TlsContext::Make(client);
    unlink(cert.c_str());
    unlink(key.c_str());
    if (g_server == nullptr || g_client == nullptr) {
        Fail("cannot make the TLS contexts");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Only a tag and a lock key for the session's answers; its descriptor is not a socket.
    static IPCSocket1* record = norv::detail::NewRecord(-1, 0, nullptr, 1);
    if (input.ConsumeBool()) {
        RealPeer(input, record);
    } else {
        RawPeer(input, record);
    }
    return 0;
}
