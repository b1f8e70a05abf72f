// norv_churn: a server's resident memory under connection churn. Client threads connect to one
// packet channel on 127.0.0.1, send a frame, wait for its echo and close, again and again; once
// a second the program prints the connections so far and the process's VmRSS. With --free the
// server channel sets SetFreeEndedRecords(true), so that every ended connection's record goes;
// with --queue=BYTES it sets SetSendQueue(BYTES), so that every connection has a send queue.
//
//   norv_churn [--seconds=S] [--threads=T] [--free] [--queue=BYTES]
//   prints: "churn t=<s> connections=<n> rss_kb=<kB>" once a second, then a summary line
//   "churn summary: free=<0|1> queue=<BYTES> seconds=<S> connections=<n> rss_first_kb=<kB>
//   rss_last_kb=<kB>
//    bytes_per_connection=<(last - first) / (n - n at 1 s)>"
#include <norv/ipc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "raw_peer.h"

namespace {

norv::IPCPacketChannel* g_server = nullptr;

int Echo(IPCPacket1* packet) {
    if (packet->length != 0) {
        g_server->WritePacket(packet);
    }
    std::free(packet->data);
    std::free(packet);
    return 0;
}

// One connection's life: connect, send, read the echo whole, close. False on any failure.
bool Cycle(int port, const std::string& frame) {
    int fd = raw_peer::Connect(port);
    if (fd < 0) {
        return false;
    }
    bool ok =
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    size_t got = 0;
    char buffer[256];
    while (ok && got < frame.size()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            ok = false;
            break;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    int threads = 4;
    bool freeRecords = false;
    uint64_t queueBytes = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--seconds=", 0) == 0) {
            seconds = std::atoi(arg.c_str() + 10);
        } else if (arg.rfind("--threads=", 0) == 0) {
            threads = std::atoi(arg.c_str() + 10);
        } else if (arg == "--free") {
            freeRecords = true;
        } else if (arg.rfind("--queue=", 0) == 0) {
            queueBytes = std::strtoull(arg.c_str() + 8, nullptr, 10);
        } else {
            std::fprintf(stderr,
                         "usage: norv_churn [--seconds=S] [--threads=T] [--free] "
                         "[--queue=BYTES]\n");
            return 2;
        }
    }
    norv::IPCPacketChannel server;
    g_server = &server;
    if (freeRecords) {
        server.SetFreeEndedRecords(true);
    }
    server.SetSendQueue(queueBytes);
    server.SetPAsycPacketCallback(Echo);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr) {
        std::perror("CreateServer");
        return 1;
    }
    const int port = norv::IPCChannel::GetBoundPort(listener);
    const std::string frame = raw_peer::Frame(1, std::string(32, 'c'));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (Cycle(port, frame)) {
                    connections.fetch_add(1, std::memory_order_relaxed);
                } else {
                    failures.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    long firstKb = 0;
    uint64_t firstConnections = 0;
    long lastKb = 0;
    auto start = std::chrono::steady_clock::now();
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        lastKb = raw_peer::ResidentKb();
        uint64_t n = connections.load();
        if (s == 1) {
            firstKb = lastKb;
            firstConnections = n;
        }
        std::printf("churn t=%d connections=%llu rss_kb=%ld\n", s,
                    static_cast<unsigned long long>(n), lastKb);
        std::fflush(stdout);
    }
    stop.store(true);
    for (std::thread& client : clients) {
        client.join();
    }
    uint64_t total = connections.load();
    double perConnection = total > firstConnections
                               ? 1024.0 * static_cast<double>(lastKb - firstKb) /
                                     static_cast<double>(total - firstConnections)
                               : 0.0;
    std::printf(
        "churn summary: free=%d queue=%llu seconds=%d connections=%llu failures=%llu "
        "rss_first_kb=%ld rss_last_kb=%ld bytes_per_connection=%.1f\n",
        freeRecords ? 1 : 0, static_cast<unsigned long long>(queueBytes), seconds,
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(failures.load()),
        firstKb, lastKb, perConnection);
    return 0;
}
