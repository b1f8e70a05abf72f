// The receive loop: chunks to ProcessReceiveData, the heartbeat-message filter, the end of a
// connection, CloseClient() and CloseClient(record), and more connections than its read set.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "support/channel_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Delivery;
using norv_test::Event;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::RecordingChannel;
using norv_test::WaitUntil;

// Drives the channel's receive loop over loopback and checks what it delivers, swallows and
// reports. Plain sockets or a second channel send bytes, the server channel's delivery log records
// each chunk and each end per record, and log_ holds the loop's text messages. The tests wait on
// these logs with a budget, because the loop works on its own. The later tests close connections
// from the server's side, at different moments of the loop, and count the ends reported for each
// record.
const std::string kHeartbeat(8, '\x16');

// Builds the text expected when a read ends a connection: EndText(0, 0), "SelectRecv recv: readed:
// 0,code: 0", for a peer that closed, and EndText(-1, ECONNRESET) for a reset. The spelling has to
// match the loop's message exactly, since CountText and the comparisons look for this string.
std::string EndText(long n, int code) {
    return "SelectRecv recv: readed: " + std::to_string(n) + ",code: " + std::to_string(code);
}

class ReceiveLoopTest : public norv_test::LoopbackTest {};

TEST_F(ReceiveLoopTest, TwoChannelsExchangeBytesBothWays) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    RecordingChannel client;
    IPCSocket1* outgoing = client.CreateClient(port_, "127.0.0.1");
    ASSERT_NE(outgoing, nullptr);
    IPCSocket1* incoming = AcceptedRecord(1);
    ASSERT_NE(incoming, nullptr);

    // Larger than one read, so that it comes in several chunks of at most 4096 bytes.
    std::string up(100000, '\0');
    std::string down(70001, '\0');
    // The factors 7 and 13 are odd, so each pattern runs through all 256 byte values before it
    // repeats. The two directions differ, so swapped streams would show as well as lost or
    // reordered bytes.
    for (size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<char>(i * 7 + 1);
    }
    for (size_t i = 0; i < down.size(); ++i) {
        down[i] = static_cast<char>(i * 13 + 5);
    }
    // Both writes are made before either side is waited for, so the two directions can overlap. At
    // 4096 bytes a chunk at most, 100000 bytes need at least 25 deliveries and 70001 at least 18.
    ASSERT_TRUE(client.WriteData(outgoing, &up[0], static_cast<int>(up.size())));
    ASSERT_TRUE(server_->WriteData(incoming, &down[0], static_cast<int>(down.size())));
    ASSERT_TRUE(server_->log().WaitForBytes(incoming, up.size(), Budget(5000)));
    ASSERT_TRUE(client.log().WaitForBytes(outgoing, down.size(), Budget(5000)));
    EXPECT_TRUE(server_->log().Bytes(incoming) == up);
    EXPECT_TRUE(client.log().Bytes(outgoing) == down);
    for (RecordingChannel* channel : {server_.get(), &client}) {
        for (const Delivery& d : channel->log().All()) {
            EXPECT_FALSE(d.end);
            EXPECT_GE(d.bytes.size(), 1u);
            EXPECT_LE(d.bytes.size(), 4096u);
        }
    }
}

TEST_F(ReceiveLoopTest, OneReadOfExactlyTheHeartbeatIsSwallowed) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<PlainClient> clients;
    IPCSocket1* record = ConnectPlain(&clients);
    ASSERT_NE(record, nullptr);
    // Without it, small sends could be delayed and joined, and a step would no longer be one read
    // of its own.
    ASSERT_TRUE(clients[0].NoDelay());
    const std::string swallowed = "SelectRecv Heart Test Receive: 8";

    // Each step is sent alone and waited for, so that it is exactly one read.
    struct Step {
        const char* name;
        std::string bytes;
        bool heartbeat;
    };
    // The filter must match a read of exactly these 8 bytes. The same bytes with one more before
    // or after, doubled to 16, or cut to 7 have to be delivered unchanged, and so do 8 other
    // bytes. The seven steps end with texts at 2 and chunks at 5.
    const Step steps[] = {
        {"heartbeat alone", kHeartbeat, true},
        {"heartbeat and one byte more", kHeartbeat + "x", false},
        {"one byte and the heartbeat", "y" + kHeartbeat, false},
        {"two heartbeats together", kHeartbeat + kHeartbeat, false},
        {"seven heartbeat bytes", std::string(7, '\x16'), false},
        {"eight other bytes", "abcdefgh", false},
        {"heartbeat alone again", kHeartbeat, true},
    };
    // Connecting alone leaves lastActive at 0. The first step is a heartbeat, so the nonzero value
    // checked after it can't come from delivered data.
    EXPECT_EQ(record->lastActive, 0u);
    size_t texts = 0;
    size_t chunks = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(clients[0].Send(step.bytes));
        if (step.heartbeat) {
            ++texts;
            ASSERT_TRUE(log_.WaitFor(
                [&](const std::vector<Event>& events) {
                    return static_cast<size_t>(std::count_if(
                               events.begin(), events.end(),
                               [&](const Event& e) { return e.message == swallowed; })) == texts;
                },
                Budget(5000)));
            EXPECT_NE(record->lastActive, 0u) << "a heartbeat counts as activity";
        } else {
            ++chunks;
            // The count covers the deliveries of all steps, so a heartbeat that got through would
            // shift it and make a later comparison fail. The check after the loop covers the last
            // heartbeat, which no further step follows.
            ASSERT_TRUE(
                WaitUntil([&] { return server_->log().All().size() == chunks; }, Budget(5000)));
            Delivery last = server_->log().All().back();
            EXPECT_EQ(last.socket, record);
            EXPECT_TRUE(last.bytes == step.bytes);
        }
    }
    // The heartbeat text names the connection.
    for (const Event& e : log_.Events()) {
        if (e.message == swallowed) {
            EXPECT_EQ(e.socket, record);
        }
    }
    EXPECT_EQ(server_->log().All().size(), chunks);
    EXPECT_EQ(log_.CountText(swallowed), texts);
}

