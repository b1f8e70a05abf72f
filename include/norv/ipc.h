/// @file norv/ipc.h
/// norv_ipc: message exchange over TCP (IPv4) for processes on one machine or across a network.
///
/// A process constructs a channel, listens (CreateServer) and/or connects (CreateClient), and the
/// library runs every connection on threads of its own:
///
///   - IPCChannel moves raw bytes. One receive thread per channel waits on all of its
///     connections (epoll) and hands every chunk to the virtual ProcessReceiveData; an
///     accept thread per listening endpoint enters new connections; a heartbeat thread per client
///     connection sends an 8-byte keep-alive when the connection was idle for 30 s
///     (SetHeartbeatInterval changes the period, 0 turns it off); with SetSendQueue, one send
///     thread per channel writes the connections' send queues.
///   - IPCPacketChannel derives from it and moves packets: a 36-byte header followed by the
///     payload. It cuts every connection's stream back into packets and delivers each to one packet
///     callback, on a dispatch thread of its own, in arrival order.
///   - IPCLock gives any address a process-wide mutex; the library holds a connection record's
///     mutex for every send so that two sends on one connection never mix.
///
/// Errors: every call that fails (a null record, -1 or false) leaves errno saying why, set right
/// before it returns; each declaration lists its values. A call that succeeds may change errno.
/// SetTls also leaves a text of its reason for the calling thread (IPCChannel::
/// GetLastErrorText): which file, and what is wrong with it.
///
/// Windows: the application initialises Winsock itself, WSAStartup() before its first call into
/// the library and WSACleanup() after its last channel is destroyed. A call that needs a socket
/// before WSAStartup fails cleanly (a null record, -1 or false) with errno WSANOTINITIALISED
/// (10093), Winsock's own code, which has no errno name; a channel constructed before it serves
/// no connection. Other Winsock errors are reported under their errno names (ECONNRESET,
/// EWOULDBLOCK, ...). Descriptors (IPCSocket1::fd, GetNewSocket) hold SOCKET values: close them
/// with closesocket(). The timed waits of the library follow the wall clock there (the Windows
/// pthreads time their waits on it), so a change of the system time may stretch or cut one.
///
/// Threads and locks: no lock of the library is held while a callback runs, so callbacks may call
/// back into the library, sending and closing included. A channel must not be destroyed from
/// inside one of its own callbacks (a thread cannot wait for itself to end).
///
/// Exceptions: an exception that leaves a callback (the packet callback, SetPacketHandler's and
/// SetEndHandler's functions, the listen callback, SetListenHandler's function, or
/// ProcessReceiveData of a derived class) is caught where the library called it and reported
/// as the kListenMessage "callback exception: <what()>" ("unknown" for an exception not derived
/// from std::exception), raised on the same thread with the connection concerned; the thread
/// goes on with the next packet, chunk or event. A throw from the listen callback while it is
/// given that report is dropped. A packet given to a callback that threw is the application's,
/// as always. The library itself throws nothing out of its threads.
///
/// Memory: an allocation that fails while the library takes data in or sends it never ends the
/// process and is never silent. On the receive and dispatch threads the frame concerned is
/// refused and its connection ends as this side's other ends do: the kListenMessage
/// "SelectRecv end: out of memory" (after "Packet refused: no memory for length <n>" when the
/// frame's own memory was wanted), a reset (a refused frame is a cut: see SetLinger), then the
/// end-of-connection packet. The writers
/// (WriteData, WritePacket, WritePacketHeader, WritePacketBody, WritePackets) give false with
/// ENOMEM and send nothing of that call; on a secured connection whose session could not take
/// the bytes, what reached the peer is not known, and the connection ends the same way. The other
/// calls that allocate (the constructors, CreateServer, CreateClient, the setters, ...) may throw
/// std::bad_alloc, and nothing else.
///
/// Ownership: connection records (IPCSocket1) are made by the library and never freed; they stay
/// valid for the life of the process. Received packets and their payloads belong to the
/// application from the moment the packet callback is called: release them with free(), or hand
/// each to a norv::PacketPtr, which frees both.
#ifndef NORV_IPC_H
#define NORV_IPC_H

#include <norv/ipc_version.h>  // NORV_IPC_VERSION_MAJOR, _MINOR, _PATCH, NORV_IPC_VERSION(_STRING)
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

/// NORV_IPC_API marks what the shared library exports: the three classes (with their vtables and
/// type information, which classes derived in applications need). Everything else is hidden.
/// On Windows it exports them from the DLL while the library is built (NORV_IPC_BUILDING) and
/// imports them into the application otherwise; NORV_IPC_STATIC, for a program linked with the
/// library's objects directly, leaves both out.
#if defined(_WIN32)
#if defined(NORV_IPC_STATIC)
#define NORV_IPC_API
#elif defined(NORV_IPC_BUILDING)
#define NORV_IPC_API __declspec(dllexport)
#else
#define NORV_IPC_API __declspec(dllimport)
#endif
#else
#define NORV_IPC_API __attribute__((visibility("default")))
#endif

/// One endpoint (TCP over IPv4 or IPv6, or a Unix socket): a channel's listening socket, or one
/// connection (accepted or made by CreateClient). Made by the library with every field zero before
/// it is filled; never freed. The record's address is the connection's identity. Records handed to
/// the library must be records the library made. Read the fields; never write them. A record stays
/// valid after its connection has ended (and after its channel is destroyed), so a pointer kept by
/// the application never dangles; its descriptor number, though, may be reused by a later socket.
struct IPCSocket1 {
    int32_t fd;           ///< Socket descriptor; set when the record is made, never changed.
    int32_t port;         ///< Host byte order: the port given to CreateServer/CreateClient; for an
                          ///< accepted connection, the listening record's port; 0 for a Unix
                          ///< socket, whatever port was given.
    char* host;           ///< strdup() of the host text as given ("[::1]", "localhost",
                          ///< "unix:/run/app.sock"); null for accepted connections.
    uint32_t lastActive;  ///< Activity stamp (local time in seconds, low 32 bits); 0 = idle since
                          ///< the last heartbeat check. Accessed atomically only.
    int32_t serverSide;   ///< 1 for the listening record and accepted connections, 0 for clients.
    int32_t closed;       ///< 1 once CloseClient(record) or the end of the connection was seen.
                          ///< Accessed atomically only.
    int32_t inReadSet;    ///< 1 once the receive thread waits on the descriptor. Receive thread
                          ///< only.
};

/// The kinds of listen events (IPCServerListenData1::type).
enum IPCListenEvent {
    kListenAccepting = 0,      ///< Accept thread, before each accept(); socket = listening record.
    kListenAccepted = 1,       ///< Accept thread, after a new connection entered the set.
    kListenHeartbeatDue = 2,   ///< Heartbeat thread, idle period; return non-zero to skip the send.
    kListenHeartbeatTick = 3,  ///< Heartbeat thread, end of every heartbeat period (30 s unless
                               ///< SetHeartbeatInterval says otherwise), before kind 2.
    kListenMessage = 4,        ///< A diagnostic text in message: receive thread (socket = the
                               ///< connection), accept thread (the accepted connection's socket
                               ///< options), or the caller of a failed CreateClient (socket null).
    kListenReconnected = 5,    ///< A client connection that ended was made again (SetReconnect);
                               ///< socket = the new record (same host and port as the old one).
    kListenSecured = 6,        ///< A thread of the TLS handshake pool: an accepted connection's
                               ///< handshake is done and its peer verified (SetTls); socket =
                               ///< the new record (not in the set yet; GetPeerIdentity works),
                               ///< message "<version> <cipher> peer A.B.C.D:PORT <identity or
                               ///< 'without certificate'>" (the identity's fingerprint always
                               ///< whole; a long subject cut). Return non-zero to refuse the peer
                               ///< (kListenRejected follows, and the record reads as closed):
                               ///< the hook for pinning a fingerprint. kListenAccepted comes
                               ///< after it otherwise (from the same thread). The pool's
                               ///< threads (one per CPU the process may use, shared by every
                               ///< TLS listener of the process) each run many handshakes and
                               ///< wait for this callback: keep it quick, since the other
                               ///< handshakes of its thread (and their timeouts) wait
                               ///< meanwhile, as they do for a send from it, which may wait for
                               ///< room; new handshakes go to the other threads meanwhile.
    kListenRejected = 7,       ///< Accept thread (or a thread of the TLS handshake pool): a peer
                               ///< was refused before it entered the set and its connection
                               ///< closed; socket = the listening record, message "rejected
                               ///< A.B.C.D:PORT: <reason>": the peer filter, a limit, a failed
                               ///< certificate check with its verify code, a plaintext peer
                               ///< on a TLS port, the handshake timeout, the callback's refusal.
                               ///< The peer reads "[V6]:PORT" for IPv6 and
                               ///< "unix:uid=<n>,pid=<n>:0" for a Unix socket, here and in
                               ///< kListenSecured.
};

/// An event given to the listen callback. It and its text belong to the raising thread and are
/// valid only during the call: copy what you keep, free nothing.
struct IPCServerListenData1 {
    int32_t type;        ///< An IPCListenEvent value.
    IPCSocket1* socket;  ///< The endpoint concerned, or null.
    int32_t tick;        ///< Heartbeat period counter (1 .. 1073741824) for kinds 2 and 3, else 0.
    char* message;       ///< Zero-terminated text for kinds 4, 6 and 7, else null.
};

