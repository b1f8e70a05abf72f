// Readiness on Windows: WSAPoll over an array of every watched socket, level-triggered like the
// epoll set on Linux. Unlike select() it has no limit of 64 sockets (FD_SETSIZE); it walks the
// whole array on every wait, which is what a channel with many connections pays on Windows.
//
// A socket shut down by this process (Close(), CloseClient) becomes readable on Linux, which is
// how the receive loop meets the end of it; on Windows it does not. So the wait goes in slices
// of kShutCheckMs and reports, between them, every watched socket that was shut down: its
// recv() then gives the end of the stream.
#include <winsock2.h>

#include <algorithm>
#include <cerrno>

#include "platform/net.h"
#include "platform/readiness.h"

namespace norv::detail {

struct Readiness::Entry {
    WSAPOLLFD poll;
};

namespace {

constexpr int kShutCheckMs = 50;

}  // namespace

Readiness::~Readiness() {
    delete entries_;
}

bool Readiness::Open() {
    if (entries_ == nullptr) {
        entries_ = new std::vector<Entry>;
        fd_ = 0;
    }
    return true;
}

bool Readiness::Add(int fd, void* tag) {
    Entry entry{};
    entry.poll.fd = static_cast<SOCKET>(static_cast<intptr_t>(fd));
    entry.poll.events = POLLIN;
    entries_->push_back(entry);
    tags_.push_back(tag);
    return true;
}

void Readiness::Remove(int fd) {
    SOCKET s = static_cast<SOCKET>(static_cast<intptr_t>(fd));
    for (size_t i = 0; i < entries_->size(); ++i) {
        if ((*entries_)[i].poll.fd == s) {
            // Order does not matter to the wait: the last entry takes the place.
            (*entries_)[i] = entries_->back();
            entries_->pop_back();
            tags_[i] = tags_.back();
            tags_.pop_back();
            return;
        }
    }
}

int Readiness::Wait(int timeoutMs) {
    found_.clear();
    std::vector<Entry>& entries = *entries_;
    if (entries.empty()) {
        // WSAPoll refuses an empty array; nothing can become ready but by an Add after the wait.
        if (timeoutMs > 0) {
            net::SleepMs(timeoutMs);
        }
        return 0;
    }
    static_assert(sizeof(Entry) == sizeof(WSAPOLLFD), "entries are WSAPOLLFD records");
    int left = timeoutMs;
    int n = 0;
    bool shut = false;
    for (;;) {
        for (Entry& entry : entries) {
            entry.poll.revents = 0;
            if (net::WasShutDown(static_cast<int>(static_cast<intptr_t>(entry.poll.fd)))) {
                entry.poll.revents = POLLHUP;
                shut = true;
            }
        }
        if (shut) {
            break;
        }
        int slice = left < 0 ? kShutCheckMs : std::min(left, kShutCheckMs);
        n = WSAPoll(reinterpret_cast<WSAPOLLFD*>(entries.data()),
                    static_cast<ULONG>(entries.size()), slice);
        if (n == SOCKET_ERROR) {
            errno = net::ErrnoFromWinsock(WSAGetLastError());
            return -1;
        }
        if (n > 0) {
            break;
        }
        if (left >= 0) {
            left -= slice;
            if (left <= 0) {
                return 0;
            }
        }
    }
    // Bytes, the end of the stream and errors all show to the loop as readable: its recv()
    // then tells which.
    const short ready = POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR | POLLNVAL;
    size_t count = entries.size();
    size_t start = next_ < count ? next_ : 0;
    for (size_t k = 0; k < count && found_.size() < static_cast<size_t>(kMaxEvents); ++k) {
        size_t i = (start + k) % count;
        if ((entries[i].poll.revents & ready) != 0) {
            found_.push_back(tags_[i]);
            next_ = i + 1;
        }
    }
    return static_cast<int>(found_.size());
}

void* Readiness::Tag(int index) const {
    return found_[static_cast<size_t>(index)];
}

}  // namespace norv::detail
