// norv_bench: the packet channel's speed and memory on 127.0.0.1, beside plain blocking sockets
// that carry the very same frames.
//
//   W1  one connection, one sender thread, N packets of one size; time from the first send to
//       the last packet delivered (optionally in WritePackets batches).
//   W2  one connection, ping-pong: the client sends, the server's packet callback echoes, the
//       client waits for the echo; median and p99 round trip.
//   W3  16 connections, one sender thread each, 1 KiB; aggregate rate at the server.
//   RSS peak resident memory over the W1 runs, and the cost of 64 idle connections.
//
// Every run is bounded in messages and in time. Usage:
//   norv_bench [--quick] [--seconds=S] [--soak=S] [--soak-only]
//   --quick      tiny counts: checks that every workload runs (a few seconds in all)
//   --soak=S     also runs W1 1 KiB for S seconds and prints the resident memory once a second
//   --soak-only  only that run (10 s unless --soak says otherwise)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <norv/ipc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Marker (14) + value1 (8) + value2 (4) + value3 (2) + payload length (8) = 36. EncodeHeader and
// ReadFrames use the matching offsets 14, 22, 26 and 28, so a change to one field's width moves
// everything after it.
constexpr size_t kHeader = 36;
// The size is given explicitly and the characters are listed one by one, so there is no
// terminating zero and sizeof gives exactly the 14 bytes that go on the wire.
const char kMarker[14] = {'k', 'C', 'o', 'm', 'm', 'a', 'n', 'd', 1, 2, 3, 4, 5, 6};

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Least significant byte first whatever the host's byte order: 0x0102 with width 2 is stored as 02
// 01. The cast to char keeps the low 8 bits of each shifted value.
void PutLE(char* out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        out[i] = static_cast<char>(v >> (8 * i));
    }
}

uint64_t GetLE(const char* in, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        // The step through unsigned char matters where char is signed: a byte of 0x80 would
        // otherwise be sign-extended and set all the higher bits of v.
        v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    return v;
}

void EncodeHeader(char* out, uint64_t v1, uint32_t v2, uint16_t v3, uint64_t length) {
    std::memcpy(out, kMarker, sizeof kMarker);
    PutLE(out + 14, v1, 8);
    PutLE(out + 22, v2, 4);
    PutLE(out + 26, v3, 2);
    PutLE(out + 28, length, 8);
}

// Resident memory of this process, from /proc/self/status (kB); field "VmRSS" or "VmHWM".
long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        // The colon must follow the name directly, so a field whose name merely begins with the
        // same letters does not match. atol then skips the blanks before the number and stops at
        // the unit.
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::atol(line.c_str() + n + 1);
        }
    }
    // Reached when the file could not be opened or holds no such field.
    return -1;
}

