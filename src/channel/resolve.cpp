// Name resolution with a deadline (see address.h).
//   Resolution runs getaddrinfo on a thread of its own, started per lookup and detached: the
//   caller waits on the lookup's condition variable with its deadline and may leave before the
//   answer; the thread then finishes alone and frees the lookup (shared by both).
//   getaddrinfo_a would spare the thread on Linux but not on Windows, and its requests cannot
//   always be cancelled, which leaves the same ownership question.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "channel/address.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#endif

namespace norv::detail {
namespace {

// How often a waiting Resolve asks whether to give up.
constexpr int kResolveSliceMs = 100;

bool SameText(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        if (x != *b) {
            return false;
        }
    }
    return *a == *b;
}

// One lookup, shared by the caller and the resolver's thread; the last of them frees it.
struct Lookup {
    std::string name;
    std::string service;
    bool passive = false;
    std::mutex mutex;  // Guards the fields below.
    std::condition_variable answered;
    bool done = false;
    int gaiCode = 0;
    std::vector<net::SocketAddress> found;
};

void RunLookup(Lookup* lookup) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it hides the loopback addresses on a machine with no other address.
    hints.ai_flags = AI_NUMERICSERV | (lookup->passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    int code = getaddrinfo(lookup->name.c_str(), lookup->service.c_str(), &hints, &list);
    std::vector<net::SocketAddress> found;
    try {
        for (addrinfo* a = list; code == 0 && a != nullptr; a = a->ai_next) {
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
                a->ai_addrlen > sizeof(sockaddr_storage)) {
                continue;
            }
            net::SocketAddress address{};
            std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
            address.length = static_cast<socklen_t>(a->ai_addrlen);
            found.push_back(address);
        }
    } catch (const std::bad_alloc&) {
        code = EAI_MEMORY;
    }
    if (list != nullptr) {
        freeaddrinfo(list);
    }
    if (code == 0 && found.empty()) {
        code = EAI_NONAME;
    }
    std::lock_guard<std::mutex> hold(lookup->mutex);
    lookup->gaiCode = code;
    lookup->found = std::move(found);
    lookup->done = true;
    lookup->answered.notify_all();
}

void* LookupThread(void* raw) {
    std::unique_ptr<std::shared_ptr<Lookup>> held(static_cast<std::shared_ptr<Lookup>*>(raw));
    RunLookup(held->get());
    return nullptr;
}

}  // namespace

bool LocalhostAddresses(const char* name, int port, std::vector<net::SocketAddress>* out) {
    if (!SameText(name, "localhost") && !SameText(name, "localhost.")) {
        return false;
    }
    out->clear();
    out->push_back(IPv4Address(INADDR_LOOPBACK, port));
    net::SocketAddress v6{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    v6.length = sizeof *in6;
    out->push_back(v6);
    return true;
}

int Resolve(const char* name, int port, bool passive, int timeoutMs, bool (*stopped)(const void*),
            const void* context, std::vector<net::SocketAddress>* out, int* gaiCode) {
    *gaiCode = 0;
    std::shared_ptr<Lookup> lookup;
    std::unique_ptr<std::shared_ptr<Lookup>> forThread;
    try {
        lookup = std::make_shared<Lookup>();
        lookup->name = name;
        lookup->service = std::to_string(port);
        lookup->passive = passive;
        forThread = std::make_unique<std::shared_ptr<Lookup>>(lookup);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &LookupThread, forThread.get()) != 0) {
        return EAGAIN;
    }
    forThread.release();  // The thread's now.
    pthread_detach(thread);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> hold(lookup->mutex);
    while (!lookup->done) {
        if (stopped != nullptr && stopped(context)) {
            return ECANCELED;
        }
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(kResolveSliceMs);
        if (timeoutMs > 0) {
            if (Clock::now() >= deadline) {
                return ETIMEDOUT;
            }
            until = std::min(until, deadline);
        }
        lookup->answered.wait_until(hold, until);
    }
    if (lookup->gaiCode == EAI_MEMORY) {
        return ENOMEM;
    }
    if (lookup->gaiCode != 0) {
        *gaiCode = lookup->gaiCode;
        return EHOSTUNREACH;
    }
    try {
        *out = lookup->found;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

const char* ResolveErrorText(int gaiCode) {
    return gai_strerror(gaiCode);
}

}  // namespace norv::detail
