// The send queue (SetSendQueue), on loopback: many writers at once, a full queue and its
// timeout, a send that fails after its writer returned, closing with frames queued (the
// descriptors given back, a writer waiting for room freed), the queue across a reconnect (also
// for a record never written before its end), and the queue switched on and off while a writer
// sends.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/channel_fixture.h"
#include "support/packet_fixture.h"
#include "support/sockets.h"
#include "support/test_support.h"
namespace {

namespace sock = norv_test::sock;
using norv_test::Budget;
using norv_test::Event;
using norv_test::EventLog;
using norv_test::PlainClient;
using norv_test::PlainListener;
using norv_test::WaitUntil;

void ShrinkBuffers(int fd) {
    sock::SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, 4096);
    sock::SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, 4096);
}

// A packet as a writer made it: value1 names the writer, value2 counts its packets.
struct Sent {
    uint64_t writer;
    uint32_t seq;
    std::string payload;
};

std::string PayloadOf(uint64_t writer, uint32_t seq, size_t size) {
    std::string bytes = norv_test::PatternBytes(writer * 1000003u + seq, size);
    return bytes;
}

// Collects the packets of a channel through SetPacketHandler, per connection.
class Inbox {
  public:
    void Attach(norv::IPCPacketChannel& channel) {
        channel.SetPacketHandler([this](IPCPacket1* p) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (p->length == 0 && p->value1 == 0 && p->value2 == 0) {
                    ends_.push_back(p->socket);
                } else {
                    packets_.push_back(Sent{p->value1, p->value2, std::string(p->data, p->length)});
                }
                changed_.notify_all();
            }
            std::free(p->data);
            std::free(p);
            return 0;
        });
    }
    bool WaitForCount(size_t n, std::chrono::milliseconds budget) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, budget, [&] { return packets_.size() >= n; });
    }
    bool WaitForEnd(std::chrono::milliseconds budget) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, budget, [&] { return !ends_.empty(); });
    }
    std::vector<Sent> Packets() {
        std::lock_guard<std::mutex> hold(mutex_);
        return packets_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Sent> packets_;
    std::vector<IPCSocket1*> ends_;
};

// A server packet channel on 127.0.0.1 and a client packet channel connected to it. Inboxes
// first: the channels go before them.
struct Pair {
    explicit Pair(int port = 0) {
        server_in.Attach(server);
        client_in.Attach(client);
        client.SetPAsycServerListenCallback(EventLog::Callback);
        listener = server.CreateServer(port, "127.0.0.1");
        if (listener != nullptr) {
            record = client.CreateClient(norv::IPCChannel::GetBoundPort(listener), "127.0.0.1");
        }
    }
    bool ok() const { return listener != nullptr && record != nullptr; }

    EventLog log;
    Inbox server_in;
    Inbox client_in;
    norv::IPCPacketChannel server;
    norv::IPCPacketChannel client;
    IPCSocket1* listener = nullptr;
    IPCSocket1* record = nullptr;
};

// Checks that every writer's packets arrived whole, in its order, each once: "" or what differs.
std::string CheckPerWriter(const std::vector<Sent>& got, size_t writers, uint32_t each,
                           const std::function<size_t(uint64_t, uint32_t)>& size) {
    std::vector<uint32_t> next(writers, 0);
    for (const Sent& p : got) {
        if (p.writer >= writers) {
            return "a packet of unknown writer " + std::to_string(p.writer);
        }
        if (p.seq != next[p.writer]) {
            return "writer " + std::to_string(p.writer) + ": packet " + std::to_string(p.seq) +
                   " where " + std::to_string(next[p.writer]) + " was due";
        }
        if (p.payload != PayloadOf(p.writer, p.seq, size(p.writer, p.seq))) {
            return "writer " + std::to_string(p.writer) + ": packet " + std::to_string(p.seq) +
                   " damaged";
        }
        ++next[p.writer];
    }
    for (size_t w = 0; w < writers; ++w) {
        if (next[w] != each) {
            return "writer " + std::to_string(w) + ": " + std::to_string(next[w]) + " of " +
                   std::to_string(each) + " packets";
        }
    }
    return "";
}

