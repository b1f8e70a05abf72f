// The receive loop and the senders through a stream that misbehaves as a real one may: reads
// cut short by EINTR, writes that take a few bytes at a time, and a stream that breaks. A fake
// stream over the connection's plain stream is put into an accepted record before it enters a
// channel's set; the peer is a plain socket.
#include "channel/stream.h"

#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/channel_core.h"
#include "channel/record.h"
#include "channel/unique_fd.h"
#include "support/channel_fixture.h"
#include "support/test_support.h"

namespace {

using norv::detail::ConnectionStream;
using norv::detail::ReadSource;
using norv::detail::SendDeadline;
using norv::detail::SendReport;
using norv::detail::SendResult;
using norv::detail::StreamRead;
using norv_test::Budget;
using norv_test::EventLog;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::RecordingChannel;

// What the fake does wrong.
struct Faults {
    int eintrEvery = 0;           // Every n-th read and write fails with EINTR first (0: none).
    size_t writeMost = 0;         // A write that never waits takes at most this many bytes.
    bool breakAfterRead = false;  // The read after the first bytes says the stream broke.
    bool sendBreaks = false;      // SendAllLocked sends half of the bytes and says broken.
};

class FakeStream final : public ConnectionStream {
  public:
    FakeStream(ConnectionStream* plain, const Faults& faults) : plain_(plain), faults_(faults) {}

    StreamRead Read(iovec* target, size_t count, ReadSource source, char* reason) override {
        if (Interrupted()) {
            StreamRead eintr;
            eintr.kind = StreamRead::kError;
            eintr.code = EINTR;
            return eintr;
        }
        if (readSome_ && faults_.breakAfterRead) {
            std::snprintf(reason, norv::detail::kStreamReasonSize, "fake: broken");
            StreamRead broken;
            broken.kind = StreamRead::kBroken;
            return broken;
        }
        StreamRead got = plain_->Read(target, count, source, reason);
        readSome_ = readSome_ || got.kind == StreamRead::kBytes;
        return got;
    }
    bool Buffered() const override { return readSome_ && faults_.breakAfterRead; }
    SendResult SendAllLocked(iovec* iov, size_t count, const SendDeadline& deadline,
                             SendReport* report) override {
        if (!faults_.sendBreaks) {
            return plain_->SendAllLocked(iov, count, deadline, report);
        }
        iovec half{iov[0].iov_base, std::max<size_t>(iov[0].iov_len / 2, 1)};
        plain_->SendAllLocked(&half, 1, deadline, report);
        errno = EPIPE;
        return SendResult::kBroken;
    }
    ssize_t WriteNoWaitLocked(iovec* parts, size_t count) override {
        if (Interrupted()) {
            errno = EINTR;
            return -1;
        }
        if (faults_.writeMost == 0 || count == 0) {
            return plain_->WriteNoWaitLocked(parts, count);
        }
        iovec first{parts[0].iov_base, std::min(parts[0].iov_len, faults_.writeMost)};
        return plain_->WriteNoWaitLocked(&first, 1);
    }
    ssize_t SendControlNoWaitLocked(const void* data, size_t n) override {
        return plain_->SendControlNoWaitLocked(data, n);
    }
    bool AnswersWaiting() const override { return false; }
    bool FlushAnswersLocked() override { return true; }
    bool SaysEnd() const override { return false; }
    void SendEndLocked() override {}
    std::string Protection() const override { return "fake"; }

