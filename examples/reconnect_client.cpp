// A client that keeps sending across a server restart. With SetReconnect the library makes the
// connection again; with a send queue the packets written while the server is down are queued
// (the writes give true) and go out first on the new connection, so none of them is lost.
#include <norv/ipc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "socket_layer.h"

namespace {
std::atomic<long> g_received{0};  // packets that reached a server, either run of it
std::atomic<bool> g_ended{false};

// A server run on port (0: the system picks one), counting the packets it receives.
std::unique_ptr<norv::IPCPacketChannel> StartServer(int* port) {
    auto server = std::make_unique<norv::IPCPacketChannel>();
    server->SetPacketHandler([](IPCPacket1* p) {
        g_received += p->length > 0;
        std::free(p->data), std::free(p);
        return 0;
    });
    IPCSocket1* listener = server->CreateServer(*port, "127.0.0.1");
    *port = listener != nullptr ? norv::IPCChannel::GetBoundPort(listener) : -1;
    return listener != nullptr ? std::move(server) : nullptr;
}

// Waits up to 5 s for done() to hold.
template <class Done>
bool WaitFor(Done done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace
int main() {
    SocketLayer sockets;  // Before every channel, gone after them.
    int port = 0;
    auto server = StartServer(&port);
    std::atomic<bool> reconnected{false};
    norv::IPCPacketChannel client;
    client.SetListenHandler([&reconnected](IPCServerListenData1* e) {
        if (e->type == kListenReconnected)
            reconnected = true;
        return 0;
    });
    client.SetPacketHandler([](IPCPacket1* p) {  // the end of the first connection
        g_ended = g_ended || p->length == 0;
        std::free(p->data), std::free(p);
        return 0;
    });
    client.SetReconnect(50, 1000);     // first try after 50 ms, then doubling up to 1 s
    client.SetSendQueue(1024 * 1024);  // writes wait here while there is no connection
    IPCSocket1* connection = server ? client.CreateClient(port, "127.0.0.1") : nullptr;
    if (connection == nullptr)
        return 1;
    int sent = 0;
    char text[] = "hello again";
    for (int i = 1; i <= 200; ++i) {
        if (i == 101) {  // the server restarts halfway, once it has the first 100
            WaitFor([] { return g_received == 100; });
            server.reset();
            if (!WaitFor([] { return g_ended.load(); }))
                return 1;
        }
        IPCPacket1 p{static_cast<uint64_t>(i), 0, 0, text, sizeof text, connection};
        sent += client.WritePacket(&p);  // true: queued, it goes out once connected again
    }
    server = StartServer(&port);
    bool again = server && WaitFor([&reconnected] { return reconnected.load(); });
    WaitFor([] { return g_received == 200; });
    std::printf("%d of 200 writes gave true, %ld packets received, reconnected: %s\n", sent,
                g_received.load(), again ? "yes" : "no");
    return sent == 200 && g_received == 200 && again ? 0 : 1;
}