// The ways of writing one packet; each puts exactly one whole frame on the connection.
struct Writer {
    const char* name;
    std::function<bool(norv::IPCPacketChannel&, IPCPacket1&)> write;
};

const Writer kWriters[] = {
    {"WritePacket", [](norv::IPCPacketChannel& c, IPCPacket1& p) { return c.WritePacket(&p); }},
    {"WritePackets",
     [](norv::IPCPacketChannel& c, IPCPacket1& p) {
         IPCPacket1* one[] = {&p};
         return c.WritePackets(one, 1);
     }},
    {"WriteData",
     [](norv::IPCPacketChannel& c, IPCPacket1& p) {
         std::string frame =
             norv_test::Frame(p.value1, p.value2, p.value3, std::string(p.data, p.length));
         return c.WriteData(p.socket, &frame[0], static_cast<int>(frame.size()));
     }},
    {"WritePacketHeader",  // Below 65536 bytes the header writer sends the whole frame.
     [](norv::IPCPacketChannel& c, IPCPacket1& p) { return c.WritePacketHeader(&p); }},
};

void PrintTo(const Writer& writer, std::ostream* out) {
    *out << writer.name;
}

class SendQueueWritersTest : public ::testing::TestWithParam<Writer> {};

// Eight threads write at once into a queue smaller than some of their frames: every frame
// arrives whole and once, each thread's in its order, and one send thread serves them all.
TEST_P(SendQueueWritersTest, ManyWritersNeverInterleave) {
    Pair c;
    ASSERT_TRUE(c.ok());
    constexpr size_t kWritersCount = 8;
    constexpr uint32_t kEach = 1500;
    auto size = [](uint64_t w, uint32_t seq) -> size_t {
        if (seq % 500 == 7) {
            return 40000 + w;  // Larger than the whole queue.
        }
        return 1 + (w * 131 + seq * 17) % 3000;
    };
    c.client.SetSendQueue(32 * 1024);
    int threadsBefore = norv_test::ThreadCount();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (size_t w = 0; w < kWritersCount; ++w) {
        threads.emplace_back([&, w] {
            for (uint32_t seq = 0; seq < kEach; ++seq) {
                std::string payload = PayloadOf(w, seq, size(w, seq));
                IPCPacket1 p{w, 1, seq, &payload[0], payload.size(), c.record};
                if (!GetParam().write(c.client, p)) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
#if !defined(_WIN32)
    // The writers have ended (a thread just joined may still be listed for a moment); the one
    // send thread stays with the channel.
    EXPECT_TRUE(
        WaitUntil([&] { return norv_test::ThreadCount() <= threadsBefore + 1; }, Budget(2000)))
        << norv_test::ThreadCount() << " threads, " << threadsBefore << " before the writers";
#else
    (void)threadsBefore;
#endif
    ASSERT_TRUE(c.server_in.WaitForCount(kWritersCount * kEach, Budget(20000)));
    EXPECT_EQ(CheckPerWriter(c.server_in.Packets(), kWritersCount, kEach, size), "");
}

INSTANTIATE_TEST_SUITE_P(Writers, SendQueueWritersTest, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             return std::string(info.param.name);
                         });

// A packet client whose plain peer reads only when told, both sides' buffers shrunk so that
// the queue fills at once. Logs first: the channel goes before them.
struct SlowPeer {
    SlowPeer() {
        ShrinkBuffers(listener.fd());  // Inherited by the accepted socket.
        channel.SetPAsycServerListenCallback(EventLog::Callback);
        record = channel.CreateClient(listener.port(), "127.0.0.1");
        if (record != nullptr) {
            ShrinkBuffers(record->fd);
            peer = std::make_unique<PlainClient>(listener.Accept(Budget(5000)), true);
        }
    }
    bool ok() const { return record != nullptr && peer != nullptr && peer->fd() >= 0; }
    // Writes frames of size payload bytes until one gives false; the frames that gave true.
    std::vector<std::string> FillQueue(size_t payload, int* error) {
        std::vector<std::string> frames;
        for (uint32_t seq = 0; seq < 100000; ++seq) {
            std::string data = PayloadOf(1, seq, payload);
            IPCPacket1 p{1, 0, seq, &data[0], data.size(), record};
            if (!channel.WritePacket(&p)) {
                *error = errno;
                return frames;
            }
            frames.push_back(norv_test::Frame(1, seq, 0, data));
        }
        *error = 0;
        return frames;
    }

    EventLog log;
    PlainListener listener;
    norv::IPCPacketChannel channel;
    IPCSocket1* record = nullptr;
    std::unique_ptr<PlainClient> peer;
};

std::string Joined(const std::vector<std::string>& frames) {
    std::string all;
    for (const std::string& f : frames) {
        all += f;
    }
    return all;
}

// Writers that find the queue full wait up to the send timeout, then give false with
// ETIMEDOUT and the text, having queued nothing of that frame: once the peer reads, it gets
// exactly the frames that gave true, whole, and the connection goes on.
TEST(SendQueueFullTest, TimeoutQueuesNothingOfTheFrame) {
    SlowPeer c;
    ASSERT_TRUE(c.ok());
    constexpr uint64_t kQueue = 64 * 1024;
    c.channel.SetSendQueue(kQueue);
    c.channel.SetSendTimeout(200);
    int error = 0;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> frames = c.FillQueue(1000, &error);
    long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_GE(took, 190);
    ASSERT_FALSE(frames.empty());
    // The queue held at most its size: the rest sits in the socket buffers (a few KB each way,
    // as the system rounds them).
    EXPECT_EQ(c.log.CountText("send timeout: 0 of 1036 bytes sent"), 1u);
    std::string expected = Joined(frames);
    std::printf("[ queue   ] %zu frames (%zu bytes) queued or sent before the timeout\n",
                frames.size(), expected.size());

    // A frame larger than the whole queue waits for the queue to empty, then goes whole.
    c.channel.SetSendTimeout(0);
    std::string big = PayloadOf(2, 0, 3 * kQueue);
    std::atomic<bool> bigSent{false};
    std::thread bigWriter([&] {
        IPCPacket1 p{2, 0, 0, &big[0], big.size(), c.record};
        bigSent.store(c.channel.WritePacket(&p));
    });
    std::string got = c.peer->ReadExactly(expected.size(), Budget(10000));
    EXPECT_TRUE(got == expected) << "the stream differs from the frames that gave true";
    std::string bigFrame = norv_test::Frame(2, 0, 0, big);
    EXPECT_TRUE(c.peer->ReadExactly(bigFrame.size(), Budget(10000)) == bigFrame);
    bigWriter.join();
    EXPECT_TRUE(bigSent.load());
    EXPECT_TRUE(norv_test::WriteSentinel(c.channel, c.record));
    EXPECT_EQ(c.peer->ReadExactly(norv_test::kSentinel.size(), Budget(5000)), norv_test::kSentinel);
}

// A send that fails after its writer returned ends the connection: "send error: <errno>" on
// the send thread, then the usual end. The receive loop is held inside a chunk meanwhile, so
// that the send thread, not the loop, meets the reset first.
TEST(SendQueueErrorTest, FailureAfterReturnEndsTheConnection) {
    EventLog log;
    PlainListener listener;
    ShrinkBuffers(listener.fd());
    norv_test::RecordingChannel channel;
    channel.SetPAsycServerListenCallback(EventLog::Callback);
    IPCSocket1* record = channel.CreateClient(listener.port(), "127.0.0.1");
    ASSERT_NE(record, nullptr);
    ShrinkBuffers(record->fd);
    PlainClient peer(listener.Accept(Budget(5000)), true);
    ASSERT_GE(peer.fd(), 0);
    channel.SetSendQueue(1024 * 1024);

    // Frames queue up behind the full socket buffers.
    std::string chunk(1000, 'q');
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(channel.WriteData(record, &chunk[0], static_cast<int>(chunk.size())));
    }
    channel.HoldNextChunk();
    ASSERT_TRUE(peer.Send("x", 1));
    ASSERT_TRUE(channel.WaitUntilHeld(Budget(5000)));
    peer.Reset();
    bool raised = log.WaitFor(
        [&](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.type == kListenMessage && e.socket == record &&
                    e.message.rfind("send error: ", 0) == 0) {
                    return true;
                }
            }
            return false;
        },
        Budget(5000));
    channel.Release();
    ASSERT_TRUE(raised);
    std::string texts;
    for (const Event& e : log.Events()) {
        if (e.type == kListenMessage && e.message.rfind("send error: ", 0) == 0) {
            texts = e.message;
        }
    }
    EXPECT_TRUE(texts == "send error: " + std::to_string(ECONNRESET) ||
                texts == "send error: " + std::to_string(EPIPE))
        << texts;
    EXPECT_TRUE(channel.log().WaitForEnd(record, Budget(5000)));
    // Later writes fail at once.
    EXPECT_FALSE(channel.WriteData(record, &chunk[0], static_cast<int>(chunk.size())));
}

