// norv_unix_bench: the packet channel over a Unix socket (unix:@name) beside the same channel over
// TCP on 127.0.0.1 and beside ZeroMQ over ipc://, in one run on the same machine.
//
//   W1  one connection, one sender thread, N messages of 64 B and of 1 KiB; time from the first
//       send to the last message received; messages per second and MB/s.
//   W2  one connection, ping-pong of 64 B: the client sends, the server echoes (the packet
//       callback; ZeroMQ REP), the client waits for the echo; 1000 warm-up round trips, then the
//       median and p99 of the timed ones. The library's rows once with the client waiting on
//       its own thread, as ZeroMQ's REQ does, and once with the client answering from its packet
//       callback (no thread of the application woken per round trip), its usual way of use.
//
// ZeroMQ runs with its defaults (PUSH/PULL for W1, REQ/REP for W2); the library with its own.
// Both sides run in this process, each library on threads of its own. Every run is bounded in
// messages and in time; waits sleep on condition variables. Usage:
//   norv_unix_bench [--quick] [--reps=N]   (the median of N runs, 3 by default)
#include <norv/ipc.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct Figures {
    bool ok = false;
    double rate = 0;    // W1: messages per second.
    double median = 0;  // W2: microseconds.
    double p99 = 0;
};

// What the receiving side counts; the packet handlers have the channel's threads, the waiter
// sleeps on changed.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
    uint64_t wanted = 0;
    Clock::time_point last;

    void Add() {
        std::lock_guard<std::mutex> hold(mutex);
        if (++count == wanted) {
            last = Clock::now();
            changed.notify_all();
        }
    }
    bool WaitAll(std::chrono::seconds budget) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, budget, [&] { return count >= wanted; });
    }
};

// ---- the library ----------------------------------------------------------------------------

Figures NorvThroughput(const std::string& host, size_t size, uint64_t messages, uint64_t queue) {
    Figures f;
    Counter counter;
    counter.wanted = messages;
    norv::IPCPacketChannel server;
    norv::IPCPacketChannel client;
    server.SetSendQueue(queue);
    client.SetSendQueue(queue);
    server.SetPacketHandler([&counter](IPCPacket1* packet) {
        norv::PacketPtr p(packet);
        if (p->length != 0 || p->value1 != 0) {
            counter.Add();
        }
    });
    IPCSocket1* listener = server.CreateServer(0, host.c_str());
    if (listener == nullptr) {
        std::fprintf(stderr, "CreateServer %s: %s\n", host.c_str(), std::strerror(errno));
        return f;
    }
    IPCSocket1* conn = client.CreateClient(norv::IPCChannel::GetBoundPort(listener), host.c_str());
    if (conn == nullptr) {
        std::fprintf(stderr, "CreateClient %s: %s\n", host.c_str(), std::strerror(errno));
        return f;
    }
    std::vector<char> payload(size, 'x');
    const Clock::time_point start = Clock::now();
    for (uint64_t i = 1; i <= messages; ++i) {
        if (!client.WritePacket(conn, payload.data(), payload.size(), i)) {
            return f;
        }
    }
    if (!counter.WaitAll(std::chrono::seconds(60))) {
        return f;
    }
    f.ok = true;
    f.rate = static_cast<double>(messages) / Seconds(start, counter.last);
    client.Close();
    server.Close();
    return f;
}

Figures Percentiles(std::vector<double> rtt) {
    Figures f;
    if (rtt.empty()) {
        return f;
    }
    std::sort(rtt.begin(), rtt.end());
    f.ok = true;
    f.median = rtt[rtt.size() / 2];
    f.p99 = rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];
    return f;
}

