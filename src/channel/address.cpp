// Address texts in and out (see address.h): the host texts the endpoints take and the texts of
// addresses they give. Name resolution is in resolve.cpp, the admission's view of a peer in
// peer_key.cpp, the socket files of Unix listeners in unix_socket_file.cpp.
#include "channel/address.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>
#endif

namespace norv::detail {
namespace {

constexpr char kUnixPrefix[] = "unix:";
constexpr size_t kUnixPrefixLength = sizeof kUnixPrefix - 1;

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

}  // namespace

HostKind ParseUnixAddress(const char* rest, net::SocketAddress* address) {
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

net::SocketAddress IPv4Address(uint32_t hostOrder, int port) {
    net::SocketAddress address{};
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(hostOrder);
    in->sin_port = htons(static_cast<uint16_t>(port));
    address.length = sizeof *in;
    return address;
}

HostKind ParseHost(const char* host, int port, net::SocketAddress* address) {
    if (host == nullptr) {
        return HostKind::kInvalid;
    }
    if (std::strncmp(host, kUnixPrefix, kUnixPrefixLength) == 0) {
        return ParseUnixAddress(host + kUnixPrefixLength, address);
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

}  // namespace norv::detail
