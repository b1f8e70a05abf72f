// The state behind an IPCChannel: what copies share (ChannelCore) and what belongs to the object
// that started threads (ChannelThreads).
#ifndef NORV_CHANNEL_CHANNEL_CORE_H
#define NORV_CHANNEL_CHANNEL_CORE_H

#include <norv/ipc.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "channel/address.h"
#include "channel/admission.h"
#include "channel/receive_hooks.h"
#include "channel/stats.h"
#include "channel/watch.h"
#include "common/joinable_thread.h"
#include "common/ref_counted.h"
#include "lock/mutex_guard.h"
#include "platform/readiness.h"
#include "tls/tls.h"  // TlsSetting

namespace norv::detail {

class Sender;
class TlsContext;
class UnpublishedRecord;

// A linger of -1 (SetLinger): the deadline of a close, and the time a connection lingers, that
// never come (far beyond any MonotonicMilliseconds(), and safe to add to one).
constexpr int64_t kNoLingerLimitMs = INT64_MAX / 4;

// Shared by a channel and its copies, and by every thread that serves it; freed with the last
// reference. One receive loop serves a core: the one its first channel's constructor started.
struct ChannelCore : RefCounted {
    ChannelCore();
    ~ChannelCore();
    ChannelCore(const ChannelCore&) = delete;
    ChannelCore& operator=(const ChannelCore&) = delete;

    // Enters a new record into the set and hands it to the receive loop, unless the owner
    // (its closed flag, its stop flag) is closing, the receive loop has ended, or abandoned (a
    // reconnect's old record closed by the application meanwhile) is set: then false and
    // nothing is entered. std::bad_alloc when memory runs out, with nothing entered either.
    // Takes mutex; signals cond; wakes the loop's wait.
    bool Insert(IPCSocket1* record, const bool* ownerClosed, const std::atomic<bool>* ownerStop,
                const std::atomic<bool>* abandoned = nullptr) EXCLUDES(mutex);

    // Makes the receive loop's wait return. Any thread, any lock held.
    void WakeLoop();

    // Hands a record that this side ended (RequestEnd) to the receive loop. Takes mutex;
    // wakes the loop's wait. False when no memory was left to list it.
    bool PostEnd(IPCSocket1* record) EXCLUDES(mutex);

    // Wakes the receive loop wherever it waits (on cond, for readiness) so that it tests its
    // owner's flags. Takes mutex.
    void WakeReceiver() EXCLUDES(mutex);

    // Wakes the heartbeat threads sleeping on ended so that they test their connection and
    // their owner's flags. Takes mutex.
    void WakeHeartbeats() EXCLUDES(mutex);

    Mutex mutex;           // clientMutex. Guards the three fields below. Leaf.
    pthread_cond_t cond;   // clientCond: a record arrived, or the owner closes.
    pthread_cond_t ended;  // CLOCK_MONOTONIC. Heartbeat sleeps: a record left the set, the
                           // loop ended, or a heartbeat's owner stops.
    // The connection set (clientSockets).
    std::set<IPCSocket1*> sockets GUARDED_BY(mutex);
    // Entered, not yet taken by the receive loop.
    std::vector<IPCSocket1*> arrivals GUARDED_BY(mutex);
    // Ended by this side (RequestEnd, CloseClient), not yet taken by the receive loop.
    std::vector<IPCSocket1*> endings GUARDED_BY(mutex);
    // False once the receive loop has ended.
    bool loopRunning GUARDED_BY(mutex) = true;
    // Connections accepted into the set, and the counters of those that left it (GetChannelStats).
    ChannelTotals totals GUARDED_BY(mutex);
    // Erases record from the set; when it was there, its counters join totals.
    void EraseLocked(IPCSocket1* record) REQUIRES(mutex) {
        if (sockets.erase(record) != 0) {
            totals.Fold(record);
        }
    }
    // Peers refused before they entered the set (the accept thread, the TLS handshake pool).
    std::atomic<uint64_t> connectionsRefused{0};
    // The most bytes one connection's send queue held (its writers raise it), and the most the
    // packet queue of the packet channel built on the core held (its receive thread raises it).
    std::atomic<uint64_t> sendQueueHighWater{0};
    std::atomic<uint64_t> receiveQueueHighWater{0};
    int wakeRead = -1;  // Self-pipe among the descriptors the loop waits on.
    int wakeWrite = -1;

