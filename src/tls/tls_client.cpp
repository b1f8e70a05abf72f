// SecureClient: the TLS handshake of a client connection, on the thread that connects
// (CreateClient's caller, or a reconnecting heartbeat thread). The socket is non-blocking
// meanwhile, and every wait is a poll() of at most 100 ms, so that the deadline and a Close()
// of the channel are both seen in time.
#include <norv/ipc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "common/event_text.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tls/tls.h"
#include "tls/tls_session.h"

namespace norv::detail {
namespace {

constexpr int64_t kSliceMs = 100;
// How long a client waits after a TLS 1.3 handshake in which the server asked for its
// certificate, for the server's word that it accepted it (its session ticket) or its refusal.
// A server that sends no ticket costs this much once per connect.
constexpr int64_t kConfirmMs = 1000;

enum class Wait { kReady, kTimeout, kStopped, kError };

// Waits up to the deadline for events on fd, in slices that notice the channel stopping.
Wait WaitFor(int fd, short events, int64_t deadlineMs, const TlsStopCheck& stop) {
    for (;;) {
        if (stop.Stopped()) {
            return Wait::kStopped;
        }
        int64_t left = deadlineMs - MonotonicMilliseconds();
        if (left <= 0) {
            return Wait::kTimeout;
        }
        int ready = net::PollOne(fd, events, static_cast<int>(std::min(left, kSliceMs)), nullptr);
        if (ready > 0) {
            return Wait::kReady;
        }
        if (ready < 0 && errno != EINTR) {
            return Wait::kError;
        }
    }
}

// Sends all of out, waiting for room up to the deadline. 0 or an errno value.
int SendOut(int fd, std::string* out, int64_t deadlineMs, const TlsStopCheck& stop) {
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = net::SendBytes(fd, out->data() + done, out->size() - done, true);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno == EPIPE ? ECONNRESET : errno;
        }
        Wait w = WaitFor(fd, net::kPollOut, deadlineMs, stop);
        if (w == Wait::kTimeout) {
            return ETIMEDOUT;
        }
        if (w == Wait::kStopped) {
            return ECANCELED;
        }
    }
    out->clear();
    return 0;
}

// Reads what the server sent into buffer. The number of bytes, or -errno (ECONNRESET when it
// closed the connection).
long ReadIn(int fd, char* buffer, size_t size, int64_t deadlineMs, const TlsStopCheck& stop) {
    for (;;) {
        Wait w = WaitFor(fd, net::kPollIn, deadlineMs, stop);
        if (w == Wait::kTimeout) {
            return -ETIMEDOUT;
        }
        if (w == Wait::kStopped) {
            return -ECANCELED;
        }
        ssize_t n = net::ReceiveBytes(fd, buffer, size);
        if (n > 0) {
            return static_cast<long>(n);
        }
        if (n == 0) {
            return -ECONNRESET;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -(errno == EPIPE ? ECONNRESET : errno);
        }
    }
}

void DescribeWaitError(int code, char* text) {
    if (code == ETIMEDOUT) {
        FormatEventText(text, "TLS handshake timeout");
    } else if (code == ECANCELED) {
        FormatEventText(text, "TLS handshake canceled: the channel closed");
    } else if (code == ECONNRESET) {
        FormatEventText(text, "TLS handshake failed: the server closed the connection");
    } else {
        FormatEventText(text, "TLS handshake failed: %s", net::ErrorText(code));
    }
}

