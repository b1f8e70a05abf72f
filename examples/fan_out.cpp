// Fan-out: a server sends every packet to every client. With a send queue and a send timeout, a
// client that stops reading costs the others nothing: its queue fills, one write to it times
// out and the server closes it, while the good clients get every packet at full speed.
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "socket_layer.h"

int main() {
    SocketLayer sockets;  // Before every channel, gone after them.
    constexpr int kPackets = 20000;
    std::atomic<IPCSocket1*> clients[3] = {};
    std::atomic<int> accepted{0};
    norv::IPCPacketChannel server;
    server.SetListenHandler([&](IPCServerListenData1* e) {
        int n = e->type == kListenAccepted ? accepted.load() : 3;
        if (n < 3)
            clients[n] = e->socket, accepted = n + 1;  // the accept thread alone
        return 0;
    });
    server.SetSendQueue(1024 * 1024);  // per connection
    server.SetSendTimeout(500);        // a full queue waits this long, then the write fails
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr)
        return 1;
    int port = norv::IPCChannel::GetBoundPort(listener);

    // Two clients that read, and one that stops: its callback blocks, and with a small queue
    // limit its receive thread stops reading, so TCP holds back the server's sends to it.
    std::atomic<long> got[2] = {{0}, {0}};
    std::atomic<bool> release{false};
    norv::IPCPacketChannel good[2], stalled;
    for (int i = 0; i < 2; ++i) {
        good[i].SetPacketHandler([&got, i](IPCPacket1* p) {
            got[i] += p->length > 0;
            std::free(p->data), std::free(p);
            return 0;
        });
        good[i].CreateClient(port, "127.0.0.1");
    }
    stalled.SetQueueLimit(64 * 1024);
    stalled.SetPacketHandler([&release](IPCPacket1* p) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::free(p->data), std::free(p);
        return 0;
    });
    stalled.CreateClient(port, "127.0.0.1");
    auto start = std::chrono::steady_clock::now();
    auto waited = [&start] { return std::chrono::steady_clock::now() - start; };
    while (accepted < 3 && waited() < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    start = std::chrono::steady_clock::now();
    char payload[1024] = "fan-out";
    int closed = 0;
    for (int n = 1; n <= kPackets; ++n) {
        for (std::atomic<IPCSocket1*>& client : clients) {
            IPCPacket1 p{static_cast<uint64_t>(n), 0, 0, payload, sizeof payload, client};
            if (p.socket != nullptr && !server.WritePacket(&p)) {
                std::printf("client fd=%d: write failed (errno %d): closed\n", p.socket->fd, errno);
                server.CloseClient(p.socket);  // its queue is written first, within a second
                client = nullptr, ++closed;
            }
        }
    }
    while ((got[0] < kPackets || got[1] < kPackets) && waited() < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double ms = std::chrono::duration<double, std::milli>(waited()).count();
    release = true;
    std::printf("good clients: %ld and %ld of %d packets in %.0f ms; %d stalled client closed\n",
                got[0].load(), got[1].load(), kPackets, ms, closed);
    return got[0] == kPackets && got[1] == kPackets && closed == 1 ? 0 : 1;
}
