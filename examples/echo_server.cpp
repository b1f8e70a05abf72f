// An echo server: every packet that arrives is sent back, unchanged, on its own connection.
//
//   norv_echo_server [--once] [PORT]
//
// Listens on 127.0.0.1:PORT (0 or nothing: a port the system chooses) and prints the bound port
// on its first line. With --once it ends by itself when its first client has gone; otherwise it
// runs until it is killed (Ctrl-C).
#include <norv/ipc.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "socket_layer.h"

namespace {

norv::IPCPacketChannel* g_channel = nullptr;
bool g_once = false;
std::mutex g_mutex;
std::condition_variable g_finished;
bool g_done = false;

// The dispatch thread runs this, one packet at a time. No library lock is held, so sending from
// here is fine. The packet and its payload are ours: free() both, whatever happens.
int OnPacket(IPCPacket1* p) {
    bool ended =
        p->data == nullptr && p->length == 0 && p->value1 == 0 && p->value2 == 0 && p->value3 == 0;
    if (ended) {
        std::printf("client fd=%d has gone\n", p->socket->fd);
        if (g_once) {
            std::lock_guard<std::mutex> hold(g_mutex);
            g_done = true;
            g_finished.notify_one();
        }
    } else {
        std::printf("echo value1=%llu length=%llu \"%s\"\n",
                    static_cast<unsigned long long>(p->value1),
                    static_cast<unsigned long long>(p->length), p->data != nullptr ? p->data : "");
        // p->socket is the connection the packet arrived on: the echo goes back on it.
        if (!g_channel->WritePacket(p)) {
            std::printf("echo failed: the client has gone\n");
        }
    }
    std::free(p->data);
    std::free(p);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SocketLayer sockets;  // Before every channel, gone after them.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0) {
            g_once = true;
        } else {
            char* end = nullptr;
            long value = std::strtol(argv[i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 0 || value > 65535) {
                std::fprintf(stderr, "usage: norv_echo_server [--once] [PORT] (PORT 0 .. 65535)\n");
                return 1;
            }
            port = static_cast<int>(value);
        }
    }

    norv::IPCPacketChannel server;
    g_channel = &server;
    server.SetPAsycPacketCallback(OnPacket);
    IPCSocket1* listener = server.CreateServer(port, "127.0.0.1");
    if (listener == nullptr) {
        std::fprintf(stderr, "echo server: cannot listen on 127.0.0.1:%d: %s\n", port,
                     std::strerror(errno));  // errno says why: EADDRINUSE, ...
        return 1;
    }
    std::printf("echo server listening on 127.0.0.1:%d\n",
                norv::IPCChannel::GetBoundPort(listener));

    std::unique_lock<std::mutex> hold(g_mutex);
    g_finished.wait(hold, [] { return g_done; });
    return 0;
}  // ~IPCPacketChannel closes the channel and waits for its threads