TEST_F(ReceiveLoopTest, PeerCloseEndsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<PlainClient> clients;
    IPCSocket1* record = ConnectPlain(&clients);
    IPCSocket1* other = ConnectPlain(&clients);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(other, nullptr);
    // The data is waited for before the peer closes, so the log must hold exactly two entries,
    // first the chunk and then the end.
    ASSERT_TRUE(clients[0].Send("last", 4));
    ASSERT_TRUE(server_->log().WaitForBytes(record, 4, Budget(5000)));

    clients[0].Close();
    ASSERT_TRUE(server_->log().WaitForEnd(record, Budget(5000)));
    // These checks follow without a further wait: by the time the end is delivered, closed must be
    // set, the record must have left the set and the text must have been raised.
    EXPECT_EQ(record->closed, 1);
    EXPECT_FALSE(server_->InSet(record));
    EXPECT_TRUE(server_->InSet(other));
    EXPECT_EQ(log_.CountText(EndText(0, 0)), 1u);
    for (const Event& e : log_.Events()) {
        if (e.message == EndText(0, 0)) {
            EXPECT_EQ(e.socket, record);
        }
    }
    std::vector<Delivery> all = server_->log().All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].bytes, "last");
    EXPECT_TRUE(all[1].end);
    EXPECT_EQ(all[1].socket, record);
    // The record stays readable, its fields unchanged.
    EXPECT_EQ(record->host, nullptr);
    EXPECT_EQ(record->serverSide, 1);

    // The other connection goes on being served.
    ASSERT_TRUE(clients[1].Send("on", 2));
    EXPECT_TRUE(server_->log().WaitForBytes(other, 2, Budget(5000)));
}

TEST_F(ReceiveLoopTest, PeerResetEndsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<PlainClient> clients;
    IPCSocket1* record = ConnectPlain(&clients);
    ASSERT_NE(record, nullptr);
    // The byte is seen delivered before the reset, because a reset may discard data that has not
    // been read yet.
    ASSERT_TRUE(clients[0].Send("r", 1));
    ASSERT_TRUE(server_->log().WaitForBytes(record, 1, Budget(5000)));

    clients[0].Reset();
    ASSERT_TRUE(server_->log().WaitForEnd(record, Budget(5000)));
#if defined(_WIN32)
    // Under Wine a zero linger ends the peer's socket with a FIN, not a reset: the end of the
    // stream is what the loop then meets.
    EXPECT_EQ(log_.CountText(EndText(-1, ECONNRESET)) + log_.CountText(EndText(0, 0)), 1u);
#else
    EXPECT_EQ(log_.CountText(EndText(-1, ECONNRESET)), 1u);
#endif
    EXPECT_EQ(server_->log().Ends(record), 1u);
    EXPECT_EQ(record->closed, 1);
    EXPECT_FALSE(server_->InSet(record));
}

