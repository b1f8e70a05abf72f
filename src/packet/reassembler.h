// Reassembler: every connection's byte stream cut back into packets. Bytes go in, whole packets
// come out to a sink; the reassembler itself runs no thread and takes no lock. The packet
// channel calls it from its receive thread only, so its state needs no lock either.
//
// Per connection one RecvBuffer (the map entry the public header shows as recvBuffers) holds,
// as told by its state (packet/stream_state.h) and expected:
//
//   kSeek      no frame known; bytes: at most 35 bytes that begin a frame, or at most 13 that
//              begin a marker; expected = 0
//   kBuffered  the frame at the front of bytes has its header read; bytes hold fewer than
//              expected = 36 + length
//   kDirect    a large frame goes straight into the payload block of its packet (frame); bytes
//              are empty; expected = 36 + length
//   kRefused   a frame was refused: every later byte is dropped; bytes empty, expected = 0
//
// Lengths are taken in checked arithmetic: a length field whose frame (36 + length) does not fit
// in 64 bits announces a frame that can never complete. It is refused like any length over the
// maximum packet size; without a maximum it stays in progress with expected = UINT64_MAX,
// taking every byte that follows, as any frame whose end has not arrived yet.
//
// The same stream gives the same packets however the reads cut it: a frame in progress takes
// every byte that follows, marker or not; bytes that cannot start a frame are skipped up to the
// next marker; no allocation is made for announced bytes before they arrive.
#ifndef NORV_PACKET_REASSEMBLER_H
#define NORV_PACKET_REASSEMBLER_H

#include <norv/ipc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "packet/frame_order.h"
#include "packet/stream_state.h"

namespace norv::detail {

// Where a reassembler's packets and decisions go.
class ReassemblySink {
  public:
    // A zeroed packet record, and a payload block of size bytes; null when memory runs out.
    virtual IPCPacket1* NewPacket() = 0;
    virtual char* NewPayload(size_t size) = 0;
    // A complete packet of socket's stream, the sink's from now on; in stream order.
    virtual void Deliver(IPCPacket1* packet) = 0;
    // The frame of socket announcing length payload bytes cannot be delivered: over the maximum
    // most, or (most 0) memory ran out. The reassembler drops every later byte of socket.
    virtual void Refuse(IPCSocket1* socket, uint64_t length, uint64_t most) = 0;

  protected:
    ~ReassemblySink() = default;
};

class Reassembler {
  public:
    Reassembler() = default;
    // Frees the frames still in progress.
    ~Reassembler();
    Reassembler(const Reassembler&) = delete;
    Reassembler& operator=(const Reassembler&) = delete;

    // Largest payload a frame may announce (0: none). Any thread; read at each header.
    void SetMaxPacketSize(uint64_t bytes) {
        maxPacketSize_.store(bytes, std::memory_order_relaxed);
    }

    // The size bytes at data, the next of socket's stream. Every packet they complete goes to
    // sink, in order.
    void Receive(IPCSocket1* socket, const char* data, size_t size, ReassemblySink& sink);
    // socket's stream ended: what is pending for it is dropped, its entry erased, so that a
    // later connection whose record has the same address starts clean.
    void End(IPCSocket1* socket);
    // An allocation failed while socket's bytes were taken in: what is pending for it is
    // dropped, and with refuse every later byte of it too (its connection ends). Allocates
    // nothing.
    void Abandon(IPCSocket1* socket, bool refuse);
    // True when no frame of socket is in progress and no byte of it is held: where a heartbeat
    // may stand in its stream.
    bool BetweenFrames(IPCSocket1* socket) const;

    // Where the next bytes of socket's stream go when they belong to a large frame in progress
    // (see ReceiveHooks::DirectTarget); false when none is, or its block cannot grow.
    bool DirectTarget(IPCSocket1* socket, char** at, size_t* room, size_t* after);
    // n bytes were written at the last DirectTarget of socket; a packet they complete goes to
    // sink.
    void DirectReceived(IPCSocket1* socket, size_t n, ReassemblySink& sink);