// Starts a new peak for VmHWM (Linux: writing 5 to clear_refs resets it).
void ResetPeak() {
    // If this file cannot be written, nothing is reported and VmHWM goes on showing the older
    // peak.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

struct Options {
    bool quick = false;
    double seconds = 2.0;  // time bound of one run
    double soak = 0;
    bool soakOnly = false;  // skip the table
};

// Message counts per workload, scaled down for --quick.
struct Counts {
    // main fills this struct by position, so the order of the members is part of its meaning.
    uint64_t w1Small, w1Medium, w1Large, w1Huge, w2, w3;
};

// ---------------------------------------------------------------------------------------------
// The library side. The packet callback has no context pointer, so the receiving state is global;
// only one workload runs at a time.

struct Sink {
    // Counts every packet taken, including those that also count as errors, so a reordered run can
    // still reach target.
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> errors{0};
    uint64_t target = 0;
    std::vector<uint64_t> next;  // per sender: the next value1 expected (dispatch thread only)
    // Written under mutex just before finished is set. Read it after Wait has returned true;
    // otherwise it still holds the value of an earlier run.
    Clock::time_point last;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;

    // Must run before the first packet of a run can arrive, because target and next are plain
    // fields that the receiving thread reads without a lock. Senders number their packets from 1,
    // hence the initial value in next.
    void Reset(uint64_t total, size_t senders) {
        count = 0;
        errors = 0;
        target = total;
        next.assign(senders, 1);
        finished = false;
    }
    // Called for every packet on the receiving side, in order.
    void Take(uint64_t value1, uint32_t sender) {
        // The range test comes first because sender is taken from the packet and is used as an
        // index. On a mismatch next stays where it is: if 1, 2, 4, 5 arrive, it stops at 3 and
        // both 4 and 5 count as errors. The error count therefore shows that the order broke, not
        // how many packets were lost.
        if (sender >= next.size() || value1 != next[sender]) {
            ++errors;
        } else {
            ++next[sender];
        }
        uint64_t c = count.fetch_add(1, std::memory_order_relaxed) + 1;
        // The counter rises by one at a time, so exactly one call sees c equal to target. That
        // keeps the mutex and the clock out of the path of all the other packets.
        if (c == target) {
            std::lock_guard<std::mutex> hold(mutex);
            last = Clock::now();
            finished = true;
            done.notify_all();
        }
    }
    bool Wait(Clock::time_point deadline) {
        std::unique_lock<std::mutex> hold(mutex);
        // The predicate covers a run that finished before the wait began as well as spurious
        // wakeups. The result is false if the deadline passes with packets still outstanding.
        return done.wait_until(hold, deadline, [this] { return finished; });
    }
};

Sink g_sink;
// The packet callback gets nothing but the packet, so EchoCallback finds the channel to answer on
// here. LibraryPingPong sets it before opening the pair, since an echo may be due as soon as a
// client can send.
norv::IPCPacketChannel* g_server = nullptr;

// Ping-pong: the client's view of the last echo.
std::mutex g_echoMutex;
std::condition_variable g_echoed;
uint64_t g_echoSeq = 0;

// Recognises the packet with no data and all values zero, which carries no benchmark message. The
// senders cannot produce one by accident: their value1 starts at 1 and their payloads are not
// empty.
bool IsEnd(const IPCPacket1* p) {
    return p->data == nullptr && p->length == 0 && p->value1 == 0 && p->value2 == 0 &&
           p->value3 == 0;
}

// The callback owns both the packet and its data and releases them with free, also for the empty
// packet, where free(nullptr) does nothing.
int CountingCallback(IPCPacket1* p) {
    if (!IsEnd(p)) {
        g_sink.Take(p->value1, p->value2);
    }
    std::free(p->data);
    std::free(p);
    return 0;
}

int EchoCallback(IPCPacket1* p) {
    if (!IsEnd(p)) {
        // A shallow copy: reply shares p's data and keeps its socket, which selects the connection
        // to answer on. The data must therefore be freed after WritePacket, not before.
        IPCPacket1 reply = *p;
        g_server->WritePacket(&reply);
    }
    std::free(p->data);
    std::free(p);
    return 0;
}

int ReplyCallback(IPCPacket1* p) {
    if (!IsEnd(p)) {
        // The sequence number changes under the mutex that LibraryPingPong waits with, so an echo
        // cannot slip in unnoticed between its test of the predicate and its going to sleep.
        std::lock_guard<std::mutex> hold(g_echoMutex);
        g_echoSeq = p->value1;
        g_echoed.notify_all();
    }
    std::free(p->data);
    std::free(p);
    return 0;
}

// The server is created with port 0, so the port the system chose has to be read back from the
// listening socket before clients can connect.
int PortOf(IPCSocket1* listener) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener->fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A server channel and a client channel with `conns` connections between them.
struct LibraryPair {
    norv::IPCPacketChannel server;
    norv::IPCPacketChannel client;
    std::vector<IPCSocket1*> conns;

    bool Open(IPCPacketCallback serverCallback, IPCPacketCallback clientCallback, int count) {
        // The callbacks are set before any socket exists, so no packet can arrive ahead of them.
        server.SetPAsycPacketCallback(serverCallback);
        client.SetPAsycPacketCallback(clientCallback);
        IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
        if (listener == nullptr) {
            return false;
        }
        int port = PortOf(listener);
        for (int i = 0; i < count; ++i) {
            IPCSocket1* s = client.CreateClient(port, "127.0.0.1");
            if (s == nullptr) {
                return false;
            }
            conns.push_back(s);
        }
        // The server accepts on its own thread: let every connection reach its read set.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }
    ~LibraryPair() {
        // The client side closes before the server side. This also runs when Open failed halfway,
        // so the callers can simply return.
        client.Close();
        server.Close();
    }
};

struct Rate {
    double perSecond = 0;
    uint64_t received = 0;
    uint64_t errors = 0;
    bool complete = false;
};

// One sender per connection, `total` packets in all; batch > 1 uses WritePackets.
// Starts the waiting senders (they read start and stop once go is set), waits for them, and
// turns what the sink received into a rate: from the first send to the last packet received.
Rate TimeSenders(std::vector<std::thread>& senders, std::atomic<bool>& go, Clock::time_point& start,
                 Clock::time_point& stop, double bound) {
    // start and stop are plain variables shared with the senders. Both are written before the
    // release store to go, and the senders read them after an acquire load has seen it, so they
    // see the final values. Moving the store up would be a data race.
    start = Clock::now();
    stop =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound));
    go.store(true, std::memory_order_release);
    for (std::thread& t : senders) {
        t.join();
    }
    Rate r;
    // Sending ends at stop at the latest, apart from a write already under way; the extra second
    // lets packets still in flight arrive.
    r.complete = g_sink.Wait(stop + std::chrono::seconds(1));
    r.received = g_sink.count.load();
    r.errors = g_sink.errors.load();
    // A complete run ends at its last packet. An incomplete one has no such moment, so its time
    // runs until the wait gave up, the extra second included.
    Clock::time_point end = r.complete ? g_sink.last : Clock::now();
    // The lower limit keeps the division defined when the two times are equal.
    r.perSecond = r.received / std::max(Seconds(start, end), 1e-9);
    return r;
}

