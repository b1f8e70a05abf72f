// norv_stalled: the memory a packet channel holds for frames still arriving. Peers connect to
// one packet channel on 127.0.0.1 (default queue limit), each announces a large frame and sends
// part of it, then stalls; the program prints what the peers got to send, the process's VmRSS,
// and whether a good peer that then sends one small frame is served (its echo arrives).
//
//   norv_stalled [--peers=N] [--announce-mb=A] [--send-mb=S]
//   defaults: 40 peers, each announcing 1024 MiB and sending up to 30 MiB
//   prints: "stalled peers=<N> announced_mb=<A> sent_mb=<total> rss_mb=<MiB> good_peer=<served in
//   <ms> ms | not served>"
#include <norv/ipc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "raw_peer.h"

namespace {

using raw_peer::Connect;
using raw_peer::Header;
using raw_peer::ResidentKb;

using Clock = std::chrono::steady_clock;

norv::IPCPacketChannel* g_server = nullptr;

int Echo(IPCPacket1* packet) {
    if (packet->length != 0 && packet->length < 1024) {
        g_server->WritePacket(packet);
    }
    std::free(packet->data);
    std::free(packet);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int peers = 40;
    uint64_t announceMb = 1024;
    uint64_t sendMb = 30;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--peers=", 0) == 0) {
            peers = std::atoi(arg.c_str() + 8);
        } else if (arg.rfind("--announce-mb=", 0) == 0) {
            announceMb = std::strtoull(arg.c_str() + 14, nullptr, 10);
        } else if (arg.rfind("--send-mb=", 0) == 0) {
            sendMb = std::strtoull(arg.c_str() + 10, nullptr, 10);
        } else {
            std::fprintf(stderr,
                         "usage: norv_stalled [--peers=N] [--announce-mb=A] [--send-mb=S]\n");
            return 2;
        }
    }
    norv::IPCPacketChannel server;
    g_server = &server;
    server.SetPAsycPacketCallback(Echo);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr) {
        std::perror("CreateServer");
        return 1;
    }
    const int port = norv::IPCChannel::GetBoundPort(listener);
    std::vector<int> fds;
    uint64_t sent = 0;
    const std::string header = Header(7, announceMb << 20);
    for (int i = 0; i < peers; ++i) {
        int fd = Connect(port);
        if (fd < 0) {
            std::perror("connect");
            return 1;
        }
        fds.push_back(fd);
        send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        sent += raw_peer::SendUntilStalled(fd, sendMb << 20, 500, 64 * 1024);
    }
    long rssKb = ResidentKb();

    // A good peer: one small frame, then its echo.
    int good = Connect(port);
    std::string frame = Header(9, 5) + "hello";
    auto start = Clock::now();
    send(good, frame.data(), frame.size(), MSG_NOSIGNAL);
    size_t got = 0;
    char buffer[64];
    while (got < frame.size() && Clock::now() - start < std::chrono::seconds(5)) {
        pollfd p{good, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = recv(good, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    long servedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    std::printf("stalled peers=%d announced_mb=%llu sent_mb=%llu rss_mb=%ld good_peer=", peers,
                static_cast<unsigned long long>(announceMb),
                static_cast<unsigned long long>(sent >> 20), rssKb / 1024);
    if (got >= frame.size()) {
        std::printf("served in %ld ms\n", servedMs);
    } else {
        std::printf("not served\n");
    }
    close(good);
    for (int fd : fds) {
        close(fd);
    }
    return 0;
}
