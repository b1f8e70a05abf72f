// The stream of a secured connection: a TLS session over the connection's plain stream.
// OpenSSL works on the session's memory buffers; every byte of ciphertext goes through the
// plain stream below, under the caller's deadlines. It never ends the connection: where the
// TLS stream cannot go on, it says "broken" and its caller ends the connection.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "channel/stream.h"
#include "lock/mutex_guard.h"
#include "tls/tls.h"
#include "tls/tls_session.h"

namespace norv::detail {
namespace {

// Ciphertext one read of the connection takes: as much as one read of a plain connection.
constexpr size_t kCipherRead = 64 * 1024;

// Encrypts plaintext from iov[*first..count) (advancing the entries), at most `most` bytes,
// gathering small pieces into full records, and appends the ciphertext to *cipher. Caller
// holds session->mutex. The number of plaintext bytes taken, or -1 when OpenSSL failed.
long EncryptLocked(TlsSession* session, iovec* iov, size_t count, size_t* first, size_t most,
                   std::string* cipher) {
    char stage[kRecordPlaintext];
    size_t taken = 0;
    size_t staged = 0;
    bool failed = false;
    ERR_clear_error();
    while (*first < count && taken < most && !failed) {
        iovec& piece = iov[*first];
        if (piece.iov_len == 0) {
            ++*first;
            continue;
        }
        char* base = static_cast<char*>(piece.iov_base);
        size_t n;
        if (staged == 0 && piece.iov_len >= kRecordPlaintext) {
            n = std::min(piece.iov_len, most - taken);
            failed = SSL_write(session->ssl, base, static_cast<int>(n)) <= 0;
        } else {
            n = std::min({piece.iov_len, kRecordPlaintext - staged, most - taken});
            std::memcpy(stage + staged, base, n);
            staged += n;
            if (staged == kRecordPlaintext) {
                failed = SSL_write(session->ssl, stage, static_cast<int>(staged)) <= 0;
                staged = 0;
            }
        }
        piece.iov_base = base + n;
        piece.iov_len -= n;
        taken += n;
    }
    while (*first < count && iov[*first].iov_len == 0) {
        ++*first;
    }
    if (staged != 0 && !failed) {
        failed = SSL_write(session->ssl, stage, static_cast<int>(staged)) <= 0;
    }
    ERR_clear_error();
    session->TakeOutput(cipher);
    return failed ? -1 : static_cast<long>(taken);
}

// Steps parts[0..count) past skip bytes (emptying entries); the first entry left.
size_t SkipTaken(iovec* parts, size_t count, long skip) {
    size_t first = 0;
    for (size_t left = static_cast<size_t>(skip); left > 0 && first < count;) {
        size_t n = std::min(left, parts[first].iov_len);
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + n;
        parts[first].iov_len -= n;
        left -= n;
        if (parts[first].iov_len == 0) {
            ++first;
        }
    }
    return first;
}

class TlsStream final : public ConnectionStream {
  public:
    TlsStream(TlsSession* session, ConnectionStream* plain) : session_(session), plain_(plain) {}
    ~TlsStream() override { FreeTlsSession(session_); }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    StreamRead Read(iovec* target, size_t count, ReadSource source, char* reason) override;
    // The handshake may have read plaintext along with its last bytes: a new stream may hold
    // some. Afterwards: the last take stopped for want of room, not of ciphertext, or the
    // stream broke after the bytes it gave.
    bool Buffered() const override { return mayHold_ || broken_; }
    SendResult SendAllLocked(iovec* iov, size_t count, const SendDeadline& deadline,
                             SendReport* report) override;
    ssize_t WriteNoWaitLocked(iovec* parts, size_t count) override;
    ssize_t SendControlNoWaitLocked(const void* data, size_t n) override;
    bool AnswersWaiting() const override {
        return session_->hasOutgoing.load(std::memory_order_relaxed);
    }
    bool FlushAnswersLocked() override;
    bool SaysEnd() const override { return true; }
    void SendEndLocked() override;
    std::string Protection() const override { return session_->Describe(); }