// Connects three plain clients and one client connection of the server channel itself (to a
// plain listener); each sends a byte that is delivered, so the loop reads all of them.
class CloseClientTest : public ReceiveLoopTest {
  protected:
    // Fills peers_ and records_ in step: entries 0 to 2 are accepted connections, entry 3 is the
    // server channel's own client connection. A failed ASSERT leaves only this function, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
    void Connect() {
        ASSERT_NO_FATAL_FAILURE(StartServer());
        for (int i = 0; i < 3; ++i) {
            IPCSocket1* record = ConnectPlain(&peers_);
            ASSERT_NE(record, nullptr);
            records_.push_back(record);
        }
        IPCSocket1* own = server_->CreateClient(outside_.port(), "127.0.0.1");
        ASSERT_NE(own, nullptr);
        peers_.emplace_back(outside_.Accept(Budget(5000)), true);
        ASSERT_GE(peers_.back().fd(), 0);
        records_.push_back(own);
        for (size_t i = 0; i < records_.size(); ++i) {
            ASSERT_TRUE(peers_[i].Send("+", 1));
            ASSERT_TRUE(server_->log().WaitForBytes(records_[i], 1, Budget(5000)));
        }
    }

    // Every connection ends exactly once, seen after the channel (and its loop) is gone.
    void ExpectEachEndedOnce() {
        // Shared ownership keeps the log usable after server_ is reset below.
        std::shared_ptr<norv_test::DeliveryLog> deliveries = server_->shared_log();
        // The ends and the peers' end of stream are awaited while the channel still exists, so
        // they come from the CloseClient() call under test and not from the destructor.
        for (IPCSocket1* record : records_) {
            ASSERT_TRUE(deliveries->WaitForEnd(record, Budget(5000)));
            EXPECT_EQ(record->closed, 1);
        }
        for (PlainClient& peer : peers_) {
            EXPECT_TRUE(peer.WaitForEof(Budget(5000)));
        }
        // With the loop gone no further end can arrive, which makes the counts below final: a
        // second report would have been logged by now.
        server_.reset();
        for (IPCSocket1* record : records_) {
            EXPECT_EQ(deliveries->Ends(record), 1u);
        }
        // This side ended them: the text says so, not that the peer closed.
        EXPECT_EQ(log_.CountText("SelectRecv end: closed"), records_.size());
        EXPECT_EQ(log_.CountText(EndText(0, 0)), 0u);
    }

    // The channel goes before the peers, so that their closing can't reach a loop that is still
    // running. In tests that already reset server_, the first reset does nothing.
    void TearDown() override {
        server_.reset();
        peers_.clear();
        ReceiveLoopTest::TearDown();
    }

    PlainListener outside_;
    std::vector<PlainClient> peers_;
    // records_[i] is the server channel's end of the connection to peers_[i]; tests that add a
    // connection must push to both. After server_ is reset the pointers serve only as arguments to
    // Ends().
    std::vector<IPCSocket1*> records_;
};

TEST_F(CloseClientTest, EveryConnectionEndsOnce) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    server_->CloseClient();
    EXPECT_EQ(server_->SetSize(), 0u);
    ExpectEachEndedOnce();
}

// CloseClient() while the loop was between two passes: the records had left the set before
// the loop's next pass, and their ends were never reported.
TEST_F(CloseClientTest, EveryConnectionEndsOnceWhenClosedBetweenPasses) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    PlainClient trigger(port_);
    ASSERT_GE(trigger.fd(), 0);
    // Connect() made three accepted connections, and its outgoing one does not count here, so the
    // trigger is the fourth and the fresh client below the fifth.
    IPCSocket1* held_record = AcceptedRecord(4);
    ASSERT_NE(held_record, nullptr);
    // Set before the byte is sent, so that the trigger's chunk is the one that stops the loop.
    server_->HoldNextChunk();
    ASSERT_TRUE(trigger.Send("h", 1));
    ASSERT_TRUE(server_->WaitUntilHeld(Budget(5000)));
    // A connection that arrives while the loop is held has not been read yet.
    PlainClient fresh(port_);
    ASSERT_GE(fresh.fd(), 0);
    IPCSocket1* fresh_record = AcceptedRecord(5);
    ASSERT_NE(fresh_record, nullptr);
    peers_.push_back(std::move(trigger));
    records_.push_back(held_record);
    peers_.push_back(std::move(fresh));
    records_.push_back(fresh_record);

    server_->CloseClient();
    EXPECT_EQ(server_->SetSize(), 0u);
    // The set is already empty, yet no record is marked closed: CloseClient() leaves that to the
    // loop, which can't run until Release().
    for (IPCSocket1* record : records_) {
        EXPECT_EQ(record->closed, 0) << "closed is set by the loop's end-of-connection path";
    }
    server_->Release();
    // Now covers six connections, the four of Connect(), the held one and the fresh one, and so
    // expects six "SelectRecv end: closed" texts.
    ExpectEachEndedOnce();
}