  private:
    bool Interrupted() {
        return faults_.eintrEvery > 0 && calls_.fetch_add(1) % faults_.eintrEvery == 0;
    }
    ConnectionStream* const plain_;
    const Faults faults_;
    std::atomic<int> calls_{0};
    bool readSome_ = false;
};

// Accepts the peer's connection and enters it into channel's set with a fake stream.
IPCSocket1* EnterWithFake(RecordingChannel& channel, PlainListener& listener, const Faults& faults,
                          const std::atomic<bool>& stop) {
    int fd = listener.Accept(Budget(5000));
    if (fd < 0) {
        return nullptr;
    }
    norv::detail::UnpublishedRecord made(norv::detail::UniqueFd(fd), listener.port(), nullptr,
                                         norv::detail::kServerSide);
    if (!made) {
        return nullptr;
    }
    IPCSocket1* record = made.Get();
    norv::detail::SetStream(record, new FakeStream(norv::detail::PlainStreamOf(record), faults),
                            nullptr);
    IPCSocket1* entered =
        made.Enter(norv::detail::ChannelThreads::CoreOf(&channel), &channel.closed, &stop);
    if (entered != nullptr) {
        norv::detail::ReleaseHold(entered);  // The caller's: the loop keeps its own.
    }
    return entered;
}

std::string Pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    return bytes;
}

TEST(StreamTest, TheLoopAndTheSendersServeAMisbehavingStream) {
    struct Case {
        const char* name;
        Faults faults;
        uint64_t queueBytes;  // SetSendQueue (0: the writers send themselves).
    };
    const Case cases[] = {
        {"reads and queued writes interrupted", {2, 0, false, false}, 1 << 20},
        {"queued writes of a few bytes each", {0, 7, false, false}, 1 << 20},
        {"interrupted and short together", {3, 5, false, false}, 1 << 20},
        {"interrupted reads, direct sends", {2, 0, false, false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingChannel channel;
        channel.SetSendQueue(c.queueBytes);
        std::atomic<bool> stop{false};
        PlainListener listener;
        PlainClient peer(listener.port());
        IPCSocket1* record = EnterWithFake(channel, listener, c.faults, stop);
        ASSERT_NE(record, nullptr);
        // Peer to channel: every byte, in order, whatever the reads went through.
        const std::string in = Pattern(300000);
        ASSERT_TRUE(peer.Send(in));
        ASSERT_TRUE(channel.log().WaitForBytes(record, in.size(), Budget(20000)));
        EXPECT_EQ(channel.log().Bytes(record), in);
        // Channel to peer: several writes, whole and in order.
        std::string out;
        for (int i = 0; i < 20; ++i) {
            std::string piece = Pattern(1000 + i * 37);
            ASSERT_TRUE(channel.WriteData(record, &piece[0], static_cast<int>(piece.size())));
            out += piece;
        }
        EXPECT_EQ(peer.ReadExactly(out.size(), Budget(20000)), out);
        EXPECT_EQ(channel.log().Ends(record), 0u);
        channel.Close();
    }
}

TEST(StreamTest, ABrokenStreamEndsItsConnection) {
    struct Case {
        const char* name;
        Faults faults;
        const char* text;  // The end's text.
    };
    const Case cases[] = {
        {"a read breaks after bytes", {0, 0, true, false}, "SelectRecv fake: broken"},
        {"a send breaks half way", {0, 0, false, true}, "SelectRecv end: send error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog events;
        RecordingChannel channel;
        channel.SetPAsycServerListenCallback(&EventLog::Callback);
        std::atomic<bool> stop{false};
        PlainListener listener;
        PlainClient peer(listener.port());
        IPCSocket1* record = EnterWithFake(channel, listener, c.faults, stop);
        ASSERT_NE(record, nullptr);
        if (c.faults.breakAfterRead) {
            ASSERT_TRUE(peer.Send(std::string("hello")));
            ASSERT_TRUE(channel.log().WaitForEnd(record, Budget(20000)));
            // What came before the break went on first.
            EXPECT_EQ(channel.log().Bytes(record), "hello");
        } else {
            std::string frame = Pattern(64);
            EXPECT_FALSE(channel.WriteData(record, &frame[0], static_cast<int>(frame.size())));
            EXPECT_EQ(errno, EPIPE);
            ASSERT_TRUE(channel.log().WaitForEnd(record, Budget(20000)));
        }
        EXPECT_TRUE(
            norv_test::WaitUntil([&] { return events.CountText(c.text) == 1; }, Budget(20000)));
        EXPECT_EQ(channel.log().Ends(record), 1u);
        EXPECT_GE(peer.ReadUntilEnd(Budget(20000)), 0);
        channel.Close();
    }
}

}  // namespace
