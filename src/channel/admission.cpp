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

// Reads a decimal number of at most `digits` digits at *p, no larger than most. With
// noLeadingZero, a number of two digits or more that starts with 0 is refused: "010" is ten to
// some readers of addresses and eight to others (inet_aton), so it means nothing certain.
bool ReadNumber(const char** p, const char* end, int digits, uint32_t most, bool noLeadingZero,
                uint32_t* value) {
    const char* s = *p;
    if (noLeadingZero && end - s >= 2 && s[0] == '0' && s[1] >= '0' && s[1] <= '9') {
        return false;
    }
    uint32_t v = 0;
    int n = 0;
    while (s < end && *s >= '0' && *s <= '9' && n < digits) {
        v = v * 10 + static_cast<uint32_t>(*s - '0');
        ++s;
        ++n;
    }
    if (n == 0 || v > most || (s < end && *s >= '0' && *s <= '9')) {
        return false;
    }
    *p = s;
    *value = v;
    return true;
}

// One item: "a.b.c.d" or "a.b.c.d/n", nothing else between begin and end. Octets are decimal
// without leading zeros, and a block's address has no bit set past its prefix ("10.1.0.0/16",
// not "10.1.2.3/16"): an item that could be read two ways is refused rather than guessed at.
bool ParseItem(const char* begin, const char* end, uint32_t* network, uint32_t* mask) {
    const char* p = begin;
    uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t octet;
        if (!ReadNumber(&p, end, 3, 255, true, &octet)) {
            return false;
        }
        address = (address << 8) | octet;
        if (i < 3) {
            if (p >= end || *p != '.') {
                return false;
            }
            ++p;
        }
    }
    uint32_t bits = 32;
    if (p < end && *p == '/') {
        ++p;
        if (!ReadNumber(&p, end, 2, 32, false, &bits)) {
            return false;
        }
    }
    if (p != end) {
        return false;
    }
    *mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    if ((address & ~*mask) != 0) {
        return false;  // Host bits set.
    }
    *network = address;
    return true;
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
        Block block;
        if (!ParseItem(begin, last, &block.network, &block.mask)) {
            return false;
        }
        filter.blocks_.push_back(block);
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    *out = std::move(filter);
    return true;
}

bool PeerFilter::Allows(uint32_t address) const {
    for (const Block& block : blocks_) {
        if ((address & block.mask) == block.network) {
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
    MutexGuard hold(mutex_);
    filter_.swap(filter);
    return true;
}

void Admission::SetLimits(int perChannel, int perAddress) {
    MutexGuard hold(mutex_);
    perChannel_ = perChannel > 0 ? perChannel : 0;
    perAddress_ = perAddress > 0 ? perAddress : 0;
}

bool Admission::Admit(uint32_t address, char* text) {
    MutexGuard hold(mutex_);
    if (filter_ != nullptr && !filter_->Allows(address)) {
        FormatEventText(text, "not allowed by the peer filter");
        return false;
    }
    if (perChannel_ != 0 && total_ >= perChannel_) {
        FormatEventText(text, "connection limit reached (%d)", perChannel_);
        return false;
    }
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

void Admission::Release(uint32_t address) {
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
    if (!net::SetBlocking(fd, false) || Drain(&held) || held_.size() >= kMostHeld) {
        net::CloseSocket(fd);
        return;
    }
    try {
        held_.push_back(held);
        entries_.reserve(held_.size() + 1);
    } catch (const std::bad_alloc&) {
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
        wait = std::min<int64_t>(wait, std::max<int64_t>(held.untilMs - now, 0));
    }
    int ready = net::PollMany(entries_.data(), entries_.size(), static_cast<int>(wait));
    now = MonotonicMilliseconds();
    size_t kept = 0;
    for (size_t i = 0; i < held_.size(); ++i) {
        Held held = held_[i];
        const bool input = ready > 0 && entries_[i + 1].revents != 0;
        if ((input && Drain(&held)) || now >= held.untilMs) {
            net::CloseSocket(held.fd);
        } else {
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

void RaiseRejected(const ListenTarget& callback, IPCSocket1* listener, uint32_t address, int port,
                   const char* reason) {
    char text[kEventTextSize] = {};
    FormatEventText(text, "rejected %u.%u.%u.%u:%d: %s", address >> 24, (address >> 16) & 0xFF,
                    (address >> 8) & 0xFF, address & 0xFF, port, reason);
    IPCServerListenData1 event{};
    event.type = kListenRejected;
    event.socket = listener;
    event.message = text;
    RaiseEvent(callback, &event);
}

void MarkAdmitted(IPCSocket1* record, Admission* admission, uint32_t address) {
    RecordBlock* block = BlockOf(record);
    block->admission = Ref(admission);
    block->peerAddress = address;
}

void ReleaseAdmitted(IPCSocket1* record) {
    RecordBlock* block = BlockOf(record);
    Admission* admission = block->admission;
    if (admission != nullptr) {
        block->admission = nullptr;
        admission->Release(block->peerAddress);
        Unref(admission);
    }
}

}  // namespace norv::detail