/// A packet: three application values and a payload, on one connection. The record's field order
/// differs from the header's (value1, value2, value3).
///
/// To send, fill a record of your own (on the stack is fine) and pass it to a writer: the library
/// reads it during the call only and changes nothing. A received record is made by the library
/// with malloc() and, with its data, becomes the application's when the packet callback is called:
/// free(data), then free(record), or norv::PacketPtr does both. The end of a connection arrives as
/// the end-of-connection packet: every field zero or null but socket. A frame of three zero values
/// and no payload looks the same: an application that needs to tell them apart sets an end
/// handler (IPCPacketChannel::SetEndHandler), which receives the ends in their place.
struct IPCPacket1 {
    uint64_t value1;     ///< Application value, carried unchanged. Header bytes 14..21.
    uint16_t value3;     ///< Application value, carried unchanged. Header bytes 26..27.
    uint32_t value2;     ///< Application value, carried unchanged. Header bytes 22..25.
    char* data;          ///< Payload. Sent: length bytes, may be null when length is 0.
                         ///< Received: malloc'd, length + 1 bytes ending in 0 (usable as text);
                         ///< null when length is 0. Bytes of value 0 are carried like any other.
    uint64_t length;     ///< Number of payload bytes.
    IPCSocket1* socket;  ///< The connection to send on, or the one the packet arrived on (a
                         ///< library record, never freed: valid after the connection ended).
};

/// The listen callback. Called on the receive, accept and heartbeat threads, and on the caller of
/// CreateClient for a failed connect; possibly on several threads at once, so it guards its own
/// state. No library lock is held: it may send, close and connect, but must not destroy the
/// channel. The event is valid during the call only. Its result counts only for
/// kListenHeartbeatDue (non-zero skips that heartbeat); return 0 otherwise.
typedef int (*IPCListenCallback)(IPCServerListenData1* event);

/// The packet callback. Called on the channel's dispatch thread, one packet at a time, in arrival
/// order (across all connections of the channel). No library lock is held: it may send (reply
/// with WritePacket(packet) on packet->socket), close and connect, but must not destroy the
/// channel. A slow callback delays later packets, not the receive thread. The packet and its data
/// are the application's: free() both (or let a norv::PacketPtr do it), also for the
/// end-of-connection packet. The result is ignored.
typedef int (*IPCPacketCallback)(IPCPacket1* packet);

/// The listen callback as a function object (SetListenHandler): called on the same threads, with
/// the same rules, as IPCListenCallback. A lambda may capture the object it serves.
typedef std::function<int(IPCServerListenData1*)> IPCListenHandler;

/// The packet callback as a function object (SetPacketHandler): called on the dispatch thread,
/// with the same rules, as IPCPacketCallback. A lambda may capture the object it serves.
typedef std::function<int(IPCPacket1*)> IPCPacketHandler;

/// The library's public classes: byte and packet channels and address locks.
namespace norv {

/// The version of the library running, as "MAJOR.MINOR.PATCH" (static text, never freed). It may
/// differ from NORV_IPC_VERSION_STRING, the version of the headers the caller was compiled with,
/// when a newer library of the same SONAME is installed. Any thread.
NORV_IPC_API const char* IPCVersion();

/// IPCTlsOptions::verifyPeer: no check of the peer's certificate (a server asks for none).
constexpr int kTlsVerifyNone = 0;
/// IPCTlsOptions::verifyPeer: a certificate the peer presents must pass the check, but it may
/// present none (a server asks for one without requiring it; for a client, whose server always
/// presents one, this is kTlsVerifyRequired).
constexpr int kTlsVerifyOptional = 1;
/// IPCTlsOptions::verifyPeer: the peer must present a certificate that passes the check
/// against caFile (a server then requires client certificates: mutual TLS).
constexpr int kTlsVerifyRequired = 2;

/// SetSendQueuePolicy: a writer that finds its connection's send queue full waits for room,
/// within the send timeout (the default).
constexpr int kSendQueueWait = 0;
/// SetSendQueuePolicy: a full send queue refuses the frame at once: the writer gives false with
/// EAGAIN, nothing of that call is queued, and the connection stays as it was.
constexpr int kSendQueueDrop = 1;
/// SetSendQueuePolicy: a full send queue ends its connection: the writer gives false with EPIPE,
/// the frames still queued are dropped (kept for the new connection of a client that
/// SetReconnect makes again), and the receive thread reports the kListenMessage "SelectRecv end:
/// send queue full" before the end-of-connection notification.
constexpr int kSendQueueEnd = 2;

/// Why a connection ended, as IPCPacketChannel::SetEndHandler's three-argument handler is told
/// with the system's error code behind it (errno values; 0 where none). The values start at 1,
/// so that 0 can stand for a connection still open. The first cause wins: a connection that
/// this side ended keeps that reason whatever the peer or the stream does afterwards.
enum IPCEndReason {
    kEndPeerClosed = 1,  ///< The peer ended its stream in order (TCP FIN; on a secured
                         ///< connection its close_notify came first). Error 0.
    kEndPeerReset,       ///< A read failed: the peer reset the connection, or the system broke
                         ///< it (error: ECONNRESET, ETIMEDOUT, ...).
    kEndSendTimeout,     ///< A send gave up after SetSendTimeout's limit with part of a frame
                         ///< sent, or a heartbeat found no room (error ETIMEDOUT).
    kEndIdleTimeout,     ///< Nothing arrived for SetIdleTimeout's limit (error ETIMEDOUT).
    kEndFrameRefused,    ///< A received frame was refused: larger than SetMaxPacketSize, or a
                         ///< connection that could not be watched again after a pause.
    kEndClosedHere,      ///< This side closed it: CloseClient(), CloseClient(record) or Close().
    kEndTlsError,        ///< The TLS session failed (a bad record, an alert of the peer, ...).
    kEndTlsTruncated,    ///< The peer's TCP end came without its TLS close_notify.
    kEndOutOfMemory,     ///< Memory ran out while the connection's bytes were taken in or sent
                         ///< (error ENOMEM).
    kEndSendError,       ///< A send failed after part of it went out, or a queued send failed
                         ///< after its writer was told true (error: the send's errno).
    kEndSendQueueFull,   ///< A writer found the send queue full under kSendQueueEnd (error
                         ///< ENOBUFS).
};

/// What a connection did so far (IPCChannel::GetConnectionStats): a snapshot of counters that
/// the library's threads keep without a lock, each read on its own, so that fields taken at
/// one moment may disagree by what arrived or left meanwhile. Packets and heartbeats are
/// counted by the side that frames them: a raw IPCChannel counts bytes and heartbeats only.
/// Times are milliseconds of the monotonic clock (CLOCK_MONOTONIC, as Python's
/// time.monotonic() * 1000), 0 where nothing happened yet.
struct IPCConnectionStats {
    uint64_t packetsReceived;     ///< Frames received whole and queued for the packet callback.
    uint64_t packetsSent;         ///< Frames the packet writers took (sent, or queued with
                                  ///< SetSendQueue); WritePacketHeader counts one, WriteData and
                                  ///< WritePacketBody none.
    uint64_t bytesReceived;       ///< Bytes of the stream read: headers, payloads, heartbeats
                                  ///< (after decryption on a secured connection).
    uint64_t bytesSent;           ///< Bytes of the stream handed to the system: headers,
                                  ///< payloads, heartbeats (before encryption when secured).
    uint64_t framesRefused;       ///< Received frames refused for their size
                                  ///< (SetMaxPacketSize): 0, or 1 since it ends the connection.
    uint64_t heartbeatsReceived;  ///< Heartbeat messages received.
    uint64_t heartbeatsSent;      ///< Heartbeat messages handed to the system.
    uint64_t sendQueueBytes;      ///< Bytes in the send queue, not yet handed to the system.
    uint64_t receiveQueueBytes;   ///< Payload bytes of received packets not yet delivered (a
                                  ///< backlog of 2 GiB or more, far above any queue limit,
                                  ///< reads 0).
    uint64_t systemUnsentBytes;   ///< Bytes the system holds that the peer has not
                                  ///< acknowledged (SIOCOUTQ); 0 where the system does not
                                  ///< tell (Windows) and once the descriptor is closed.
    int64_t connectedAtMs;        ///< When the record was made.
    int64_t lastReceivedMs;       ///< The last read that gave bytes (once this side ended the
                                  ///< connection: that end, or a later read while it lingers).
    int64_t lastSentMs;           ///< The last send that handed bytes to the system.
    uint32_t rttMicroseconds;     ///< The system's smoothed round-trip time (TCP_INFO); 0
                                  ///< where it has none (Windows, a closed descriptor).
    std::string tlsVersion;       ///< "TLSv1.3" or "TLSv1.2"; empty for plaintext.
    std::string tlsSuite;         ///< The cipher suite, "TLS_AES_256_GCM_SHA384"; empty for
                                  ///< plaintext.
    IPCEndReason endReason;       ///< Why the connection ended, the first cause (as the end
                                  ///< handler is told); 0 while it is open.
};

/// What a channel did so far (IPCChannel::GetChannelStats): its connections' counters summed,
/// those of ended connections included, and its own. The same snapshot rules as
/// IPCConnectionStats.
struct IPCChannelStats {
    uint64_t connectionsOpen;             ///< Connections in the set now.
    uint64_t connectionsAccepted;         ///< Accepted connections that entered the set.
    uint64_t connectionsRefused;          ///< Peers refused before they entered it
                                          ///< (kListenRejected).
    uint64_t connectionsEnded;            ///< Connections that left the set.
    uint64_t packetsReceived;             ///< As IPCConnectionStats, over every connection.
    uint64_t packetsSent;                 ///< As IPCConnectionStats, over every connection.
    uint64_t bytesReceived;               ///< As IPCConnectionStats, over every connection.
    uint64_t bytesSent;                   ///< As IPCConnectionStats, over every connection.
    uint64_t sendQueueHighWaterBytes;     ///< The most bytes one connection's send queue held.
    uint64_t receiveQueueHighWaterBytes;  ///< The most the packet queue held: payload bytes
                                          ///< and the library's cost per packet, as
                                          ///< SetQueueLimit counts it (0 for a raw channel).
};

/// TLS settings of a channel (SetTls). Files are PEM. TLS 1.2 at least, 1.3 preferred; no
/// renegotiation, compression or early data. The library sets its own lists of key exchange
/// groups, signature algorithms and suites (TLS 1.2: ECDHE with AES-GCM or ChaCha20-Poly1305;
/// TLS 1.3: its three suites; security level 2), whatever the host's OpenSSL configuration
/// says. SetTls reads the options during the call only: it keeps no pointer into them.
struct IPCTlsOptions {
    std::string certificateFile;  ///< This side's certificate chain, leaf first (a server needs
                                  ///< one; a client's is sent when the server asks: mutual TLS).
    std::string keyFile;          ///< The private key of that certificate.
    std::string caFile;           ///< Trust anchors for the peer's certificate. Empty: the system's
                                  ///< default trust store for a client without a certificate of its
    ///< own; options with a certificate (which can serve) and a verifyPeer
    ///< other than kTlsVerifyNone are refused then, so that a server never
    ///< trusts every public CA by accident. "system": the system's store,
    ///< named, in either role.
    int verifyPeer = kTlsVerifyRequired;  ///< kTlsVerifyNone, kTlsVerifyOptional, or
                                          ///< kTlsVerifyRequired.
    std::string serverName;  ///< Client: the name checked against the server's certificate and
                             ///< sent as SNI; empty: the host given to CreateClient is checked:
                             ///< an address (IPv6 without brackets or scope) against the
                             ///< certificate's IP addresses, a host name against its DNS names
                             ///< (and sent as SNI). A Unix socket has no name to check: set
                             ///< this, or verify with kTlsVerifyNone.
    /// The key exchange groups offered and accepted, most preferred first, in OpenSSL's list
    /// syntax ("X25519:P-256"); null or "" means "X25519:P-256:P-384". Finite-field groups
    /// (ffdhe2048 ...) only when named here: each costs the server milliseconds of CPU per
    /// handshake that a peer can make it spend for free.
    const char* groups = nullptr;
    /// The password of an encrypted keyFile; null: the key must not be encrypted (SetTls then
    /// refuses an encrypted one). OpenSSL never prompts for it nor writes to the terminal.
    const char* keyPassword = nullptr;
    /// Session resumption (TLS 1.3 session tickets; also TLS 1.2 tickets). A server issues one
    /// ticket per handshake, encrypted with keys made at random in memory (never written
    /// anywhere) and replaced every 12 hours (a ticket made with the key before stays
    /// valid for its lifetime of 2 hours); they last as long as these options (SetTls anew
    /// makes new keys, and the tickets of the old ones are refused: a full handshake).
    /// A client keeps, per server address and port, the last ticket it received, and
    /// offers it on the next connect to that address (a reconnect included): the handshake
    /// then skips the certificates and the key exchange's signatures. The peer identity of a
    /// resumed connection is that of its first handshake. false: every handshake is full.
    bool resumption = true;
};

/// Internal types; applications do not use them.
namespace detail {
struct ChannelCore;
struct ChannelThreads;
struct PacketCore;
struct DispatchThread;
struct ListenSlot;
struct PacketSlot;
/// What the library does with a connection's next bytes beyond its buffer (see RecvBuffer).
struct StreamState;
}  // namespace detail

/// A TCP channel that moves raw bytes. Abstract: a derived class decides what received bytes
/// become, through ProcessReceiveData.
///
/// Copies (copy constructor, assignment) share the connection set, its mutex and condition
/// variable, and the listening record; they start no thread. Threads belong to the object that
/// started them; its destructor closes the channel if it is open and waits for all of them.
/// A class derived from IPCChannel must call StopThreads() first in its own destructor, so that
/// the receive thread ends before the derived members go.
class NORV_IPC_API IPCChannel {
  public:
    /// An open channel without connections; starts its receive thread. Any thread.
    IPCChannel();
    /// Shares other's connection set, listening record and closed flag, and takes a copy of its
    /// listen callback of either kind (the plain function, or the handler, which both objects
    /// then hold); starts no thread. Closing either closes the shared connections. Any thread.
    IPCChannel(const IPCChannel& other);
    /// As the copy constructor; the object's own threads keep serving what they served before.
    IPCChannel& operator=(const IPCChannel& other);
    /// Closes the channel if this object started threads and it is still open, and waits for
    /// them. With Close() (its own or the one it makes) it takes at most the linger (SetLinger)
    /// from the Close() call, while queues are written and connections linger, and then well
    /// under a second for the threads to end. Not from one of the channel's own callbacks.
    virtual ~IPCChannel();

