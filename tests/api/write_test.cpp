// WriteData: arguments, whole sends, writers on one connection, the record's address lock, and
// writes that must fail (peer gone, descriptor released) without SIGPIPE.
#include <gtest/gtest.h>
#include <norv/ipc.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/channel_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::PlainClient;
using norv_test::WaitUntil;

class WriteTest : public norv_test::LoopbackTest {
  protected:
    void Connect() {
        ASSERT_NO_FATAL_FAILURE(StartServer());
        record_ = ConnectPlain(&clients_);
        ASSERT_NE(record_, nullptr);
    }

    void TearDown() override {
        server_.reset();
        clients_.clear();
        LoopbackTest::TearDown();
    }

    std::vector<PlainClient> clients_;
    IPCSocket1* record_ = nullptr;
};

TEST_F(WriteTest, ArgumentsDecideTheResult) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    char bytes[] = "abcd";
    EXPECT_FALSE(server_->WriteData(nullptr, bytes, 4));
    EXPECT_EQ(record_->lastActive, 0u);
    EXPECT_TRUE(server_->WriteData(record_, bytes, 0));
    EXPECT_NE(record_->lastActive, 0u) << "an empty write still counts as activity";
    EXPECT_FALSE(server_->WriteData(record_, bytes, -1));
    EXPECT_FALSE(server_->WriteData(listener_, bytes, 4));
    // Nothing of the refused writes went out.
    ASSERT_TRUE(server_->WriteData(record_, bytes, 4));
    EXPECT_EQ(clients_[0].ReadExactly(4, Budget(5000)), "abcd");
    EXPECT_EQ(norv_test::Pending(clients_[0].fd()), 0u);
}

TEST_F(WriteTest, LargeBufferArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::string data(8 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 31) ^ (i >> 12));
    }
    std::atomic<bool> sent{false};
    std::thread writer(
        [&] { sent = server_->WriteData(record_, &data[0], static_cast<int>(data.size())); });
    std::string got = clients_[0].ReadExactly(data.size(), Budget(20000));
    writer.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_F(WriteTest, WritersOnOneConnectionNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kWrites = 20;
    constexpr size_t kBlock = 100000;
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int k = 0; k < kWrites; ++k) {
                // Every write fills its block with a value of its own.
                std::string block(kBlock, static_cast<char>(1 + t * kWrites + k));
                if (!server_->WriteData(record_, &block[0], static_cast<int>(block.size()))) {
                    ++failures;
                }
            }
        });
    }
    std::string got = clients_[0].ReadExactly(kThreads * kWrites * kBlock, Budget(20000));
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(got.size(), kThreads * kWrites * kBlock);
    std::set<char> values;
    for (size_t at = 0; at < got.size(); at += kBlock) {
        std::string expected(kBlock, got[at]);
        ASSERT_TRUE(got.compare(at, kBlock, expected) == 0) << "block at " << at << " is mixed";
        values.insert(got[at]);
    }
    EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kWrites));
}

TEST_F(WriteTest, WriteWaitsForTheRecordsAddressLock) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::atomic<bool> done{false};
    std::thread writer;
    {
        norv::IPCLock hold(record_);
        writer = std::thread([&] {
            char byte = 'w';
            server_->WriteData(record_, &byte, 1);
            done = true;
        });
        // WriteData stamps the record just before it takes the lock.
        // The field is shared with the library's threads: read it atomically.
        EXPECT_TRUE(
            WaitUntil([&] { return __atomic_load_n(&record_->lastActive, __ATOMIC_ACQUIRE) != 0; },
                      Budget(5000)));
        // Another record's lock is free meanwhile.
        norv::IPCLock::GLock(listener_);
        norv::IPCLock::GUnLock(listener_);
        EXPECT_FALSE(done.load());
        EXPECT_EQ(norv_test::Pending(clients_[0].fd()), 0u);
    }
    EXPECT_EQ(clients_[0].ReadExactly(1, Budget(5000)), "w");
    writer.join();
    EXPECT_TRUE(done.load());
}

// Writes on connections whose peers have gone, while the receive loop (held in another
// connection's chunk) has not yet met their end: the send itself fails, and must not raise
// SIGPIPE, which would end this process.
TEST_F(WriteTest, WriteToAGonePeerFailsWithoutSigpipe) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    IPCSocket1* reset = record_;
    IPCSocket1* closed = ConnectPlain(&clients_);
    ASSERT_NE(closed, nullptr);
    IPCSocket1* trigger = ConnectPlain(&clients_);
    ASSERT_NE(trigger, nullptr);
    server_->HoldNextChunk();
    ASSERT_TRUE(clients_[2].Send("h", 1));
    ASSERT_TRUE(server_->WaitUntilHeld(Budget(5000)));

    clients_[0].Reset();
    clients_[1].Close();
    char bytes[64] = {};
    for (IPCSocket1* record : {reset, closed}) {
        EXPECT_TRUE(WaitUntil([&] { return !server_->WriteData(record, bytes, sizeof bytes); },
                              Budget(5000)));
        EXPECT_FALSE(server_->WriteData(record, bytes, sizeof bytes));
    }
    server_->Release();
    EXPECT_TRUE(server_->log().WaitForEnd(reset, Budget(5000)));
    EXPECT_TRUE(server_->log().WaitForEnd(closed, Budget(5000)));
}

// A record whose descriptor the library closed must not write to whatever now has its number.
TEST_F(WriteTest, WriteOnAReleasedRecordFails) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    clients_[0].Close();
    ASSERT_TRUE(server_->log().WaitForEnd(record_, Budget(5000)));
    // Two new sockets, connected to each other, likely take the released number.
    int pair[2];
#if defined(_WIN32)
    norv_test::PlainListener pairListener;
    norv_test::PlainClient pairClient(pairListener.port());
    pair[0] = pairClient.fd();
    pair[1] = pairListener.Accept(Budget(5000));
    ASSERT_GE(pair[1], 0);
#else
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
#endif
    char byte = 'x';
    EXPECT_FALSE(server_->WriteData(record_, &byte, 1));
    EXPECT_EQ(norv_test::Pending(pair[0]), 0u);
    EXPECT_EQ(norv_test::Pending(pair[1]), 0u);
#if defined(_WIN32)
    norv_test::CloseSocket(pair[1]);
#else
    norv_test::CloseSocket(pair[0]);
    norv_test::CloseSocket(pair[1]);
#endif

    // Likewise after CloseClient(record), once the loop has met the end.
    IPCSocket1* other = ConnectPlain(&clients_);
    ASSERT_NE(other, nullptr);
    server_->CloseClient(other);
    ASSERT_TRUE(WaitUntil([&] { return !server_->InSet(other); }, Budget(5000)));
    EXPECT_FALSE(server_->WriteData(other, &byte, 1));
}

}  // namespace
