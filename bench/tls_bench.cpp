// norv_tls_bench: TLS against plaintext on the same run, on 127.0.0.1, with the packet channel.
//
//   throughput  one connection, one sender thread, N packets of 64 B, 1 KiB and 64 KiB (and
//               1 KiB in WritePackets batches of 64); from the first send to the last packet
//               delivered, plain then TLS
//   ping-pong   64 B, the server's callback echoes; median round trip, plain then TLS
//   handshakes  a TLS client in a child process connects and closes again and again; the
//               listening process's CPU time per handshake gives handshakes per second per core
//               (server certificate only, then mutual TLS), with full handshakes, then with
//               session resumption (each reconnect offers the ticket of the one before); the
//               wall clock gives the reconnects per second of that one client
//
// Certificates: ECDSA P-256, made with the openssl command line in a scratch directory (or
// --pki=DIR with ca.crt, server.crt/key, client.crt/key); mutual TLS. Every run is bounded in
// messages and in time. Usage: norv_tls_bench [--quick] [--handshakes] [--size=N] [--pki=DIR]
// (--handshakes: the handshake count alone; --size=N: the throughput rows of N-byte packets
// alone, for a profile)
#include <norv/ipc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs each measurement in turn over loopback channels and prints one line per result, or plays
// the connecting client when started with a port. Throughput and round-trip runs each build a
// fresh pair of channels, whose packet handlers count arrivals in a shared sink under its mutex
// while the measuring thread sends and then waits on that count. The handshake run keeps only the
// listener here and starts this same program as a child for the connecting side. The certificate
// directory has to be settled before any TLS options are built, and the child receives it on its
// command line.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Meeting point of the handler threads and the measuring thread. The count and the time of the
// latest arrival change together under the mutex, so a reader holding it sees a matching pair.
struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t received = 0;
    Clock::time_point last;
};

std::string g_pki;
bool g_quick = false;
bool g_handshakesOnly = false;
size_t g_size = 0;  // --size=N: the throughput rows of that packet size alone (then no others).

// Each openssl step is chained with &&, so the first failure stops the script and makes the result
// false. The directory name is handed out before the script runs.
bool MakePki(std::string* dir) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/norv-tls-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return false;
    }
    *dir = pattern;
    // With -nodes the private keys are stored without a passphrase, so neither openssl nor a
    // channel has to ask for one.
    std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::string script = "cd " + *dir + " && openssl req -x509 " + ec +
                         " -keyout ca.key -subj /CN=ca -days 2 -out ca.crt && printf "
                         "'subjectAltName=IP:127.0.0.1\\n' >server.ext && "
                         "openssl req -new " +
                         ec +
                         " -keyout server.key -subj /CN=server -out "
                         "server.csr && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
                         "-CAcreateserial -days 2 -extfile server.ext -out server.crt && "
                         "openssl req -new " +
                         ec +
                         " -keyout client.key -subj /CN=client -out "
                         "client.csr && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key "
                         "-CAcreateserial -days 2 -out client.crt";
    // The parentheses run the whole chain in a subshell, so the redirection silences every step
    // and not just the last.
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// Both roles name the same CA file, since one CA signed both certificates; only the certificate
// and key differ by role.
norv::IPCTlsOptions Options(const char* who) {
    norv::IPCTlsOptions o;
    o.certificateFile = g_pki + "/" + who + ".crt";
    o.keyFile = g_pki + "/" + who + ".key";
    o.caFile = g_pki + "/ca.crt";
    return o;
}

// A server and a client channel joined by one connection; TLS on both when tls.
struct Pair {
    Sink sink;
    std::unique_ptr<norv::IPCPacketChannel> server = std::make_unique<norv::IPCPacketChannel>();
    std::unique_ptr<norv::IPCPacketChannel> client = std::make_unique<norv::IPCPacketChannel>();
    IPCSocket1* connection = nullptr;

    Pair(bool tls, bool echo) {
        norv::IPCPacketChannel* srv = server.get();
        server->SetPacketHandler([this, srv, echo](IPCPacket1* p) {
            // The packet that marks the end of a connection has no data and a zero value1, so it
            // is neither echoed nor counted. The senders here set value1 to 1 to stay clear of
            // that pattern.
            if (p->data != nullptr || p->value1 != 0) {
                if (echo) {
                    // The packet still names the connection it arrived on, so writing it back
                    // unchanged returns it to its sender. Nothing is counted here: in echo mode
                    // only the client's handler counts, which makes the sink a count of completed
                    // round trips.
                    srv->WritePacket(p);
                } else {
                    std::lock_guard<std::mutex> hold(sink.mutex);
                    ++sink.received;
                    sink.last = Clock::now();
                    sink.changed.notify_all();
                }
            }
            // The handler owns the packet and its payload, so both are freed on every path, the
            // end marker included.
            std::free(p->data);
            std::free(p);
            return 0;
        });
        client->SetPacketHandler([this](IPCPacket1* p) {
            if (p->data != nullptr || p->value1 != 0) {
                std::lock_guard<std::mutex> hold(sink.mutex);
                ++sink.received;
                sink.last = Clock::now();
                sink.changed.notify_all();
            }
            std::free(p->data);
            std::free(p);
            return 0;
        });
        // TLS is set on both channels before either one listens or connects, so the listener and
        // the connection are created with it in place.
        if (tls) {
            norv::IPCTlsOptions s = Options("server"), c = Options("client");
            if (!server->SetTls(&s) || !client->SetTls(&c)) {
                std::fprintf(stderr, "SetTls failed: %s\n", std::strerror(errno));
                std::exit(1);
            }
        }
        // Port 0 lets the system pick a free port, which the client then reads back from the
        // listener.
        IPCSocket1* listener = server->CreateServer(0, "127.0.0.1");
        if (listener == nullptr) {
            std::exit(1);
        }
        connection = client->CreateClient(norv::IPCChannel::GetBoundPort(listener), "127.0.0.1");
        if (connection == nullptr) {
            std::fprintf(stderr, "connect failed: %s\n", std::strerror(errno));
            std::exit(1);
        }
    }
    ~Pair() {
        // Both channels go while the sink still exists, because their handlers lock it through
        // this object.
        client.reset();
        server.reset();
    }
};