// The handshake proper. 0, or an errno value with the reason in text.
int Handshake(int fd, TlsSession* session, int64_t deadlineMs, const TlsStopCheck& stop,
              char* text) {
    char buffer[16384];
    std::string out;
    const char* in = nullptr;
    size_t n = 0;
    for (;;) {
        char reason[kEventTextSize] = {};
        int code = 0;
        HandshakeState state = session->Step(in, n, reason, &code);
        session->TakeOutput(&out);
        // The last flight, or the alert that says why we give up.
        int sent = SendOut(fd, &out, deadlineMs, stop);
        if (state == HandshakeState::kFailed) {
            FormatEventText(text, "TLS handshake failed: %s", reason);
            return code;
        }
        if (sent != 0) {
            DescribeWaitError(sent, text);
            return sent;
        }
        if (state == HandshakeState::kDone) {
            break;
        }
        long got = ReadIn(fd, buffer, sizeof buffer, deadlineMs, stop);
        if (got < 0) {
            DescribeWaitError(static_cast<int>(-got), text);
            return static_cast<int>(-got);
        }
        in = buffer;
        n = static_cast<size_t>(got);
    }
    if (SSL_version(session->ssl) < TLS1_3_VERSION || !session->requested) {
        return 0;
    }
    // TLS 1.3 ends the handshake on our side before the server has checked our certificate:
    // wait a moment for its ticket (accepted) or its alert or close (refused).
    const int64_t confirmBy = std::min(deadlineMs, MonotonicMilliseconds() + kConfirmMs);
    while (!session->confirmed) {
        long got = ReadIn(fd, buffer, sizeof buffer, confirmBy, stop);
        if (got == -ETIMEDOUT) {
            return 0;  // No word either way: taken as accepted.
        }
        if (got == -ECONNRESET) {
            FormatEventText(text, "TLS handshake failed: the server refused the connection");
            return EACCES;
        }
        if (got < 0) {
            DescribeWaitError(static_cast<int>(-got), text);
            return static_cast<int>(-got);
        }
        // Reading processes the ticket; application data stays buffered for the receive loop.
        char reason[kEventTextSize] = {};
        int code = 0;
        {
            MutexGuard hold(session->mutex);
            if (!session->Put(buffer, static_cast<size_t>(got))) {
                FormatEventText(text, "TLS handshake failed: out of memory");
                return ENOMEM;
            }
            ERR_clear_error();
            char none;
            int r = SSL_peek(session->ssl, &none, 1);
            if (r <= 0) {
                int error = SSL_get_error(session->ssl, r);
                if (error == SSL_ERROR_ZERO_RETURN) {
                    FormatEventText(text, "TLS handshake failed: the server ended the session");
                    return EACCES;
                }
                if (error != SSL_ERROR_WANT_READ) {
                    DescribeTlsFailure(session->ssl, reason, &code);
                    FormatEventText(text, "TLS handshake failed: %s", reason);
                    return code;
                }
            } else {
                return 0;  // Application data: the server took us in.
            }
            ERR_clear_error();
        }
    }
    return 0;
}

// Resumption: names the session after the server's address and port, and offers the session
// kept for that server, if any. Without memory for the name, nothing is kept or offered.
void OfferSession(const char* serverName, TlsContext* context, TlsSession* session) {
    if (serverName == nullptr) {
        return;
    }
    try {
        session->server = serverName;
    } catch (const std::bad_alloc&) {
        return;
    }
    if (SSL_SESSION* kept = context->FindSession(session->server)) {
        // A copy: OpenSSL marks the session of a connection that ends without close_notify
        // as not resumable, which would spoil the kept one for every later connect.
        if (SSL_SESSION* copy = SSL_SESSION_dup(kept)) {
            SSL_set_session(session->ssl, copy);
            SSL_SESSION_free(copy);
        }
        SSL_SESSION_free(kept);
    }
}

}  // namespace

int SecureClient(int fd, const char* host, const char* serverName, TlsContext* context,
                 int64_t deadlineMs, const TlsStopCheck& stop, TlsSession** session, char* text) {
    TlsSession* made = TlsSession::Make(context, false, host);
    if (made == nullptr) {
        FormatEventText(text, "TLS handshake failed: no session (out of memory, or a bad name)");
        return ENOMEM;
    }
    if (context->resumption()) {
        OfferSession(serverName, context, made);
    }
    int code = net::SetBlocking(fd, false) ? Handshake(fd, made, deadlineMs, stop, text) : errno;
    if (code == 0 && !net::SetBlocking(fd, true)) {
        code = errno;
        FormatEventText(text, "TLS handshake failed: %s", net::ErrorText(code));
    }
    if (code != 0) {
        delete made;
        return code;
    }
    if (!made->KeepIdentity()) {
        delete made;
        FormatEventText(text, "TLS handshake failed: out of memory");
        return ENOMEM;
    }
    *session = made;
    return 0;
}

}  // namespace norv::detail
