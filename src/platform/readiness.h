// Readiness of many descriptors at once: which of the registered descriptors can be read now.
// The receive loop's only view of the system's event interface, so that another platform's
// poll can take its place. Level-triggered: a descriptor with unread bytes is reported by
// every wait until it is read, and a wait that returns fewer events than are ready reports the
// others next time, so every ready descriptor gets its turn.
//
// One thread only (the receive loop), except where a member says otherwise.
#ifndef NORV_PLATFORM_READINESS_H
#define NORV_PLATFORM_READINESS_H

#include <cstddef>
#if defined(_WIN32)
#include <vector>
#endif

namespace norv::detail {

class Readiness {
  public:
    // Most events one Wait() reports.
    static constexpr int kMaxEvents = 256;

    Readiness() = default;
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // Makes the system's event set (close-on-exec). False, with errno, when it cannot.
    bool Open();
    bool IsOpen() const { return fd_ >= 0; }

    // Watches fd for bytes to read (or its end); its events carry tag. False, with errno, when
    // the system refuses it (no descriptor number is refused for being large).
    bool Add(int fd, void* tag);
    // Stops watching fd. Call it before fd is closed.
    void Remove(int fd);

    // Waits up to timeoutMs (0: looks without waiting) for readable descriptors. Returns how
    // many were found (their tags through Tag()), 0 on time-out, or -1 with errno.
    int Wait(int timeoutMs);
    void* Tag(int index) const;

  private:
#if defined(_WIN32)
    // WSAPoll takes the whole array on every wait (no limit of 64 as with select()). entries_
    // holds WSAPOLLFD records (kept opaque here, so that this header needs no Winsock); tags_
    // runs beside it. next_ is where the next wait starts reporting, so that a wait that finds
    // more than kMaxEvents ready gives the others their turn next time.
    struct Entry;
    std::vector<Entry>* entries_ = nullptr;
    std::vector<void*> tags_;
    std::vector<void*> found_;
    size_t next_ = 0;
    int fd_ = -1;  // 0 once opened.
#else
    int fd_ = -1;
    void* tags_[kMaxEvents] = {};
#endif
};

}  // namespace norv::detail

#endif  // NORV_PLATFORM_READINESS_H