Figures NorvPingPong(const std::string& host, uint64_t warmup, uint64_t rounds, uint64_t queue) {
    norv::IPCPacketChannel server;
    norv::IPCPacketChannel client;
    server.SetSendQueue(queue);
    client.SetSendQueue(queue);
    server.SetPacketHandler([&server](IPCPacket1* packet) {
        norv::PacketPtr p(packet);
        if (p->length != 0) {
            server.WritePacket(p.get());
        }
    });
    std::mutex mutex;
    std::condition_variable answered;
    uint64_t echoed = 0;
    client.SetPacketHandler([&](IPCPacket1* packet) {
        norv::PacketPtr p(packet);
        if (p->length != 0) {
            std::lock_guard<std::mutex> hold(mutex);
            echoed = p->value1;
            answered.notify_one();
        }
    });
    IPCSocket1* listener = server.CreateServer(0, host.c_str());
    if (listener == nullptr) {
        return Figures();
    }
    IPCSocket1* conn = client.CreateClient(norv::IPCChannel::GetBoundPort(listener), host.c_str());
    if (conn == nullptr) {
        return Figures();
    }
    std::vector<char> payload(64, 'p');
    std::vector<double> rtt;
    rtt.reserve(rounds);
    for (uint64_t i = 1; i <= warmup + rounds; ++i) {
        const Clock::time_point t1 = Clock::now();
        if (!client.WritePacket(conn, payload.data(), payload.size(), i)) {
            return Figures();
        }
        std::unique_lock<std::mutex> hold(mutex);
        if (!answered.wait_for(hold, std::chrono::seconds(5), [&] { return echoed == i; })) {
            return Figures();
        }
        hold.unlock();
        if (i > warmup) {
            rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
        }
    }
    client.Close();
    server.Close();
    return Percentiles(std::move(rtt));
}

// The ping-pong as a callback library is used: the client's packet callback takes the echo and
// sends the next ping itself, so that no thread of the application is woken per round trip
// (the server side is the same as above).
Figures NorvPingPongFromCallback(const std::string& host, uint64_t warmup, uint64_t rounds) {
    norv::IPCPacketChannel server;
    norv::IPCPacketChannel client;
    server.SetPacketHandler([&server](IPCPacket1* packet) {
        norv::PacketPtr p(packet);
        if (p->length != 0) {
            server.WritePacket(p.get());
        }
    });
    std::vector<char> payload(64, 'p');
    std::vector<double> rtt;
    rtt.reserve(rounds);
    const uint64_t total = warmup + rounds;
    Clock::time_point sentAt;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    IPCSocket1* conn = nullptr;
    client.SetPacketHandler([&](IPCPacket1* packet) {
        norv::PacketPtr p(packet);
        if (p->length == 0) {
            return;
        }
        const uint64_t i = p->value1;
        if (i > warmup) {
            rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
        }
        if (i == total) {
            std::lock_guard<std::mutex> hold(mutex);
            done = true;
            finished.notify_one();
            return;
        }
        sentAt = Clock::now();
        client.WritePacket(p->socket, payload.data(), payload.size(), i + 1);
    });
    IPCSocket1* listener = server.CreateServer(0, host.c_str());
    if (listener == nullptr) {
        return Figures();
    }
    conn = client.CreateClient(norv::IPCChannel::GetBoundPort(listener), host.c_str());
    if (conn == nullptr) {
        return Figures();
    }
    sentAt = Clock::now();
    if (!client.WritePacket(conn, payload.data(), payload.size(), 1)) {
        return Figures();
    }
    std::unique_lock<std::mutex> hold(mutex);
    if (!finished.wait_for(hold, std::chrono::seconds(60), [&] { return done; })) {
        return Figures();
    }
    hold.unlock();
    client.Close();
    server.Close();
    return Percentiles(std::move(rtt));
}

// ---- ZeroMQ ---------------------------------------------------------------------------------

void SetInt(void* socket, int option, int value) {
    zmq_setsockopt(socket, option, &value, sizeof value);
}

