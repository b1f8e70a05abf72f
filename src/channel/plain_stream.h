// The plain stream of a connection: its bytes as they are, through the library's socket calls
// on the record's descriptor. Every record has one (RecordBlock::plain); a record whose
// connection is encrypted has its encrypting stream on top of it.
#ifndef NORV_CHANNEL_PLAIN_STREAM_H
#define NORV_CHANNEL_PLAIN_STREAM_H

#include <norv/ipc.h>

#include <string>

#include "channel/stream.h"

namespace norv::detail {

class PlainStream final : public ConnectionStream {
  public:
    PlainStream() = default;
    PlainStream(const PlainStream&) = delete;
    PlainStream& operator=(const PlainStream&) = delete;

    // The record whose descriptor the stream reads and writes, and whose send stamp
    // (RecordBlock::lastSentMs) it sets; bound once, when the record is made.
    void Bind(IPCSocket1* record) { record_ = record; }

    StreamRead Read(iovec* target, size_t count, ReadSource source, char* reason) override;
    bool Buffered() const override { return false; }
    // A limited send that times out after part of the bytes went out is broken: the peer holds
    // the beginning of a frame it will never see the end of.
    SendResult SendAllLocked(iovec* iov, size_t count, const SendDeadline& deadline,
                             SendReport* report) override;
    ssize_t WriteNoWaitLocked(iovec* parts, size_t count) override;
    ssize_t SendControlNoWaitLocked(const void* data, size_t n) override;
    bool AnswersWaiting() const override { return false; }
    bool FlushAnswersLocked() override { return true; }
    bool SaysEnd() const override { return false; }
    void SendEndLocked() override {}
    std::string Protection() const override { return std::string(); }

  private:
    void NoteSent();
    IPCSocket1* record_ = nullptr;
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_PLAIN_STREAM_H