    // Takes every complete frame from the front of bytes, skipping bytes that cannot start a
    // frame, for a caller that keeps its own buffer and *expected (36 + length of the frame at
    // the front when its header was read, else 0). Such a caller holds large frames whole in
    // its buffer. A refused frame leaves *expected at UINT64_MAX: nothing more is taken.
    void ParseBuffer(IPCSocket1* socket, std::string& bytes, uint64_t* expected,
                     ReassemblySink& sink);
    // Makes a packet of the complete frame at frame and delivers it. False when memory ran out
    // for it: the frame is refused (ReassemblySink::Refuse), and nothing more of socket's
    // stream should be parsed.
    bool ParseFrame(IPCSocket1* socket, const char* frame, ReassemblySink& sink);

    // What an entry does with its next bytes, and its large frame in progress (null when none).
    static ReassemblyMode ModeOf(const RecvBuffer& stream) {
        if (stream.state != nullptr) {
            return stream.state->mode;
        }
        return stream.expected == 0 ? ReassemblyMode::kSeek : ReassemblyMode::kBuffered;
    }
    static FrameInProgress* DirectFrame(const RecvBuffer& stream) {
        return ModeOf(stream) == ReassemblyMode::kDirect
                   ? static_cast<FrameInProgress*>(stream.state)
                   : nullptr;
    }

    // The entries, one per connection with bytes received and not ended.
    std::map<IPCSocket1*, RecvBuffer>& Streams() { return streams_; }
    const std::map<IPCSocket1*, RecvBuffer>& Streams() const { return streams_; }

    // The frames in progress: whether there are any, socket's (null when it has none), the
    // bytes their blocks take, and the socket whose frame is served first over the queue limit
    // (FrameOrder: the one that lacks the fewest bytes, of those the earliest). O(log n) for
    // socket's frame, O(1) for the others.
    bool HasFramesInProgress() const { return !order_.Empty(); }
    const FrameInProgress* FrameOf(IPCSocket1* socket) const;
    bool HasFrameInProgress(IPCSocket1* socket) const { return FrameOf(socket) != nullptr; }
    uint64_t InProgressBytes() const { return inProgressBytes_; }
    IPCSocket1* Closest() const {
        return order_.Empty() ? nullptr : order_.First()->packet->socket;
    }

  private:
    // The complete frames at the front of [p, p + n) of stream (kSeek or kBuffered); a large
    // frame that [p, p + n) does not hold whole takes the rest into its own block (allowDirect).
    // Returns how many bytes were taken; the rest must be kept for the next chunk.
    size_t ConsumeFrames(IPCSocket1* socket, RecvBuffer& stream, const char* p, size_t n,
                         bool allowDirect, ReassemblySink& sink);
    // The header at frame announces a large payload of which size - 36 bytes are at hand.
    void StartLargeFrame(IPCSocket1* socket, RecvBuffer& stream, const char* frame, size_t size,
                         ReassemblySink& sink);
    // Adds bytes at p to stream's large frame; returns how many it took (at most what the frame
    // still lacks).
    size_t ContinueLargeFrame(IPCSocket1* socket, RecvBuffer& stream, const char* p, size_t n,
                              ReassemblySink& sink);
    void Refuse(IPCSocket1* socket, RecvBuffer& stream, uint64_t length, uint64_t most,
                ReassemblySink& sink);
    // Grows frame's block to hold at least needed bytes (doubling, up to length + 1); false when
    // memory runs out.
    bool Reserve(FrameInProgress& frame, uint64_t needed);
    // Counts n more payload bytes written at packet->data + have, and moves the frame in the
    // order; true when the payload is complete (then terminated).
    bool Received(FrameInProgress& frame, uint64_t n);
    // Forgets stream's frame in progress and returns its packet (the caller's).
    IPCPacket1* DetachFrame(RecvBuffer& stream);

    std::map<IPCSocket1*, RecvBuffer> streams_;
    FrameOrder order_;              // Every frame in progress.
    uint64_t inProgressBytes_ = 0;  // Sum of the frames' capacities.
    std::atomic<uint64_t> maxPacketSize_{0};
};

}  // namespace norv::detail

#endif  // NORV_PACKET_REASSEMBLER_H