// Each connection gets its own thread, which numbers its packets from 1 and puts its index in
// value2, where the sink looks for the sender. Returns an empty Rate if the channels cannot be
// opened, which RateRow counts as a failure because nothing was received.
Rate LibraryStream(int conns, size_t size, uint64_t total, int batch, double bound) {
    LibraryPair pair;
    g_sink.Reset(total, static_cast<size_t>(conns));
    if (!pair.Open(CountingCallback, nullptr, conns)) {
        return {};
    }
    // total should be a multiple of conns, or the senders stop short of the sink's target and the
    // run ends as incomplete. W3 fits: 1200000 / 16 = 75000 each, and 3200 / 16 = 200 with
    // --quick.
    uint64_t per = total / static_cast<uint64_t>(conns);
    std::atomic<bool> go{false};
    Clock::time_point start;
    Clock::time_point stop;
    std::vector<std::thread> senders;
    for (int c = 0; c < conns; ++c) {
        // c is captured by value because the loop variable moves on while the threads start. The
        // rest is captured by reference and outlives them, as TimeSenders joins every sender.
        senders.emplace_back([&, c] {
            const int n = std::max(batch, 1);
            // The three vectors get their final size here, so the pointers between them stay
            // valid. All of it is built before the wait on go, which keeps the setup out of the
            // measured time.
            std::vector<std::string> payloads(n, std::string(size, 'p'));
            std::vector<IPCPacket1> packets(n);
            std::vector<IPCPacket1*> pointers(n);
            for (int k = 0; k < n; ++k) {
                packets[k] = IPCPacket1{};
                packets[k].value2 = static_cast<uint32_t>(c);
                packets[k].value3 = 7;
                packets[k].data = &payloads[k][0];
                packets[k].length = size;
                packets[k].socket = pair.conns[c];
                pointers[k] = &packets[k];
            }
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            uint64_t seq = 1;
            while (seq <= per && Clock::now() < stop) {
                // The last batch may be short. With per = 2000 and n = 64, 31 full batches end at
                // 1984, seq is 1985 and m becomes 16; seq then reaches 2001 and the loop ends.
                int m = static_cast<int>(std::min<uint64_t>(n, per - seq + 1));
                for (int k = 0; k < m; ++k) {
                    // value1 is the one field that changes between packets; payload, sender and
                    // socket are reused from the setup.
                    packets[k].value1 = seq + k;
                }
                bool ok = n == 1 ? pair.client.WritePacket(pointers[0])
                                 : pair.client.WritePackets(pointers.data(), m);
                if (!ok) {
                    break;
                }
                seq += m;
            }
        });
    }
    Rate r = TimeSenders(senders, go, start, stop, bound);
    return r;
}

struct Latency {
    double median = 0;
    double p99 = 0;
    bool complete = false;
};