// Heartbeats never land inside a queued frame: with a short heartbeat period and a peer that
// reads slowly, periods pass without writes while the queue still holds a frame that went out
// in part. The peer must find whole frames, in order, with 8-byte heartbeats only between them.
TEST(SendQueueHeartbeatTest, HeartbeatsOnlyBetweenFrames) {
    SlowPeer c;
    ASSERT_TRUE(c.ok());
    c.channel.SetHeartbeatInterval(20);
    c.channel.SetSendQueue(1024 * 1024);
    std::vector<std::string> frames;
    for (uint32_t seq = 0; seq < 150; ++seq) {
        std::string data = PayloadOf(4, seq, 1500);
        IPCPacket1 p{4, 0, seq, &data[0], data.size(), c.record};
        ASSERT_TRUE(c.channel.WritePacket(&p));
        frames.push_back(norv_test::Frame(4, seq, 0, data));
    }
    // The peer takes 1000 bytes every 2 ms: the queue drains over about half a second, some
    // twenty heartbeat periods without a write.
    const std::string heartbeat(8, '\x16');
    std::string stream;
    size_t next = 0;
    size_t beats = 0;
    auto until = std::chrono::steady_clock::now() + Budget(20000);
    while (next < frames.size() && std::chrono::steady_clock::now() < until) {
        auto pace = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        char chunk[1000];
        ssize_t n = -1;
        if (sock::PollOne(c.peer->fd(), POLLIN, static_cast<int>(Budget(2000).count()), nullptr) ==
            1) {
            n = sock::ReceiveBytes(c.peer->fd(), chunk, sizeof chunk);
        }
        ASSERT_GT(n, 0) << "the stream stopped after frame " << next;
        stream.append(chunk, static_cast<size_t>(n));
        for (;;) {
            if (stream.compare(0, heartbeat.size(), heartbeat) == 0) {
                stream.erase(0, heartbeat.size());
                ++beats;
            } else if (stream.size() >= frames[next].size()) {
                ASSERT_TRUE(stream.compare(0, frames[next].size(), frames[next]) == 0)
                    << "frame " << next << " is not whole: something came inside it";
                stream.erase(0, frames[next].size());
                if (++next == frames.size()) {
                    break;
                }
            } else {
                break;
            }
        }
        WaitUntil([&] { return std::chrono::steady_clock::now() >= pace; }, Budget(1000));
    }
    EXPECT_EQ(next, frames.size());
    std::printf("[ queue   ] %zu frames, %zu heartbeats between them\n", next, beats);
}