// Packets per second and MB/s of one stream of count packets of size bytes.
void Throughput(bool tls, size_t size, uint64_t count, size_t batch) {
    Pair pair(tls, false);
    std::string payload(size, 'x');
    std::vector<IPCPacket1> packets(batch);
    std::vector<IPCPacket1*> pointers;
    for (auto& p : packets) {
        // All descriptors share one payload buffer and are reused for every send. The vector was
        // sized beforehand and does not grow, so the stored pointers stay valid.
        p = IPCPacket1{1, 0, 0, payload.data(), payload.size(), pair.connection};
        pointers.push_back(&p);
    }
    auto start = Clock::now();
    // Only whole batches are sent, so the total can pass count: 6000 packets in batches of 64 take
    // 94 calls and send 6016. The wait below therefore tests for at least count.
    for (uint64_t sent = 0; sent < count; sent += batch) {
        bool ok = batch == 1 ? pair.client->WritePacket(&packets[0])
                             : pair.client->WritePackets(pointers.data(), pointers.size());
        if (!ok) {
            std::fprintf(stderr, "send failed\n");
            return;
        }
    }
    // Declared after the pair, this lock is released before the pair is destroyed, so handlers
    // still running during shutdown can take the mutex.
    std::unique_lock<std::mutex> hold(pair.sink.mutex);
    bool all = pair.sink.changed.wait_for(hold, std::chrono::seconds(30),
                                          [&] { return pair.sink.received >= count; });
    // The interval ends at the last counted arrival, not at this thread's wake-up. For example,
    // 1,000,000 packets of 64 bytes in 0.5 s give 2,000,000 packets/s and 128 MB/s, counting
    // payload bytes only.
    double secs = std::chrono::duration<double>(pair.sink.last - start).count();
    std::printf(
        "throughput %-5s size=%-6zu batch=%-3zu packets=%-8llu %10.0f packets/s %8.1f MB/s%s\n",
        tls ? "tls" : "plain", size, batch, static_cast<unsigned long long>(count),
        static_cast<double>(pair.sink.received) / secs,
        static_cast<double>(pair.sink.received) * static_cast<double>(size) / secs / 1e6,
        all ? "" : " (timed out)");
}

void PingPong(bool tls, int rounds) {
    Pair pair(tls, true);
    std::string payload(64, 'p');
    IPCPacket1 packet{1, 0, 0, payload.data(), payload.size(), pair.connection};
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        uint64_t before;
        {
            std::lock_guard<std::mutex> hold(pair.sink.mutex);
            // The count is taken before the send, so an echo that arrives before the wait begins
            // still satisfies the condition.
            before = pair.sink.received;
        }
        pair.client->WritePacket(&packet);
        std::unique_lock<std::mutex> hold(pair.sink.mutex);
        if (!pair.sink.changed.wait_for(hold, std::chrono::seconds(5),
                                        [&] { return pair.sink.received > before; })) {
            std::fprintf(stderr, "no echo\n");
            return;
        }
        // The sample runs until this thread is awake again, so it includes the handover from the
        // handler thread.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Sorting lets the percentiles be read by index: with 200 rounds the median is element 100 and
    // the 99th percentile is element 198.
    std::sort(us.begin(), us.end());
    std::printf("ping-pong  %-5s size=64    rounds=%-6d median %6.1f us  p99 %6.1f us\n",
                tls ? "tls" : "plain", rounds, us[us.size() / 2], us[us.size() * 99 / 100]);
}

// Sums user and system time over all threads of this process. Child processes are not included, so
// a difference of two readings charges only the server's side.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The client role (--client=PORT): count connects and closes, mutual TLS with --mutual. Exit
// status 0 when every one was made.
int RunClients(int port, int count, bool mutual, bool resume) {
    norv::IPCPacketChannel client;
    norv::IPCTlsOptions c = Options("client");
    c.resumption = resume;
    if (!mutual) {
        c.certificateFile.clear();
        c.keyFile.clear();
    }
    if (!client.SetTls(&c)) {
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        IPCSocket1* record = client.CreateClient(port, "127.0.0.1");
        if (record == nullptr) {
            return 1;
        }
        client.CloseClient(record);
    }
    return 0;
}

