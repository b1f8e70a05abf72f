// Address texts in and out, and name resolution with a deadline (see address.h).
//   Resolution runs getaddrinfo on a thread of its own, started per lookup and detached: the
//   caller waits on the lookup's condition variable with its deadline and may leave before the
//   answer; the thread then finishes alone and frees the lookup (shared by both).
//   getaddrinfo_a would spare the thread on Linux but not on Windows, and its requests cannot
//   always be cancelled, which leaves the same ownership question.
#include "channel/address.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace norv::detail {
namespace {

constexpr char kUnixPrefix[] = "unix:";
constexpr size_t kUnixPrefixLength = sizeof kUnixPrefix - 1;
// How often a waiting Resolve asks whether to give up.
constexpr int kResolveSliceMs = 100;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLabelChar(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Whether text has a host name's form; one whose last label is all digits would be read as a
// number by some resolvers ("127.1") and is refused.
bool IsHostName(const char* text) {
    size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '.') {
        --length;  // The root's dot.
    }
    if (length == 0 || length > 253) {
        return false;
    }
    size_t label = 0;
    bool allDigits = true;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            allDigits = true;
            continue;
        }
        if (!IsLabelChar(c) || ++label > 63) {
            return false;
        }
        allDigits = allDigits && IsDigit(c);
    }
    return label != 0 && !allDigits;
}

// Four decimal parts without leading zeros, as inet_pton reads them.
bool ParseIPv4(const char* text, in_addr* out) {
    return inet_pton(AF_INET, text, out) == 1;
}

// An IPv6 literal with an optional scope ("%eth0", "%2"), through getaddrinfo's numeric form,
// which knows the scope names.
bool ParseIPv6(const char* text, int port, net::SocketAddress* address) {
    if (std::strchr(text, ':') == nullptr) {
        return false;
    }
    // Hex digits, colons and dots up to the scope; some resolvers (Windows') would otherwise
    // take "[::1]:80" with its port as well.
    const char* p = text;
    for (; *p != '\0' && *p != '%'; ++p) {
        const char c = *p;
        if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
              c == '.')) {
            return false;
        }
    }
    for (; *p != '\0'; ++p) {
        if (*p != '%' && !IsLabelChar(*p) && *p != '.') {
            return false;
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    bool ok = found->ai_family == AF_INET6 && found->ai_addrlen <= sizeof address->storage;
    if (ok) {
        std::memset(address, 0, sizeof *address);
        std::memcpy(&address->storage, found->ai_addr, found->ai_addrlen);
        address->length = static_cast<socklen_t>(found->ai_addrlen);
        reinterpret_cast<sockaddr_in6*>(&address->storage)->sin6_port =
            htons(static_cast<uint16_t>(port));
    }
    freeaddrinfo(found);
    return ok;
}

HostKind ParseUnix(const char* rest, net::SocketAddress* address) {
#if defined(_WIN32)
    (void)rest;
    (void)address;
    return HostKind::kUnsupported;
#else
    std::memset(address, 0, sizeof *address);
    sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&address->storage);
    un->sun_family = AF_UNIX;
    const size_t length = std::strlen(rest);
    if (rest[0] == '@') {
        // Abstract: a 0 byte, then the name's bytes, no terminator; the length says where it ends.
        if (length < 2 || length > sizeof un->sun_path) {
            return HostKind::kInvalid;
        }
        std::memcpy(un->sun_path + 1, rest + 1, length - 1);
        address->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
        return HostKind::kAddress;
    }
    if (length == 0 || length >= sizeof un->sun_path) {
        return HostKind::kInvalid;
    }
    std::memcpy(un->sun_path, rest, length + 1);
    address->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
    return HostKind::kAddress;
#endif
}

bool SameText(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        if (x != *b) {
            return false;
        }
    }
    return *a == *b;
}