    // Timeout and liveness settings (milliseconds, 0 = off), shared by copies; read by any
    // thread at the start of each operation.
    std::atomic<int> sendTimeoutMs{0};
    std::atomic<int> connectTimeoutMs{0};
    std::atomic<int> idleTimeoutMs{0};
    std::atomic<int> reconnectFirstMs{0};
    std::atomic<int> reconnectMaxMs{0};
    // SetUnixSocketMode: the permission bits a Unix socket file of CreateServer gets.
    std::atomic<int> unixSocketMode{0600};
    // SetSendQueue's size in bytes (0 = off), read by every send.
    std::atomic<uint64_t> sendQueueBytes{0};
    // SetSendQueuePolicy: what a writer does when the queue lacks room for its frame.
    std::atomic<int> sendQueuePolicy{kSendQueueWait};
    // SetBusyPoll's microseconds (0 = off), read by each thread of the channel once per piece
    // of work, and the channel's last work (see channel/watch.h).
    BusyPollState busyPoll;

    // The send thread of the core's queues, started by the first queued frame (referenced:
    // null when the core serves no more connections). Takes senderMutex.
    Sender* AcquireSender() EXCLUDES(senderMutex);
    // Ends and joins the send thread; later AcquireSender() calls give null. The owner's
    // StopThreads(), once its receive loop has ended.
    void StopSender() EXCLUDES(senderMutex);

    Mutex senderMutex;  // Guards the two fields below. Leaf (the thread is started inside it).
    IPCChannel* owner GUARDED_BY(senderMutex) = nullptr;  // The object whose constructor made
                                                          // the core and runs its receive loop.
    Sender* sender GUARDED_BY(senderMutex) = nullptr;
    // The client heartbeat period (SetHeartbeatInterval): kDefaultHeartbeat until set, then the
    // milliseconds given; 0 sends no heartbeat at all. Read by each heartbeat thread at every
    // wake-up of its sleep and by the receive loop's liveness tick.
    static constexpr int kDefaultHeartbeat = -1;
    std::atomic<int> heartbeatIntervalMs{kDefaultHeartbeat};
    // Accepted TLS connections that are not secured within this long are refused.
    std::atomic<int> handshakeTimeoutMs{10000};

    // The peer filter and connection limits of the channel's listeners (referenced; records
    // they counted keep it alive until they give their place back).
    Admission* const admission;

    // The channel's own setting (SetTls): the protection of later CreateServer/CreateClient
    // calls and of the listeners' next handshakes. Its type and calls are tls/'s
    // (SetChannelTls, ChannelTls), which reads nothing else of the core.
    TlsSetting tls;
    // SetLinger: how long a connection that this side ended keeps being read (and what arrives
    // dropped) before its descriptor is closed without the peer's end. 0: closed at once; -1:
    // no limit (until the peer's end or the idle timeout; kNoLingerLimitMs stands for it).
    static constexpr int kDefaultLingerMs = 1000;
    std::atomic<int> lingerMs{kDefaultLingerMs};
    // The instant (MonotonicMilliseconds()) by which the latest Close() of a channel of this
    // core is done (RecordBlock::endByMs), for the connections the receive loop still ends
    // when it finishes; 0 before any Close().
    std::atomic<int64_t> closeByMs{0};
    // SetFreeEndedRecords: records of ended connections are freed once nothing of the library
    // refers to them any more (RecordBlock::holds), instead of living for the process.
    std::atomic<bool> freeEndedRecords{false};
};

// Owned by one IPCChannel object: the threads it started, and how they are woken.
struct ChannelThreads {
    ChannelThreads();
    ~ChannelThreads();
    ChannelThreads(const ChannelThreads&) = delete;
    ChannelThreads& operator=(const ChannelThreads&) = delete;

    // Thread routines. Each takes what Start...() below gives it.
    static void* SelectRecv(void* channel) noexcept;
    static void* AcceptLoop(void* args) noexcept;
    static void* HeartbeatLoop(void* args) noexcept;
    // Starts the heartbeat thread of a client connection that CreateClient just entered, which
    // takes over the caller's hold on record, and joins the heartbeat threads that ended. When
    // no thread can be made the connection works without its keep-alive, and the hold is let go
    // of. Takes mutex.
    static void StartHeartbeat(IPCChannel* channel, IPCSocket1* record);

    // The channel's heartbeat rule for a chunk just read (a protected virtual of the channel).
    // Receive thread only.
    static bool IsHeartbeatChunk(IPCChannel* channel, IPCSocket1* socket, const char* data,
                                 int len);

