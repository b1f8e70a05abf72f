// A connection's byte stream, as the receive loop, the senders, the send queue and the liveness
// tick use it: the one place where a connection is read and written. Every record holds one,
// never null: its plain stream (channel/plain_stream.h), which moves the bytes through the
// library's socket calls, or a stream layered on that plain stream (an encrypting one, made
// where a listener or a client chooses the connection's stream), which gives the bytes it makes
// to the plain stream below it.
//
// A stream never ends a connection itself: it says "broken" (StreamRead::kBroken,
// SendResult::kBroken) and its caller ends the connection. It knows nothing of records, locks,
// events or the channel.
//
// Threads. Read, Buffered and AnswersWaiting: the receive thread only. The ...Locked calls:
// with the record's send mutex held and the record found not released (channel/record.h), so
// that one sender at a time writes and nothing writes after the descriptor was closed.
#ifndef NORV_CHANNEL_STREAM_H
#define NORV_CHANNEL_STREAM_H

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.h"  // iovec, ssize_t

namespace norv::detail {

// The time limit of one send (the channel's SetSendTimeout), fixed when the send starts.
// timeoutMs 0: none, and the send takes the blocking send path (no clock is read, no poll).
struct SendDeadline {
    int timeoutMs = 0;
    int64_t monotonicNs = 0;  // CLOCK_MONOTONIC instant at which the send gives up.
    timespec realtime{};      // The same instant on CLOCK_REALTIME, for pthread_mutex_timedlock.

    // The deadline timeoutMs from now (none for timeoutMs <= 0).
    static SendDeadline After(int timeoutMs);
    bool Limited() const { return timeoutMs > 0; }
};

// How a send under a deadline ended; filled by the stream's SendAllLocked, read by whoever
// raises the text.
struct SendReport {
    bool timedOut = false;  // The deadline passed before every byte went out.
    uint64_t sent = 0;      // Bytes handed to the system by this send.
    uint64_t total = 0;     // Bytes the send had to hand over (set when timedOut).
};

// What the peer of a protected stream proved of itself, taken from its handshake once done and
// kept by the record (RecordBlock::peer) for the record's life: GetPeerIdentity and
// GetPeerFingerprint read it without a lock, since it is set before the record is published
// and never changed.
struct PeerIdentity {
    bool certified = false;      // The peer sent a certificate; the fields below are set.
    unsigned char sha256[32]{};  // SHA-256 of the certificate's DER encoding.
    // "sha256=<64 upper-case hex digits>;subject=<RFC 4514 name>": the fingerprint first and
    // of fixed length, so that nothing in the peer-chosen subject can pass for it.
    std::string text;
    // The protocol version and the cipher suite the handshake settled on ("TLSv1.3",
    // "TLS_AES_256_GCM_SHA384"): OpenSSL's static texts, valid for the life of the process.
    const char* version = "";
    const char* suite = "";
};

// The size of the reason a broken stream gives (StreamRead::kBroken): an event's text.
constexpr size_t kStreamReasonSize = 260;

// Where a read of a stream may take its bytes from.
enum class ReadSource : bool {
    kBufferedOnly,  // Only what the stream holds already: the connection is not read.
    kConnection,    // One read of the connection (the wait found it ready), then what it holds.
};

// How one read of a stream ended.
struct StreamRead {
    enum Kind {
        kBytes,    // n bytes were written into the target.
        kNothing,  // Nothing for the target now (more input is needed first).
        kEnd,      // The peer ended the stream in order (its FIN); code is errno then.
        kError,    // The read failed with code (errno; EINTR: nothing happened, read again).
        kBroken,   // The stream cannot go on; the read's reason says why.
    };
    Kind kind = kNothing;
    size_t n = 0;        // kBytes: the bytes written, filling the target's parts in order.
    size_t arrived = 0;  // Bytes that came from the connection in this read (its activity).
    int code = 0;        // kEnd, kError: errno after the read.
    int why = 0;         // kBroken: the end it is, as an IPCEndReason (kEndTlsError, ...).
};

// How a stream's SendAllLocked ended.
enum class SendResult {
    kSent,    // Every byte went to the system.
    kFailed,  // Nothing reached the peer that breaks the stream; errno says why.
    kBroken,  // Part of the bytes went out (or were encrypted) and the rest cannot follow: the
              // caller ends the connection. errno and the report say why.
};

class ConnectionStream {
  public:
    virtual ~ConnectionStream() = default;

    // Reads into target[0..count) (filled in order; each part has room), from source. kBytes
    // with the number written; the reason (kStreamReasonSize bytes) is filled for kBroken.
    // Receive thread.
    virtual StreamRead Read(iovec* target, size_t count, ReadSource source, char* reason) = 0;
    // Whether a read from ReadSource::kBufferedOnly may give bytes (or the stream's break) now.
    // Receive thread.
    virtual bool Buffered() const = 0;

    // Sends every byte of iov[0..count) (the entries are advanced as bytes go out) within the
    // deadline: without a limit the sends block; with one they never block and a full socket
    // is waited on for the time left. With no bytes at all it still makes one send, so that a
    // dead connection reports its error.
    virtual SendResult SendAllLocked(iovec* iov, size_t count, const SendDeadline& deadline,
                                     SendReport* report) = 0;
    // One write that never waits (the send queue's): the bytes of parts[0..count) taken off
    // the caller's hands (the entries stay as they are), or -1 with errno (EAGAIN: no room).
    // May throw std::bad_alloc, after which what was taken is not known.
    virtual ssize_t WriteNoWaitLocked(iovec* parts, size_t count) = 0;
    // A small write of this side's own (the heartbeat) that never waits: n when all of it was
    // taken, fewer when the socket took only part of it (the stream's frame is then cut), or
    // -1 with errno.
    virtual ssize_t SendControlNoWaitLocked(const void* data, size_t n) = 0;

    // Whether the stream holds answers of its own to send (what reading made it say, such as a
    // key update's answer or an alert). Any thread; a hint.
    virtual bool AnswersWaiting() const = 0;
    // Sends those answers without waiting. True when nothing is left for the caller to send
    // (sent, dropped with a dead connection, or left to the send queue's writer, which sends
    // them behind the rest of its write); false when they wait for room.
    virtual bool FlushAnswersLocked() = 0;

    // Whether this stream says that it ends before the write side shuts (SendEndLocked).
    virtual bool SaysEnd() const = 0;
    // Says that this side ends the stream, behind every byte sent before, when that can be
    // read as an end (no write of the queue half out), without waiting.
    virtual void SendEndLocked() = 0;

    // What protects the stream once set up: the protocol version, a space and the suite of a
    // layered stream (as its handshake's event names them); empty for a plain stream. Any
    // thread.
    virtual std::string Protection() const = 0;
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_STREAM_H
