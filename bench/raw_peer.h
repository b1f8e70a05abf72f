// A peer made of a plain socket, for the measuring programs (bench/, tests/probe/): it writes
// frames byte by byte as the library lays them out, so that a program can stall, cut or flood a
// channel where the library's own writers would not. Linux only, like the programs that use it.
#ifndef NORV_BENCH_RAW_PEER_H
#define NORV_BENCH_RAW_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace raw_peer {

// This process's resident memory (VmRSS of /proc/self/status) in KiB, or -1.
inline long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The 36-byte frame header (little-endian) of a payload of `length` bytes, value2 and value3 0.
inline std::string Header(uint64_t value1, uint64_t length) {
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

// A whole frame: the header and the payload.
inline std::string Frame(uint64_t value1, const std::string& payload) {
    return Header(value1, payload.size()) + payload;
}

// A blocking TCP connection to 127.0.0.1:port, close-on-exec; -1 on failure (errno says why).
inline int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        fd = -1;
    }
    return fd;
}

// Sends up to `want` bytes of filler in writes of at most `chunkBytes`, never blocking for good:
// stops once the socket took nothing for `stallMs` (the peer stopped reading) or failed.
// Returns the bytes sent.
inline uint64_t SendUntilStalled(int fd, uint64_t want, int stallMs, size_t chunkBytes) {
    const std::string chunk(chunkBytes, 'p');
    uint64_t sent = 0;
    while (sent < want) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, stallMs) <= 0) {
            break;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), want - sent));
        ssize_t got = send(fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        sent += static_cast<uint64_t>(got);
    }
    return sent;
}

}  // namespace raw_peer

#endif  // NORV_BENCH_RAW_PEER_H
