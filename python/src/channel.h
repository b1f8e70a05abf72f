// The C++ side of norv_ipc.PacketChannel: one IPCPacketChannel, the queue that recv() takes
// packets from, the connections Python holds, and the Python callbacks the library's threads
// call.
//
// Threads: the Python caller's (every public member, GIL held on entry); the channel's dispatch
// thread (packets and ends); its receive, accept and heartbeat threads and the connect helper
// (listen events). The library's threads take the GIL only to run a Python callback; queue mode
// moves packets with no GIL at all.
//
// Records: the module has the library free the record of every connection that ended
// (SetFreeEndedRecords), so no raw record outlives the end of its connection in the module. A
// connection is a Link, shared by its Python Connection object and the packets queued for it;
// its record is cleared when the end has been handled or Python closed it, and every call that
// uses the record without the GIL marks the Link in use first, which the end waits out.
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

struct ChannelState;

// One endpoint of a channel as the module knows it: norv_ipc.Connection. What it leads to is
// read once, while the record is alive; the record itself is the handle for calls.
struct Link {
    const ChannelState* owner = nullptr;  // The channel it belongs to (identity only).
    uint64_t id = 0;                      // Unique in the process: equality and hash.
    bool listener = false;
    int port = -1;         // The bound port of a listener, else the peer's port.
    std::string peerHost;  // Empty for a listener, or when the peer could not be read.
    int peerPort = -1;
    // The record while it may be used; null once the connection's end was handled, Python
    // closed it, or its channel closed. Cleared before the end waits for inUse to reach 0, and
    // read after inUse was raised (both sequentially consistent), so a call either sees null
    // or is waited for.
    std::atomic<IPCSocket1*> record{nullptr};
    std::atomic<int> inUse{0};
    // Set once the peer's end (or a refusal) made the record go; false while alive or when
    // Python closed it.
    std::atomic<bool> ended{false};
    // Why it ended (an IPCEndReason; 0 while open or when Python closed it) and the system's
    // error behind it: written before ended is set, read after it is seen.
    std::atomic<int> endReason{0};
    std::atomic<int> endError{0};
    // Set by Connection.close(): its packets still on their way are dropped.
    std::atomic<bool> closedHere{false};
    // In the channel's links while its record ended before the record's maker (listen, connect,
    // an accept or reconnect event) entered it: the maker takes this link. Under the
    // channel's mutex.
    bool tombstone = false;
    // The channel, for Connection.close().
    std::weak_ptr<IPCPacketChannel> channel;
    // The process generation (fork count) the link was made in: in a child after fork the
    // record is the parent's, and no call may use it.
    unsigned generation = 0;
    // The connection's counters as they were when its record went (KeepStats), for stats()
    // after the end: the record itself may be freed then. Under statsMutex.
    std::mutex statsMutex;
    bool statsKept = false;
    norv::IPCConnectionStats keptStats{};

    // Keeps record's counters for the time after the end; closingHere: this side is closing
    // the connection (Connection.close()), which is then the end's reason. record is this
    // link's, alive. Not at the channel's close, whose records its threads may free.
    void KeepStats(IPCSocket1* record, bool closingHere = false);

    // Marks the link as using its record; null (and nothing marked) when the record is gone or
    // belongs to the parent process.
    IPCSocket1* Use();
    // Ends a Use() that gave a record.
    void Unuse();
    // Clears the record and waits (without the GIL when it is held) until no call uses it.
    // Any thread.
    void Retire();
};

// Marks a Link in use for a scope; record() is null when it could not be.
class LinkUse {
  public:
    explicit LinkUse(Link& link) : link_(link), record_(link.Use()) {}
    ~LinkUse() {
        if (record_ != nullptr) {
            link_.Unuse();
        }
    }
    LinkUse(const LinkUse&) = delete;
    LinkUse& operator=(const LinkUse&) = delete;
    IPCSocket1* record() const { return record_; }

  private:
    Link& link_;
    IPCSocket1* record_;
};

// norv_ipc.Packet, a struct sequence type (connection, value1, value2, value3, data, and the
// attributes ended, end_reason and end_error) made by the module, and the type of the objects that
// own a payload for its memoryview. Set once when the module loads.
extern PyTypeObject* g_packetType;
extern PyTypeObject g_payloadType;
// norv_ipc.EndReason, the IntEnum of IPCEndReason's values. Set once when the module loads.
extern PyObject* g_endReasonType;
// GIL held: the EndReason member of reason (an IPCEndReason), None for 0 (still open), the
// plain int for a value the enum does not name.
py::object EndReasonObject(int reason);
// norv_ipc.ChannelClosed and norv_ipc.TLSError (OSError subclasses). Set when the module loads.
extern PyObject* g_channelClosed;
extern PyObject* g_tlsError;

// Frees a received packet and its payload, once.
struct FreePacket {
    void operator()(IPCPacket1* packet) const;
};
using OwnedPacket = std::unique_ptr<IPCPacket1, FreePacket>;