// Sorts the caller's samples in place. An empty set gives zeros and counts as incomplete even if
// the caller passed true.
Latency Summarise(std::vector<double>& us, bool complete) {
    Latency l;
    l.complete = complete && !us.empty();
    if (us.empty()) {
        return l;
    }
    std::sort(us.begin(), us.end());
    l.median = us[us.size() / 2];
    // With 200 samples this is index 198, with 20000 index 19800. The median above takes the upper
    // of the two middle values when the number of samples is even.
    l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return l;
}

Latency LibraryPingPong(size_t size, uint64_t rounds, double bound) {
    LibraryPair pair;
    g_server = &pair.server;
    if (!pair.Open(EchoCallback, ReplyCallback, 1)) {
        return {};
    }
    std::string payload(size, 'q');
    IPCPacket1 packet{};
    packet.data = &payload[0];
    packet.length = size;
    packet.socket = pair.conns[0];
    // A twentieth of the rounds, at least 10, is sent first and left out of the samples: 1000 for
    // 20000 rounds, 10 for 200. These come on top of rounds, and the time bound covers them too.
    const uint64_t warmup = std::max<uint64_t>(rounds / 20, 10);
    std::vector<double> us;
    // Reserved up front so that no round pays for a reallocation.
    us.reserve(rounds);
    Clock::time_point stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(bound));
    bool complete = true;
    for (uint64_t i = 1; i <= warmup + rounds; ++i) {
        packet.value1 = i;
        Clock::time_point t1 = Clock::now();
        if (t1 > stop || !pair.client.WritePacket(&packet)) {
            complete = false;
            break;
        }
        // The lock is taken after the write, so the echo may already be there; the predicate then
        // holds at once. Comparing with i also ignores any other sequence number still in
        // g_echoSeq.
        std::unique_lock<std::mutex> hold(g_echoMutex);
        if (!g_echoed.wait_until(hold, t1 + std::chrono::seconds(1),
                                 [i] { return g_echoSeq == i; })) {
            complete = false;
            break;
        }
        if (i > warmup) {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
        }
    }
    g_server = nullptr;
    return Summarise(us, complete);
}

// ---------------------------------------------------------------------------------------------
// The plain-socket baseline: blocking sockets, one sendmsg() of header + payload per frame; the
// receiver reads 256 KiB at a time and parses the frames in place.

struct PlainConn {
    int fd = -1;
    // 327680 bytes to start with; ReadFrames enlarges it when a single frame needs more.
    std::vector<char> buffer = std::vector<char>(256 * 1024 + 65536);
    // Bytes at the front of buffer that were received but do not yet make up a whole frame.
    size_t have = 0;
    std::vector<char> big;  // a frame larger than the buffer
};