net::SocketAddress IPv4Address(uint32_t hostOrder, int port) {
    net::SocketAddress address{};
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(hostOrder);
    in->sin_port = htons(static_cast<uint16_t>(port));
    address.length = sizeof *in;
    return address;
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

HostKind ParseHost(const char* host, int port, net::SocketAddress* address) {
    if (host == nullptr) {
        return HostKind::kInvalid;
    }
    if (std::strncmp(host, kUnixPrefix, kUnixPrefixLength) == 0) {
        return ParseUnix(host + kUnixPrefixLength, address);
    }
    // An int port is checked before it is cut to 16 bits: 65616 would otherwise name port 80.
    if (port < 0 || port > 65535) {
        return HostKind::kInvalid;
    }
    const size_t length = std::strlen(host);
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
        std::string inner(host + 1, length - 2);
        return ParseIPv6(inner.c_str(), port, address) ? HostKind::kAddress : HostKind::kInvalid;
    }
    in_addr v4{};
    if (ParseIPv4(host, &v4)) {
        if (v4.s_addr == INADDR_NONE) {
            return HostKind::kInvalid;  // inet_addr's error value, refused as ever.
        }
        *address = IPv4Address(ntohl(v4.s_addr), port);
        return HostKind::kAddress;
    }
    if (ParseIPv6(host, port, address)) {
        return HostKind::kAddress;
    }
    return IsHostName(host) ? HostKind::kName : HostKind::kInvalid;
}

const char* UnixSocketPath(const char* host) {
    if (host == nullptr || std::strncmp(host, kUnixPrefix, kUnixPrefixLength) != 0 ||
        host[kUnixPrefixLength] == '@') {
        return nullptr;
    }
    return host + kUnixPrefixLength;
}

bool IsAnyIPv6(const net::SocketAddress& address) {
    if (address.Family() != AF_INET6) {
        return false;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    static const uint8_t kZero[16] = {};
    return std::memcmp(&in6->sin6_addr, kZero, sizeof kZero) == 0;
}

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

void UnmapIPv4(net::SocketAddress* address) {
    if (address->Family() != AF_INET6) {
        return;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->storage);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, sizeof kMapped) != 0) {
        return;
    }
    uint32_t v4 =
        (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    *address = IPv4Address(v4, ntohs(in6->sin6_port));
}

bool AddressText(const net::SocketAddress& given, char* text, size_t size) {
    net::SocketAddress address = given;
    UnmapIPv4(&address);
    char buffer[INET6_ADDRSTRLEN + 20] = {};
    if (address.Family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer) == nullptr) {
            return false;
        }
    } else if (address.Family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buffer, INET6_ADDRSTRLEN) == nullptr) {
            return false;
        }
        if (in6->sin6_scope_id != 0) {
            const size_t used = std::strlen(buffer);
            std::snprintf(buffer + used, sizeof buffer - used, "%%%u",
                          static_cast<unsigned>(in6->sin6_scope_id));
        }
#if !defined(_WIN32)
    } else if (address.Family() == AF_UNIX) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&address.storage);
        const size_t offset = offsetof(sockaddr_un, sun_path);
        const size_t length = address.length > offset ? address.length - offset : 0;
        if (length > 0 && un->sun_path[0] == '\0') {
            if (length + 1 > size) {
                errno = ENOSPC;
                return false;
            }
            text[0] = '@';
            std::memcpy(text + 1, un->sun_path + 1, length - 1);
            text[length] = '\0';
            return true;
        }
        const size_t n = strnlen(un->sun_path, length);
        if (n + 1 > size) {
            errno = ENOSPC;
            return false;
        }
        std::memcpy(text, un->sun_path, n);
        text[n] = '\0';
        return true;
#endif
    } else {
        errno = EAFNOSUPPORT;
        return false;
    }
    const size_t n = std::strlen(buffer) + 1;
    if (n > size) {
        errno = ENOSPC;
        return false;
    }
    std::memcpy(text, buffer, n);
    return true;
}

int PortOf(const net::SocketAddress& address) {
    if (address.Family() == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
    }
    if (address.Family() == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
    }
    return 0;
}

PeerKey MakePeerKey(const net::SocketAddress& given, int fd) {
    PeerKey key{};
    net::SocketAddress address = given;
    UnmapIPv4(&address);
    key.family = address.Family();
    key.port = PortOf(address);
    if (key.family == AF_INET) {
        std::memcpy(key.bytes, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr,
                    4);
    } else if (key.family == AF_INET6) {
        std::memcpy(key.bytes, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr,
                    16);
    } else {
        int pid = 0;
        int uid = 0;
        int gid = 0;
        if (net::PeerCredentials(fd, &pid, &uid, &gid) == 0) {
            key.credentials = true;
            key.pid = pid;
            key.uid = static_cast<uint32_t>(uid);
            key.gid = static_cast<uint32_t>(gid);
        }
    }
    return key;
}