// State shared by the Python object and the handlers installed in the C++ channel, which may
// outlive the object while the channel is being destroyed.
struct ChannelState {
    ChannelState();
    ~ChannelState();

    // Guards queue, closed, links, wakeFd's signal and the counts below. Leaf: no GIL is asked
    // for and no callback runs while it is held (the GIL may be held when it is taken, never the
    // other way round).
    std::mutex mutex;
    std::condition_variable ready;  // Signalled for every item queued, and on close.
    // Signalled when recv() took the queue down to half the limit, on close, and when the
    // limit or the callback changes.
    std::condition_variable room;
    // What recv() takes from: a packet, or the end of a connection whose packets are all ahead
    // of it (packet null, end set).
    struct Item {
        OwnedPacket packet;
        std::shared_ptr<Link> link;
        bool end = false;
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
    // taken.size(), written by recv() (GIL held), read under mutex for the descriptor's signal.
    std::atomic<size_t> takenCount{0};

    // fileno(): an eventfd made on the first call (-1 before), readable while packets or ends
    // wait for recv(). signalled says whether it holds a count; both under mutex.
    std::atomic<int> wakeFd{-1};
    bool signalled = false;
    // Under mutex: makes wakeFd readable / not readable to match what waits.
    void SignalLocked();
    void UnsignalLocked();

    // The links of the channel's records, by record; under mutex. An entry is made when the
    // record is met first (listen, connect, accept, reconnect, a packet) and erased at its
    // end. A record that ends before its maker entered it leaves an ended link (tombstone) that
    // the maker takes.
    std::unordered_map<IPCSocket1*, std::shared_ptr<Link>> links;
    // The channel, for the links made here (they close through it).
    std::weak_ptr<IPCPacketChannel> channel;
    // Under mutex: the link of record, made from the record (which must be alive) when none.
    std::shared_ptr<Link> LinkOfLocked(IPCSocket1* record);
    // A new link of record (alive) read from the record; no lock.
    std::shared_ptr<Link> NewLink(IPCSocket1* record, bool listener);
    // Under mutex: a maker (listen, connect, accept, reconnect) enters record, which it just
    // got: a tombstone left by its end is taken instead (an ended link). adopt (a new
    // connection: connect, accept): a live link that the record's first packets made before
    // the maker got here is taken too, so that the connection keeps one link.
    std::shared_ptr<Link> EnterLocked(IPCSocket1* record, bool listener, bool adopt = false);

    // What the module last gave the channel's setters, for send(), which waits for room in a
    // full send queue itself (so that Ctrl-C reaches it): the queue's size (0: off), its policy
    // and the send timeout in milliseconds (0: none). Any Python thread.
    std::atomic<uint64_t> sendQueueBytes{0};
    std::atomic<int> sendQueuePolicy{0};
    std::atomic<int> sendTimeoutMs{0};

    // Whether a Python callback is set: read by the library's threads before they ask for the
    // GIL, so that no thread takes it for a callback that is not there.
    std::atomic<bool> hasPacketFn{false};
    std::atomic<bool> hasEndFn{false};
    // Whether endFn takes (connection, reason, error) rather than (connection). GIL.
    bool endFnTakesReason = false;
    std::atomic<bool> hasEventFn{false};

    // Guarded by the GIL. Cleared, with the GIL, before the Python object goes: what outlives it
    // holds no Python reference.
    py::object packetFn;
    py::object endFn;
    py::object eventFn;
    bool pyClosed = false;  // Set by close(): no callback starts after it.
    // What recv() took out of queue in one go and hands out one at a time, oldest first.
    std::deque<Item> taken;
    // One Connection object per link that Python has seen, so that a stream of packets shares
    // one; erased when the connection's end has been handed to Python.
    std::unordered_map<const Link*, py::object> objects;

    // GIL held. The Connection object of link (None for null), from the cache or made now;
    // cached unless cache is false.
    py::object Wrap(const std::shared_ptr<Link>& link, bool cache = true);
    // GIL held. The Packet object of packet (ended: the end of link, packet null); frees the
    // C packet with its last view.
    py::object MakePacket(OwnedPacket packet, const std::shared_ptr<Link>& link, bool ended);
    // GIL held. Hands an exception raised by the callback named where to the event callback,
    // or prints it with its traceback when there is none or it raised in turn.
    void Report(const char* where, py::error_already_set& error, const std::shared_ptr<Link>& link);