    /// Sets the closed flag, closes every connection and the listening socket, and wakes every
    /// thread of this object. Does not wait for them, except for the send queues (SetSendQueue):
    /// it waits until they are written, at most the linger (SetLinger) from the call, and cuts
    /// off what is left then. The connections it ends linger until that same instant at the
    /// latest, so Close() and the destructor after it together take at most the linger, plus
    /// the ending of the threads (see SetLinger). Any thread, callbacks included. Once closed, a
    /// channel makes no new connection or listening socket; make a new channel.
    virtual void Close();

    /// Receive thread only: a chunk of 1..4096 bytes that arrived on socket (valid during the
    /// call only), or data null and len 0 once when the connection ended and was not closed by
    /// CloseClient(socket). The receive thread reads up to 64 KiB at a time and hands a read on
    /// in chunks, in stream order; only IPCPacketChannel's own parser, where no class derives
    /// from it, is handed a read whole. No library lock is held: an override may send and close.
    /// data is the library's.
    virtual void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) = 0;

    /// Listens on host:port (port in host byte order, 0 lets the system choose:
    /// GetBoundPort(record) then gives the port bound) and starts the accept thread. host is
    ///   - an IPv4 address, four decimal parts ("0.0.0.0": every IPv4 interface);
    ///   - an IPv6 address, bare or in brackets, with or without a scope ("::1", "[::1]",
    ///     "fe80::1%eth0"); "::" listens on both families (IPV6_V6ONLY off), its IPv4 peers
    ///     seen in their IPv4 form;
    ///   - a host name, resolved (getaddrinfo, both families) within SetConnectTimeout and
    ///     listened on at its first address; "localhost" is 127.0.0.1 whatever the resolver's
    ///     configuration;
    ///   - "unix:<path>", a Unix socket file (port ignored, the record's port 0): a file left by
    ///     a listener that has gone (nothing accepts on it) is removed first, the new file gets
    ///     SetUnixSocketMode's mode (0600 by default) before the socket listens, and CloseServer()
    ///     and Close() remove it (unless another socket took the path meanwhile);
    ///   - "unix:@<name>", an abstract Unix socket (Linux; no file).
    /// Unix sockets are not offered on Windows (ENOTSUP): Winsock's AF_UNIX is missing from
    /// Wine and older systems. A TCP socket uses SO_REUSEADDR (a restart binds over TIME_WAIT;
    /// never two live listeners on one port) and the backlog SOMAXCONN. Set the listen callback
    /// (either kind) before: it is read once, by this call, for the accept thread, which keeps that
    /// one (a handler's copy stays alive) for as long as it runs. The record is the library's
    /// (never freed); its port field keeps the port argument (0 stays 0). Any thread. The accept
    /// thread keeps one descriptor in reserve: while accept() fails for want of descriptors or
    /// memory it raises the kListenMessage "AcceptLoop accept error: <errno>" at most once a
    /// second, and accepts each waiting connection with the reserve and closes it at once, so that
    /// its peer sees the end. A connection accepted without the memory to take it in is closed at
    /// once and reported the same way, as ENOMEM.
    ///
    /// Null on failure, with errno:
    ///   - EINVAL: host null, neither an address nor a host name (an IPv4 shorthand such as
    ///     "127.1" included), a Unix path too long for the system, or (TCP) port outside
    ///     0..65535;
    ///   - ENOTSUP: a Unix socket on Windows;
    ///   - EHOSTUNREACH: a name that resolves to nothing; ETIMEDOUT: the resolver did not
    ///     answer within SetConnectTimeout;
    ///   - EBADF: the channel is closed;
    ///   - EALREADY: the channel listens already (CloseServer() first);
    ///   - EADDRINUSE: another socket listens on host:port (or on the Unix socket; a path that
    ///     holds something other than a socket is left as it is and refused so too);
    ///   - EADDRNOTAVAIL: host is no address of this machine; EACCES: a privileged port;
    ///   - EMFILE, ENFILE, ENOBUFS, ENOMEM: out of descriptors or memory; EAGAIN: no thread.
    IPCSocket1* CreateServer(int port, const char* host);