// The listener's CPU per handshake: the clients run in a child process, so that only the
// server's work counts here. resume: session resumption on both sides (a reconnect offers
// the ticket of the connection before), else every handshake is full.
void Handshakes(int count, bool mutual, bool resume) {
    std::mutex mutex;
    std::condition_variable changed;
    int accepted = 0;
    auto server = std::make_unique<norv::IPCPacketChannel>();
    server->SetListenHandler([&](IPCServerListenData1* e) {
        if (e->type == kListenAccepted) {
            std::lock_guard<std::mutex> hold(mutex);
            ++accepted;
            changed.notify_all();
        }
        return 0;
    });
    server->SetPacketHandler([](IPCPacket1* p) {
        std::free(p->data);
        std::free(p);
        return 0;
    });
    norv::IPCTlsOptions s = Options("server");
    s.resumption = resume;
    if (!mutual) {
        s.verifyPeer = norv::kTlsVerifyNone;
    }
    if (!server->SetTls(&s)) {
        return;
    }
    IPCSocket1* listener = server->CreateServer(0, "127.0.0.1");
    const int port = norv::IPCChannel::GetBoundPort(listener);
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    // A fresh process (not a fork of this one, whose other threads may hold locks) runs the
    // clients: this program again, in its client role.
    std::vector<std::string> args = {"/proc/self/exe", "--client=" + std::to_string(port),
                                     "--count=" + std::to_string(count), "--pki=" + g_pki};
    if (mutual) {
        args.push_back("--mutual");
    }
    if (resume) {
        args.push_back("--resume");
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start the client process\n");
        return;
    }
    int status = 0;
    waitpid(child, &status, 0);
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait_for(hold, std::chrono::seconds(30), [&] { return accepted >= count; });
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    std::printf(
        "handshakes %-6s %-7s count=%-6d server CPU %.3f ms each: %6.0f handshakes/s per "
        "core (%.0f reconnects/s of one client on the wall clock, client in another "
        "process)%s\n",
        mutual ? "mutual" : "server", resume ? "resumed" : "full", count, cpu * 1000 / count,
        count / cpu, count / wall,
        WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (client failed)");
    server.reset();
}

}  // namespace

int main(int argc, char** argv) {
    int clientPort = 0;
    int clientCount = 0;
    bool clientMutual = false;
    bool clientResume = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--client=", 0) == 0) {
            clientPort = std::atoi(a.c_str() + 9);
        } else if (a.rfind("--count=", 0) == 0) {
            clientCount = std::atoi(a.c_str() + 8);
        } else if (a == "--mutual") {
            clientMutual = true;
        } else if (a == "--resume") {
            clientResume = true;
        } else if (a == "--quick") {
            g_quick = true;
        } else if (a == "--handshakes") {
            g_handshakesOnly = true;
        } else if (a.rfind("--size=", 0) == 0) {
            g_size = static_cast<size_t>(std::atol(a.c_str() + 7));
        } else if (a.rfind("--pki=", 0) == 0) {
            g_pki = a.substr(6);
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--handshakes] [--size=N] [--pki=DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    if (clientPort != 0) {
        return RunClients(clientPort, clientCount, clientMutual, clientResume);
    }
    bool made = false;
    if (g_pki.empty()) {
        if (!MakePki(&g_pki)) {
            std::printf("norv_tls_bench: openssl could not make the certificates; skipped\n");
            return 0;
        }
        made = true;
    }
    norv::IPCTlsOptions probe = Options("server");
    norv::IPCPacketChannel check;
    if (!check.SetTls(&probe)) {
        std::printf("norv_tls_bench: this library has no TLS (%s); skipped\n",
                    std::strerror(errno));
        return 0;
    }
    const uint64_t scale = g_quick ? 100 : 1;
    struct Row {
        size_t size;
        uint64_t count;
        size_t batch;
    } rows[] = {{64, 1000000, 1}, {1024, 600000, 1}, {65536, 30000, 1}, {1024, 600000, 64}};
    for (const Row& r : rows) {
        for (bool tls : {false, true}) {
            if (!g_handshakesOnly && (g_size == 0 || g_size == r.size)) {
                Throughput(tls, r.size, std::max<uint64_t>(r.count / scale, r.batch), r.batch);
            }
        }
    }
    if (g_size != 0) {
        return 0;
    }
    for (bool tls : {false, true}) {
        if (!g_handshakesOnly) {
            PingPong(tls, g_quick ? 200 : 20000);
        }
    }
    for (bool resume : {false, true}) {
        for (bool mutual : {false, true}) {
            Handshakes(g_quick ? 20 : 2000, mutual, resume);
        }
    }
    if (made) {
        std::system(("rm -rf '" + g_pki + "'").c_str());
    }
    return 0;
}
