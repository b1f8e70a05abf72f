// The tool's system calls on Windows (declared in platform.h): Winsock, binary standard
// streams, a getline() of its own, and the console handler in place of signals.
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform.h"

namespace norv_tool {

namespace {

// The main thread's wait for the end of listen: set by the console handler (with the signal's
// name) or by WakeStopWait.
std::mutex g_stopMutex;
std::condition_variable g_stopCond;
bool g_stopWoken = false;  // Guarded by g_stopMutex.
std::string g_stopSignal;  // Guarded by g_stopMutex.

// WSAStartup succeeded and WSACleanup is due; main thread only (PlatformScope).
bool g_winsockStarted = false;

// The console's handler thread: Ctrl-C is SIGINT, Ctrl-Break and the console's closing SIGTERM.
BOOL WINAPI OnConsoleEvent(DWORD kind) {
    std::lock_guard<std::mutex> hold(g_stopMutex);
    g_stopSignal = kind == CTRL_C_EVENT ? "SIGINT" : "SIGTERM";
    g_stopWoken = true;
    g_stopCond.notify_all();
    return TRUE;
}

}  // namespace

PlatformScope::PlatformScope() {
    WSADATA data;
    g_winsockStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

// Runs after the channels of the run were destroyed (they are locals of the commands).
PlatformScope::~PlatformScope() {
    if (g_winsockStarted) {
        WSACleanup();
    }
}

bool IsTerminal(FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

bool IsDottedIPv4(const char* text) {
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

bool IsIPv6Literal(const char* text) {
    in6_addr address;
    return inet_pton(AF_INET6, text, &address) == 1;
}

ssize_t ReadLine(char** line, size_t* capacity, FILE* input) {
    size_t length = 0;
    int c;
    while ((c = std::fgetc(input)) != EOF) {
        if (length + 2 > *capacity || *line == nullptr) {
            size_t grown = *capacity < 128 ? 128 : *capacity * 2;
            char* larger = static_cast<char*>(std::realloc(*line, grown));
            if (larger == nullptr) {
                return -1;
            }
            *line = larger;
            *capacity = grown;
        }
        (*line)[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    if (length == 0) {
        return -1;
    }
    (*line)[length] = '\0';
    return static_cast<ssize_t>(length);
}

void PrepareStopWait() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WakeStopWait() {
    std::lock_guard<std::mutex> hold(g_stopMutex);
    g_stopWoken = true;
    g_stopCond.notify_all();
}

// done is not needed here: only the console handler and WakeStopWait set g_stopWoken.
std::string WaitForStop(const std::atomic<bool>& /*done*/) {
    std::unique_lock<std::mutex> hold(g_stopMutex);
    g_stopCond.wait(hold, [] { return g_stopWoken; });
    return g_stopSignal;
}

}  // namespace norv_tool