    /// Connects to host:port, enters the connection and starts its heartbeat thread. host takes
    /// the forms of CreateServer. A host name is resolved (getaddrinfo, both families) and its
    /// addresses are tried in the resolver's order until one connects; "localhost" is
    /// 127.0.0.1, then ::1, whatever the resolver's configuration. The resolution and every
    /// try together stay within SetConnectTimeout: the resolver runs on a thread of its own,
    /// so a resolver that hangs costs the call no more than the timeout. With SetReconnect set
    /// and a connect timeout, a refused, unreachable or timed-out try (for a Unix socket also a
    /// missing file or a full backlog) is tried again after the reconnect delays until the
    /// timeout has passed: a client may start before its server. Without either, only the
    /// first try counts. Blocks until connected or given up. The record is the library's
    /// (never freed). Any thread, callbacks included.
    ///
    /// Null on failure, with errno set after any event was raised (the callback may change
    /// errno; the call restores it). When the address or the connect failed, a kListenMessage
    /// "connect error: %d" with the same value is raised first on the calling thread (for a
    /// name that resolves to nothing, "connect error: resolve <name>: <the resolver's reason>"
    /// instead). Values:
    ///   - EINVAL: host null or neither an address nor a host name, or port outside 0..65535
    ///     (with the event);
    ///   - ENOTSUP: a Unix socket on Windows (with the event);
    ///   - EHOSTUNREACH: a name that resolves to nothing (with the resolve text), or no route;
    ///   - ENOENT: no Unix socket file at the path;
    ///   - EBADF: the channel was closed before the call (no event);
    ///   - ECONNREFUSED: nothing listens on host:port;
    ///   - ETIMEDOUT: SetConnectTimeout's limit passed (during the resolution too), or the
    ///     system gave up;
    ///   - ENETUNREACH, EHOSTUNREACH: no route to host;
    ///   - ECANCELED: Close() of the channel (or its destruction) during the call; with the
    ///     event when the connect was waiting, without it when the connection was made;
    ///   - with SetTls, for the handshake (after "connect error: %d", a second kListenMessage
    ///     "TLS handshake ..." gives the reason): EACCES, the server's certificate failed the
    ///     check (its verify code in the text) or the server refused ours; EPROTO, a protocol
    ///     error, or a server that does not speak TLS; ETIMEDOUT, the handshake did not finish
    ///     in time (a silent plaintext server ends so); ECONNRESET, the server closed the
    ///     connection during the handshake;
    ///   - EMFILE, ENFILE, ENOBUFS, ENOMEM: out of descriptors or memory.
    IPCSocket1* CreateClient(int port, const char* host);

    /// Sends all len bytes on socket under the record's address lock; true when every byte went
    /// out. Never raises SIGPIPE. Stamps the record's activity (not for a null record). Any
    /// thread.
    ///
    /// False on failure, with errno:
    ///   - EINVAL: socket null, or len negative (nothing sent);
    ///   - ENOTCONN: socket is a listening record (CreateServer): nothing sent, and the
    ///     listener goes on serving (every writer, the packet writers and TryWritePacket
    ///     included, with or without a send queue);
    ///   - EBADF: the connection ended and the library closed its descriptor;
    ///   - EPIPE, ECONNRESET, ENOTCONN: the connection ended or was closed (CloseClient, Close)
    ///     and the descriptor is still open, as the system reports it;
    ///   - ETIMEDOUT: SetSendTimeout's limit passed (see there for what became of the
    ///     connection);
    ///   - ENOMEM: no memory for the send (a queued frame, SetSendQueue); nothing sent;
    ///   - EAGAIN, EPIPE: the send queue was full under SetSendQueuePolicy's kSendQueueDrop
    ///     (nothing queued) or kSendQueueEnd (nothing queued, and the connection ends).
    bool WriteData(IPCSocket1* socket, void* data, int len);

    /// A new IPv4 TCP socket owned by the caller (close() it), or -1 with socket()'s errno
    /// (EMFILE, ENFILE, ENOBUFS, ENOMEM, EACCES). Close-on-exec, as every descriptor the
    /// library makes: an application that wants it inherited by a program it executes clears
    /// the flag itself (fcntl(fd, F_SETFD, 0)). Any thread.
    static int GetNewSocket();
    /// The record's descriptor, or -1 with errno EINVAL for null. The number stays in the
    /// record after the connection ended, when it may name another socket: see GetBoundPort.
    /// Any thread, callbacks included: the descriptor is set before the record is published and
    /// never changes.
    int GetSocket(IPCSocket1* socket);
    /// A port free at this moment, in network byte order (apply ntohs), or -1 after a line on
    /// standard output naming the failed call and strerror(errno), with errno as that call
    /// (socket, bind or getsockname) set it. Another process may take the port before it is
    /// used: prefer CreateServer(0, host) and GetBoundPort. Any thread; uses no channel state.
    static int GetFreeNativePort();
    /// bind() of sock to host:port (host byte order): 0, or -1 with errno: EINVAL for host null
    /// or not dotted IPv4 text or a port outside 0..65535 (bind() is then not called), else
    /// bind()'s own (EADDRINUSE, EBADF, ENOTSOCK, EINVAL for a socket bound already, EACCES,
    /// EADDRNOTAVAIL). Any thread; uses no channel state.
    static int BindNativePort(int sock, int port, const char* host);

    /// The local port (host byte order) of any record the library made: for a listening record,
    /// the port bound (the system's choice after CreateServer(0, host)); for an accepted
    /// connection, the listening port; for a client connection, the port the system gave it.
    /// Unlike the record's port field, which keeps what CreateServer or CreateClient was given.
    /// Any thread.
    ///
    /// -1 with errno:
    ///   - EINVAL: record null;
    ///   - ENOTCONN: the connection ended (closed by either side, as the library has seen it),
    ///     or the listening socket was shut by CloseServer() or Close();
    ///   - EBADF: the library has closed the record's descriptor.
    /// The check and the system call are one step against the descriptor's closing, so a
    /// descriptor number reused by another socket is never asked.
    static int GetBoundPort(IPCSocket1* record);
    /// The peer of a connection record (accepted or made by CreateClient): its address as text,
    /// written zero-terminated into host (hostSize bytes), and its port (host byte order) into
    /// *port. IPv4 peers are dotted ("10.0.0.1", also the IPv4 peers of a dual-stack "::"
    /// listener, never "::ffff:10.0.0.1"), IPv6 peers without brackets ("2001:db8::1",
    /// "fe80::1%2" with a scope: 64 bytes always suffice for both); for a Unix socket the
    /// peer's path (the listener's path for a client record, "@name" for an abstract one, ""
    /// for an accepted peer, which has none; at most 109 bytes) and port 0. host or port may be
    /// null when not wanted. For an accepted connection this is the client's address and its local
    /// port. Any thread.
    ///
    /// 0, or -1 with errno:
    ///   - EINVAL: record null;
    ///   - ENOSPC: hostSize too small for the address text (nothing written to host);
    ///   - ENOTCONN: a listening record, or a connection that ended (as for GetBoundPort);
    ///   - EBADF: the library has closed the record's descriptor.
    static int GetPeerAddress(IPCSocket1* record, char* host, size_t hostSize, int* port);
    /// The process at the other end of a Unix socket connection (accepted, or made by
    /// CreateClient to "unix:..."), as the system recorded it when the connection was made
    /// (SO_PEERCRED): its pid, uid and gid, each written where the pointer is not null. Any
    /// thread.
    ///
    /// 0, or -1 with errno:
    ///   - EINVAL: record null;
    ///   - ENOTSUP: not a Unix socket connection (TCP), or Windows, where Winsock does not tell;
    ///   - ENOTCONN: a listening record, or a connection that ended (as for GetBoundPort);
    ///   - EBADF: the library has closed the record's descriptor.
    static int GetPeerCredentials(IPCSocket1* record, int* pid, int* uid, int* gid);

    /// True once Close() ran on this object (a copy starts with the flag of what it copied).
    /// Any thread, callbacks included; one atomic read.
    bool IsClose();
    /// Stores the listen callback (null removes it) and removes a handler set by
    /// SetListenHandler. The threads read the callback afresh for each event, but the accept
    /// thread only once, through CreateServer. Any thread, no lock; a call of the previous callback
    /// may still be running on another thread.
    void SetPAsycServerListenCallback(IPCListenCallback callback);
    /// Stores handler as the listen callback, in place of a plain function set by
    /// SetPAsycServerListenCallback (an empty handler removes both). Same threads, rules and
    /// reading as the plain function: afresh for each event, but the accept thread's is read
    /// once, by CreateServer, and kept (its copy alive) until that thread ends. A call running on
    /// another thread keeps the handler it started with alive until it returns; the handler
    /// replaced is destroyed by whichever thread lets go of its last copy (the caller, or one of
    /// the channel's threads after its call). Any thread, callbacks included.
    void SetListenHandler(std::function<int(IPCServerListenData1*)> handler);
    /// As SetListenHandler above, for a callable that returns nothing: its events count as if it
    /// returned 0 (a due heartbeat is sent).
    template <class Handler,
              std::enable_if_t<
                  std::is_void_v<std::invoke_result_t<Handler&, IPCServerListenData1*>>, int> = 0>
    void SetListenHandler(Handler handler) {
        SetListenHandler(std::function<int(IPCServerListenData1*)>(
            [handler = std::move(handler)](IPCServerListenData1* event) mutable {
                handler(event);
                return 0;
            }));
    }