// The ways of closing a connection with frames queued.
struct Closer {
    const char* name;
    std::function<void(std::unique_ptr<norv::IPCPacketChannel>&, IPCSocket1*)> close;
};

const Closer kClosers[] = {
    {"CloseClientRecord",
     [](std::unique_ptr<norv::IPCPacketChannel>& c, IPCSocket1* r) { c->CloseClient(r); }},
    {"CloseClientAll",
     [](std::unique_ptr<norv::IPCPacketChannel>& c, IPCSocket1*) { c->CloseClient(); }},
    {"Close", [](std::unique_ptr<norv::IPCPacketChannel>& c, IPCSocket1*) { c->Close(); }},
    {"Destructor", [](std::unique_ptr<norv::IPCPacketChannel>& c, IPCSocket1*) { c.reset(); }},
};

void PrintTo(const Closer& closer, std::ostream* out) {
    *out << closer.name;
}

class SendQueueCloseTest : public ::testing::TestWithParam<Closer> {};

// Every frame that gave true reaches a reading peer before the end of the connection.
TEST_P(SendQueueCloseTest, QueuedFramesArriveBeforeTheEnd) {
    EventLog log;
    PlainListener listener;
    ShrinkBuffers(listener.fd());
    auto channel = std::make_unique<norv::IPCPacketChannel>();
    IPCSocket1* record = channel->CreateClient(listener.port(), "127.0.0.1");
    ASSERT_NE(record, nullptr);
    ShrinkBuffers(record->fd);
    PlainClient peer(listener.Accept(Budget(5000)), true);
    ASSERT_GE(peer.fd(), 0);
    channel->SetSendQueue(1024 * 1024);
    std::vector<std::string> frames;
    for (uint32_t seq = 0; seq < 300; ++seq) {
        std::string data = PayloadOf(3, seq, 2000);
        IPCPacket1 p{3, 0, seq, &data[0], data.size(), record};
        ASSERT_TRUE(channel->WritePacket(&p));
        frames.push_back(norv_test::Frame(3, seq, 0, data));
    }
    std::string expected = Joined(frames);
    // The peer reads while the channel closes.
    std::string got;
    std::thread reader([&] { got = peer.ReadExactly(expected.size(), Budget(10000)); });
    GetParam().close(channel, record);
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the stream differs from the frames that gave true";
    EXPECT_TRUE(peer.WaitForEof(Budget(5000)));
    if (channel != nullptr) {
        std::string more(10, 'm');
        IPCPacket1 p{3, 999, 0, &more[0], more.size(), record};
        EXPECT_FALSE(channel->WritePacket(&p)) << "a write after the close";
    }
}

