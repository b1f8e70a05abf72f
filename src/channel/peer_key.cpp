// The admission's view of a peer (see address.h): its key, its count key and its text, and
// the items of a peer filter matched against it.
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/address.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace norv::detail {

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

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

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

}  // namespace norv::detail