TEST_F(CloseClientTest, ClosingOneRecordWithholdsItsEnd) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    IPCSocket1* record = records_[1];
    // A null record must be accepted and leave the other connections alone; the set size checked
    // below would show a loss.
    server_->CloseClient(nullptr);
    server_->CloseClient(record);
    // The receive loop may reach the record's end already: read the field atomically, as it is
    // written.
    EXPECT_EQ(__atomic_load_n(&record->closed, __ATOMIC_ACQUIRE), 1);
    EXPECT_TRUE(peers_[1].WaitForEof(Budget(5000)));
    // Leaving the set is waited for here, whereas closed is already 1 when CloseClient(record)
    // returns.
    EXPECT_TRUE(WaitUntil([&] { return !server_->InSet(record); }, Budget(5000)));
    // The loop still raises its text for this record; only the delivery of the end is withheld.
    EXPECT_TRUE(log_.WaitFor(
        [](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.message == "SelectRecv end: closed") {
                    return true;
                }
            }
            return false;
        },
        Budget(5000)));
    // The others are still served.
    ASSERT_TRUE(peers_[2].Send("-", 1));
    // Two bytes in total: the "+" from Connect() and this "-".
    EXPECT_TRUE(server_->log().WaitForBytes(records_[2], 2, Budget(5000)));
    EXPECT_EQ(server_->SetSize(), records_.size() - 1);

    std::shared_ptr<norv_test::DeliveryLog> deliveries = server_->shared_log();
    server_.reset();
    // Checked after the channel is destroyed, when a late end can no longer follow.
    EXPECT_EQ(deliveries->Ends(record), 0u);
}

TEST_F(ReceiveLoopTest, MoreConnectionsThanTheReadSetAreAllServed) {
    constexpr int kClients = 70;
    constexpr int kClosed = 10;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<PlainClient> clients;
    std::vector<IPCSocket1*> records;
    for (int i = 0; i < kClients; ++i) {
        IPCSocket1* record = ConnectPlain(&clients);
        ASSERT_NE(record, nullptr) << "client " << i;
        records.push_back(record);
        // Tags run from 1 to 70, so each connection carries a byte of its own and a delivery under
        // the wrong record would show.
        char tag = static_cast<char>(i + 1);
        ASSERT_TRUE(clients.back().Send(&tag, 1));
    }
    // Collects the distinct records that have delivered data. Ends are skipped, so a closed
    // connection does not count as served by its end alone.
    auto delivered = [&] {
        std::set<IPCSocket1*> seen;
        for (const Delivery& d : server_->log().All()) {
            if (!d.end) {
                seen.insert(d.socket);
            }
        }
        return seen;
    };
    // Asks for 64 of the 70, because up to 6 may still be waiting for a place. The 10 closed below
    // are more than enough to let those in.
    ASSERT_TRUE(WaitUntil([&] { return delivered().size() >= 64; }, Budget(10000)));

    // Closing some that were read frees places for any that wait.
    std::set<IPCSocket1*> read_once = delivered();
    std::vector<bool> open(kClients, true);
    int closed = 0;
    for (int i = 0; i < kClients && closed < kClosed; ++i) {
        // Only connections already read are closed, since they are the ones that hold places. With
        // at least 64 to pick from, the loop always reaches 10.
        if (read_once.count(records[i]) != 0) {
            clients[i].Close();
            open[i] = false;
            ++closed;
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return server_->log().TotalEnds() == kClosed; }, Budget(10000)));
    for (int i = 0; i < kClients; ++i) {
        if (open[i]) {
            ASSERT_TRUE(server_->log().WaitForBytes(records[i], 1, Budget(10000)))
                << "client " << i;
            EXPECT_EQ(server_->log().Bytes(records[i]), std::string(1, static_cast<char>(i + 1)));
        } else {
            EXPECT_EQ(server_->log().Ends(records[i]), 1u);
        }
    }
    // 70 less 10 leaves 60 records in the set, those that had to wait included.
    EXPECT_EQ(server_->SetSize(), static_cast<size_t>(kClients - kClosed));

    // Every open one is still served both ways.
    for (int i = 0; i < kClients; ++i) {
        if (open[i]) {
            ASSERT_TRUE(clients[i].Send("!", 1));
            char reply = static_cast<char>(i + 1);
            ASSERT_TRUE(server_->WriteData(records[i], &reply, 1));
        }
    }
    for (int i = 0; i < kClients; ++i) {
        if (open[i]) {
            // The second byte is the "!", after the tag sent at the start. The reply repeats the
            // tag, so each client can tell that it got its own.
            EXPECT_TRUE(server_->log().WaitForBytes(records[i], 2, Budget(10000)))
                << "client " << i;
            EXPECT_EQ(clients[i].ReadExactly(1, Budget(5000)),
                      std::string(1, static_cast<char>(i + 1)));
        }
    }
}

}  // namespace
