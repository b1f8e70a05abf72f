// The C++ side of norv_ipc.PacketChannel: one IPCPacketChannel, the queue that recv() takes
// packets from, and the Python callbacks the library's threads call.
//
// Threads: the Python caller's (every public member, GIL held on entry); the channel's dispatch
// thread (packets and ends); its receive, accept and heartbeat threads and the caller of connect
// (listen events). The library's threads take the GIL only to run a Python callback or to touch
// the Connection cache; queue mode moves packets with no GIL at all.
#ifndef NORV_PYTHON_CHANNEL_H
#define NORV_PYTHON_CHANNEL_H

#include <norv/ipc.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace norv::python {

namespace py = pybind11;

// What Python sees of a connection record: the record (its identity) and where it leads, read
// while the connection lived.
struct Connection {
    IPCSocket1* record = nullptr;
    bool listener = false;
    int port = -1;         // The bound port of a listener, else the peer's port.
    std::string peerHost;  // Empty for a listener, or when the peer could not be read.
    int peerPort = -1;
};

// norv_ipc.Packet, a named tuple type (connection, value1, value2, value3, data) made by the
// module: the cheapest object to make per packet. Set once when the module loads.
extern PyTypeObject* g_packetType;

// Frees a received packet and its payload, once.
struct FreePacket {
    void operator()(IPCPacket1* packet) const;
};
using OwnedPacket = std::unique_ptr<IPCPacket1, FreePacket>;

// State shared by the Python object and the handlers installed in the C++ channel, which may
// outlive the object while the channel is being destroyed.
struct ChannelState {
    // Guards queue and closed. Leaf: no GIL is asked for and no callback runs while it is held
    // (the GIL may be held when it is taken, never the other way round).
    std::mutex mutex;
    std::condition_variable ready;  // Signalled for every item queued, and on close.
    // Signalled when recv() took the queue down to half the limit, on close, and when the
    // limit or the callback changes.
    std::condition_variable room;
    // What recv() takes from: a packet, or the end of a connection whose packets are all ahead
    // of it (packet null, ended the record), after which the connection's cache entry may go.
    struct Item {
        OwnedPacket packet;
        IPCSocket1* ended = nullptr;
    };
    std::deque<Item> queue;
    bool closed = false;
    // Each packet in the queue counts its payload and kPacketOverhead, as in the library's own
    // queue limit (SetQueueLimit, shared with it; 0: none).
    static constexpr uint64_t kPacketOverhead = 64;
    uint64_t queuedBytes = 0;
    uint64_t queueLimit = 64ull << 20;
    // The same count for the packets in taken: changed by recv() (GIL held), read under mutex.
    std::atomic<uint64_t> takenBytes{0};
    uint64_t WaitingBytesLocked() const { return queuedBytes + takenBytes.load(); }
    // Set while the dispatch thread waits for room (under mutex; read by Took without it).
    std::atomic<bool> roomWanted{false};
    // recv() handed out a packet of bytes (as counted) from taken; wakes a dispatch thread
    // waiting for room once what it took leaves half the limit or less.
    void Took(uint64_t bytes);
    // queue.size(), written under mutex, read without it by a recv() that busy polls.
    std::atomic<size_t> queued{0};
    // set_busy_poll's microseconds (0, the default: recv() sleeps at once on ready): how long
    // recv() watches queued before it sleeps.
    std::atomic<int> busyPollUs{0};

    // Whether a Python callback is set: read by the library's threads before they ask for the
    // GIL, so that no thread takes it for a callback that is not there.
    std::atomic<bool> hasPacketFn{false};
    std::atomic<bool> hasEndFn{false};
    std::atomic<bool> hasEventFn{false};

    // Guarded by the GIL. Cleared, with the GIL, before the Python object goes: what outlives it
    // holds no Python reference.
    py::object packetFn;
    py::object endFn;
    py::object eventFn;
    bool pyClosed = false;  // Set by close(): no callback starts after it.
    // What recv() took out of queue in one go and hands out one at a time, oldest first.
    std::deque<Item> taken;
    // One Connection object per live record, so that a stream of packets shares one; erased
    // when the connection's end has been handled.
    std::unordered_map<IPCSocket1*, py::object> connections;

    // Peers of accepted connections, read on the accept thread as they are entered, so that a
    // Connection made after the end still knows its peer. Guarded by peersMutex (leaf).
    std::mutex peersMutex;
    std::unordered_map<IPCSocket1*, std::pair<std::string, int>> peers;

    // GIL held. The Connection object of record (None for null), from the cache or made now;
    // cached unless cache is false.
    py::object Wrap(IPCSocket1* record, bool cache = true);
    // GIL held. Forgets record: its cache entry and its peer.
    void Forget(IPCSocket1* record);
    // GIL held. The Packet object of packet; frees the C packet.
    py::object MakePacket(OwnedPacket packet);
    // GIL held. Hands an exception raised by the callback named where to the event callback,
    // or prints it with its traceback when there is none or it raised in turn.
    void Report(const char* where, py::error_already_set& error, IPCSocket1* record);

    // Library threads: the handlers installed in the C++ channel.
    int OnPacket(IPCPacket1* packet);
    void OnEnd(IPCSocket1* record);
    int OnEvent(IPCServerListenData1* event);
};

class Channel {
  public:
    Channel();
    // Closes the channel (as close()) and lets go of every Python reference it holds.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    py::object Listen(int port, const std::string& host);
    py::object Connect(int port, const std::string& host);
    void Send(const Connection& connection, py::handle data, py::handle value1, py::handle value2,
              py::handle value3);
    py::object Recv(py::handle timeout);
    void SetPacketFn(py::object fn);
    void SetEndFn(py::object fn);
    void SetEventFn(py::object fn);
    // The library's queue limit, and the same for the packets that wait for recv().
    void SetQueueLimit(uint64_t bytes);
    // The library's busy poll (SetBusyPoll), and the same for recv()'s wait; seconds as a
    // float, cut to whole microseconds. ValueError for a value that is not a number.
    void SetBusyPoll(double seconds);
    // Closes the channel and, unless called from one of its own callbacks, waits for its
    // threads. Idempotent.
    void Close();
    bool Closed() const { return channel_ == nullptr; }

    // The C++ channel, for the setters; raises OSError(EBADF) once closed.
    std::shared_ptr<IPCPacketChannel> Live() const;

    // The atexit hook: closes every open channel and waits for every thread the module's
    // channels started, before the interpreter goes.
    static void CloseAll();

  private:
    std::shared_ptr<ChannelState> state_;
    // Null once closed. Copies are held for the length of a blocking call; the last one destroys
    // the channel, never on one of the channel's own threads (see the deleter).
    std::shared_ptr<IPCPacketChannel> channel_;
};

// Raises OSError (the subclass Python picks for the value) with errno value error.
[[noreturn]] void RaiseErrno(int error);

}  // namespace norv::python

#endif  // NORV_PYTHON_CHANNEL_H
