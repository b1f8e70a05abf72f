// Every address text the library takes, and every address text it gives: the host texts of
// CreateServer and CreateClient (IPv4 and IPv6 literals, host names, Unix sockets), their
// resolution within a deadline, the texts of peers in events and GetPeerAddress, and the
// admission's view of a peer (its address or, for a Unix peer, its credentials), and the socket
// files of Unix listeners. Defined in address.cpp (texts), resolve.cpp, peer_key.cpp and
// unix_socket_file.cpp.
#ifndef NORV_CHANNEL_ADDRESS_H
#define NORV_CHANNEL_ADDRESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace norv::detail {

// What a host text names.
enum class HostKind {
    kInvalid,      // Neither an address nor a host name (EINVAL), or a port outside 0..65535.
    kAddress,      // An IPv4 or IPv6 literal or a Unix socket: the address is filled in.
    kName,         // A host name, for Resolve.
    kUnsupported,  // A Unix socket on a system without them (Windows; ENOTSUP).
};

// Reads host (with port, host byte order) as the endpoints take it:
//   "a.b.c.d"                    IPv4, four decimal parts; 255.255.255.255 is refused;
//   "::1", "fe80::1%eth0",       IPv6, with a scope (interface name or number) or without,
//   "[::1]", "[fe80::1%eth0]"      bare or in brackets;
//   "unix:<path>"                a Unix socket file (port ignored);
//   "unix:@<name>"               an abstract Unix socket (Linux);
//   anything else that has a host name's form (labels of letters, digits, '-' and '_', at
//   most 63 characters each and 253 in all, the last one not all digits): kName.
// Texts that could be read two ways ("127.1", "0x7f.0.0.1", "127.0.0.010") are invalid.
HostKind ParseHost(const char* host, int port, net::SocketAddress* address);

// The part of a Unix host text after "unix:" ("<path>" or "@<name>") as a socket address:
// kAddress, kInvalid (empty, or too long for sun_path) or kUnsupported (Windows).
HostKind ParseUnixAddress(const char* rest, net::SocketAddress* address);

// The IPv4 address hostOrder (host byte order) with port.
net::SocketAddress IPv4Address(uint32_t hostOrder, int port);

// The text after "unix:" when host names a Unix socket file (not an abstract one), else null.
const char* UnixSocketPath(const char* host);

// The passive form of a wildcard address: "::" (in any of its forms) listens on both families.
bool IsAnyIPv6(const net::SocketAddress& address);

// The loopback addresses (127.0.0.1, then ::1) that "localhost" names whatever the resolver's
// configuration says: true and *out filled for that name (any case, a trailing dot allowed).
bool LocalhostAddresses(const char* name, int port, std::vector<net::SocketAddress>* out);

// Resolves name (both families, the resolver's order) to stream addresses with port. The
// resolver runs on a thread of its own, so that a resolver that hangs costs the caller no more
// than timeoutMs (0: no limit); stopped(context), asked every 100 ms, gives up early. Results:
//   0            *out holds at least one address;
//   EHOSTUNREACH the name resolves to nothing (*gaiCode: getaddrinfo's code, for gai_strerror);
//   ETIMEDOUT    the resolver did not answer within timeoutMs;
//   ECANCELED    stopped() said so;
//   ENOMEM, EAGAIN  no memory or no thread for the lookup.
// Any thread. The lookup's thread holds nothing of the caller's: it ends by itself when the
// resolver answers, also after the caller gave up.
int Resolve(const char* name, int port, bool passive, int timeoutMs, bool (*stopped)(const void*),
            const void* context, std::vector<net::SocketAddress>* out, int* gaiCode);

// The text of getaddrinfo's code.
const char* ResolveErrorText(int gaiCode);

// The address of a peer without its port: dotted IPv4; IPv6 without brackets, an IPv4-mapped
// one in its IPv4 form; a Unix socket's path ("@name" for an abstract one, "" for an unnamed
// peer). False (errno EAFNOSUPPORT, ENOSPC) when it cannot be written into size bytes.
bool AddressText(const net::SocketAddress& address, char* text, size_t size);

// The port of an IPv4 or IPv6 address (host byte order); 0 for a Unix socket.
int PortOf(const net::SocketAddress& address);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) made the IPv4 address it carries; any other
// address is left as it is.
void UnmapIPv4(net::SocketAddress* address);

// A Unix socket file a listener made, to be removed when it stops listening, unless another
// socket has taken the path meanwhile (the file is known by its device and inode).
struct UnixSocketFile {
    std::string path;  // Empty: none.
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Before a bind to the socket file path: removes a socket file left by a listener that has
// gone (connect() is refused). True when the path is free now, or holds something that is not
// a socket (the bind then reports EADDRINUSE); false with errno EADDRINUSE when something
// listens on it.
bool RemoveStaleSocketFile(const char* path);

// After the bind of fd to path: gives the file mode (permission bits) and fills *file. False
// with errno when the mode cannot be set (the file is removed then).
bool TakeSocketFile(const char* path, int mode, UnixSocketFile* file);

// Removes *file when the path still names it, and empties *file.
void RemoveSocketFile(UnixSocketFile* file);

// What admission knows of an accepted peer.
struct PeerKey {
    int family;         // AF_INET (IPv4-mapped peers too), AF_INET6 or AF_UNIX.
    uint8_t bytes[16];  // The address, network order (IPv4 in the first 4 bytes).
    int port;           // Host byte order; 0 for a Unix peer.
    bool credentials;   // uid, gid and pid known (a Unix peer, SO_PEERCRED).
    uint32_t uid;
    uint32_t gid;
    int pid;
};

// The key of the peer at address, connected on fd (asked for its credentials when Unix).
PeerKey MakePeerKey(const net::SocketAddress& address, int fd);

// The per-address count's key: the family and the IPv4 address, an IPv6 address's /64, or a
// Unix peer's uid.
using CountKey = std::pair<int, uint64_t>;
CountKey CountKeyOf(const PeerKey& key);

// The peer as events show it: "a.b.c.d:port", "[v6]:port", "unix:uid=<n>,pid=<n>:0".
void PeerText(const PeerKey& key, char* text, size_t size);

// One item of a peer filter: "a.b.c.d", "a.b.c.d/n", an IPv6 address with or without "/n"
// (an IPv4-mapped block is taken as the IPv4 block it maps), "uid:<n>" or "gid:<n>". Addresses
// are refused when they could be read two ways, and blocks with bits set past the prefix.
struct PeerRule {
    enum Kind { kIPv4, kIPv6, kUid, kGid } kind;
    uint8_t network[16];  // Network order.
    int bits;             // The prefix length.
    uint32_t id;          // kUid, kGid.
};
bool ParsePeerRule(const char* begin, const char* end, PeerRule* rule);
bool RuleMatches(const PeerRule& rule, const PeerKey& key);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_ADDRESS_H
