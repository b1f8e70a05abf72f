// norv_ipc: message exchange over TCP (IPv4) for processes on one machine or across a network.
//
// A process constructs a channel, listens (CreateServer) and/or connects (CreateClient), and the
// library runs every connection on threads of its own:
//
//   - IPCChannel moves raw bytes. One receive thread per channel waits on all of its
//     connections with select() and hands every chunk to the virtual ProcessReceiveData; an
//     accept thread per listening endpoint enters new connections; a heartbeat thread per client
//     connection sends an 8-byte keep-alive when the connection was idle for 30 s.
//   - IPCPacketChannel derives from it and moves packets: a 36-byte header followed by the
//     payload. It cuts every connection's stream back into packets and delivers each to one packet
//     callback, on a dispatch thread of its own, in arrival order.
//   - IPCLock gives any address a process-wide mutex; the library holds a connection record's
//     mutex for every send so that two sends on one connection never mix.
//
// Threads and locks: no lock of the library is held while a callback runs, so callbacks may call
// back into the library, sending and closing included. A channel must not be destroyed from
// inside one of its own callbacks (a thread cannot wait for itself to end).
//
// Ownership: connection records (IPCSocket1) are made by the library and never freed; they stay
// valid for the life of the process. Received packets and their payloads belong to the
// application from the moment the packet callback is called: release them with free().
#ifndef NORV_IPC_H
#define NORV_IPC_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#if defined(_WIN32)
#define NORV_IPC_API
#else
#define NORV_IPC_API __attribute__((visibility("default")))
#endif

/// One TCP endpoint: a channel's listening socket, or one connection (accepted or made by
/// CreateClient). Made by the library with every field zero before it is filled; never freed.
/// The record's address is the connection's identity. Records handed to the library must be
/// records the library made.
struct IPCSocket1 {
    int32_t fd;           ///< Socket descriptor; set when the record is made, never changed.
    int32_t port;         ///< Host byte order: the port given to CreateServer/CreateClient; for an
                          ///< accepted connection, the listening record's port.
    char* host;           ///< strdup() of the address text given; null for accepted connections.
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
    kListenHeartbeatTick = 3,  ///< Heartbeat thread, end of every 30 s period (before kind 2).
    kListenMessage = 4,        ///< A diagnostic text in message.
};

/// An event given to the listen callback. It and its text belong to the raising thread and are
/// valid only during the call: copy what you keep.
struct IPCServerListenData1 {
    int32_t type;        ///< An IPCListenEvent value.
    IPCSocket1* socket;  ///< The endpoint concerned, or null.
    int32_t tick;        ///< Heartbeat period counter (1 .. 1073741824) for kinds 2 and 3, else 0.
    char* message;       ///< Zero-terminated text for kind 4, else null.
};

/// A packet: three application values and a payload, on one connection. The record's field order
/// differs from the header's (value1, value2, value3).
struct IPCPacket1 {
    uint64_t value1;     ///< Header bytes 14..21.
    uint16_t value3;     ///< Header bytes 26..27.
    uint32_t value2;     ///< Header bytes 22..25.
    char* data;          ///< Payload. Received: malloc'd, length + 1 bytes ending in 0; null when
                         ///< length is 0.
    uint64_t length;     ///< Number of payload bytes.
    IPCSocket1* socket;  ///< The connection to send on, or the one the packet arrived on.
};

/// The listen callback. Called on the receive, accept and heartbeat threads, and on the caller of
/// CreateClient for a failed connect; possibly on several threads at once. No library lock is
/// held. Its result counts only for kListenHeartbeatDue.
typedef int (*IPCListenCallback)(IPCServerListenData1* event);

/// The packet callback. Called on the dispatch thread, one packet at a time, in arrival order.
/// No library lock is held. The packet and its data are the application's: free() both.
/// The result is ignored.
typedef int (*IPCPacketCallback)(IPCPacket1* packet);

