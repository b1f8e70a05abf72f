// The tool's system calls on Linux and other POSIX systems (declared in platform.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "platform.h"

namespace norv_tool {

namespace {

// Written by PrepareStopWait before any other thread of the tool exists; read-only afterwards.
pthread_t g_mainThread;
sigset_t g_stopSignals;

}  // namespace

PlatformScope::PlatformScope() {
    std::signal(SIGPIPE, SIG_IGN);
}

PlatformScope::~PlatformScope() = default;

bool IsTerminal(FILE* stream) {
    return isatty(fileno(stream)) == 1;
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
    return getline(line, capacity, input);
}

// A shell starts background commands with SIGINT ignored: the default is restored first, so
// that the signal is kept pending for sigwait() rather than dropped.
void PrepareStopWait() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    sigaddset(&g_stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
    g_mainThread = pthread_self();
}

void WakeStopWait() {
    pthread_kill(g_mainThread, SIGUSR1);
}

std::string WaitForStop(const std::atomic<bool>& done) {
    int signal = 0;
    do {
        sigwait(&g_stopSignals, &signal);
    } while (signal == SIGUSR1 && !done.load());
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "";
}

}  // namespace norv_tool