    /// Timeouts and liveness. Each setting is shared by copies, callable at any time from any
    /// thread, and applies from the next operation; each setting says what 0 means (not always
    /// its default). A negative number of milliseconds counts as 0, except in SetLinger.
    ///
    /// A send (WriteData, the packet writers, WritePackets, the heartbeat) that cannot hand all
    /// its bytes to the system within milliseconds gives false. If some of them went out, the
    /// frame boundary is lost and the connection is ended as if the peer had closed it, with a
    /// reset towards the peer (a cut: see SetLinger); if none did, it stays usable. Waiting for the
    /// connection's lock counts. A send that times out raises the kListenMessage "send timeout:
    /// <sent> of <total> bytes sent" (socket = the connection) on the sending thread, after letting
    /// go of the lock. 0 (default): a send waits as long as the system lets it. Either way Close()
    /// frees a blocked send at once.
    void SetSendTimeout(int milliseconds);
    /// CreateClient gives null after milliseconds, with "connect error: 110" (ETIMEDOUT). 0
    /// (default): the system's own timeout. Whatever the setting, Close() from another thread
    /// makes a CreateClient in progress give null within a second (well within: 100 ms), with
    /// "connect error: 125" (ECANCELED).
    void SetConnectTimeout(int milliseconds);
    /// A connection on which no byte (heartbeat included) arrived for milliseconds is ended as if
    /// the peer had closed it, after a kListenMessage that says so. While set, the library sends
    /// its 8-byte heartbeat on every connection, client and accepted alike, that it sent nothing on
    /// for a third of that time. Time in which the queue limit holds the reads back never counts
    /// as idle. 0 (default): off: no connection is ended for silence, and client connections
    /// alone send the heartbeat, at SetHeartbeatInterval's period (30 s by default).
    void SetIdleTimeout(int milliseconds);
    /// With a connect timeout set, CreateClient itself tries again with these delays until the
    /// timeout has passed (see there). A connection made by CreateClient that ends other than
    /// through CloseClient or Close is made again (a host name resolved again on each try), with
    /// delays doubling from firstDelayMilliseconds up to maxDelayMilliseconds between tries, until
    /// it succeeds or the channel closes. Each new connection is a new record, announced by
    /// kListenReconnected on the heartbeat thread that served the old one and now serves it; failed
    /// tries raise no event, except a try whose connection was made but could not be entered for
    /// want of memory: it is closed, "connect error: 12" (ENOMEM) is raised on that thread, and the
    /// next try follows the delay. CloseClient(record) on a record being reconnected stops it.
    /// firstDelayMilliseconds 0 (default): off. A maxDelayMilliseconds below firstDelayMilliseconds
    /// (0 included) counts as firstDelayMilliseconds: every try then follows the same delay.
    void SetReconnect(int firstDelayMilliseconds, int maxDelayMilliseconds);
    /// Lingering close. Every clean end of a connection that this side makes
    /// (CloseClient(record), CloseClient(), Close(), the destructor, the idle timeout) first
    /// shuts down the write side only: the peer receives the bytes already handed to the
    /// system (every send that gave true), then the end. The receive thread keeps reading the
    /// connection and drops what arrives (none of it is delivered), and closes the descriptor
    /// when the peer's end arrives or after milliseconds, whichever comes first. The
    /// end-of-connection notification is unchanged (one for each connection that CloseClient()
    /// or a local end ends, none after CloseClient(record) or Close()), and comes when the end
    /// is made, not when the descriptor is closed.
    ///
    /// Every send that gave true arrives, then the end, exactly when the peer reads all of it
    /// and ends the connection within the linger, or when the linger is -1. Otherwise, when the
    /// linger runs out while the peer has not acknowledged all that was sent (it did not read
    /// in time), the close resets the connection: the peer gets what had reached it and then
    /// an error (ECONNRESET, from its next read or send), never a stream that merely stops;
    /// when everything had reached it, the descriptor is closed in order. (A peer that holds
    /// off reading 1.5 s, sends 8 bytes and then reads, after 20 frames and CloseClient(record)
    /// with the default linger: its send fails with ECONNRESET and it reads what its buffers
    /// held; with -1 it reads all 20 frames, then the end.)
    ///
    /// A cut ends with a reset at once and does not linger: a send timeout after part of its
    /// frame went out, a received frame refused (SetMaxPacketSize, or no memory for it), and a
    /// send queue that a close's deadline cut off in the middle of a frame. The peer sees an
    /// error, never a short frame followed by the end: a clean end always follows a whole
    /// frame. What the system still held for the peer is dropped.
    ///
    /// 0: the descriptor is closed at once (a peer that still sends then gets a reset, which
    /// may throw away what it had not read yet). -1 (any negative value): no limit: the
    /// connection stays open, read and dropped, until the peer ends it or, with
    /// SetIdleTimeout, until nothing arrived on it for that long; a close with send queues
    /// writes them without a deadline, and Close() and the destructor wait for all of that.
    /// Default 1000. Shared by copies; any thread, any time; applies to the next end.
    ///
    /// How long a close takes, with L the linger when the close starts:
    ///   - Close() (and the destructor, which calls it on a channel still open) has one
    ///     deadline, L from the call: it writes the send queues (SetSendQueue) until then at the
    ///     latest, and the connections it ends, and those still lingering from earlier ends,
    ///     linger until then at the latest; a connection whose queue was not written by then
    ///     is closed at once. Writing the queues and the lingering ends thus take at most L
    ///     together, and so do Close() and the destructor after it (which waits at most until
    ///     that deadline, plus well under a second for its threads).
    ///   - CloseClient() writes the queues for at most L from the call, and CloseClient(record)
    ///     lets the send thread write its queue for at most L from the call; each connection then
    ///     lingers at most L from its end: at most 2 L in all.
    ///   - Every other end lingers at most L from the end.
    ///   - With -1 none of these has a limit.
    void SetLinger(int milliseconds);
    /// Records freed on request. False (the default) keeps the promise that a connection record
    /// stays valid for the life of the process, which costs a few hundred bytes per connection
    /// ever made. True: the record of a connection that ended (with its host copy, its
    /// reassembly state and its address lock entry) is freed once nothing of the library refers
    /// to it any more: after the callback of its end-of-connection packet (or the end handler)
    /// returned on a packet channel; after ProcessReceiveData(record, null, 0) returned on a raw
    /// channel; after CloseClient(record) returned, the receive thread removed the connection
    /// and the packets queued before that were delivered. Queued packets and events that name
    /// the record keep it alive until they are delivered; a connection that lingers (SetLinger)
    /// keeps it until the linger ends. The application promises not to use the pointer after
    /// that point: no call with it, no IPCLock of it, no comparison with a pointer of a later
    /// connection (the address may be given to a new record). The records of the connections
    /// that Close() or the destructor ends are freed too, once the receive thread is done with
    /// them and the packets queued for them are delivered or dropped. A connection's send queue
    /// (SetSendQueue) goes with its record: with this switch an ended connection keeps nothing
    /// (under 100 bytes measured), without it the record and its emptied queue stay (about 385
    /// bytes, 32 of them its statistics' counters, and 320 bytes). Kept whatever the switch: the
    /// records of a client connection made again (SetReconnect) while it had a send queue, old
    /// and new, since writes on the old one go on to the new connection. Shared by copies; any
    /// thread, any time; decided for each connection when its end is met.
    void SetFreeEndedRecords(bool on);
    /// A send queue of bytes per connection; 0 (the default) keeps every send synchronous.
    /// With it, each writer (WriteData, WritePacket, WritePacketHeader, WritePacketBody,
    /// WritePackets) copies its whole frame into the connection's queue and returns true once
    /// it is queued, without waiting for the peer: true then means queued, not sent. The
    /// channel's send thread (one per channel, started by the first queued frame; it and its
    /// descriptors go with the channel's destruction) writes the queues in large gathered
    /// sends; frames of several threads never interleave. A reply (a send after bytes arrived
    /// on the connection) that finds the queue empty goes out from its writer's thread at once,
    /// without waiting, and only what the system did not take is queued.
    ///   - Full queue: the writer waits for room up to SetSendTimeout's limit (without one, as
    ///     long as it takes), then gives false with ETIMEDOUT after the kListenMessage "send
    ///     timeout: 0 of <size> bytes sent"; nothing of that frame is queued. A frame larger than
    ///     the queue goes once the queue before it is written. A queue holds at most bytes, or
    ///     one frame larger than that.
    ///   - A send that fails after its writer returned raises the kListenMessage "send error:
    ///     <errno>" (socket = the connection) on the send thread and ends the connection as if
    ///     the peer had closed it. Frames still queued then are freed (their writers were told
    ///     true), unless SetReconnect makes the connection again.
    ///   - CloseClient(record), CloseClient(), Close() and the destructor write what is queued
    ///     before the connection ends, within SetLinger's time (after which the rest is cut
    ///     off: a frame cut short ends the connection with a reset), and then end it as
    ///     SetLinger says; with Close() and the destructor, the writing
    ///     and the lingering end share one linger (see SetLinger). CloseClient(record) returns at
    ///     once: the send thread ends the connection once its queue is written. From the call
    ///     on, writes on a closed record give false (EPIPE), and so do at once the writers
    ///     waiting for room in its queue.
    ///   - With SetReconnect, the whole frames still queued when a client connection ends go
    ///     out first on the new connection; writes on the old record while it is made again
    ///     wait in its queue (within its size and the send timeout) and go out on the new
    ///     connection, and so do later writes on the old record, also when nothing was ever
    ///     written on it before its end. Bytes the system had taken
    ///     when the connection ended are lost, as with any TCP library, and so is the rest of a
    ///     frame of which it had taken a part.
    /// Shared by copies; any thread, any time; applies from the next send. Switched off again,
    /// a writer's bytes go after whatever is still queued. False as WriteData, and ENOMEM.
    void SetSendQueue(uint64_t bytes);
    /// What a writer (WriteData, WritePacket, WritePacketHeader, WritePacketBody,
    /// WritePackets) does when its connection's send queue (SetSendQueue) lacks room for its
    /// frame: a fan-out server keeps one client that stops reading from holding up the others.
    ///   - kSendQueueWait (the default): it waits for room, as SetSendQueue says.
    ///   - kSendQueueDrop: it gives false with EAGAIN at once; nothing of that call is queued
    ///     (the peer misses the frame), and the connection goes on.
    ///   - kSendQueueEnd: it gives false with EPIPE at once, and the connection ends as this
    ///     side's other ends do: its queued frames are dropped, the kListenMessage "SelectRecv
    ///     end: send queue full" is raised on the receive thread, it lingers (SetLinger), and its
    ///     end-of-connection notification follows. A client connection with SetReconnect is made
    ///     again, and its whole queued frames then go out on the new connection, as after any
    ///     end; while it is made again there is nothing to end, and its writers get EAGAIN.
    /// The queue is full for a frame when the bytes queued and the frame together would exceed
    /// the queue's size; a frame larger than the whole queue therefore goes only when the queue
    /// is empty (size the queue above the largest frame). A call of WritePacketHeader or
    /// WritePacketBody refused this way leaves the peer a broken frame, as one that timed out
    /// does. TryWritePacket never waits and never ends a connection, whatever the policy.
    /// Without a send queue the policy has no effect. Any other value leaves the policy as it
    /// was. Shared by copies; any thread, any time; applies from the next send.
    void SetSendQueuePolicy(int policy);
    /// Busy polling, on request: for up to microseconds after the channel's last piece of
    /// work (the work of any of its threads, or a send of the application on it), each thread
    /// of the channel (the receive thread, the dispatch thread of a packet channel, the send
    /// thread of the send queues) looks for new work on the CPU before it sleeps, and gives its
    /// CPU to any thread that waits for one between its looks. 0 (the
    /// default): every thread sleeps as soon as it has no work and is woken by whoever makes
    /// the next (one wake-up per batch of packets or frames, none while the thread is known to
    /// be awake), so that an idle or lightly used channel costs no CPU.
    ///
    /// The trade-off is CPU for latency, as with Linux's SO_BUSY_POLL socket option (which
    /// polls the network device from within a blocking read): a reply that comes within the
    /// poll finds its thread awake and is taken without a wake-up of the thread (a few to some
    /// tens of microseconds per hop on a loaded machine), but every thread keeps a CPU busy for
    /// up to that long after every piece of work, also when no reply comes. Measured from the
    /// channel's last work, a poll covers the time from a request sent to its reply, or from a
    /// reply sent to the next request: it pays for request-reply traffic whose peer answers
    /// within the poll (50 is a good start on loopback); it costs CPU, and throughput where the
    /// CPUs are busy with other work.
    /// Negative values count as 0, values above 100000 as 100000. Shared by copies; any thread,
    /// any time: each thread takes the new value after its next piece of work.
    void SetBusyPoll(int microseconds);
    /// The heartbeat period of the channel's client connections: each one's heartbeat thread
    /// raises kListenHeartbeatTick at the end of every period of milliseconds and, when the
    /// period saw no activity, kListenHeartbeatDue and the 8-byte heartbeat, as with the default
    /// 30000. 0: no heartbeat is ever sent and no heartbeat event is raised, for a raw channel that
    /// talks another protocol; with SetIdleTimeout, silent connections are still ended but no
    /// keep-alive heartbeat is sent either. A negative value counts as 0. Shared by copies; any
    /// thread, at any time: a period in progress is measured against the new value at once.
    void SetHeartbeatInterval(int milliseconds);

