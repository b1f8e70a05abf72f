// Fan-in: many clients, one server. kClients client channels connect, and a thread each sends
// kPackets packets at the same time; the server's single packet callback sees all of them,
// checks that each connection's packets arrive in the order they were sent, and counts the
// clients that have gone. Ends by itself once every client has gone (or after 10 seconds).
#include <norv/ipc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "socket_layer.h"

namespace {

constexpr int kClients = 16;
constexpr int kPackets = 100;

// The packet callback runs on the server's one dispatch thread, so these need no lock of their
// own; the mutex is for main(), which waits on them.
std::mutex g_mutex;
std::condition_variable g_changed;
std::map<IPCSocket1*, uint32_t> g_next;  // per connection: the sequence number expected next
long g_packets = 0;
int g_gone = 0;
int g_out_of_order = 0;

int OnPacket(IPCPacket1* p) {
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        if (p->value1 == 0) {  // the end-of-connection packet: clients number from 1
            ++g_gone;
        } else {
            uint32_t& next = g_next[p->socket];
            g_out_of_order += p->value2 == next ? 0 : 1;
            next = p->value2 + 1;
            ++g_packets;
        }
    }
    g_changed.notify_one();
    std::free(p->data);
    std::free(p);
    return 0;
}

// One client's sending thread: kPackets packets on its own connection.
void SendAll(norv::IPCPacketChannel* channel, IPCSocket1* connection, int id, bool* ok) {
    char text[32];
    *ok = true;
    for (uint32_t seq = 0; *ok && seq < kPackets; ++seq) {
        int length = std::snprintf(text, sizeof text, "client %d packet %u", id, seq);
        IPCPacket1 packet{};
        packet.value1 = static_cast<uint64_t>(id);
        packet.value2 = seq;
        packet.data = text;
        packet.length = static_cast<uint64_t>(length);
        packet.socket = connection;
        *ok = channel->WritePacket(&packet);
    }
}

}  // namespace

int main() {
    SocketLayer sockets;  // Before every channel, gone after them.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    norv::IPCPacketChannel server;
    server.SetPAsycPacketCallback(OnPacket);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr) {
        std::fprintf(stderr, "fan-in: cannot listen\n");
        return 1;
    }
    int port = norv::IPCChannel::GetBoundPort(listener);

    // Connect one after another (the listen backlog, SOMAXCONN, would take a burst as well),
    // then all clients send at once.
    std::vector<std::unique_ptr<norv::IPCPacketChannel>> channels;
    std::vector<std::thread> senders;
    bool sent[kClients] = {};
    for (int id = 1; id <= kClients; ++id) {
        channels.push_back(std::make_unique<norv::IPCPacketChannel>());
        IPCSocket1* connection = channels.back()->CreateClient(port, "127.0.0.1");
        if (connection == nullptr) {
            std::fprintf(stderr, "fan-in: client %d cannot connect\n", id);
            break;
        }
        senders.emplace_back(SendAll, channels.back().get(), connection, id, &sent[id - 1]);
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    channels.clear();  // each client channel closes its connection after its last byte
    int failed = 0;
    for (bool ok : sent) {
        failed += ok ? 0 : 1;
    }

    std::unique_lock<std::mutex> hold(g_mutex);
    g_changed.wait_for(hold, std::chrono::seconds(10), [] { return g_gone == kClients; });
    std::printf(
        "%d clients, %ld packets received (%d expected), %d out of order, %d gone, %d "
        "failed to send\n",
        kClients, g_packets, kClients * kPackets, g_out_of_order, g_gone, failed);
    bool ok = failed == 0 && g_gone == kClients && g_packets == kClients * kPackets &&
              g_out_of_order == 0 && static_cast<int>(g_next.size()) == kClients;
    return ok ? 0 : 1;
}
