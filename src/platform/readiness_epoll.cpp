// Readiness on Linux: one epoll set, level-triggered, with the tag in each event's data.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/readiness.h"

namespace norv::detail {

Readiness::~Readiness() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Readiness::Open() {
    if (fd_ < 0) {
        fd_ = epoll_create1(EPOLL_CLOEXEC);
    }
    return fd_ >= 0;
}

bool Readiness::Add(int fd, void* tag) {
    epoll_event event{};
    // EPOLLRDHUP is not asked for: the end of a connection shows as readable, and recv()
    // returning 0 is how the loop learns of it.
    event.events = EPOLLIN;
    event.data.ptr = tag;
    return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Readiness::Remove(int fd) {
    // The event argument is ignored but must not be null on old kernels.
    epoll_event unused{};
    epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &unused);
}

int Readiness::Wait(int timeoutMs) {
    epoll_event events[kMaxEvents];
    int n;
    do {
        n = epoll_wait(fd_, events, kMaxEvents, timeoutMs);
    } while (n < 0 && errno == EINTR && timeoutMs == 0);
    for (int i = 0; i < n; ++i) {
        tags_[i] = events[i].data.ptr;
    }
    return n;
}

void* Readiness::Tag(int index) const {
    return tags_[index];
}

}  // namespace norv::detail
