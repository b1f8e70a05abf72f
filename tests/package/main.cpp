// A consumer of the installed library: one packet from a client channel to a server channel on
// 127.0.0.1. Exits 0 once the packet arrived intact, 1 otherwise (or after five seconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <norv/ipc.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_mutex;
std::condition_variable g_arrived;
bool g_ok = false;
bool g_done = false;

// Dispatch thread of the server channel; the packet and its payload are ours to free.
int OnPacket(IPCPacket1* p) {
    bool ok = p->value1 == 7 && p->length == 5 && p->data != nullptr &&
              std::memcmp(p->data, "hello", 5) == 0;
    bool end = p->data == nullptr && p->length == 0;
    std::free(p->data);
    std::free(p);
    if (!end) {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_ok = ok;
        g_done = true;
        g_arrived.notify_one();
    }
    return 0;
}

}  // namespace

int main() {
    norv::IPCPacketChannel server;
    server.SetPAsycPacketCallback(OnPacket);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr) {
        std::fprintf(stderr, "consumer: cannot listen\n");
        return 1;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(listener->fd, reinterpret_cast<sockaddr*>(&bound), &size);

    norv::IPCPacketChannel client;
    IPCSocket1* connection = client.CreateClient(ntohs(bound.sin_port), "127.0.0.1");
    if (connection == nullptr) {
        std::fprintf(stderr, "consumer: cannot connect\n");
        return 1;
    }
    IPCPacket1 packet{};
    packet.value1 = 7;
    packet.data = const_cast<char*>("hello");
    packet.length = 5;
    packet.socket = connection;
    if (!client.WritePacket(&packet)) {
        std::fprintf(stderr, "consumer: send failed\n");
        return 1;
    }
    std::unique_lock<std::mutex> hold(g_mutex);
    g_arrived.wait_for(hold, std::chrono::seconds(5), [] { return g_done; });
    std::printf("consumer: %s\n", g_ok ? "packet received" : "no packet");
    return g_ok ? 0 : 1;
}