    /// Admission of accepted connections, decided by the accept thread on each new connection
    /// before any of its bytes is read: a peer refused raises kListenRejected and its
    /// connection ends: the end of the stream goes out at once, what the peer sent is read and
    /// dropped (at most 5 ms and 8 KiB, by the accept thread between its accepts), and then it
    /// is closed, so that a peer that sent first (a TLS ClientHello) sees the end, not a
    /// reset; one that sends more than that is reset. Both settings are shared by copies, callable
    /// at any time from any thread, and apply from the next accepted connection.
    ///
    /// Only peers that an item of allowed matches may come in; items are separated by commas:
    /// IPv4 addresses and CIDR blocks ("127.0.0.1, 10.1.0.0/16"), IPv6 addresses and blocks
    /// ("::1, 2001:db8::/32"; an IPv4-mapped block such as "::ffff:10.0.0.0/104" counts as the
    /// IPv4 block it maps), and, for Unix socket peers, "uid:<n>" and "gid:<n>" (the peer's
    /// credentials). An IPv4 peer of a dual-stack listener matches the IPv4 items; a Unix peer
    /// matches only uid and gid items. null or "" lets everyone in (the default). False with
    /// errno EINVAL on a bad list (an empty item, an address that is not four decimal octets
    /// or IPv6 text, an octet with a leading zero such as "127.0.0.010", a prefix above 32 or
    /// 128, a block with bits set past its prefix such as "127.0.0.1/8", a uid or gid that is
    /// not a decimal number); the previous filter then stays. Items that could be read two ways are
    /// refused, as Python's ipaddress does in strict mode.
    bool SetPeerFilter(const char* allowed);
    /// At most perChannel accepted connections at once on the channel, and at most perAddress
    /// from one peer address (an IPv6 peer counts by its /64, the subnet one host usually
    /// picks its addresses from; a Unix peer by its uid); 0 = no limit (the default), and a
    /// negative value counts as 0. Connections that are still handshaking count. A connection's
    /// place is given back when its descriptor is closed (the receive thread has seen its end).
    /// Lowering a limit ends no connection.
    void SetConnectionLimits(int perChannel, int perAddress);
    /// The permission bits (mode & 07777) of the socket file that a later
    /// CreateServer(port, "unix:<path>") makes: 0600 (the owner alone may connect) unless this
    /// says otherwise. The file gets them before the socket listens, so no connection comes
    /// through a wider mode. Abstract sockets ("unix:@name") have no file and no mode. Shared by
    /// copies; any thread.
    void SetUnixSocketMode(int mode);

    /// TLS for the connections of later CreateServer and CreateClient calls (and of
    /// reconnects); null: plaintext (the default). A listening TLS channel takes the options
    /// of the moment for each new handshake, which is how certificates are reloaded (a null
    /// then leaves the listener with the options it had). Shared by copies; any thread.
    ///
    /// A TLS listener secures each admitted connection on the process's TLS handshake pool (as
    /// many threads as the process may use CPUs, started with the first TLS listener of the
    /// process and shared by all of them, for the life of the process; none before), never
    /// blocking the accept thread or other handshakes, within SetHandshakeTimeout; a peer
    /// whose first bytes cannot start a TLS handshake (a plaintext client) is refused at once.
    ///
    /// Every end this side makes on a secured connection (CloseClient, Close, a timeout, a
    /// refused packet) sends close_notify before the write side shuts, unless a send is in
    /// progress on it then or its socket has no room, and a peer's close_notify is answered
    /// with ours: the peer can tell the end from a cut. A peer's FIN without close_notify is
    /// a truncation, which anyone on the path can make: the connection ends with the
    /// kListenMessage "SelectRecv TLS: truncated (no close_notify)" (a clean end is "SelectRecv
    /// TLS: the peer ended the TLS session (close_notify)"), after the data before it. A client
    /// secures its connection inside CreateClient, within the connect timeout (without one, within
    /// 10 s after the connect); its failures are listed there. On a secured connection every send
    /// is encrypted and every read decrypted by the library; the heartbeat, timeouts and the queue
    /// limit work as in plaintext. A send that fails or times out after it took the connection's
    /// lock ends the connection.
    ///
    /// False with errno, and the reason as text for the calling thread (GetLastErrorText):
    /// ENOENT or EACCES for a file that is missing or may not be read ("certificate file
    /// server.pem: no such file"); EINVAL for a file that is not PEM, a key that does not match
    /// the certificate ("key does not match the certificate"), a key without certificate (or
    /// the reverse), an encrypted key without keyPassword, a verifyPeer outside 0..2, groups
    /// OpenSSL does not know, or options with a certificate and a verifyPeer that checks peers
    /// but an empty caFile; EKEYREJECTED for a keyPassword that does not decrypt the key;
    /// ENOTSUP when the library was built without TLS (NORV_IPC_TLS OFF, and every Windows
    /// build). The setting is then unchanged.
    bool SetTls(const IPCTlsOptions* options);
    /// The reason the calling thread's last SetTls call failed, zero-terminated into text (at
    /// most size bytes, cut to fit); empty after a SetTls that succeeded (or before any).
    /// Beside errno, which names the kind of failure, the text names the file and what is
    /// wrong with it. Returns the length of the whole text (more than size - 1 when it was
    /// cut); text may be null when size is 0. Any thread; each thread has its own text.
    static int GetLastErrorText(char* text, size_t size);
    /// Accepted TLS connections not secured within milliseconds are refused (kListenRejected
    /// "handshake timeout"). Default 10000; 0 and negative values leave the setting as it was
    /// (10000 unless set before). Shared by copies; any thread, any time; read when each
    /// handshake starts.
    void SetHandshakeTimeout(int milliseconds);
    /// The verified peer certificate of a secured connection (accepted, or made by
    /// CreateClient) as "sha256=<64 hex digits, upper case>;subject=<RFC 4514 name>" written
    /// zero-terminated into text (size bytes): the fingerprint first, always whole, so that
    /// the first ";" ends it; in the subject, which the peer's CA let it choose, every ";",
    /// "," and the other special characters are escaped with "\\", and control and non-ASCII
    /// bytes are written as "\\XX". With kTlsVerifyNone it is the certificate the peer sent,
    /// unchecked. Readable for the record's whole life, also once the connection ended. Any
    /// thread, the kListenSecured callback included.
    ///
    /// 0, or -1 with errno: EINVAL for record null; ENOTCONN for a plaintext connection or a
    /// listening record; ENOENT when the peer sent no certificate; ENOSPC when size is too
    /// small (nothing written).
    static int GetPeerIdentity(IPCSocket1* record, char* text, size_t size);
    /// The SHA-256 digest of the peer certificate of a secured connection (the DER
    /// certificate's, as in GetPeerIdentity) into sha256, for pinning without parsing text.
    /// Readable for the record's whole life; any thread, the kListenSecured callback included.
    ///
    /// 0, or -1 with errno: EINVAL for record or sha256 null; ENOTCONN for a plaintext
    /// connection or a listening record; ENOENT when the peer sent no certificate.
    static int GetPeerFingerprint(IPCSocket1* record, unsigned char sha256[32]);