INSTANTIATE_TEST_SUITE_P(Closers, SendQueueCloseTest, ::testing::ValuesIn(kClosers),
                         [](const ::testing::TestParamInfo<Closer>& info) {
                             return std::string(info.param.name);
                         });

// A peer that never reads: Close() writes the queue for the linger and then cuts it, and the
// connection's lingering end shares that deadline, so Close() and the destructor after it take
// the linger together, not one linger for the queue and another for the end.
TEST(SendQueueCloseTimeTest, CloseAndDestructionWithinTheLinger) {
    PlainListener listener;
    ShrinkBuffers(listener.fd());
    auto channel = std::make_unique<norv::IPCPacketChannel>();
    IPCSocket1* record = channel->CreateClient(listener.port(), "127.0.0.1");
    ASSERT_NE(record, nullptr);
    ShrinkBuffers(record->fd);
    PlainClient peer(listener.Accept(Budget(5000)), true);
    ASSERT_GE(peer.fd(), 0);
    // Scaled for slow builds: the bound below leaves a linger's worth for the rest of the
    // close, and a second linger is what a close that waits twice takes.
    const long linger = static_cast<long>(Budget(200).count());
    channel->SetLinger(static_cast<int>(linger));
    channel->SetSendQueue(1024 * 1024);
    std::string data = PayloadOf(5, 0, 2000);
    for (uint32_t seq = 0; seq < 200; ++seq) {
        IPCPacket1 p{5, 0, seq, &data[0], data.size(), record};
        ASSERT_TRUE(channel->WritePacket(&p));
    }
    auto start = std::chrono::steady_clock::now();
    channel->Close();
    long closed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
    channel.reset();
    long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
    std::printf("[ queue   ] linger %ld ms: Close() %ld ms, with the destructor %ld ms\n", linger,
                closed, took);
    // The queue could not be written: Close() waited the whole linger for it.
    EXPECT_GE(closed, linger - 20);
    EXPECT_LT(took, 2 * linger);
    // The descriptor is closed.
    errno = 0;
    EXPECT_EQ(norv::IPCChannel::GetBoundPort(record), -1);
    EXPECT_EQ(errno, EBADF);
}