Figures ZmqThroughput(const std::string& endpoint, size_t size, uint64_t messages) {
    Figures f;
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    void* push = zmq_socket(context, ZMQ_PUSH);
    SetInt(pull, ZMQ_LINGER, 0);
    SetInt(push, ZMQ_LINGER, 0);
    SetInt(pull, ZMQ_RCVTIMEO, 5000);
    if (zmq_bind(pull, endpoint.c_str()) != 0 || zmq_connect(push, endpoint.c_str()) != 0) {
        std::fprintf(stderr, "zmq %s: %s\n", endpoint.c_str(), zmq_strerror(zmq_errno()));
    } else {
        Clock::time_point last;
        uint64_t received = 0;
        std::thread reader([&] {
            std::vector<char> in(size + 1);
            while (received < messages && zmq_recv(pull, in.data(), in.size(), 0) >= 0) {
                ++received;
            }
            last = Clock::now();
        });
        std::vector<char> payload(size, 'x');
        const Clock::time_point start = Clock::now();
        bool sent = true;
        for (uint64_t i = 0; i < messages && sent; ++i) {
            sent = zmq_send(push, payload.data(), payload.size(), 0) == static_cast<int>(size);
        }
        reader.join();
        if (sent && received == messages) {
            f.ok = true;
            f.rate = static_cast<double>(messages) / Seconds(start, last);
        }
    }
    zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(context);
    return f;
}

Figures ZmqPingPong(const std::string& endpoint, uint64_t warmup, uint64_t rounds) {
    void* context = zmq_ctx_new();
    void* rep = zmq_socket(context, ZMQ_REP);
    void* req = zmq_socket(context, ZMQ_REQ);
    SetInt(rep, ZMQ_LINGER, 0);
    SetInt(req, ZMQ_LINGER, 0);
    SetInt(rep, ZMQ_RCVTIMEO, 200);
    SetInt(req, ZMQ_RCVTIMEO, 5000);
    std::vector<double> rtt;
    if (zmq_bind(rep, endpoint.c_str()) == 0 && zmq_connect(req, endpoint.c_str()) == 0) {
        std::atomic<bool> done{false};
        std::thread echo([&] {
            char in[128];
            while (!done.load()) {
                int n = zmq_recv(rep, in, sizeof in, 0);
                if (n >= 0) {
                    zmq_send(rep, in, static_cast<size_t>(n), 0);
                }
            }
        });
        std::vector<char> payload(64, 'p');
        char in[128];
        rtt.reserve(rounds);
        for (uint64_t i = 1; i <= warmup + rounds; ++i) {
            const Clock::time_point t1 = Clock::now();
            if (zmq_send(req, payload.data(), payload.size(), 0) != 64 ||
                zmq_recv(req, in, sizeof in, 0) != 64) {
                rtt.clear();
                break;
            }
            if (i > warmup) {
                rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
            }
        }
        done = true;
        echo.join();
    }
    zmq_close(req);
    zmq_close(rep);
    zmq_ctx_term(context);
    return Percentiles(std::move(rtt));
}

// ---- the table ------------------------------------------------------------------------------