CountKey CountKeyOf(const PeerKey& key) {
    uint64_t value = 0;
    if (key.family == AF_INET || key.family == AF_INET6) {
        // An IPv6 peer by its /64: one site's subnet, usually one host's whole choice of
        // addresses.
        const int bytes = key.family == AF_INET ? 4 : 8;
        for (int i = 0; i < bytes; ++i) {
            value = (value << 8) | key.bytes[i];
        }
        return CountKey(key.family, value);
    }
    // Unix peers by their uid; one whose credentials are unknown counts with the others of
    // its kind under an id no user has.
    return CountKey(key.family, key.credentials ? key.uid : 0xFFFFFFFFu);
}

void PeerText(const PeerKey& key, char* text, size_t size) {
    char address[INET6_ADDRSTRLEN] = {};
    if (key.family == AF_INET) {
        inet_ntop(AF_INET, key.bytes, address, sizeof address);
        std::snprintf(text, size, "%s:%d", address, key.port);
    } else if (key.family == AF_INET6) {
        inet_ntop(AF_INET6, key.bytes, address, sizeof address);
        std::snprintf(text, size, "[%s]:%d", address, key.port);
    } else if (key.credentials) {
        std::snprintf(text, size, "unix:uid=%u,pid=%d:0", key.uid, key.pid);
    } else {
        std::snprintf(text, size, "unix:0");
    }
}