// Across a server restart with SetReconnect: the frames written while the server is down are
// queued (true), and they, with the whole frames still queued when the connection ended, go
// out first on the new connection, in order; later writes on the old record follow them.
TEST(SendQueueReconnectTest, FramesWrittenDuringTheOutageArrive) {
    EventLog log;
    Inbox firstIn;
    Inbox secondIn;
    auto first = std::make_unique<norv::IPCPacketChannel>();
    firstIn.Attach(*first);
    IPCSocket1* listener = first->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    int port = norv::IPCChannel::GetBoundPort(listener);

    Inbox clientIn;
    norv::IPCPacketChannel client;
    clientIn.Attach(client);
    client.SetPAsycServerListenCallback(EventLog::Callback);
    client.SetReconnect(20, 100);
    client.SetSendQueue(1024 * 1024);
    client.SetSendTimeout(5000);
    IPCSocket1* record = client.CreateClient(port, "127.0.0.1");
    ASSERT_NE(record, nullptr);

    uint32_t seq = 0;
    auto write = [&](IPCSocket1* on) {
        std::string data = PayloadOf(0, seq, 100 + seq % 700);
        IPCPacket1 p{0, 0, seq, &data[0], data.size(), on};
        bool ok = client.WritePacket(&p);
        if (ok) {
            ++seq;
        }
        return ok;
    };
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(write(record));
    }
    ASSERT_TRUE(firstIn.WaitForCount(100, Budget(5000)));
    first.reset();  // The server goes away.
    ASSERT_TRUE(clientIn.WaitForEnd(Budget(5000)));
    uint32_t outageFirst = seq;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(write(record)) << "write " << i << " during the outage: errno " << errno;
    }
    uint32_t outageEnd = seq;

    auto second = std::make_unique<norv::IPCPacketChannel>();
    secondIn.Attach(*second);
    ASSERT_NE(second->CreateServer(port, "127.0.0.1"), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return log.Count(kListenReconnected) >= 1; }, Budget(5000)));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(write(record)) << "write on the old record after the reconnect";
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::vector<Sent> got = secondIn.Packets();
            return !got.empty() && got.back().seq == seq - 1;
        },
        Budget(10000)));
    std::vector<Sent> got = secondIn.Packets();
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.front().seq, outageFirst);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].seq, got.front().seq + i) << "a gap or a repeat on the new connection";
        ASSERT_TRUE(got[i].payload == PayloadOf(0, got[i].seq, 100 + got[i].seq % 700));
    }
    EXPECT_EQ(got.back().seq, seq - 1);
    std::printf("[ queue   ] new connection: frames %u..%u (outage %u..%u)\n", got.front().seq,
                got.back().seq, outageFirst, outageEnd - 1);
}

// A client channel with a send queue on a plain peer that reads only when told; the channel
// made by Open() so that a case can end it its own way. Logs first.
struct QueuedClient {
    bool Open(uint64_t queue, int lingerMs) {
        ShrinkBuffers(listener.fd());
        channel = std::make_unique<norv::IPCPacketChannel>();
        channel->SetLinger(lingerMs);
        channel->SetSendQueue(queue);
        record = channel->CreateClient(listener.port(), "127.0.0.1");
        if (record == nullptr) {
            return false;
        }
        ShrinkBuffers(record->fd);
        peer = std::make_unique<PlainClient>(listener.Accept(Budget(5000)), true);
        return peer->fd() >= 0;
    }
    // Reads what arrives until the end of the stream; the number of bytes.
    size_t DrainToEnd() {
        size_t total = 0;
        char buffer[65536];
        auto until = std::chrono::steady_clock::now() + Budget(20000);
        while (std::chrono::steady_clock::now() < until &&
               sock::PollOne(peer->fd(), POLLIN, static_cast<int>(Budget(5000).count()), nullptr) ==
                   1) {
            ssize_t n = sock::ReceiveBytes(peer->fd(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            total += static_cast<size_t>(n);
        }
        return total;
    }

    PlainListener listener;
    std::unique_ptr<norv::IPCPacketChannel> channel;
    IPCSocket1* record = nullptr;
    std::unique_ptr<PlainClient> peer;
};

// A channel that queued more than a peer takes and then closed the connection itself gives
// back every descriptor it made once destroyed, its send thread's included; whether the peer
// read nothing (the linger cut the queue) or everything (the queue was written out, then the
// peer's end closed the connection).
TEST(SendQueueDescriptorTest, NoDescriptorOutlivesTheChannel) {
    struct Case {
        const char* name;
        bool peerReads;
        int lingerMs;  // Long enough for the whole queue where the peer reads.
    };
    const Case cases[] = {
        {"the peer never reads", false, static_cast<int>(Budget(100).count())},
        {"the peer reads", true, static_cast<int>(Budget(60000).count())},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int before = norv_test::OpenDescriptorCount();
        for (int round = 0; round < 3; ++round) {
            QueuedClient c;
            ASSERT_TRUE(c.Open(16 * 1024 * 1024, k.lingerMs));
            std::string data(64 * 1024, 'd');
            for (uint32_t seq = 0; seq < 128; ++seq) {
                IPCPacket1 p{6, 0, seq, &data[0], data.size(), c.record};
                ASSERT_TRUE(c.channel->WritePacket(&p));
            }
            c.channel->CloseClient(c.record);
            if (k.peerReads) {
                EXPECT_GT(c.DrainToEnd(), 128u * data.size());
                c.peer->Close();
            }
            // The descriptor is closed once the queue was written or cut and the linger ended.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    errno = 0;
                    return norv::IPCChannel::GetBoundPort(c.record) == -1 && errno == EBADF;
                },
                Budget(10000)));
            c.channel.reset();
        }
        EXPECT_EQ(norv_test::OpenDescriptorCount(), before);
    }
}