bool Listen(int* fd, int* port) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the initialiser, so the system picks a free one and getsockname below
    // reports it.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(*fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(*fd, 64) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return false;
    }
    *port = ntohs(addr.sin_port);
    return true;
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Header and payload go out in one call from two separate buffers, without copying them together.
// The constant 7 is the value3 that LibraryStream sends as well. False means that the connection
// failed.
bool SendFrame(int fd, uint64_t v1, uint32_t v2, const char* data, size_t size) {
    char head[kHeader];
    EncodeHeader(head, v1, v2, 7, size);
    iovec parts[2] = {{head, kHeader}, {const_cast<char*>(data), size}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    size_t left = kHeader + size;
    while (left > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the program.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        left -= static_cast<size_t>(n);
        // sendmsg may accept part of the frame, so the parts are advanced by what it took. If 50
        // of 36 + 64 bytes went out, the header is used up and dropped, the payload moves on by 14
        // and left is 50.
        while (n > 0 && msg.msg_iovlen > 0) {
            size_t take = std::min(static_cast<size_t>(n), msg.msg_iov->iov_len);
            msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + take;
            msg.msg_iov->iov_len -= take;
            n -= static_cast<ssize_t>(take);
            if (msg.msg_iov->iov_len == 0) {
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
        }
    }
    return true;
}

// Reads once and hands every complete frame's (value1, value2, payload) to take; false at the end
// of the stream.
template <class Take>
bool ReadFrames(PlainConn& c, Take take) {
    // There is always room here: whatever the last call left over is shorter than one frame, and
    // the buffer was made large enough for that frame. A result of 0 therefore means the end of
    // the stream, not a full buffer.
    ssize_t n = recv(c.fd, c.buffer.data() + c.have, c.buffer.size() - c.have, 0);
    if (n <= 0) {
        return false;
    }
    c.have += static_cast<size_t>(n);
    size_t off = 0;
    while (c.have - off >= kHeader) {
        const char* h = c.buffer.data() + off;
        uint64_t length = GetLE(h + 28, 8);
        // A 1 MiB payload needs 1048612 bytes and exceeds the initial 327680, so the buffer grows
        // to exactly one frame. resize may move the storage, which is why h is computed again.
        if (kHeader + length > c.buffer.size()) {
            c.buffer.resize(kHeader + length);
            h = c.buffer.data() + off;
        }
        if (c.have - off < kHeader + length) {
            break;
        }
        // The payload pointer leads into the buffer and is valid during this call; the move below
        // and later reads overwrite that space.
        take(GetLE(h + 14, 8), static_cast<uint32_t>(GetLE(h + 22, 4)), h + kHeader, length);
        off += kHeader + length;
    }
    // Brings the unfinished frame to the front, so that every call starts parsing at offset 0.
    // Source and target can overlap, which memmove allows and memcpy does not.
    std::memmove(c.buffer.data(), c.buffer.data() + off, c.have - off);
    c.have -= off;
    return true;
}

Rate PlainStream(int conns, size_t size, uint64_t total, double bound) {
    int lfd = -1;
    int port = 0;
    if (!Listen(&lfd, &port)) {
        return {};
    }
    std::vector<int> senders(conns);
    std::vector<PlainConn> receivers(conns);
    for (int c = 0; c < conns; ++c) {
        // Connecting before accepting works on one thread because the kernel completes the
        // connection in the listen backlog. Accepting each one at once pairs senders[c] with
        // receivers[c].
        senders[c] = Connect(port);
        receivers[c].fd = accept(lfd, nullptr, nullptr);
    }
    close(lfd);
    g_sink.Reset(total, static_cast<size_t>(conns));
    std::atomic<bool> go{false};
    std::atomic<bool> stopRx{false};
    Clock::time_point start;
    Clock::time_point stop;
    // One receiving thread polls every connection, as the library's receive loop does.
    std::thread receiver([&] {
        std::vector<pollfd> fds(conns);
        for (int c = 0; c < conns; ++c) {
            fds[c] = pollfd{receivers[c].fd, POLLIN, 0};
        }
        while (!stopRx.load()) {
            // The 100 ms limit is how long the thread may take to notice stopRx once traffic has
            // ended.
            if (poll(fds.data(), fds.size(), 100) <= 0) {
                continue;
            }
            for (int c = 0; c < conns; ++c) {
                // Any event leads to a read, so a hang-up or error shows up as a failed recv. One
                // read per round is enough: poll reports the socket again while data remains, and
                // the other connections get their turn.
                if (fds[c].revents != 0 &&
                    !ReadFrames(receivers[c], [](uint64_t v1, uint32_t v2, const char*, uint64_t) {
                        g_sink.Take(v1, v2);
                    })) {
                    // poll skips negative descriptors and sets their revents to 0, so a finished
                    // connection no longer wakes the loop. The real descriptor stays in receivers
                    // and is closed at the end.
                    fds[c].fd = -1;
                }
            }
        }
    });
    uint64_t per = total / static_cast<uint64_t>(conns);
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
        threads.emplace_back([&, c] {
            std::string payload(size, 'p');
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            for (uint64_t seq = 1; seq <= per && Clock::now() < stop; ++seq) {
                if (!SendFrame(senders[c], seq, static_cast<uint32_t>(c), payload.data(), size)) {
                    break;
                }
            }
        });
    }
    Rate r = TimeSenders(threads, go, start, stop, bound);
    // The receiver has to run until TimeSenders returns: blocking senders stall when nobody drains
    // the sockets, and the final wait counts on its packets. The descriptors are closed after the
    // join, when no thread uses them any more.
    stopRx = true;
    receiver.join();
    for (int c = 0; c < conns; ++c) {
        close(senders[c]);
        close(receivers[c].fd);
    }
    return r;
}

Latency PlainPingPong(size_t size, uint64_t rounds, double bound) {
    int lfd = -1;
    int port = 0;
    if (!Listen(&lfd, &port)) {
        return {};
    }
    PlainConn client;
    client.fd = Connect(port);
    PlainConn server;
    server.fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    // The echo is sent from inside ReadFrames, straight out of the receive buffer, and the thread
    // ends when the client's side is shut down.
    std::thread echo([&] {
        while (ReadFrames(server, [&](uint64_t v1, uint32_t v2, const char* data, uint64_t n) {
            SendFrame(server.fd, v1, v2, data, n);
        })) {
        }
    });
    std::string payload(size, 'q');
    const uint64_t warmup = std::max<uint64_t>(rounds / 20, 10);
    std::vector<double> us;
    us.reserve(rounds);
    Clock::time_point stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(bound));
    bool complete = true;
    for (uint64_t i = 1; i <= warmup + rounds && complete; ++i) {
        Clock::time_point t1 = Clock::now();
        if (t1 > stop || !SendFrame(client.fd, i, 0, payload.data(), size)) {
            complete = false;
            break;
        }
        bool got = false;
        // One read may bring just part of a frame, as with 4 KiB payloads, so this repeats until
        // the echo numbered i is whole. A second without data ends the run as incomplete.
        while (!got) {
            pollfd p{client.fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0 ||
                !ReadFrames(client, [&](uint64_t v1, uint32_t, const char*, uint64_t) {
                    got = got || v1 == i;
                })) {
                complete = false;
                break;
            }
        }
        if (got && i > warmup) {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
        }
    }
    // Wakes the echo thread, whose blocking recv then reports the end of the stream. Without it
    // the join below would wait forever.
    shutdown(client.fd, SHUT_RDWR);
    echo.join();
    close(client.fd);
    close(server.fd);
    return Summarise(us, complete);
}

