// Who may come in on a listening endpoint: the peer filter and the connection limits of a
// channel (SetPeerFilter, SetConnectionLimits), decided on each accepted connection before any
// of its bytes is read.
#ifndef NORV_CHANNEL_ADMISSION_H
#define NORV_CHANNEL_ADMISSION_H

#include <norv/ipc.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "channel/address.h"
#include "common/ref_counted.h"
#include "lock/mutex_guard.h"
#include "platform/net.h"

namespace norv::detail {

struct ListenTarget;

// Who may come in: IPv4 and IPv6 addresses and blocks, and the uids and gids of Unix peers.
class PeerFilter {
  public:
    // Parses items (ParsePeerRule: "a.b.c.d", "a.b.c.d/n", "2001:db8::/32", "::1", "uid:<n>",
    // "gid:<n>") separated by commas, blanks around items allowed. False for an empty item or
    // one ParsePeerRule refuses.
    static bool Parse(const char* list, PeerFilter* out);
    bool Allows(const PeerKey& peer) const;

  private:
    std::vector<PeerRule> rules_;
};

// Shared by a channel's copies (through ChannelCore) and by every connection it counted, so
// that a connection that ends after its channel still gives its place back. Any thread.
class Admission : public RefCounted {
  public:
    // null or "": everyone. False with errno EINVAL on a bad list (the filter stays).
    bool SetFilter(const char* list) EXCLUDES(mutex_);
    void SetLimits(int perChannel, int perAddress) EXCLUDES(mutex_);

    // Counts a newly accepted peer and true, or false with the reason in text (kEventTextSize
    // bytes, "not allowed by the peer filter", ...): nothing is counted then. The per-address
    // limit counts by CountKeyOf (an IPv6 peer's /64, a Unix peer's uid).
    bool Admit(const PeerKey& peer, char* text) EXCLUDES(mutex_);
    // Gives back the place of a peer Admit counted.
    void Release(const PeerKey& peer) EXCLUDES(mutex_);

  private:
    Mutex mutex_;                                                  // Guards the fields below. Leaf.
    std::shared_ptr<const PeerFilter> filter_ GUARDED_BY(mutex_);  // Null: everyone.
    int perChannel_ GUARDED_BY(mutex_) = 0;
    int perAddress_ GUARDED_BY(mutex_) = 0;
    int total_ GUARDED_BY(mutex_) = 0;
    std::map<CountKey, int> byAddress_ GUARDED_BY(mutex_);
};

// The connections an accept thread refused (peer filter, limits), on their way out. Closing a
// socket with bytes of its peer unread makes the system answer with a reset, and a client that
// sends at once (a TLS ClientHello, a first request) would see ECONNRESET instead of the end.
// So each refused connection first gets the end of its stream (its write side is shut), then
// what its peer sent is read and dropped until the peer's end, at most kReadBytes or kReadMs,
// and only then is it closed: the peer sees a clean end. The accept thread does it between
// its accepts, without blocking on any of them: one thread, any number of refusals, each held
// a few milliseconds at most (at most kMostHeld at once; more are closed after one read).
// One thread only.
class RefusedPeers {
  public:
    static constexpr int kReadMs = 5;
    static constexpr size_t kReadBytes = 8192;
    static constexpr size_t kMostHeld = 64;

    RefusedPeers() = default;
    ~RefusedPeers();
    RefusedPeers(const RefusedPeers&) = delete;
    RefusedPeers& operator=(const RefusedPeers&) = delete;

    // Takes the refused connection fd over: ends its stream, reads what has arrived, and keeps
    // it for what follows unless it is done (or no room is left): then it is closed at once.
    void Add(int fd);
    // True while connections are kept.
    bool Holding() const { return !held_.empty(); }
    // Waits up to the earliest deadline of the kept connections (at most maxMs) for one of them
    // or for listenFd to be readable, reads what arrived and closes those that are done. True
    // when listenFd is ready (a connection waits, or the listener was shut down).
    bool Serve(int listenFd, int maxMs);
    // Closes every kept connection at once.
    void CloseAll();

  private:
    struct Held {
        int fd;
        int64_t untilMs;  // MonotonicMilliseconds() by which it is closed.
        size_t read;      // Bytes read and dropped so far.
    };
    // Reads what fd has without waiting; true when its connection is done with (its peer's
    // end, an error, or the byte budget spent).
    static bool Drain(Held* held);

    std::vector<Held> held_;
    std::vector<net::PollEntry> entries_;
};

// Raises kListenRejected (socket = the listening record) with the text "rejected <peer>:
// <reason>" (PeerText: "A.B.C.D:PORT", "[V6]:PORT", "unix:uid=<n>,pid=<n>:0") through
// callback, on the calling thread.
void RaiseRejected(const ListenTarget& callback, IPCSocket1* listener, const PeerKey& peer,
                   const char* reason);

// Records the admission that counted record's peer (referenced until the place is given back).
// Before the record is published.
void MarkAdmitted(IPCSocket1* record, Admission* admission, const PeerKey& peer);
// Gives the record's place back, once; nothing for a record no admission counted. Called where
// a connection's descriptor is closed (record.cpp).
void ReleaseAdmitted(IPCSocket1* record);

}  // namespace norv::detail

#endif  // NORV_CHANNEL_ADMISSION_H
