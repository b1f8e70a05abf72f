// What a layer built on the channel (the packet channel) asks of the channel's receive loop,
// as an event loop offers a before-sleep hook: the loop tells the layer when its reading
// pauses, and asks it whether it may read at all.
#ifndef NORV_CHANNEL_RECEIVE_HOOKS_H
#define NORV_CHANNEL_RECEIVE_HOOKS_H

#include <norv/ipc.h>

#include <cstddef>

namespace norv::detail {

// The most bytes one ProcessReceiveData call gives a class derived from the channel.
constexpr size_t kChunkSize = 4096;

// Installed on the channel object whose receive loop serves the layer (see
// ChannelThreads::SetReceiveHooks); it must outlive that loop. Receive thread only.
class ReceiveHooks {
  public:
    // The loop's reading pauses: no connection has bytes ready at once, or the loop is about to
    // raise a listen event, wait, or end. What the layer kept back from the reads before (parsed
    // packets) goes on now. behind: a read since the last pause filled the whole buffer, so the
    // loop is behind its peers rather than waiting for them.
    virtual void ReadingPaused(bool behind) = 0;

    // True while the loop must not read: the layer holds as much as it may. The layer makes the
    // loop's wait return (ChannelThreads::WakeReceiveLoop) once it may read again; the loop also
    // asks again at least once a second.
    virtual bool ReadsHeld() = 0;

    // The most bytes one ProcessReceiveData call may take. A class derived from the channel sees
    // chunks of at most kChunkSize bytes; the layer's own parser, when no class overrides it, takes
    // the bytes of a read whole. Asked once the first connection has arrived.
    virtual size_t ChunkLimit() = 0;

    // Where the next bytes of record's stream go when they belong to a large payload in
    // progress: the loop reads them straight into it (*room bytes at *at, all of that payload's),
    // then reports how many it read through DirectReceived. False: read into the loop's buffer.
    // *after: how many bytes the same read may take into the loop's buffer once room is full
    // (the header of the next frame, say), handed on as an ordinary read after DirectReceived.
    virtual bool DirectTarget(IPCSocket1* record, char** at, size_t* room, size_t* after) = 0;
    virtual void DirectReceived(IPCSocket1* record, size_t n) = 0;

    // The loop is about to call ProcessReceiveData(record, null, 0) and holds the record for
    // it (RecordBlock::holds): the layer may keep that hold with the end it queues, letting go
    // of it once the end was delivered. TookEndHold, asked after the call, says whether it did.
    virtual void OfferEndHold(IPCSocket1* record) = 0;
    virtual bool TookEndHold(IPCSocket1* record) = 0;

    // The connection of record ended without ProcessReceiveData hearing of it (the application
    // closed the record, or the loop ends): the layer forgets what it keeps for it and, with
    // mark, queues a silent mark behind its packets that holds the record until they are
    // delivered.
    virtual void EndedQuietly(IPCSocket1* record, bool mark) = 0;

    // Whether record may be read now: false while the layer holds as much as it may and this
    // connection's bytes would add to it (see IPCPacketChannel's frames in progress). The loop
    // stops watching a record it may not read, and asks AdmitsAllPaused each pass; the layer
    // makes the loop's wait return (ChannelThreads::WakeReceiveLoop) once it may. O(log n) in
    // the number of connections at most: the loop asks before every read.
    virtual bool Admits(IPCSocket1* record) = 0;

    // Which of the records that Admits refused may be read now, asked once a pass while there
    // are any: true when every one may be read again (they are asked again when they are
    // ready); false when only *first may, the record the layer serves first of those it holds
    // back (null: none may), which the loop then watches again if it paused it. O(log n) at
    // most, so that a pass costs no more for the paused records however many there are.
    virtual bool AdmitsAllPaused(IPCSocket1** first) = 0;

  protected:
    ~ReceiveHooks() = default;
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_RECEIVE_HOOKS_H