// ---------------------------------------------------------------------------------------------

std::string Human(double v) {
    char text[32];
    if (v >= 1e6) {
        std::snprintf(text, sizeof text, "%.2fM", v / 1e6);
    } else if (v >= 1e3) {
        std::snprintf(text, sizeof text, "%.1fk", v / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f", v);
    }
    return text;
}

// Rows that failed; main turns a nonzero count into exit status 1.
int g_failures = 0;

// The ratio is library over plain, so above 1 the library is faster. A run cut off by its time
// bound is marked incomplete but does not fail; wrong order or a side that received nothing does.
void RateRow(const char* name, const Rate& lib, const Rate& plain) {
    std::printf(
        "%-24s %12s/s %12s/s %8.2f  %s%s\n", name, Human(lib.perSecond).c_str(),
        Human(plain.perSecond).c_str(), plain.perSecond > 0 ? lib.perSecond / plain.perSecond : 0.0,
        lib.complete ? "" : " library:incomplete", plain.complete ? "" : " plain:incomplete");
    if (lib.errors != 0 || plain.errors != 0 || lib.received == 0 || plain.received == 0) {
        std::printf("    errors: library %llu plain %llu, received %llu / %llu\n",
                    static_cast<unsigned long long>(lib.errors),
                    static_cast<unsigned long long>(plain.errors),
                    static_cast<unsigned long long>(lib.received),
                    static_cast<unsigned long long>(plain.received));
        ++g_failures;
    }
    std::fflush(stdout);
}

// Here a ratio above 1 means that the library is slower. Unlike in RateRow, an incomplete run is a
// failure.
void LatencyRow(const char* name, const Latency& lib, const Latency& plain) {
    std::printf("%-24s %7.1f/%5.0fus %7.1f/%5.0fus %8.2f  %s%s\n", name, lib.median, lib.p99,
                plain.median, plain.p99, plain.median > 0 ? lib.median / plain.median : 0.0,
                lib.complete ? "" : " library:incomplete",
                plain.complete ? "" : " plain:incomplete");
    if (!lib.complete || !plain.complete) {
        ++g_failures;
    }
    std::fflush(stdout);
}

// Resident memory of `count` idle client connections (and their accepted ends) in kB each.
double IdleConnectionKb(int count) {
    // Measured before the channels are constructed, so their fixed cost is included and spread
    // over the connections. The result is -1 if they cannot be opened.
    long before = StatusKb("VmRSS");
    LibraryPair pair;
    if (!pair.Open(CountingCallback, nullptr, count)) {
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long after = StatusKb("VmRSS");
    return static_cast<double>(after - before) / count;
}

void Soak(double seconds) {
    std::printf("\nW1 1 KiB for %.0f s, resident memory each second (kB):", seconds);
    std::atomic<bool> running{true};
    std::thread sampler([&] {
        // For 10 seconds this takes at most 11 samples. running stops it sooner if the stream
        // returns early, for example because it could not open.
        for (int s = 0; s < static_cast<int>(seconds) + 1 && running; ++s) {
            std::printf(" %ld", StatusKb("VmRSS"));
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    // The total is far more than a run can send, so the time bound is what ends it.
    Rate r = LibraryStream(1, 1024, UINT64_MAX / 2, 1, seconds);
    running = false;
    sampler.join();
    std::printf("\n  %s packets/s over the run, peak %ld kB\n", Human(r.perSecond).c_str(),
                StatusKb("VmHWM"));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
        } else if (a.rfind("--seconds=", 0) == 0) {
            // The offset is the length of the prefix. atof gives 0 for text it cannot read, which
            // for --soak means that no soak run follows the table.
            o.seconds = std::atof(a.c_str() + 10);
        } else if (a == "--soak-only") {
            o.soakOnly = true;
        } else if (a.rfind("--soak=", 0) == 0) {
            o.soak = std::atof(a.c_str() + 7);
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--seconds=S] [--soak=S] [--soak-only]\n",
                         argv[0]);
            return 2;
        }
    }
    const Counts counts = o.quick ? Counts{2000, 2000, 200, 16, 200, 3200}
                                  : Counts{1000000, 600000, 30000, 2000, 20000, 1200000};
    // The smoke run's counts finish in well under a second; its wide bound leaves room for
    // sanitizer builds on a loaded machine.
    const double bound = o.quick ? 10.0 : o.seconds;

    if (o.soakOnly) {
        Soak(o.soak > 0 ? o.soak : 10);
        return 0;
    }
    std::printf("%-24s %14s %14s %8s\n", "workload", "library", "plain", "ratio");
    ResetPeak();
    long rssStart = StatusKb("VmRSS");
    struct W1Case {
        const char* name;
        size_t size;
        uint64_t msgs;
        int batch;
    };
    // The batch size applies to the library alone; in the last two rows the plain side still sends
    // one frame per call.
    const W1Case w1[] = {
        {"W1 64 B", 64, counts.w1Small, 1},
        {"W1 1 KiB", 1024, counts.w1Medium, 1},
        {"W1 64 KiB", 65536, counts.w1Large, 1},
        {"W1 1 MiB", 1 << 20, counts.w1Huge, 1},
        {"W1 64 B, batches of 64", 64, counts.w1Small, 64},
        {"W1 1 KiB, batches of 64", 1024, counts.w1Medium, 64},
    };
    long w1Peak = 0;
    for (const W1Case& c : w1) {
        ResetPeak();
        Rate lib = LibraryStream(1, c.size, c.msgs, c.batch, bound);
        // Read before the plain run starts, so that its buffers do not count towards the library's
        // peak. The reset above does the same for the plain run of the previous row.
        w1Peak = std::max(w1Peak, StatusKb("VmHWM"));
        Rate plain = PlainStream(1, c.size, c.msgs, bound);
        RateRow(c.name, lib, plain);
    }
    const struct {
        const char* name;
        size_t size;
    } w2[] = {{"W2 64 B median/p99", 64}, {"W2 4 KiB median/p99", 4096}};
    for (const auto& c : w2) {
        // The ping-pong runs get three times the bound, since each round waits for its echo before
        // the next one starts.
        Latency lib = LibraryPingPong(c.size, counts.w2, bound * 3);
        Latency plain = PlainPingPong(c.size, counts.w2, bound * 3);
        LatencyRow(c.name, lib, plain);
    }
    Rate lib = LibraryStream(16, 1024, counts.w3, 1, bound);
    Rate plain = PlainStream(16, 1024, counts.w3, bound);
    RateRow("W3 16 senders, 1 KiB", lib, plain);

    std::printf("\npeak RSS during the library's W1 runs: %ld kB (%ld kB at start)\n", w1Peak,
                rssStart);
    std::printf("64 idle connections: %.1f kB resident each (both ends, one heartbeat thread)\n",
                IdleConnectionKb(64));
    if (o.soak > 0) {
        Soak(o.soak);
    }
    if (g_failures != 0) {
        std::printf("\n%d workload(s) lost, reordered or missed packets\n", g_failures);
        return 1;
    }
    return 0;
}
