// The application's part of the socket layer, which the library leaves to it: on Windows,
// Winsock must be started (WSAStartup) before the first call into the library and stopped
// (WSACleanup) after the last channel is gone. Each example makes one SocketLayer first thing in
// main(), so that it outlives every channel. Nothing to do on other systems.
#ifndef NORV_EXAMPLES_SOCKET_LAYER_H
#define NORV_EXAMPLES_SOCKET_LAYER_H

#if defined(_WIN32)
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>

class SocketLayer {
  public:
    SocketLayer() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            std::fprintf(stderr, "WSAStartup failed\n");
            std::exit(1);
        }
    }
    ~SocketLayer() { WSACleanup(); }
    SocketLayer(const SocketLayer&) = delete;
    SocketLayer& operator=(const SocketLayer&) = delete;
};
#else
// Nothing to start; a constructor of its own keeps the unused object quiet.
class SocketLayer {
  public:
    SocketLayer() {}
};
#endif

#endif  // NORV_EXAMPLES_SOCKET_LAYER_H
