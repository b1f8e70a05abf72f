// norv_stalled: the memory a packet channel holds for frames still arriving. Peers connect to
// one packet channel on 127.0.0.1 (default queue limit), each announces a large frame and sends
// part of it, then stalls; the program prints what the peers got to send, the process's VmRSS,
// and whether a good peer that then sends one small frame is served (its echo arrives).
//
//   norv_stalled [--peers=N] [--announce-mb=A] [--send-mb=S]
//   defaults: 40 peers, each announcing 1024 MiB and sending up to 30 MiB
//   prints: "stalled peers=<N> announced_mb=<A> sent_mb=<total> rss_mb=<MiB> good_peer=<served in
//   <ms> ms | not served>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <norv/ipc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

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

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

std::string Header(uint64_t value1, uint64_t length) {
    std::string frame("kCommand\x01\x02\x03\x04\x05\x06", 14);
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            frame.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    put(value1, 8);
    put(0, 4);
    put(0, 2);
    put(length, 8);
    return frame;
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Sends up to want bytes; stops once the socket took nothing for stallMs. Returns bytes sent.
uint64_t SendUntilStalled(int fd, uint64_t want, int stallMs) {
    static const std::string chunk(64 * 1024, 'p');
    uint64_t sent = 0;
    while (sent < want) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, stallMs) <= 0) {
            break;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), want - sent));
        ssize_t got = send(fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (got <= 0) {
            if (got < 0 && errno == EAGAIN) {
                continue;
            }
            break;
        }
        sent += static_cast<uint64_t>(got);
    }
    return sent;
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
        sent += SendUntilStalled(fd, sendMb << 20, 500);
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