namespace {

// A decimal number of at most digits digits, no larger than most, over [*p, end). With
// noLeadingZero a number of two digits or more that starts with 0 is refused ("010" is ten to
// some readers and eight to others).
bool ReadNumber(const char** p, const char* end, int digits, uint32_t most, bool noLeadingZero,
                uint32_t* value) {
    const char* s = *p;
    if (noLeadingZero && end - s >= 2 && s[0] == '0' && IsDigit(s[1])) {
        return false;
    }
    uint64_t v = 0;
    int n = 0;
    while (s < end && IsDigit(*s) && n < digits) {
        v = v * 10 + static_cast<uint32_t>(*s - '0');
        ++s;
        ++n;
    }
    if (n == 0 || v > most || (s < end && IsDigit(*s))) {
        return false;
    }
    *p = s;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Whether bits past the first `bits` of network are all zero.
bool HostBitsClear(const uint8_t* network, int bytes, int bits) {
    for (int i = 0; i < bytes; ++i) {
        int keep = bits - i * 8;
        uint8_t mask = keep >= 8 ? 0xFF : keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
        if ((network[i] & ~mask) != 0) {
            return false;
        }
    }
    return true;
}

bool PrefixMatches(const uint8_t* network, const uint8_t* address, int bits) {
    int i = 0;
    for (; bits >= 8; bits -= 8, ++i) {
        if (network[i] != address[i]) {
            return false;
        }
    }
    if (bits == 0) {
        return true;
    }
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
    return (network[i] & mask) == (address[i] & mask);
}

}  // namespace

bool ParsePeerRule(const char* begin, const char* end, PeerRule* rule) {
    *rule = PeerRule{};
    const size_t length = static_cast<size_t>(end - begin);
    for (auto kind : {PeerRule::kUid, PeerRule::kGid}) {
        const char* prefix = kind == PeerRule::kUid ? "uid:" : "gid:";
        if (length > 4 && std::strncmp(begin, prefix, 4) == 0) {
            const char* p = begin + 4;
            uint32_t id = 0;
            if (!ReadNumber(&p, end, 10, 0xFFFFFFFEu, true, &id) || p != end) {
                return false;
            }
            rule->kind = kind;
            rule->id = id;
            return true;
        }
    }
    const char* slash = static_cast<const char*>(std::memchr(begin, '/', length));
    const char* addressEnd = slash != nullptr ? slash : end;
    std::string text(begin, addressEnd);
    in_addr v4{};
    in6_addr v6{};
    int most;
    if (text.find(':') == std::string::npos && inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        rule->kind = PeerRule::kIPv4;
        std::memcpy(rule->network, &v4, 4);
        most = 32;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        rule->kind = PeerRule::kIPv6;
        std::memcpy(rule->network, &v6, 16);
        most = 128;
    } else {
        return false;
    }
    uint32_t bits = static_cast<uint32_t>(most);
    if (slash != nullptr) {
        const char* p = slash + 1;
        if (!ReadNumber(&p, end, 3, static_cast<uint32_t>(most), false, &bits) || p != end) {
            return false;
        }
    }
    rule->bits = static_cast<int>(bits);
    if (!HostBitsClear(rule->network, most / 8, rule->bits)) {
        return false;
    }
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (rule->kind == PeerRule::kIPv6 && rule->bits >= 96 &&
        std::memcmp(rule->network, kMapped, sizeof kMapped) == 0) {
        // Peers of a dual-stack listener are seen in their IPv4 form: so is the rule.
        std::memmove(rule->network, rule->network + 12, 4);
        std::memset(rule->network + 4, 0, 12);
        rule->kind = PeerRule::kIPv4;
        rule->bits -= 96;
    }
    return true;
}

bool RuleMatches(const PeerRule& rule, const PeerKey& key) {
    switch (rule.kind) {
        case PeerRule::kIPv4:
            return key.family == AF_INET && PrefixMatches(rule.network, key.bytes, rule.bits);
        case PeerRule::kIPv6:
            return key.family == AF_INET6 && PrefixMatches(rule.network, key.bytes, rule.bits);
        case PeerRule::kUid:
            return key.family != AF_INET && key.family != AF_INET6 && key.credentials &&
                   key.uid == rule.id;
        case PeerRule::kGid:
            return key.family != AF_INET && key.family != AF_INET6 && key.credentials &&
                   key.gid == rule.id;
    }
    return false;
}

#if defined(_WIN32)
bool RemoveStaleSocketFile(const char* path) {
    (void)path;
    return true;
}

bool TakeSocketFile(const char* path, int mode, UnixSocketFile* file) {
    (void)path;
    (void)mode;
    (void)file;
    errno = ENOTSUP;
    return false;
}

void RemoveSocketFile(UnixSocketFile* file) {
    file->path.clear();
}
#else
bool RemoveStaleSocketFile(const char* path) {
    struct stat info {};
    if (lstat(path, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return true;
    }
    net::SocketAddress address{};
    if (ParseUnix(path, &address) != HostKind::kAddress) {
        return true;
    }
    // Non-blocking: a listener whose backlog is full answers EAGAIN instead of holding us.
    int probe = net::OpenStreamSocket(AF_UNIX, /*nonBlocking=*/true);
    if (probe < 0) {
        return true;  // The bind will tell.
    }
    const int result = net::ConnectAddress(probe, address);
    const int code = errno;
    net::CloseSocket(probe);
    if (result == 0 || code == EAGAIN || code == EINPROGRESS) {
        errno = EADDRINUSE;
        return false;
    }
    if (code == ECONNREFUSED) {
        unlink(path);  // Nobody listens: a file left by a listener that has gone.
    }
    return true;
}

bool TakeSocketFile(const char* path, int mode, UnixSocketFile* file) {
    // Before listen(): nobody can connect through the file while it has the umask's mode.
    struct stat info {};
    if (chmod(path, static_cast<mode_t>(mode & 07777)) != 0 || lstat(path, &info) != 0) {
        const int code = errno;
        unlink(path);
        errno = code;
        return false;
    }
    try {
        file->path = path;
    } catch (const std::bad_alloc&) {
        unlink(path);
        errno = ENOMEM;
        return false;
    }
    file->device = static_cast<uint64_t>(info.st_dev);
    file->inode = static_cast<uint64_t>(info.st_ino);
    return true;
}

void RemoveSocketFile(UnixSocketFile* file) {
    if (file->path.empty()) {
        return;
    }
    struct stat info {};
    if (lstat(file->path.c_str(), &info) == 0 &&
        static_cast<uint64_t>(info.st_dev) == file->device &&
        static_cast<uint64_t>(info.st_ino) == file->inode) {
        unlink(file->path.c_str());
    }
    file->path.clear();
}
#endif

}  // namespace norv::detail