// The ways of closing that must free a writer waiting for room in the queue at once.
struct BlockedCloser {
    const char* name;
    std::function<void(norv::IPCPacketChannel&, IPCSocket1*)> close;
    bool waitsForTheQueue;  // The close itself returns only once the queue is written (or cut).
};

const BlockedCloser kBlockedClosers[] = {
    {"Close", [](norv::IPCPacketChannel& c, IPCSocket1*) { c.Close(); }, true},
    {"CloseClientAll", [](norv::IPCPacketChannel& c, IPCSocket1*) { c.CloseClient(); }, true},
    {"CloseClientRecord", [](norv::IPCPacketChannel& c, IPCSocket1* r) { c.CloseClient(r); },
     false},
};

void PrintTo(const BlockedCloser& closer, std::ostream* out) {
    *out << closer.name;
}

class SendQueueBlockedWriterTest : public ::testing::TestWithParam<BlockedCloser> {};

// A writer waiting for queue room gives false with EPIPE as soon as the connection is closed,
// as a blocked send does without the queue, while the close still writes the queue out (the
// linger is long, so only the peer's reading ends it).
TEST_P(SendQueueBlockedWriterTest, CloseFreesTheWriterAtOnce) {
    QueuedClient c;
    ASSERT_TRUE(c.Open(64 * 1024, 60000));
    std::string big(1024 * 1024, 'b');
    IPCPacket1 first{7, 0, 0, &big[0], big.size(), c.record};
    ASSERT_TRUE(c.channel->WritePacket(&first));  // Alone in the queue, whatever its size.
    std::atomic<bool> written{false};
    std::atomic<int> writerErrno{0};
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        IPCPacket1 second{7, 0, 1, &big[0], big.size(), c.record};
        written.store(c.channel->WritePacket(&second));
        writerErrno.store(errno);
        writerDone.store(true);
    });
    std::atomic<bool> closeDone{false};
    auto start = std::chrono::steady_clock::now();
    std::thread closer([&] {
        GetParam().close(*c.channel, c.record);
        closeDone.store(true);
    });
    EXPECT_TRUE(WaitUntil([&] { return writerDone.load(); }, Budget(10000)));
    std::printf("[ queue   ] %s: the waiting writer returned %ld ms after the close began\n",
                GetParam().name,
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
    if (GetParam().waitsForTheQueue) {
        EXPECT_FALSE(closeDone.load()) << "the close did not wait for its queue";
    }
    // The peer reads the queue out, and the close ends.
    c.DrainToEnd();
    closer.join();
    writer.join();
    EXPECT_FALSE(written.load());
    EXPECT_EQ(writerErrno.load(), EPIPE);
}

INSTANTIATE_TEST_SUITE_P(Closers, SendQueueBlockedWriterTest, ::testing::ValuesIn(kBlockedClosers),
                         [](const ::testing::TestParamInfo<BlockedCloser>& info) {
                             return std::string(info.param.name);
                         });

class SendQueueCarryOverTest : public ::testing::TestWithParam<bool> {};

