// Helpers for suites that push a channel to its limits: sanitizer detection, memory and
// descriptor figures of this process, a raised descriptor limit and a filled descriptor table
// that restore themselves, callbacks that count instead of copying, and a packet channel that
// counts what its receive loop reads.
#ifndef NORV_TESTS_SUPPORT_HOSTILE_SUPPORT_H
#define NORV_TESTS_SUPPORT_HOSTILE_SUPPORT_H

#include <norv/ipc.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

// NORV_TEST_SANITIZED is 1 in builds with AddressSanitizer or ThreadSanitizer: their shadow
// memory and quarantine make resident-memory figures meaningless and heavy loads very slow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NORV_TEST_SANITIZED 1
#endif
#endif
#ifndef NORV_TEST_SANITIZED
#define NORV_TEST_SANITIZED 0
#endif

namespace norv_test {

constexpr bool kSanitizedBuild = NORV_TEST_SANITIZED != 0;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKb(const char* field);
// MemAvailable of /proc/meminfo in KiB, or -1.
long AvailableMemoryKb();
#if !defined(_WIN32)
// What follows needs Linux: /proc, descriptor limits and numbered descriptors.

// Lowers VmHWM to the current VmRSS, so that a later VmHWM is the peak since this call. False
// when the kernel does not offer it (/proc/self/clear_refs).
bool ResetPeakResident();

// Raises RLIMIT_NOFILE for the length of a scope so that at least `needed` descriptors can be
// open: the soft limit, and the hard limit too when it is lower (which needs privilege). The
// destructor puts the original limits back; close what was opened above them first.
class ScopedFileLimit {
  public:
    explicit ScopedFileLimit(rlim_t needed);
    ~ScopedFileLimit();
    ScopedFileLimit(const ScopedFileLimit&) = delete;
    ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

    bool ok() const { return ok_; }
    // Why the limit could not be raised ("" when ok).
    const std::string& error() const { return error_; }

  private:
    rlimit original_{};
    bool changed_ = false;
    bool ok_ = false;
    std::string error_;
};

// Fills the descriptor table with duplicates of /dev/null until the next descriptor the system
// hands out is at least `next`, so that every socket made afterwards has a number at or above
// it. The destructor closes every duplicate.
class DescriptorFiller {
  public:
    explicit DescriptorFiller(int next);
    // Fills what was freed below `next` since: call it right before making a socket that
    // must get a number at or above it. True when the next descriptor is at or above it.
    bool Refill();
    ~DescriptorFiller();
    DescriptorFiller(const DescriptorFiller&) = delete;
    DescriptorFiller& operator=(const DescriptorFiller&) = delete;

    bool ok() const { return ok_; }
    size_t count() const { return fds_.size(); }
    // The descriptor the next open() or socket() would get.
    static int NextDescriptor();

  private:
    int next_;
    std::vector<int> fds_;
    bool ok_ = false;
};

// Sets SO_SNDTIMEO on fd, so that a blocking send to a peer that stopped reading gives up.
bool SetSendTimeout(int fd, std::chrono::milliseconds timeout);

#endif

// Polls done() until it holds. Gives up when progress() has not changed for `stall`, or at
// `deadline`: a load that stopped moving fails early instead of using the whole deadline.
bool WaitWhileProgressing(const std::function<bool()>& done,
                          const std::function<uint64_t()>& progress,
                          std::chrono::milliseconds stall,
                          std::chrono::steady_clock::time_point deadline);

// The socket of the n-th (1-based) kListenAccepted event of log, waited for within budget;
// null when it did not come.
IPCSocket1* AcceptedSocket(EventLog& log, size_t n, std::chrono::milliseconds budget);

// A packet callback that hands each packet to a function and then frees it, without copying
// anything: for loads where a copy per packet would be the memory a test measures. Like
// PacketLog it installs itself in a process-wide slot; create it before the channel.
class PacketSink {
  public:
    explicit PacketSink(std::function<void(IPCPacket1*)> handle);
    ~PacketSink();
    PacketSink(const PacketSink&) = delete;
    PacketSink& operator=(const PacketSink&) = delete;

    static int Callback(IPCPacket1* packet);  // Dispatch thread.

    // True for the end-of-connection packet (every field zero or null but the socket).
    static bool IsEnd(const IPCPacket1* packet);

  private:
    std::function<void(IPCPacket1*)> handle_;
};

// A listen callback that only counts events by kind: no copy of their texts. Installs itself in
// a process-wide slot; create it before the channel.
class ListenTally {
  public:
    ListenTally();
    ~ListenTally();
    ListenTally(const ListenTally&) = delete;
    ListenTally& operator=(const ListenTally&) = delete;

    static int Callback(IPCServerListenData1* event);  // Any thread.
    uint64_t Count(int type) const;

  private:
    std::atomic<uint64_t> counts_[5] = {};
};

// A packet channel that counts the chunks and bytes its receive loop hands to
// ProcessReceiveData (heartbeats excluded: they never get there), then reassembles as usual.
// A test reads the counts to know that the server has read what a peer sent.
class ChunkCountingChannel : public norv::IPCPacketChannel {
  public:
    ChunkCountingChannel() = default;
    ~ChunkCountingChannel() override;

    void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) override;

    uint64_t Chunks() const { return chunks_.load(); }
    uint64_t Bytes() const { return bytes_.load(); }
    // The largest chunk handed over so far.
    int MaxChunk() const { return maxChunk_.load(); }

  private:
    std::atomic<uint64_t> chunks_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<int> maxChunk_{0};
};

}  // namespace norv_test

#endif  // NORV_TESTS_SUPPORT_HOSTILE_SUPPORT_H