  private:
    bool ReadCiphertext(StreamRead* result, char* reason);
    size_t TakePlaintext(iovec* target, size_t count);
    int SendRecordsLocked(iovec* parts, size_t count, size_t first, long* consumed);
    int FlushOutgoingLocked();
    // n bytes from the front of the session's queued ciphertext went to the system: the send
    // queue's record behind them (TlsSession::pendingCipher) is that much closer to gone.
    void CipherSentLocked(size_t n) {
        session_->pendingCipher -= std::min(n, session_->pendingCipher);
    }
    // The reason of a break as the caller reports it: "TLS: " and the session's text, cut to
    // the reason's size.
    void BrokenReason(char* reason) const {
        static const char kPrefix[] = "TLS: ";
        const size_t prefix = sizeof kPrefix - 1;
        const size_t n = strnlen(brokenText_, kStreamReasonSize - 1 - prefix);
        std::memcpy(reason, kPrefix, prefix);
        std::memcpy(reason + prefix, brokenText_, n);
        reason[prefix + n] = '\0';
    }

    TlsSession* const session_;      // Owned.
    ConnectionStream* const plain_;  // The connection's plain stream; the record's.
    // The ciphertext buffer of SendAllLocked, kept with its room from send to send (the session
    // swaps its output into it rather than copying). Guarded by the record's send mutex.
    std::string spare_;
    // Receive thread only: whether a read from the session alone may give plaintext, and the
    // break (the peer's close_notify, a truncation, an error) that a read met after it gave
    // bytes, reported by the next read.
    bool mayHold_ = true;
    bool broken_ = false;
    int brokenWhy_ = norv::kEndTlsError;  // The break's end, as an IPCEndReason.
    char brokenText_[kStreamReasonSize] = {};
};

// One read of the connection, straight into the session's input: the ciphertext is not
// copied on its way there. False when the read failed (*result is then the failure).
bool TlsStream::ReadCiphertext(StreamRead* result, char* reason) {
    char* in;
    {
        MutexGuard hold(session_->mutex);
        in = session_->InputRoom(kCipherRead);
    }
    if (in == nullptr) {
        throw std::bad_alloc();  // The caller ends the connection for want of memory.
    }
    iovec part{in, kCipherRead};
    StreamRead raw = plain_->Read(&part, 1, ReadSource::kConnection, reason);
    if (raw.kind == StreamRead::kError) {
        *result = raw;
        return false;
    }
    result->code = raw.code;
    if (raw.kind == StreamRead::kEnd) {
        // The peer's FIN: the session's plaintext goes on, then the session ends the
        // stream, cleanly only if the peer's close_notify came first.
        TlsPutEnd(session_);
    } else if (raw.kind == StreamRead::kBytes) {
        result->arrived = raw.n;
        MutexGuard hold(session_->mutex);
        session_->InputAdded(raw.n);
    }
    mayHold_ = true;
    return true;
}

// One record at a time comes out of the session: the target is filled with as many as it
// takes, as one read of the socket would fill it. The bytes given; a break is kept in broken_.
size_t TlsStream::TakePlaintext(iovec* target, size_t count) {
    size_t filled = 0;
    for (size_t i = 0; i < count && mayHold_ && !broken_; ++i) {
        char* at = static_cast<char*>(target[i].iov_base);
        size_t room = target[i].iov_len;
        while (room > 0) {
            long got = TlsTakePlaintext(session_, at, room, brokenText_, &brokenWhy_);
            if (got == 0) {
                mayHold_ = false;  // The session needs more ciphertext.
                break;
            }
            if (got < 0) {
                broken_ = true;
                break;
            }
            filled += static_cast<size_t>(got);
            at += got;
            room -= static_cast<size_t>(got);
        }
    }
    return filled;
}

StreamRead TlsStream::Read(iovec* target, size_t count, ReadSource source, char* reason) {
    StreamRead result;
    if (broken_) {
        result.kind = StreamRead::kBroken;
        result.why = brokenWhy_;
        BrokenReason(reason);
        return result;
    }
    if (source == ReadSource::kConnection && !ReadCiphertext(&result, reason)) {
        return result;
    }
    if (!mayHold_) {
        return result;
    }
    const size_t filled = TakePlaintext(target, count);
    if (filled > 0) {
        result.kind = StreamRead::kBytes;
        result.n = filled;
    } else if (broken_) {
        result.kind = StreamRead::kBroken;
        result.why = brokenWhy_;
        BrokenReason(reason);
    }
    return result;
}

// Sends the session's queued ciphertext without waiting; what the socket does not take stays
// queued. 0 when nothing is left, EAGAIN when some is, or the errno of a failed send (the
// connection is dead; what was queued is dropped).
int TlsStream::FlushOutgoingLocked() {
    std::string out;
    {
        MutexGuard hold(session_->mutex);
        out.swap(session_->outgoing);
        session_->hasOutgoing.store(false, std::memory_order_relaxed);
    }
    size_t done = 0;
    while (done < out.size()) {
        iovec part{out.data() + done, out.size() - done};
        ssize_t n = plain_->WriteNoWaitLocked(&part, 1);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        break;
    }
    CipherSentLocked(done);
    if (done == out.size()) {
        return 0;
    }
    MutexGuard hold(session_->mutex);
    session_->outgoing.insert(0, out, done, std::string::npos);
    session_->hasOutgoing.store(true, std::memory_order_relaxed);
    return EAGAIN;
}

bool TlsStream::FlushAnswersLocked() {
    if (!session_->hasOutgoing.load(std::memory_order_relaxed)) {
        return true;
    }
    // Behind the rest of a record of the send queue, which the queue's writer sends (and
    // counts) when the socket has room, and these bytes with it: sent here, the record's frames
    // would reach the peer while the queue still counts them unsent, and a connection made
    // again would carry them a second time.
    if (session_->pendingCipher != 0) {
        return true;
    }
    return FlushOutgoingLocked() != EAGAIN;
}

void TlsStream::SendEndLocked() {
    // A record of the send queue went out in part: the queue counts its frames as unsent and
    // writes them again on a connection made again, so its rest must not go out here (the
    // peer would get them twice), and close_notify cannot follow half a record.
    if (session_->pendingCipher != 0) {
        return;
    }
    {
        MutexGuard locked(session_->mutex);
        // Once only; a session whose stream broke (a fatal alert sent or received) has none.
        if ((SSL_get_shutdown(session_->ssl) & SSL_SENT_SHUTDOWN) != 0 ||
            SSL_is_init_finished(session_->ssl) == 0) {
            return;
        }
        ERR_clear_error();
        SSL_shutdown(session_->ssl);
        ERR_clear_error();
        try {
            session_->TakeOutput(&session_->outgoing);
        } catch (const std::bad_alloc&) {
            return;  // Without memory for it, the end goes without close_notify.
        }
        session_->hasOutgoing.store(!session_->outgoing.empty(), std::memory_order_relaxed);
    }
    // Behind the ciphertext queued before it; what the socket does not take now is lost with
    // the write side, as the end of a connection whose peer does not read.
    FlushOutgoingLocked();
}

SendResult TlsStream::SendAllLocked(iovec* iov, size_t count, const SendDeadline& deadline,
                                    SendReport* report) {
    std::string cipher;
    cipher.swap(spare_);
    // What the buffer's room is kept for: the next send, unless a large one grew it beyond a
    // round of a send.
    struct KeepRoom {
        std::string* from;
        std::string* to;
        ~KeepRoom() {
            from->clear();
            if (from->capacity() <= kKeptOutput) {
                to->swap(*from);
            }
        }
    } keep{&cipher, &spare_};
    size_t first = 0;
    uint64_t sentAll = 0;
    for (;;) {
        long taken;
        {
            MutexGuard hold(session_->mutex);
            cipher.clear();
            // Queued before this send: it goes first.
            cipher.append(session_->outgoing);
            session_->outgoing.clear();
            session_->hasOutgoing.store(false, std::memory_order_relaxed);
            taken = EncryptLocked(session_, iov, count, &first, kSendBatch, &cipher);
        }
        if (taken < 0) {
            errno = EPROTO;
            return SendResult::kBroken;
        }
        SendReport part;
        iovec out{cipher.data(), cipher.size()};
        // With nothing to send, one empty send still reports a dead connection.
        SendResult sent = plain_->SendAllLocked(&out, 1, deadline, &part);
        CipherSentLocked(part.sent);
        sentAll += part.sent;
        if (sent != SendResult::kSent) {
            int code = errno;
            report->sent = sentAll;
            report->timedOut = part.timedOut;
            report->total = sentAll + (cipher.size() - part.sent);
            // The session has encrypted bytes the peer will never see: the stream cannot go on.
            errno = code;
            return SendResult::kBroken;
        }
        if (first >= count) {
            break;
        }
    }
    report->sent = sentAll;
    return SendResult::kSent;
}

// Encrypts parts[first..count) a record at a time and sends each without waiting, until a
// batch went, a record waits for room or the socket took all. Adds the plaintext of each record
// wholly sent to *consumed. 0, or the errno that ends the connection.
int TlsStream::SendRecordsLocked(iovec* parts, size_t count, size_t first, long* consumed) {
    TlsSession* session = session_;
    // Bounded: each pass takes at least one byte or ends the loop.
    while (first < count && static_cast<size_t>(*consumed) < kSendBatch) {
        long taken;
        {
            MutexGuard hold(session->mutex);
            taken =
                EncryptLocked(session, parts, count, &first, kRecordPlaintext, &session->outgoing);
            // Answers of the receive side queued before this record go out before it.
            session->pendingCipher = session->outgoing.size();
            session->hasOutgoing.store(!session->outgoing.empty(), std::memory_order_relaxed);
        }
        if (taken < 0) {
            return EPROTO;
        }
        if (taken == 0) {
            session->pendingCipher = 0;
            break;
        }
        session->pendingPlain = static_cast<size_t>(taken);
        const int code = FlushOutgoingLocked();
        if (code != 0 && code != EAGAIN) {
            return code;
        }
        if (session->pendingCipher != 0) {
            break;  // The rest of the record waits for room; its plaintext stays queued.
        }
        *consumed += taken;
        session->pendingPlain = 0;
        if (code == EAGAIN) {
            break;  // Bytes queued behind the record (an answer of the receive side) wait.
        }
    }
    return 0;
}

ssize_t TlsStream::WriteNoWaitLocked(iovec* given, size_t count) {
    TlsSession* session = session_;
    // One TLS record at a time: its plaintext leaves the queue only once all of its ciphertext
    // went to the system. Until then the bytes stay queued (and in the queue's count), so that
    // a connection made again sends the whole frames among them, and the session holds at most
    // one record's ciphertext beyond the queue's setting.
    int code = FlushOutgoingLocked();
    if (code != 0 && code != EAGAIN) {
        errno = code;
        return -1;
    }
    if (code == 0) {
        session->pendingCipher = 0;  // Everything queued went out.
    }
    long consumed = 0;
    if (session->pendingPlain != 0 && session->pendingCipher == 0) {
        consumed = static_cast<long>(session->pendingPlain);
        session->pendingPlain = 0;
    }
    if (code == EAGAIN) {
        if (consumed == 0) {
            errno = EAGAIN;  // The last record's ciphertext (or an answer before it) waits.
            return -1;
        }
        return consumed;
    }
    // The caller's entries stay as they are, as with sendmsg(); the bytes taken just now are
    // at their front.
    std::vector<iovec> copy(given, given + count);
    code =
        SendRecordsLocked(copy.data(), count, SkipTaken(copy.data(), count, consumed), &consumed);
    if (code != 0) {
        errno = code;
        return -1;
    }
    if (consumed == 0 && session->pendingPlain != 0) {
        errno = EAGAIN;
        return -1;
    }
    return consumed;
}

ssize_t TlsStream::SendControlNoWaitLocked(const void* data, size_t n) {
    bool failed;
    {
        MutexGuard hold(session_->mutex);
        ERR_clear_error();
        failed = SSL_write(session_->ssl, data, static_cast<int>(n)) <= 0;
        ERR_clear_error();
        session_->TakeOutput(&session_->outgoing);
        session_->hasOutgoing.store(!session_->outgoing.empty(), std::memory_order_relaxed);
    }
    if (failed) {
        errno = EPROTO;
        return -1;
    }
    // Encrypted whole; what the socket does not take now goes out before the next send.
    FlushOutgoingLocked();
    return static_cast<ssize_t>(n);
}

}  // namespace

ConnectionStream* MakeTlsStream(TlsSession* session, ConnectionStream* plain) {
    return new (std::nothrow) TlsStream(session, plain);
}

}  // namespace norv::detail