    /// The counters of a connection record (accepted, or made by CreateClient) into *out, also
    /// once the connection ended (its counters stay as they were then; systemUnsentBytes and
    /// rttMicroseconds read 0 once the descriptor is closed). Costs the senders and the receive
    /// thread nothing: they count without a lock, and this call takes only the record's queue
    /// and descriptor locks for the moment of a read. Any thread, callbacks included; may
    /// throw std::bad_alloc (the TLS texts).
    ///
    /// False with errno EINVAL for record or out null; a listening record gives its zeros.
    static bool GetConnectionStats(IPCSocket1* record, IPCConnectionStats* out);
    /// The channel's totals into *out: the counters of the connections in its set, summed at
    /// the call, and those of the connections that left it. Shared by copies; any thread,
    /// callbacks included. Takes clientMutex for the sum: its time grows with the number of
    /// connections.
    ///
    /// False with errno EINVAL for out null.
    bool GetChannelStats(IPCChannelStats* out);

    /// Locks clientMutex (shared with copies) and returns it. Do not call CloseClient(),
    /// Close() or CreateClient() while holding it. Any thread, callbacks included; not
    /// recursive (a second lock on the holding thread deadlocks). The library's threads wait for
    /// it whenever they enter, test or remove a connection: hold it briefly.
    pthread_mutex_t* LockClientSocket();
    /// Unlocks clientMutex. Only on the thread that holds it, through LockClientSocket.
    void UnlockClientSocket();

    /// Ends every connection in the set (lingering: see SetLinger) and empties the set. Each one
    /// then reaches ProcessReceiveData(record, null, 0) once through the receive thread (a
    /// packet channel delivers its end-of-connection packet), after the kListenMessage
    /// "SelectRecv end: closed". The channel stays open. Any thread.
    void CloseClient();
    /// Marks the record closed and ends its connection (lingering: see SetLinger); the receive
    /// thread raises "SelectRecv end: closed" and delivers nothing more of it, and no
    /// end-of-connection notification follows. Null does nothing. Any thread, callbacks
    /// included.
    void CloseClient(IPCSocket1* socket);
    /// Shuts the listening socket down; its accept thread ends. Accepted connections stay. The
    /// channel may listen again. Any thread.
    void CloseServer();

    IPCListenCallback listenCallback;      ///< Read by the threads without a lock (atomically);
                                           ///< null while a listen handler is set.
    std::set<IPCSocket1*>* clientSockets;  ///< Live connections; shared by copies; guarded by
                                           ///< *clientMutex.
    IPCSocket1* serverSocket;              ///< The listening record, or null.
    pthread_cond_t* clientCond;            ///< Shared by copies; signalled for every record
                                           ///< entered and on Close().
    pthread_mutex_t* clientMutex;          ///< Shared by copies; guards *clientSockets. Leaf.
    bool closed;                           ///< Set by Close(); read by the threads atomically.

  protected:
    /// Closes the channel if this object started threads and it is still open, then waits for
    /// every thread this object started. Idempotent. Call it first in a derived destructor.
    /// Not from one of this channel's own threads.
    void StopThreads();

    /// Receive thread only: whether a chunk just read on socket is the heartbeat message. A
    /// heartbeat stamps the connection, raises the kListenMessage "SelectRecv Heart Test
    /// Receive: 8" and goes no further; any other chunk goes to ProcessReceiveData. The default
    /// is the wire rule: exactly 8 bytes, each 0x16. A derived class that frames its stream
    /// overrides it to accept the heartbeat only where a frame may begin, so that payload
    /// bytes are never taken for one (IPCPacketChannel does).
    virtual bool IsHeartbeat(IPCSocket1* socket, const char* data, int len);

  private:
    /// Makes this object share other's state (copy construction and assignment).
    void ShareFrom(const IPCChannel& other);

    detail::ChannelCore* core_;        ///< Shared state this object points at (refcounted).
    detail::ChannelThreads* threads_;  ///< Threads this object started, and their wake-up.
    detail::ListenSlot* listenSlot_;   ///< This object's listen handler (SetListenHandler).

    friend struct detail::ChannelThreads;
    friend struct detail::ListenSlot;
};

/// The reassembly state of one connection (declared below).
struct RecvBuffer;

/// A channel that moves packets: frames of a 36-byte header and a payload.
///
/// Header (little-endian): [0..14) marker "kCommand" 01 02 03 04 05 06 | [14..22) value1 |
/// [22..26) value2 | [26..28) value3 | [28..36) payload length | payload.
///
/// Received packets go to the packet callback (SetPAsycPacketCallback) on the channel's dispatch
/// thread; the end of a connection arrives there as the end-of-connection packet, or at the end
/// handler (SetEndHandler) when one is set.
class NORV_IPC_API IPCPacketChannel : public IPCChannel {
  public:
    /// An open packet channel without connections; starts its receive and dispatch threads.
    /// Any thread.
    IPCPacketChannel();
    /// Shares other's connections, packet queue and reassembly state, and takes a copy of its
    /// callbacks of either kind; starts no thread, so packets of the shared queue are delivered
    /// by other's dispatch thread. Any thread.
    IPCPacketChannel(const IPCPacketChannel& other);
    /// As the copy constructor; the object's own threads keep serving what they served before.
    IPCPacketChannel& operator=(const IPCPacketChannel& other);
    /// Closes the channel if this object started threads and it is still open and waits for
    /// them. Packets still queued are freed undelivered when the last copy goes. Not from one
    /// of its own callbacks.
    ~IPCPacketChannel() override;

    /// As IPCChannel::Close(), and wakes the dispatch thread: no packet is delivered after it.
    void Close() override;