namespace norv {

namespace detail {
struct ChannelCore;
struct ChannelThreads;
struct PacketCore;
struct PacketThreads;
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
    IPCChannel();
    IPCChannel(const IPCChannel& other);
    IPCChannel& operator=(const IPCChannel& other);
    virtual ~IPCChannel();

    /// Sets the closed flag, closes every connection and the listening socket, and wakes every
    /// thread of this object. Does not wait for them. Any thread, callbacks included.
    virtual void Close();

    /// Receive thread only: a chunk of 1..4096 bytes that arrived on socket (valid during the
    /// call only), or data null and len 0 once when the connection ended and was not closed by
    /// CloseClient(socket).
    virtual void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) = 0;

    /// Listens on host:port (dotted IPv4 text; port in host byte order, 0 lets the system
    /// choose) and starts the accept thread. Null when the address is invalid or in use, when
    /// the channel already listens or is closed. Set the listen callback before: the accept
    /// thread reads it once when it starts.
    IPCSocket1* CreateServer(int port, const char* host);

    /// Connects to host:port, enters the connection and starts its heartbeat thread. Blocks
    /// until connect() returns. Null on failure, after a kListenMessage "connect error: %d" when
    /// connect() itself failed.
    IPCSocket1* CreateClient(int port, const char* host);

    /// Sends all len bytes on socket under the record's address lock; true when every byte went
    /// out. False for a null record, a negative len, a closed descriptor or a failed send (never
    /// SIGPIPE). Stamps the record's activity. Any thread.
    bool WriteData(IPCSocket1* socket, void* data, int len);

    /// A new IPv4 TCP socket owned by the caller, or -1.
    static int GetNewSocket();
    /// The record's descriptor, or -1 for null.
    int GetSocket(IPCSocket1* socket);
    /// A port free at this moment, in network byte order (apply ntohs), or -1 after a line on
    /// standard output.
    static int GetFreeNativePort();
    /// bind() of sock to host:port (host byte order): 0, or -1 (also for an invalid host).
    static int BindNativePort(int sock, int port, const char* host);

    /// True once Close() ran on this object.
    bool IsClose();
    /// Stores the listen callback (null removes it). Any thread, no lock.
    void SetPAsycServerListenCallback(IPCListenCallback callback);
    /// Locks clientMutex (shared with copies) and returns it. Do not call CloseClient(),
    /// Close() or CreateClient() while holding it.
    pthread_mutex_t* LockClientSocket();
    /// Unlocks clientMutex.
    void UnlockClientSocket();

    /// Shuts every connection in the set down and empties the set. Each one then reaches
    /// ProcessReceiveData(record, null, 0) once through the receive thread.
    void CloseClient();
    /// Marks the record closed and shuts it down; no end-of-connection notification follows.
    /// Null does nothing.
    void CloseClient(IPCSocket1* socket);
    /// Shuts the listening socket down; its accept thread ends. The channel may listen again.
    void CloseServer();

    IPCListenCallback listenCallback;      ///< Read by the threads without a lock (atomically).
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

  private:
    void CloseConnection(IPCSocket1* socket);
    void ShareFrom(const IPCChannel& other);

    detail::ChannelCore* core_;        // Shared state this object points at (refcounted).
    detail::ChannelThreads* threads_;  // Threads this object started, and their wake-up.

    friend struct detail::ChannelThreads;
};

struct RecvBuffer;

/// A channel that moves packets: frames of a 36-byte header and a payload.
///
/// Header (little-endian): [0..14) marker "kCommand" 01 02 03 04 05 06 | [14..22) value1 |
/// [22..26) value2 | [26..28) value3 | [28..36) payload length | payload.
class NORV_IPC_API IPCPacketChannel : public IPCChannel {
  public:
    IPCPacketChannel();
    IPCPacketChannel(const IPCPacketChannel& other);
    IPCPacketChannel& operator=(const IPCPacketChannel& other);
    ~IPCPacketChannel() override;

