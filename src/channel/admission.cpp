// The peer filter and the connection limits of a listening channel.
#include "channel/admission.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "channel/event.h"
#include "channel/record.h"
#include "platform/clock.h"

namespace norv::detail {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

bool PeerFilter::Parse(const char* list, PeerFilter* out) {
    PeerFilter filter;
    const char* p = list;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const char* end = comma != nullptr ? comma : p + std::strlen(p);
        const char* begin = p;
        while (begin < end && IsBlank(*begin)) {
            ++begin;
        }
        const char* last = end;
        while (last > begin && IsBlank(last[-1])) {
            --last;
        }
        PeerRule rule;
        // For a trailing comma or two in a row, begin equals last here, and the empty item fails
        // the whole list.
        if (!ParsePeerRule(begin, last, &rule)) {
            return false;
        }
        filter.rules_.push_back(rule);
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    *out = std::move(filter);
    return true;
}

// One matching rule is enough and no rule denies, so their order does not affect the answer.
// Without rules nobody matches, unlike the null filter in Admission.
bool PeerFilter::Allows(const PeerKey& peer) const {
    for (const PeerRule& rule : rules_) {
        if (RuleMatches(rule, peer)) {
            return true;
        }
    }
    return false;
}

bool Admission::SetFilter(const char* list) {
    std::shared_ptr<const PeerFilter> filter;
    if (list != nullptr && *list != '\0') {
        auto parsed = std::make_shared<PeerFilter>();
        if (!PeerFilter::Parse(list, parsed.get())) {
            errno = EINVAL;
            return false;
        }
        filter = std::move(parsed);
    }
    // Parsing is done by now, so Admit does not wait for it. After the swap the local holds the
    // old filter; declared before hold, it is let go only once the mutex is released.
    MutexGuard hold(mutex_);
    filter_.swap(filter);
    return true;
}

// Peers already counted stay: with 10 counted and a new limit of 5, Admit refuses until releases
// bring total_ down to 4.
void Admission::SetLimits(int perChannel, int perAddress) {
    MutexGuard hold(mutex_);
    perChannel_ = perChannel > 0 ? perChannel : 0;
    perAddress_ = perAddress > 0 ? perAddress : 0;
}

bool Admission::Admit(const PeerKey& peer, char* text) {
    const CountKey address = CountKeyOf(peer);
    MutexGuard hold(mutex_);
    if (filter_ != nullptr && !filter_->Allows(peer)) {
        FormatEventText(text, "not allowed by the peer filter");
        return false;
    }
    if (perChannel_ != 0 && total_ >= perChannel_) {
        FormatEventText(text, "connection limit reached (%d)", perChannel_);
        return false;
    }
    // Creates a zero entry for a new address. Check and increment share one hold of the mutex, so
    // two accepts cannot both take the last place.
    int& count = byAddress_[address];
    if (perAddress_ != 0 && count >= perAddress_) {
        if (count == 0) {
            byAddress_.erase(address);
        }
        FormatEventText(text, "connection limit per address reached (%d)", perAddress_);
        return false;
    }
    ++count;
    ++total_;
    return true;
}

// Needs exactly one call per successful Admit, with the same peer: total_ drops even when the
// address has no entry.
void Admission::Release(const PeerKey& peer) {
    const CountKey address = CountKeyOf(peer);
    MutexGuard hold(mutex_);
    auto it = byAddress_.find(address);
    if (it != byAddress_.end() && --it->second <= 0) {
        byAddress_.erase(it);
    }
    --total_;
}

RefusedPeers::~RefusedPeers() {
    CloseAll();
}

bool RefusedPeers::Drain(Held* held) {
    char buffer[2048];
    // The budget is tested before each read, so the last one may overshoot: from 8191 bytes, a
    // full read ends at 10239.
    while (held->read < kReadBytes) {
        ssize_t n = net::ReceiveBytes(held->fd, buffer, sizeof buffer);
        if (n > 0) {
            held->read += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EWOULDBLOCK: nothing more for now; 0 or another error: the connection is over.
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    return true;  // A peer that keeps sending gets no more of this thread's time.
}

void RefusedPeers::Add(int fd) {
    net::ShutdownSend(fd);
    Held held{fd, MonotonicMilliseconds() + kReadMs, 0};
    // Non-blocking mode must come first, or Drain could stall the accept thread.
    if (!net::SetBlocking(fd, false) || Drain(&held) || held_.size() >= kMostHeld) {
        net::CloseSocket(fd);
        return;
    }
    try {
        held_.push_back(held);
        // Room for the listener's entry plus one per kept connection, so that Serve need not
        // allocate while it holds descriptors.
        entries_.reserve(held_.size() + 1);
    } catch (const std::bad_alloc&) {
        // Tells which call threw: if fd is already at the back, reserve failed, and the entry must
        // go before fd is closed.
        if (!held_.empty() && held_.back().fd == fd) {
            held_.pop_back();
        }
        net::CloseSocket(fd);
    }
}

bool RefusedPeers::Serve(int listenFd, int maxMs) {
    int64_t now = MonotonicMilliseconds();
    int64_t wait = maxMs;
    entries_.clear();
    entries_.push_back(net::PollEntry{listenFd, net::kPollIn, 0});
    for (const Held& held : held_) {
        entries_.push_back(net::PollEntry{held.fd, net::kPollIn, 0});
        // A deadline already past counts as 0, so the poll returns at once.
        wait = std::min<int64_t>(wait, std::max<int64_t>(held.untilMs - now, 0));
    }
    int ready = net::PollMany(entries_.data(), entries_.size(), static_cast<int>(wait));
    now = MonotonicMilliseconds();
    size_t kept = 0;
    for (size_t i = 0; i < held_.size(); ++i) {
        Held held = held_[i];
        // Entry 0 is the listener, hence i + 1. When the poll times out or fails, only the
        // deadlines close connections.
        const bool input = ready > 0 && entries_[i + 1].revents != 0;
        if ((input && Drain(&held)) || now >= held.untilMs) {
            net::CloseSocket(held.fd);
        } else {
            // Compacts in place, keeping the order: if the second of three is closed, the third
            // moves to index 1 and the erase drops index 2.
            held_[kept++] = held;
        }
    }
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(kept), held_.end());
    return ready > 0 && entries_[0].revents != 0;
}

void RefusedPeers::CloseAll() {
    for (const Held& held : held_) {
        net::CloseSocket(held.fd);
    }
    held_.clear();
}

void RaiseRejected(const ListenTarget& callback, IPCSocket1* listener, const PeerKey& peer,
                   const char* reason) {
    char who[kEventTextSize] = {};
    PeerText(peer, who, sizeof who);
    char text[kEventTextSize] = {};
    FormatEventText(text, "rejected %s: %s", who, reason);
    IPCServerListenData1 event{};
    event.type = kListenRejected;
    event.socket = listener;
    // Points into this stack frame, so the text is gone once this function returns.
    event.message = text;
    RaiseEvent(callback, &event);
}

void MarkAdmitted(IPCSocket1* record, Admission* admission, const PeerKey& peer) {
    RecordBlock* block = BlockOf(record);
    block->admission = Ref(admission);
    block->peerKey = peer;
}

void ReleaseAdmitted(IPCSocket1* record) {
    RecordBlock* block = BlockOf(record);
    Admission* admission = block->admission;
    if (admission != nullptr) {
        // Cleared first, so a second call finds null and gives nothing back. The reference is
        // dropped last because it may be what keeps the admission alive during Release.
        block->admission = nullptr;
        admission->Release(block->peerKey);
        Unref(admission);
    }
}

}  // namespace norv::detail
