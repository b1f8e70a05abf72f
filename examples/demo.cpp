// The library's main job in one program: a server and a client packet channel on 127.0.0.1.
// The client sends a few packets, the server echoes each one from its packet callback, and the
// client prints the echoes. Every listen event and packet is printed as it arrives; the program
// ends by itself once every echo came back (or after five seconds).
#include <norv/ipc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "socket_layer.h"

namespace {

constexpr int kPackets = 3;

norv::IPCPacketChannel* g_server = nullptr;
std::mutex g_mutex;
std::condition_variable g_done;
int g_echoes = 0;

const char* KindName(int type) {
    switch (type) {
        case kListenAccepting:
            return "accepting";
        case kListenAccepted:
            return "accepted";
        case kListenHeartbeatDue:
            return "heartbeat-due";
        case kListenHeartbeatTick:
            return "heartbeat-tick";
        case kListenMessage:
            return "message";
    }
    return "?";
}

// Listen callbacks may run on several threads at once: one printf per event keeps lines whole.
int OnServerEvent(IPCServerListenData1* e) {
    std::printf("[server event] %-10s fd=%d %s\n", KindName(e->type),
                e->socket != nullptr ? e->socket->fd : -1, e->message != nullptr ? e->message : "");
    return 0;
}

int OnClientEvent(IPCServerListenData1* e) {
    std::printf("[client event] %-10s fd=%d %s\n", KindName(e->type),
                e->socket != nullptr ? e->socket->fd : -1, e->message != nullptr ? e->message : "");
    return 0;
}

// Server's dispatch thread: print and echo. The packet is ours to free.
int OnServerPacket(IPCPacket1* p) {
    if (p->data == nullptr && p->length == 0 && p->value1 == 0 && p->value2 == 0 &&
        p->value3 == 0) {
        std::printf("[server packet] end of connection\n");
    } else {
        std::printf("[server packet] value1=%llu value2=%u value3=%u length=%llu \"%s\"\n",
                    static_cast<unsigned long long>(p->value1), p->value2, p->value3,
                    static_cast<unsigned long long>(p->length), p->data != nullptr ? p->data : "");
        g_server->WritePacket(p);
    }
    std::free(p->data);
    std::free(p);
    return 0;
}

int OnClientPacket(IPCPacket1* p) {
    std::printf("[client packet] echo value1=%llu length=%llu \"%s\"\n",
                static_cast<unsigned long long>(p->value1),
                static_cast<unsigned long long>(p->length), p->data != nullptr ? p->data : "");
    std::free(p->data);
    std::free(p);
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        ++g_echoes;
    }
    g_done.notify_one();
    return 0;
}

}  // namespace

int main() {
    SocketLayer sockets;  // Before every channel, gone after them.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    norv::IPCPacketChannel server;
    g_server = &server;
    server.SetPAsycServerListenCallback(OnServerEvent);
    server.SetPAsycPacketCallback(OnServerPacket);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr) {
        std::fprintf(stderr, "demo: could not listen on 127.0.0.1\n");
        return 1;
    }
    int port = norv::IPCChannel::GetBoundPort(listener);
    std::printf("server listening on 127.0.0.1:%d\n", port);

    norv::IPCPacketChannel client;
    client.SetPAsycServerListenCallback(OnClientEvent);
    client.SetPAsycPacketCallback(OnClientPacket);
    IPCSocket1* connection = client.CreateClient(port, "127.0.0.1");
    if (connection == nullptr) {
        std::fprintf(stderr, "demo: could not connect to 127.0.0.1:%d\n", port);
        return 1;
    }

    const char* texts[kPackets] = {"hello", "from the client", "goodbye"};
    for (int i = 0; i < kPackets; ++i) {
        IPCPacket1 packet{};
        packet.value1 = static_cast<uint64_t>(i + 1);
        packet.value2 = 100u + static_cast<uint32_t>(i);
        packet.value3 = 7;
        packet.data = const_cast<char*>(texts[i]);
        packet.length = std::strlen(texts[i]);
        packet.socket = connection;
        if (!client.WritePacket(&packet)) {
            std::fprintf(stderr, "demo: send failed\n");
            return 1;
        }
    }

    std::unique_lock<std::mutex> hold(g_mutex);
    bool all = g_done.wait_for(hold, std::chrono::seconds(5), [] { return g_echoes == kPackets; });
    hold.unlock();
    std::printf("%d of %d echoes received; closing\n", g_echoes, kPackets);
    client.Close();
    server.Close();
    return all ? 0 : 1;
}
