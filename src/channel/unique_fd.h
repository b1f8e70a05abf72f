// A move-only owner of a socket descriptor that only the library sees: one being connected,
// accepted or set up, before a record (and with it the thread that closes the record's
// descriptors) takes it over.
#ifndef NORV_CHANNEL_UNIQUE_FD_H
#define NORV_CHANNEL_UNIQUE_FD_H

#include <cerrno>

#include "platform/net.h"

namespace norv::detail {

class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes over fd; -1 holds nothing.
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

    // Gives the descriptor up: the caller closes it from now on.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held, if any, and takes over fd. errno is kept, so that the code
    // of the failure that made a caller give up its socket survives the clean-up.
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            const int code = errno;
            net::CloseSocket(fd_);
            errno = code;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_UNIQUE_FD_H