    // Lets hooks see the pauses of the channel's receive loop and hold its reads (see
    // channel/receive_hooks.h); null removes them. The channel object that started the loop,
    // before its first connection; hooks must outlive the loop.
    static void SetReceiveHooks(IPCChannel* channel, ReceiveHooks* hooks);
    // Makes the wait of the channel's own receive loop return. Any thread.
    static void WakeReceiveLoop(IPCChannel* channel);
    // The core whose connection set the channel's connections enter (UnpublishedRecord::Enter):
    // for a record made outside the endpoints, as the unit tests make one. Any thread.
    static ChannelCore* CoreOf(IPCChannel* channel) { return channel->core_; }
    // The id of the receive thread the channel object started, and whether it started one.
    static bool ReceiveThreadOf(const IPCChannel* channel, pthread_t* id);
    // The channel's send timeout (SetSendTimeout; 0 = none), read at the start of each send.
    static int SendTimeoutMs(const IPCChannel* channel) {
        return channel->core_->sendTimeoutMs.load(std::memory_order_relaxed);
    }
    // The channel's send queue size (SetSendQueue; 0 = off), read at the start of each send.
    static uint64_t SendQueueBytes(const IPCChannel* channel) {
        return channel->core_->sendQueueBytes.load(std::memory_order_relaxed);
    }
    // The channel's full-queue rule (SetSendQueuePolicy), read at the start of each send.
    static int SendQueuePolicy(const IPCChannel* channel) {
        return channel->core_->sendQueuePolicy.load(std::memory_order_relaxed);
    }
    // The busy poll (SetBusyPoll) the threads that channel started read: that of the core its
    // receive loop serves, which lives until those threads are joined.
    static BusyPollState* BusyPollSetting(const IPCChannel* channel) {
        return &channel->threads_->loopCore->busyPoll;
    }
    // A send of the application on channel: work of the channel, from which its threads' busy
    // polls run (a reply is likely to follow it). Reads the clock only with a poll set.
    static void NoteSend(const IPCChannel* channel) { channel->core_->busyPoll.NoteWork(); }
    // The send thread of the channel's core, referenced (see ChannelCore::AcquireSender).
    static Sender* AcquireSender(const IPCChannel* channel) {
        return channel->core_->AcquireSender();
    }

    // The core the channel shares with its copies (for the counters of the layers above).
    static ChannelCore* CoreOf(const IPCChannel* channel) { return channel->core_; }

    // True when the channel's closed flag is set or its owner is being destroyed.
    static bool Stopping(const IPCChannel* channel);
    // Wakes heartbeat sleeps and accept back-offs. Any thread; takes mutex, then each
    // heartbeat's core mutex.
    void WakeSleepers() EXCLUDES(mutex);
    // Waits up to ms or until the channel stops; true when it stops.
    bool SleepFor(const IPCChannel* channel, long ms) EXCLUDES(mutex);

    // The channel's public serverSocket, which its serverMutex guards (the public header cannot
    // say so): every read and write of the library goes through these two.
    // Starts the accept thread of the listening record made holds (tls, the listener's TLS
    // options or null, taken over): from then on the record is channel's serverSocket and the
    // thread's, and made holds nothing. 0, or the errno of the failure (ENOMEM, EAGAIN), with
    // serverSocket back at previous and the record still in made.
    static int StartAcceptThread(IPCChannel* channel, UnpublishedRecord* made, IPCSocket1* previous,
                                 TlsContext* tls) REQUIRES(channel->threads_->serverMutex);

    static IPCSocket1* ServerSocketLocked(const IPCChannel* channel)
        REQUIRES(channel->threads_->serverMutex) {
        return channel->serverSocket;
    }
    static void SetServerSocketLocked(IPCChannel* channel, IPCSocket1* record)
        REQUIRES(channel->threads_->serverMutex) {
        channel->serverSocket = record;
    }

    Mutex mutex;          // Guards the thread lists; with wake, the accept back-offs. Only a
                          // heartbeat's core mutex is taken inside it.
    pthread_cond_t wake;  // CLOCK_MONOTONIC; broadcast by Close() and StopThreads().
    Mutex serverMutex;    // Serialises CreateServer and CloseServer of this object, and guards
                          // its serverSocket (see ServerSocketLocked) and unixFile.
    // The socket file the listener bound ("unix:<path>"), removed when the listener is shut
    // (CloseServer, Close); empty when there is none.
    UnixSocketFile unixFile GUARDED_BY(serverMutex);
    std::atomic<bool> stop{false};
    ChannelCore* loopCore = nullptr;  // The core the receive loop serves; referenced until the
                                      // loop has been joined (this object's destruction).
    JoinableThread receive;
    std::atomic<ReceiveHooks*> hooks{nullptr};  // Called by the receive thread only.
    Readiness readiness;  // Opened by the constructor, then the receive thread's alone.
    std::vector<JoinableThread> accepts GUARDED_BY(mutex);
    struct Heartbeat {
        ~Heartbeat() {
            thread.Join();
            Unref(core);
        }
        JoinableThread thread;
        std::atomic<bool> done{false};  // Set by the thread as its last act.
        ChannelCore* core = nullptr;    // The core the thread sleeps on (referenced).
    };
    std::list<Heartbeat> heartbeats GUARDED_BY(mutex);
};

// Loads the channel's closed flag atomically.
inline bool LoadChannelClosed(const IPCChannel* channel) {
    return __atomic_load_n(&channel->closed, __ATOMIC_ACQUIRE);
}

}  // namespace norv::detail

#endif  // NORV_CHANNEL_CHANNEL_CORE_H