    // Library threads: the handlers installed in the C++ channel.
    int OnPacket(IPCPacket1* packet);
    void OnEnd(IPCSocket1* record, IPCEndReason reason, int code);
    int OnEvent(IPCServerListenData1* event);
};

// A connect made on a helper thread for a Python caller, who waits for it (in slices, or on its
// descriptor from an event loop) and may leave it (abandoned: Ctrl-C, a cancelled task); the
// helper then closes what it made. Guarded by mutex; fd is set before the helper starts.
struct ConnectJob {
    std::mutex mutex;
    std::condition_variable doneCond;
    bool done = false;
    bool abandoned = false;
    std::shared_ptr<Link> link;
    int error = 0;
    std::string tlsText;
    std::shared_ptr<ChannelState> state;
    // An eventfd that the helper makes readable once done, for an event loop; -1 unless asked.
    int fd = -1;
    ConnectJob() = default;
    ~ConnectJob();
    ConnectJob(const ConnectJob&) = delete;
    ConnectJob& operator=(const ConnectJob&) = delete;

    bool Done();
    // GIL held, once done: the Connection, or the connect's error raised.
    py::object Result();
    // GIL held: the caller leaves; a connection made (now or later) is closed.
    void Abandon();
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
    // Starts a connect on a helper thread; with descriptor, the job's fd is readable once done.
    std::shared_ptr<ConnectJob> StartConnect(int port, const std::string& host, bool descriptor);
    void Send(Link& link, py::handle data, py::handle value1, py::handle value2, py::handle value3);
    // try_send(): queues the packet whole on the connection's send queue or not at all, never
    // waiting and keeping the GIL; false when the queue lacks room (nothing queued).
    bool TrySend(Link& link, py::handle data, py::handle value1, py::handle value2,
                 py::handle value3);
    // The library's send queue policy (kSendQueueWait, kSendQueueDrop, kSendQueueEnd);
    // ValueError for another value.
    void SetSendQueuePolicy(int policy);
    // The library's send queue (0: off) and send timeout (milliseconds), noted for send().
    void SetSendQueue(uint64_t bytes);
    void SetSendTimeout(int milliseconds);
    py::object Recv(py::handle timeout, bool ends);
    void SetPacketFn(py::object fn);
    void SetEndFn(py::object fn);
    void SetEventFn(py::object fn);
    // The library's queue limit, and the same for the packets that wait for recv().
    void SetQueueLimit(uint64_t bytes);
    // The library's busy poll (SetBusyPoll), and the same for recv()'s wait; seconds as a
    // float, cut to whole microseconds. ValueError for a value that is not a number.
    void SetBusyPoll(double seconds);
    // The descriptor that is readable while packets wait for recv().
    int FileNo();
    // Whether recv() would find something now, or the channel is closed: what the descriptor
    // says, without a system call. GIL held.
    bool Pending() const;
    // Closes the channel and, unless called from one of its own callbacks, waits for its
    // threads. Idempotent.
    void Close();
    bool Closed() const;
    // Connection.close(): ends link's connection (no end follows). Any Python thread.
    static void CloseLink(Link& link);

    // The C++ channel, for the setters; raises ChannelClosed once closed (and in a child
    // process after fork, for a channel of the parent).
    std::shared_ptr<IPCPacketChannel> Live() const;
    const ChannelState* State() const { return state_.get(); }

    // The atexit hook: closes every open channel and waits for every thread the module's
    // channels started, before the interpreter goes.
    static void CloseAll();
    // Installs the fork handlers (once, when the module loads).
    static void WatchForks();

  private:
    // send() on a full queue under SEND_QUEUE_WAIT: waits for room in slices (on fd, the
    // connection's socket, turning writable), looking for a signal between them, and queues the
    // frame whole once there is room; false with errno when it cannot be queued (ETIMEDOUT after
    // the send timeout, the library's errno), and the Python error raised (nothing queued) when a
    // signal handler raised.
    bool WaitAndQueue(Link& link, int fd, const IPCPacket1& packet, int* error);
    // send() and try_send(): true once queued or sent; false only for try_send() when the
    // queue lacks room. Raises for every other failure.
    bool Write(Link& link, py::handle data, py::handle value1, py::handle value2, py::handle value3,
               bool tryOnly);

    std::shared_ptr<ChannelState> state_;
    // Null once closed. Copies are held for the length of a blocking call; the last one destroys
    // the channel, never on one of the channel's own threads (see the deleter).
    std::shared_ptr<IPCPacketChannel> channel_;
    // The process generation (fork count) the channel was made in: in a child its threads are
    // not there, and the channel is dead.
    unsigned generation_ = 0;
};

// Raises OSError (the subclass Python picks for the value) with errno value error.
[[noreturn]] void RaiseErrno(int error);
// Raises norv_ipc.ChannelClosed.
[[noreturn]] void RaiseClosed();
// The default send queue of a Python channel, as pyzmq queues its sends.
constexpr uint64_t kDefaultSendQueue = 4ull << 20;
// A duration in seconds (float or int; None: none, 0) as the library's milliseconds, rounded up
// so that a positive one never becomes 0; ValueError for a negative one or NaN.
int Milliseconds(py::handle seconds, const char* name);

}  // namespace norv::python

#endif  // NORV_PYTHON_CHANNEL_H