    /// Stream reassembly; receive thread only (or a test driving a channel without connections).
    /// Queues a packet for every complete frame and, for data null, the end-of-connection
    /// packet.
    void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) override;

    /// Stores the packet callback (null: packets that reach the front are released) and removes
    /// a handler set by SetPacketHandler. Any thread, no lock; the dispatch thread reads it
    /// afresh for each packet.
    void SetPAsycPacketCallback(IPCPacketCallback callback);
    /// Stores handler as the packet callback, in place of a plain function set by
    /// SetPAsycPacketCallback (an empty handler removes both: packets that reach the front are
    /// released). The dispatch thread reads it afresh for each packet, under the same rules as
    /// the plain function. A packet is delivered to whichever callback was set when it reached
    /// the front, never to none while one or the other is set. The handler replaced is
    /// destroyed by the caller, or by the dispatch thread once it has delivered the packets it
    /// held (no later than the end of its current batch). Any thread, callbacks included.
    void SetPacketHandler(std::function<int(IPCPacket1*)> handler);
    /// As SetPacketHandler above, for a callable that returns nothing.
    template <
        class Handler,
        std::enable_if_t<std::is_void_v<std::invoke_result_t<Handler&, IPCPacket1*>>, int> = 0>
    void SetPacketHandler(Handler handler) {
        SetPacketHandler(std::function<int(IPCPacket1*)>(
            [handler = std::move(handler)](IPCPacket1* packet) mutable {
                handler(packet);
                return 0;
            }));
    }
    /// Where the end of a connection goes. When handler is set, the end of every connection of
    /// the channel reaches it with the connection's record, on the dispatch thread, in order with
    /// the packets (after the connection's last packet), in place of the end-of-connection packet:
    /// the packet callback then receives packets of the peer alone, empty ones included. An empty
    /// handler (the default) gives the end-of-connection packet to the packet callback (or drops
    /// it when none is set, as any packet). The end handler serves whether or not a packet
    /// callback is set. Same threads and rules as SetPacketHandler: read afresh for each end,
    /// replaceable at any time from any thread, callbacks included; copies of the channel take a
    /// copy of it. The ends are those that give an end-of-connection packet: none follows
    /// CloseClient(record) or Close().
    void SetEndHandler(std::function<void(IPCSocket1*)> handler);
    /// As SetEndHandler above (one end handler per channel, of either form: setting one
    /// replaces the other), and the handler is also told why the connection ended: the
    /// IPCEndReason of its end and the system's error code behind it (errno values, 0 where
    /// none). The reason is the first cause of the end and stays the record's: kEndPeerClosed
    /// for an orderly end of the peer, kEndClosedHere after CloseClient(), kEndIdleTimeout,
    /// kEndSendTimeout, ... (see IPCEndReason). A record whose end the application gave to
    /// ProcessReceiveData itself, without a connection ending, comes with reason 0. Same
    /// threads and rules as the form above.
    void SetEndHandler(std::function<void(IPCSocket1*, IPCEndReason, int error)> handler);
    /// Removes the end handler of either form, as an empty handler does. Any thread.
    void SetEndHandler(std::nullptr_t);

    /// Sends packet as one frame within one holding of its connection's lock. True when every
    /// byte went out. Any thread, the packet callback included. The record is only read; the
    /// caller keeps owning it and its data.
    ///
    /// False on failure, with errno: EINVAL for packet null or packet->socket null (nothing
    /// sent); otherwise as WriteData (EBADF, EPIPE, ECONNRESET, ENOTCONN, ETIMEDOUT).
    bool WritePacket(IPCPacket1* packet);
    /// Sends one frame of the three values and the length bytes at data on socket: the same
    /// frame, result and errno as WritePacket(IPCPacket1*) with those fields, with no record to
    /// fill. data may be null when length is 0; the bytes are only read during the call. Any
    /// thread, the packet callback included.
    bool WritePacket(IPCSocket1* socket, const void* data, uint64_t length, uint64_t value1 = 0,
                     uint32_t value2 = 0, uint16_t value3 = 0);
    /// Queues one frame of the three values and the length bytes at data on socket's send
    /// queue (SetSendQueue), whole or not at all, and never waits: not for room in the queue,
    /// not for the peer, not for another thread's send. True once the frame is queued (or, for
    /// a reply that found the queue empty, handed to the system and the rest queued), as for
    /// WritePacket with a queue. The same frame as WritePacket(socket, data, length, ...); data
    /// may be null when length 0, and is only read during the call. SetSendQueuePolicy does not
    /// apply: a full queue gives EAGAIN and the connection goes on. Any thread, the packet
    /// callback included.
    ///
    /// False on failure, with errno: EINVAL for socket null; ENOTSUP when the channel has no
    /// send queue (SetSendQueue 0); EAGAIN when the queue lacks room for the frame (a frame
    /// larger than the whole queue is taken only by an empty queue); EPIPE, EBADF or the
    /// system's errno once the connection ended or is being closed; ENOMEM (nothing queued).
    bool TryWritePacket(IPCSocket1* socket, const void* data, uint64_t length, uint64_t value1 = 0,
                        uint32_t value2 = 0, uint16_t value3 = 0);
    /// Sends a header whose length field is (length >> 32) + (length & 0xFFFF), followed by the
    /// first (length & 0xFFFF) payload bytes. Result, errno, threads and ownership as
    /// WritePacket.
    bool WritePacketHeader(IPCPacket1* packet);
    /// Sends the length payload bytes alone, without a header. Result, errno, threads and
    /// ownership as WritePacket.
    bool WritePacketBody(IPCPacket1* packet);
    /// Sends packets[0..count) back to back, each framed exactly as WritePacket frames it, in one
    /// gathered send within one holding of their connection's lock: no other send can put bytes
    /// between or inside them. Every packet must name the same connection. count 0 sends nothing
    /// and gives true. True when every byte went out. Any thread, the packet callback included.
    ///
    /// False on failure, with errno: EINVAL for packets null, a null pointer in the array, a
    /// packet without connection, or two connections in one call (nothing sent); ENOMEM for no
    /// memory for the headers of a batch of more than 64 packets (nothing sent); otherwise as
    /// WriteData (EBADF, EPIPE, ECONNRESET, ENOTCONN, ETIMEDOUT, ENOMEM).
    bool WritePackets(IPCPacket1* const* packets, size_t count);

    /// Bounds the memory that received packets take while they wait for the packet callback.
    /// When the payload bytes of the waiting packets exceed bytes, the receive thread stops
    /// reading every connection of the channel until the callback has worked the queue down to
    /// half of it; TCP flow control then slows the senders. No packet is dropped, and a single
    /// packet larger than the limit is still delivered. 0 = no limit; default 64 MiB. Shared by
    /// copies; any thread; applies from the next read.
    ///
    /// Frames still arriving count too: the blocks of the large frames in progress (16 KiB of
    /// payload and more, which are assembled straight into the block their packet will carry)
    /// are added to the queued packets. Over the limit, a connection with a frame in progress is
    /// read on while its frame lacks at most a sixteenth of the limit (4 MiB of the default),
    /// to the end of that frame, and when its frame lacks the fewest bytes of all frames in
    /// progress; connections with no frame in progress are still read (their reads give whole
    /// packets, or start one frame). The other frames wait until the queue and the frames are
    /// within the limit again. A peer whose frame stops arriving thus never holds up another
    /// peer's frame that lacks no more than that sixteenth, however close to complete the
    /// stalled frame is; a frame further from complete waits for the frame that lacks the
    /// fewest bytes. Past the limit the channel holds at most one frame within that sixteenth
    /// per connection, the frame that lacks the fewest bytes, and what one read of each
    /// connection started: peers that announce large frames and stall hold the memory their
    /// frames took so far and no more, whatever their number. A frame smaller than 16 KiB
    /// waits in its connection's buffer and is not counted.
    ///
    /// Two channels whose callbacks send to each other can wait on each other when both queues
    /// are full and both senders block: a callback that replies should not send more than its
    /// peer reads, or should send from a thread of its own.
    void SetQueueLimit(uint64_t bytes);
    /// Largest payload a received frame may announce. A header that announces more ends its
    /// connection as if the peer had closed it: no packet of that frame is delivered, a
    /// kListenMessage names the announced size and the limit, the peer gets a reset (its frame
    /// is cut: see SetLinger), and the end-of-connection packet follows. 0 = no limit (the
    /// default). Shared by copies; any thread; applies from the next header read.
    void SetMaxPacketSize(uint64_t bytes);

  protected:
    /// The dispatch thread's function: delivers queued packets to the packet callback until the
    /// channel is closed or the object is destroyed. channel is the IPCPacketChannel*.
    static void* DoRecv(void* channel);
    /// Receive thread only: takes every complete frame from the front of bytes, skipping bytes
    /// that cannot start a frame.
    void ParseBufData(IPCSocket1* socket, std::string& bytes, uint64_t* expected);
    /// Makes a packet of the complete frame at frame (size bytes) and queues it. Receive thread
    /// only, as ParseBufData.
    void ParsePacketData(IPCSocket1* socket, const char* frame, uint64_t size);
    /// Receive thread only: the heartbeat message counts as one only between frames, where no
    /// frame of socket is in progress and no bytes of it are held; elsewhere the 8 bytes are
    /// stream data.
    bool IsHeartbeat(IPCSocket1* socket, const char* data, int len) override;
    /// Appends packet to the queue; the queue owns it until the dispatch thread takes it. Called
    /// from ProcessReceiveData on the receive thread, the packet enters the queue, in order, with
    /// others parsed around it: at the latest when the receive loop is about to wait for bytes,
    /// raises an event, or holds 1024 packets or 64 KiB of payload.
    void PushPacket(IPCPacket1* packet);

    static const char* const kCommandHeader;             ///< "kCommand"
    static const unsigned int kCommandDataMinLength;     ///< 36, the header length
    static const unsigned int kCommandDataLengthOffset;  ///< 28, offset of the length field

    pthread_mutex_t* queueMutex;           ///< Shared by copies; guards *packetQueue. Leaf.
    pthread_cond_t* queueCond;             ///< Signalled when packets are queued, on Close().
    std::deque<IPCPacket1*>* packetQueue;  ///< Shared by copies; owns queued packets.
    IPCPacketCallback packetCallback;      ///< Read by the dispatch thread atomically; null
                                           ///< while a packet handler is set.
    std::map<IPCSocket1*, RecvBuffer>* recvBuffers;  ///< Receive thread only; shared by copies.

  private:
    /// Makes this object share other's packet state (copy construction and assignment).
    void SharePacketFrom(const IPCPacketChannel& other);
    detail::PacketCore* packetCore_;    ///< Shared by copies (refcounted).
    detail::DispatchThread* dispatch_;  ///< The dispatch thread this object started.
    detail::PacketSlot* packetSlot_;    ///< This object's packet handler (SetPacketHandler).
};

/// Frees a received packet: its payload, then the record (free() of both). A null packet does
/// nothing. The deleter of PacketPtr.
struct NORV_IPC_API PacketFree {
    /// Frees packet->data, then packet. Any thread.
    void operator()(IPCPacket1* packet) const;
};

/// Owns a received packet and frees it with its payload when it goes: take the packet
/// callback's argument into one (norv::PacketPtr owned(packet);) and nothing is left to free.
using PacketPtr = std::unique_ptr<IPCPacket1, PacketFree>;

/// The reassembly state of one connection: made on its first bytes, erased at its end. Receive
/// thread only.
struct RecvBuffer {
    std::string bytes;  ///< Received bytes not yet taken out as frames.
    uint64_t expected;  ///< 36 + payload length of the frame at the front when known, else 0.
    detail::StreamState* state;  ///< The library's own: what it does with the next bytes
                                 ///< beyond bytes (a large frame assembled straight into its
                                 ///< payload block, a refused stream), or null.
};

/// Process-wide mutexes keyed by address. The mutex of an address is made on its first lock and
/// never removed. Not recursive: locking an address twice on one thread deadlocks. The library
/// locks a connection record's address for every send on it, so holding that lock keeps the
/// connection's sends waiting.
class NORV_IPC_API IPCLock {
  public:
    /// Returns once the caller holds the mutex of address. The result identifies that mutex.
    /// Any thread, callbacks included.
    static void* GLock(void* address);
    /// Releases the mutex of address, which the caller holds. Returns what GLock returns (null
    /// for an address never locked: nothing is released). Only on the thread that holds it.
    static void* GUnLock(void* address);

    /// Holds the mutex of address for the object's lifetime (locks it, as GLock). Any thread;
    /// the object belongs to that thread, which holds the mutex until the object goes.
    explicit IPCLock(void* address);
    /// Releases the mutex of address. On the thread that made the object.
    ~IPCLock();
    /// Not copyable: one holding, one release.
    IPCLock(const IPCLock&) = delete;
    /// Copies other's address only; locks and unlocks nothing. On the thread that made this
    /// object, which then releases other's address when the object goes.
    IPCLock& operator=(const IPCLock& other);

    void* address;  ///< The address whose mutex the destructor releases.
};

}  // namespace norv

#endif  // NORV_IPC_H