// A client connection that ended before anything was ever written on it: writes on its record
// while it is made again are queued (true) and go out on the new connection, in order, and so
// do later writes on the old record; with SetFreeEndedRecords too (the records of a
// connection made again with a queue are kept).
TEST_P(SendQueueCarryOverTest, RecordNeverWrittenBeforeItsEnd) {
    EventLog log;
    Inbox serverIn;
    Inbox clientIn;
    // Below the ephemeral range: the reconnect's tries cannot take the port meanwhile (see
    // PortBelowEphemeralRange).
    const int port = norv_test::PortBelowEphemeralRange();
    ASSERT_GT(port, 0);
    int first = sock::OpenTcpSocket(false);
    ASSERT_GE(first, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sock::SetIntOption(first, SOL_SOCKET, sock::kReuseAddressOption, 1);
    ASSERT_EQ(sock::BindSocket(first, address), 0) << "port " << port;
    ASSERT_EQ(sock::ListenSocket(first, 4), 0);
    norv::IPCPacketChannel client;
    clientIn.Attach(client);
    client.SetPAsycServerListenCallback(EventLog::Callback);
    client.SetFreeEndedRecords(GetParam());
    client.SetReconnect(20, 100);
    client.SetSendQueue(16 * 1024 * 1024);
    client.SetSendTimeout(static_cast<int>(Budget(5000).count()));
    IPCSocket1* record = client.CreateClient(port, "127.0.0.1");
    ASSERT_NE(record, nullptr);
    // The server closes the connection at once and stops listening.
    int accepted = sock::Accept(first);
    ASSERT_GE(accepted, 0);
    sock::CloseSocket(accepted);
    sock::CloseSocket(first);
    ASSERT_TRUE(clientIn.WaitForEnd(Budget(5000)));

    std::string data(64 * 1024, 'c');
    uint32_t seq = 0;
    auto write = [&] {
        data[0] = static_cast<char>(seq);
        IPCPacket1 p{8, 0, seq, &data[0], data.size(), record};
        bool ok = client.WritePacket(&p);
        seq += ok ? 1 : 0;
        return ok;
    };
    int queued = 0;
    for (int i = 0; i < 64; ++i) {
        queued += write() ? 1 : 0;
    }
    EXPECT_EQ(queued, 64) << "writes during the outage: errno " << errno;

    norv::IPCPacketChannel second;
    serverIn.Attach(second);
    ASSERT_NE(second.CreateServer(port, "127.0.0.1"), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return log.Count(kListenReconnected) >= 1; }, Budget(5000)));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(write()) << "a write on the old record after the reconnect";
    }
    EXPECT_TRUE(serverIn.WaitForCount(seq, Budget(10000)));
    std::vector<Sent> got = serverIn.Packets();
    ASSERT_EQ(got.size(), static_cast<size_t>(seq));
    for (uint32_t i = 0; i < seq; ++i) {
        ASSERT_EQ(got[i].seq, i) << "a gap or a repeat on the new connection";
        ASSERT_EQ(got[i].payload.size(), data.size());
        ASSERT_EQ(got[i].payload[0], static_cast<char>(i));
    }
}

INSTANTIATE_TEST_SUITE_P(FreeEndedRecords, SendQueueCarryOverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Freed" : "Kept");
                         });

// The queue switched on and off while a writer sends: every frame arrives whole, in order,
// whichever way each one went.
TEST(SendQueueSwitchTest, OnAndOffWhileSending) {
    Pair c;
    ASSERT_TRUE(c.ok());
    constexpr uint32_t kCount = 20000;
    auto size = [](uint64_t, uint32_t seq) -> size_t { return 1 + (seq * 37) % 1500; };
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            c.client.SetSendQueue(i % 2 == 0 ? 16 * 1024 : 0);
            std::this_thread::yield();
        }
    });
    for (uint32_t seq = 0; seq < kCount; ++seq) {
        std::string payload = PayloadOf(0, seq, size(0, seq));
        IPCPacket1 p{0, 1, 0, &payload[0], payload.size(), c.record};
        p.value2 = seq;
        ASSERT_TRUE(c.client.WritePacket(&p)) << "packet " << seq << ": errno " << errno;
    }
    done.store(true);
    toggler.join();
    ASSERT_TRUE(c.server_in.WaitForCount(kCount, Budget(20000)));
    EXPECT_EQ(CheckPerWriter(c.server_in.Packets(), 1, kCount, size), "");
}

}  // namespace