    /// As IPCChannel::Close(), and wakes the dispatch thread: no packet is delivered after it.
    void Close() override;

    /// Stream reassembly; receive thread only (or a test driving a channel without connections).
    void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) override;

    /// Stores the packet callback (null: packets that reach the front are released). Any thread.
    void SetPAsycPacketCallback(IPCPacketCallback callback);

    /// Sends packet as one frame within one holding of its connection's lock. True when every
    /// byte went out. Any thread, the packet callback included. The record is only read.
    bool WritePacket(IPCPacket1* packet);
    /// Sends a header whose length field is (length >> 32) + (length & 0xFFFF), followed by the
    /// first (length & 0xFFFF) payload bytes.
    bool WritePacketHeader(IPCPacket1* packet);
    /// Sends the length payload bytes alone, without a header.
    bool WritePacketBody(IPCPacket1* packet);
    /// Sends packets[0..count) back to back, each framed exactly as WritePacket frames it, in one
    /// gathered send within one holding of their connection's lock: no other send can put bytes
    /// between or inside them. Every packet must name the same connection; a null pointer in the
    /// array or a second connection gives false with nothing sent. count 0 sends nothing and
    /// gives true. True when every byte went out. Any thread, the packet callback included.
    bool WritePackets(IPCPacket1* const* packets, size_t count);

  protected:
    static void* DoRecv(void* channel);
    /// Receive thread only: takes every complete frame from the front of bytes, skipping bytes
    /// that cannot start a frame.
    void ParseBufData(IPCSocket1* socket, std::string& bytes, uint64_t* expected);
    /// Makes a packet of the complete frame at frame (size bytes) and queues it.
    void ParsePacketData(IPCSocket1* socket, const char* frame, uint64_t size);
    /// Appends packet to the queue; the queue owns it until the dispatch thread takes it.
    void PushPacket(IPCPacket1* packet);

    static const char* const kCommandHeader;             ///< "kCommand"
    static const unsigned int kCommandDataMinLength;     ///< 36, the header length
    static const unsigned int kCommandDataLengthOffset;  ///< 28, offset of the length field

    pthread_mutex_t* queueMutex;           ///< Shared by copies; guards *packetQueue. Leaf.
    pthread_cond_t* queueCond;             ///< Signalled when packets are queued, on Close().
    std::deque<IPCPacket1*>* packetQueue;  ///< Shared by copies; owns queued packets.
    IPCPacketCallback packetCallback;      ///< Read by the dispatch thread atomically.
    std::map<IPCSocket1*, RecvBuffer>* recvBuffers;  ///< Receive thread only; shared by copies.

  private:
    void SharePacketFrom(const IPCPacketChannel& other);
    size_t ConsumeFrames(IPCSocket1* socket, const char* p, size_t n, uint64_t* expected);

    detail::PacketCore* packetCore_;        // Shared by copies (refcounted).
    detail::PacketThreads* packetThreads_;  // The dispatch thread this object started.
};

/// The reassembly state of one connection.
struct RecvBuffer {
    std::string bytes;  ///< Received bytes not yet taken out as frames.
    uint64_t expected;  ///< 36 + payload length of the frame at the front when known, else 0.
};

/// Process-wide mutexes keyed by address. The mutex of an address is made on its first lock and
/// never removed. Not recursive.
class NORV_IPC_API IPCLock {
  public:
    /// Returns once the caller holds the mutex of address. The result identifies that mutex.
    static void* GLock(void* address);
    /// Releases the mutex of address, which the caller holds. Returns what GLock returns.
    static void* GUnLock(void* address);

    /// Holds the mutex of address for the object's lifetime.
    explicit IPCLock(void* address);
    ~IPCLock();
    IPCLock(const IPCLock&) = delete;
    /// Copies other's address only; locks and unlocks nothing.
    IPCLock& operator=(const IPCLock& other);

    void* address;
};

}  // namespace norv

#endif  // NORV_IPC_H
