// The send protocol of a connection: the deadline of one send, the timed hold of the record's
// send mutex, the gathered send of every byte, and the cut of a frame that a deadline broke.
//
// Send() is the one entry point of the writers (WriteData, the packet writers): it stamps the
// record's activity, reads the channel's send timeout and sends the caller's bytes, which make
// one frame (or a frame's part, for WritePacketHeader / WritePacketBody). A transform of the
// bytes (encryption) goes in front of it; the heartbeat, which does not stamp, calls SendAll.
#ifndef NORV_CHANNEL_SEND_H
#define NORV_CHANNEL_SEND_H

#include <norv/ipc.h>
#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "channel/stream.h"  // SendDeadline, SendReport
#include "platform/net.h"    // iovec

namespace norv::detail {

// Holds SendMutex(record) for a scope, taken by the deadline: without a limit it waits as long
// as it takes; with one, held() is false once the deadline passed first.
class SendLock {
  public:
    SendLock(IPCSocket1* record, const SendDeadline& deadline);
    ~SendLock();
    SendLock(const SendLock&) = delete;
    SendLock& operator=(const SendLock&) = delete;
    bool held() const { return held_; }

  private:
    pthread_mutex_t* mutex_;
    bool held_;
};

// Sends every byte of iov[0..count) through the record's stream (channel/stream.h), with
// MSG_NOSIGNAL, repeating for remainders and EINTR; the entries are advanced as bytes go out. With
// no bytes at all it makes one empty send, so a dead connection still reports its error. Caller
// holds SendMutex(record). False when the descriptor was closed (errno EBADF), a send failed (the
// system's errno) or the deadline passed (ETIMEDOUT).
//
// Without a limit the sends block. With one they are non-blocking (MSG_DONTWAIT) and a full
// send buffer is waited on with poll(POLLOUT) for the time left; when the deadline passes
// first the result is false with report->timedOut set. When the stream says it broke (some
// bytes of a frame went out, or were encrypted, and the rest cannot follow), the connection is
// ended (RequestEnd) before the caller lets go of the mutex: no other send can put bytes behind
// the broken frame. A shutdown of the descriptor (Close(), destruction, CloseClient) ends the
// wait at once, as it ends a blocking send.
bool SendAllLocked(IPCSocket1* record, iovec* iov, size_t count, const SendDeadline& deadline,
                   SendReport* report);

// Raises the kListenMessage "send timeout: %llu of %llu bytes sent" (socket = record) on the
// calling thread. Call it with no lock of the library held.
void RaiseSendTimeout(const IPCChannel* channel, IPCSocket1* record, const SendReport& report);

// SendAllLocked within one holding of SendMutex(record), under the limit timeoutMs (0: none);
// waiting for the mutex counts. A send that timed out raises its text through channel after the
// mutex was released. False with errno as SendAllLocked, kept across the text's callback.
bool SendAll(IPCSocket1* record, iovec* iov, size_t count, int timeoutMs,
             const IPCChannel* channel);

// The writers' send: stamps the record's activity (IPCSocket1::lastActive) and reads the
// channel's send timeout and send queue size. Without a queue it sends as SendAll, after the
// bytes still queued from when the queue was on (within the timeout); with one the frame is
// queued (channel/send_queue.h). record is not null. iov[0..count) is the caller's and may be
// advanced as bytes go out. False with errno as SendAll or QueueSend.
bool Send(const IPCChannel* channel, IPCSocket1* record, iovec* iov, size_t count);

// Send() that never waits (TryWritePacket): the frame is queued whole or not at all, false with
// EAGAIN when the queue lacks room, whatever the channel's policy; ENOTSUP when the channel has
// no send queue (nothing stamped then).
bool TrySend(const IPCChannel* channel, IPCSocket1* record, iovec* iov, size_t count);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_SEND_H
