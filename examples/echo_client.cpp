// An echo client: sends each TEXT as one packet and waits until every echo came back.
//
//   norv_echo_client HOST PORT [TEXT...]
//
// Exits 0 when every echo came back equal to what was sent, 1 otherwise (or after 5 seconds).
#include <norv/ipc.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "socket_layer.h"

namespace {

std::vector<std::string> g_texts;
std::mutex g_mutex;  // guards g_echoes and g_wrong
std::condition_variable g_arrived;
size_t g_echoes = 0;
int g_wrong = 0;

// Every packet sent carries value2 = 1, so that none (an empty text included) can look like the
// end-of-connection packet, whose fields are all zero but socket.
constexpr uint32_t kDataPacket = 1;

// Dispatch thread. Packets arrive in the order the server sent them: value1 is the index.
int OnPacket(IPCPacket1* p) {
    bool ended = p->value2 != kDataPacket;
    if (!ended) {
        std::lock_guard<std::mutex> hold(g_mutex);
        const std::string& expected = g_texts[g_echoes % g_texts.size()];
        std::string got(p->data != nullptr ? p->data : "", p->length);
        bool same = p->value1 == g_echoes && got == expected;
        std::printf("echo %zu: \"%s\"%s\n", g_echoes, got.c_str(), same ? "" : " (unexpected)");
        g_wrong += same ? 0 : 1;
        ++g_echoes;
        g_arrived.notify_one();
    }
    std::free(p->data);
    std::free(p);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SocketLayer sockets;  // Before every channel, gone after them.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        std::fprintf(stderr, "usage: norv_echo_client HOST PORT [TEXT...]\n");
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        g_texts.push_back(argv[i]);
    }
    if (g_texts.empty()) {
        g_texts = {"hello", "", "a third packet"};
    }

    char* end = nullptr;
    long port = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "echo client: bad port '%s': expected 1 .. 65535\n", argv[2]);
        return 1;
    }

    norv::IPCPacketChannel client;
    client.SetPAsycPacketCallback(OnPacket);
    IPCSocket1* connection = client.CreateClient(static_cast<int>(port), argv[1]);
    if (connection == nullptr) {  // errno says why
        std::fprintf(stderr, "echo client: cannot connect to %s:%s: %s\n", argv[1], argv[2],
                     std::strerror(errno));
        return 1;
    }
    for (size_t i = 0; i < g_texts.size(); ++i) {
        IPCPacket1 packet{};  // ours: the library only reads it during the call
        packet.value1 = i;
        packet.value2 = kDataPacket;
        packet.data = const_cast<char*>(g_texts[i].data());
        packet.length = g_texts[i].size();
        packet.socket = connection;
        if (!client.WritePacket(&packet)) {
            std::fprintf(stderr, "echo client: send failed: %s\n", std::strerror(errno));
            return 1;
        }
    }

    std::unique_lock<std::mutex> hold(g_mutex);
    bool all = g_arrived.wait_for(hold, std::chrono::seconds(5),
                                  [] { return g_echoes == g_texts.size(); });
    std::printf("%zu of %zu echoes back\n", g_echoes, g_texts.size());
    return all && g_wrong == 0 ? 0 : 1;
}  // ~IPCPacketChannel closes the connection: the server sees it go