// The run of the median rate (W1) or median round trip (W2) among reps runs.
template <class Run>
Figures Median(int reps, bool byRate, Run run) {
    std::vector<Figures> all;
    for (int i = 0; i < reps; ++i) {
        Figures f = run();
        if (!f.ok) {
            return Figures();
        }
        all.push_back(f);
    }
    std::sort(all.begin(), all.end(), [byRate](const Figures& a, const Figures& b) {
        return byRate ? a.rate < b.rate : a.median < b.median;
    });
    return all[all.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int reps = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strncmp(argv[i], "--reps=", 7) == 0) {
            reps = std::max(1, std::atoi(argv[i] + 7));
        } else {
            std::fprintf(stderr, "usage: norv_unix_bench [--quick] [--reps=N]\n");
            return 2;
        }
    }
    if (quick) {
        reps = 1;
    }
    const std::string pid = std::to_string(getpid());
    const std::string unixHost = "unix:@norv-unix-bench-" + pid;
    const std::string tcpHost = "127.0.0.1";
    const std::string zmqEndpoint = "ipc:///tmp/norv-unix-bench-" + pid + ".ipc";
    const uint64_t small = quick ? 2000 : 1000000;
    const uint64_t medium = quick ? 2000 : 500000;
    const uint64_t warmup = quick ? 10 : 1000;
    const uint64_t rounds = quick ? 100 : 20000;

    // The library's rows with its defaults, and with a send queue of 4 MiB on both channels
    // (each send queues its frame and the library writes the queue in large writes, as ZeroMQ
    // always does). unix/zmq: the better of the two Unix rows against ZeroMQ (above 1: faster).
    constexpr uint64_t kQueue = 4 << 20;
    std::printf("%-22s %12s %12s %12s %12s %12s %10s\n", "row", "norv unix:", "unix: q4M",
                "zmq ipc://", "norv tcp", "tcp q4M", "unix/zmq");
    int failed = 0;
    for (size_t size : {size_t{64}, size_t{1024}}) {
        const uint64_t n = size == 64 ? small : medium;
        Figures u = Median(reps, true, [&] { return NorvThroughput(unixHost, size, n, 0); });
        Figures q = Median(reps, true, [&] { return NorvThroughput(unixHost, size, n, kQueue); });
        Figures z = Median(reps, true, [&] { return ZmqThroughput(zmqEndpoint, size, n); });
        Figures t = Median(reps, true, [&] { return NorvThroughput(tcpHost, size, n, 0); });
        Figures tq = Median(reps, true, [&] { return NorvThroughput(tcpHost, size, n, kQueue); });
        failed += !u.ok + !q.ok + !z.ok + !t.ok + !tq.ok;
        char row[32];
        std::snprintf(row, sizeof row, "W1 %zu B (msgs/s)", size);
        std::printf("%-22s %12.0f %12.0f %12.0f %12.0f %12.0f %9.2fx\n", row, u.rate, q.rate,
                    z.rate, t.rate, tq.rate, z.rate > 0 ? std::max(u.rate, q.rate) / z.rate : 0.0);
        std::printf("%-22s %12.1f %12.1f %12.1f %12.1f %12.1f\n", "   (MB/s)", u.rate * size / 1e6,
                    q.rate * size / 1e6, z.rate * size / 1e6, t.rate * size / 1e6,
                    tq.rate * size / 1e6);
    }
    Figures u = Median(reps, false, [&] { return NorvPingPong(unixHost, warmup, rounds, 0); });
    Figures q = Median(reps, false, [&] { return NorvPingPong(unixHost, warmup, rounds, kQueue); });
    Figures z = Median(reps, false, [&] { return ZmqPingPong(zmqEndpoint, warmup, rounds); });
    Figures t = Median(reps, false, [&] { return NorvPingPong(tcpHost, warmup, rounds, 0); });
    Figures tq = Median(reps, false, [&] { return NorvPingPong(tcpHost, warmup, rounds, kQueue); });
    failed += !u.ok + !q.ok + !z.ok + !t.ok + !tq.ok;
    std::printf("%-22s %12.1f %12.1f %12.1f %12.1f %12.1f %9.2fx\n", "W2 64 B median (us)",
                u.median, q.median, z.median, t.median, tq.median,
                u.median > 0 ? z.median / std::min(u.median, q.median) : 0.0);
    std::printf("%-22s %12.1f %12.1f %12.1f %12.1f %12.1f\n", "W2 64 B p99 (us)", u.p99, q.p99,
                z.p99, t.p99, tq.p99);
    // The client answering from its packet callback, as a callback library is used.
    Figures c =
        Median(reps, false, [&] { return NorvPingPongFromCallback(unixHost, warmup, rounds); });
    Figures ct =
        Median(reps, false, [&] { return NorvPingPongFromCallback(tcpHost, warmup, rounds); });
    failed += !c.ok + !ct.ok;
    std::printf("%-22s %12.1f %12s %12.1f %12.1f %12s %9.2fx\n", "W2 callback median (us)",
                c.median, "", z.median, ct.median, "", c.median > 0 ? z.median / c.median : 0.0);
    std::printf("%-22s %12.1f %12s %12.1f %12.1f\n", "W2 callback p99 (us)", c.p99, "", z.p99,
                ct.p99);
    unlink(("/tmp/norv-unix-bench-" + pid + ".ipc").c_str());
    if (failed != 0) {
        std::fprintf(stderr, "%d run(s) failed\n", failed);
        return 1;
    }
    return 0;
}
