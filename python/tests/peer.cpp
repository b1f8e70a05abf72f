// The C++ peer of the Python module's interop tests.
//
//   norv_py_peer serve
//       Listens on 127.0.0.1 (a port the system picks, printed as "port N"), sends every packet
//       back unchanged on its connection, prints "end" when its first connection ends, and exits.
//   norv_py_peer client PORT CASE...
//       Connects to 127.0.0.1:PORT, sends one packet per CASE ("value1:value2:value3:length",
//       payload byte i = ((i % 251) * 7 + length) % 251), waits up to 60 s for as many echoes,
//       checks each against what it sent, in order, and prints "ok N" (status 0) or what differed
//       (status 1).
#include <norv/ipc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

struct Case {
    uint64_t value1;
    uint32_t value2;
    uint16_t value3;
    uint64_t length;
};

std::vector<char> Payload(uint64_t length) {
    std::vector<char> bytes(length);
    for (uint64_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(((i % 251) * 7 + length) % 251);
    }
    return bytes;
}

// Tells the end of a connection from an empty packet of zero values: the receive thread queues a
// marker (data set, length 0: no received packet has that) right before the end-of-connection
// packet.
class Peer : public norv::IPCPacketChannel {
  public:
    ~Peer() override { StopThreads(); }
    void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) override {
        if (data == nullptr) {
            auto* marker = static_cast<IPCPacket1*>(std::calloc(1, sizeof(IPCPacket1)));
            marker->data = static_cast<char*>(std::calloc(1, 1));
            marker->socket = socket;
            PushPacket(marker);
        }
        norv::IPCPacketChannel::ProcessReceiveData(socket, data, len);
    }
};

bool IsMarker(const IPCPacket1* p) {
    return p->length == 0 && p->data != nullptr;
}

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_ended = false;
std::vector<IPCPacket1*> g_echoes;

int Serve() {
    Peer server;
    std::set<IPCSocket1*> ending;  // Dispatch thread only.
    server.SetPacketHandler([&](IPCPacket1* p) {
        if (IsMarker(p)) {
            ending.insert(p->socket);
        } else if (ending.erase(p->socket) != 0) {
            std::lock_guard<std::mutex> hold(g_mutex);
            g_ended = true;
            g_changed.notify_all();
        } else if (!server.WritePacket(p)) {
            std::fprintf(stderr, "peer: echo failed: %s\n", std::strerror(errno));
        }
        std::free(p->data);
        std::free(p);
        return 0;
    });
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr) {
        std::perror("peer: listen");
        return 1;
    }
    std::printf("port %d\n", norv::IPCChannel::GetBoundPort(listener));
    std::fflush(stdout);
    std::unique_lock<std::mutex> hold(g_mutex);
    if (!g_changed.wait_for(hold, std::chrono::seconds(120), [] { return g_ended; })) {
        std::fprintf(stderr, "peer: no end within 120 s\n");
        return 1;
    }
    std::printf("end\n");
    return 0;
}

int Client(int port, const std::vector<Case>& cases) {
    Peer client;
    client.SetPacketHandler([](IPCPacket1* p) {
        if (IsMarker(p) || p->socket == nullptr) {
            std::free(p->data);
            std::free(p);
            return 0;
        }
        std::lock_guard<std::mutex> hold(g_mutex);
        g_echoes.push_back(p);
        g_changed.notify_all();
        return 0;
    });
    IPCSocket1* connection = client.CreateClient(port, "127.0.0.1");
    if (connection == nullptr) {
        std::perror("peer: connect");
        return 1;
    }
    for (const Case& c : cases) {
        std::vector<char> payload = Payload(c.length);
        IPCPacket1 p{};
        p.value1 = c.value1;
        p.value2 = c.value2;
        p.value3 = c.value3;
        p.data = payload.data();
        p.length = c.length;
        p.socket = connection;
        if (!client.WritePacket(&p)) {
            std::perror("peer: send");
            return 1;
        }
    }
    std::unique_lock<std::mutex> hold(g_mutex);
    if (!g_changed.wait_for(hold, std::chrono::seconds(60),
                            [&] { return g_echoes.size() >= cases.size(); })) {
        std::fprintf(stderr, "peer: %zu of %zu echoes within 60 s\n", g_echoes.size(),
                     cases.size());
        return 1;
    }
    int failed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const IPCPacket1* e = g_echoes[i];
        std::vector<char> payload = Payload(c.length);
        if (e->value1 != c.value1 || e->value2 != c.value2 || e->value3 != c.value3 ||
            e->length != c.length ||
            (c.length > 0 && std::memcmp(e->data, payload.data(), c.length) != 0)) {
            std::printf("case %zu differs: %llu:%u:%u:%llu came back\n", i,
                        static_cast<unsigned long long>(e->value1), e->value2, e->value3,
                        static_cast<unsigned long long>(e->length));
            failed = 1;
        }
    }
    for (IPCPacket1* e : g_echoes) {
        std::free(e->data);
        std::free(e);
    }
    g_echoes.clear();
    if (failed == 0) {
        std::printf("ok %zu\n", cases.size());
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
        return Serve();
    }
    if (argc >= 3 && std::strcmp(argv[1], "client") == 0) {
        std::vector<Case> cases;
        for (int i = 3; i < argc; ++i) {
            unsigned long long v1 = 0, len = 0;
            unsigned v2 = 0, v3 = 0;
            if (std::sscanf(argv[i], "%llu:%u:%u:%llu", &v1, &v2, &v3, &len) != 4) {
                std::fprintf(stderr, "peer: bad case %s\n", argv[i]);
                return 2;
            }
            cases.push_back({v1, static_cast<uint32_t>(v2), static_cast<uint16_t>(v3), len});
        }
        return Client(std::atoi(argv[2]), cases);
    }
    std::fprintf(stderr, "usage: norv_py_peer serve | client PORT CASE...\n");
    return 2;
}
