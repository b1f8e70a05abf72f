// Helpers for suites that push a channel to its limits.
#include "support/hostile_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace norv_test {
namespace {

// Supplies limit and load tests with memory figures, scoped changes to descriptor limits, and
// callbacks that count or consume. The static callbacks receive no object pointer, so each finds
// its target in a process-wide slot under a mutex: a constructor fills the slot, and the
// destructor empties it only if it still holds that object. ScopedFileLimit and DescriptorFiller
// alter state of the whole process and undo it on destruction. ChunkCountingChannel publishes its
// counts through atomics, so a test thread can poll them while the receive thread runs.
PacketSink* g_sink = nullptr;
std::mutex g_sink_mutex;
ListenTally* g_tally = nullptr;
std::mutex g_tally_mutex;

long FieldKb(const char* path, const char* field) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    size_t length = std::strlen(field);
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // The colon test demands the whole name: "Swap" matches the start of "SwapCached:", but
        // the next character is 'C'. After a full match line[length] is at worst the terminator,
        // so the read stays inside the string.
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kb = std::atol(line + length + 1);
            break;
        }
    }
    std::fclose(file);
    return kb;
}

}  // namespace

long StatusKb(const char* field) {
    return FieldKb("/proc/self/status", field);
}

long AvailableMemoryKb() {
    return FieldKb("/proc/meminfo", "MemAvailable");
}

#if !defined(_WIN32)
bool ResetPeakResident() {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool done = write(fd, "5", 1) == 1;
    close(fd);
    return done;
}

ScopedFileLimit::ScopedFileLimit(rlim_t needed) {
    if (getrlimit(RLIMIT_NOFILE, &original_) != 0) {
        error_ = std::string("getrlimit: ") + std::strerror(errno);
        return;
    }
    if (original_.rlim_cur != RLIM_INFINITY && original_.rlim_cur >= needed) {
        ok_ = true;
        return;
    }
    rlimit raised = original_;
    raised.rlim_cur = needed;
    // The soft limit may not exceed the hard one. With soft 1024 and hard 4096, needing 3000
    // raises only the soft limit, while needing 10000 raises both.
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < needed) {
        raised.rlim_max = needed;
    }
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // Saved first, because building the message can change errno.
        int code = errno;
        error_ = "cannot raise RLIMIT_NOFILE to " + std::to_string(needed) + " (soft " +
                 std::to_string(original_.rlim_cur) + ", hard " +
                 std::to_string(original_.rlim_max) + "): " + std::strerror(code);
        return;
    }
    changed_ = true;
    ok_ = true;
}

ScopedFileLimit::~ScopedFileLimit() {
    if (changed_) {
        setrlimit(RLIMIT_NOFILE, &original_);
    }
}

DescriptorFiller::DescriptorFiller(int next) : next_(next) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) {
        return;
    }
    fds_.push_back(null);
    Refill();
}

// Duplicates fds_.front(), so the constructor must have managed to open /dev/null.
bool DescriptorFiller::Refill() {
    // Bounded by next_ itself: each round takes one more descriptor below it. A descriptor that
    // another thread held for a moment (a file opened and closed again) leaves a gap that the
    // next call fills.
    int next;
    while ((next = NextDescriptor()) >= 0 && next < next_) {
        // Takes the lowest free number each time. With 0 to 6 and 8 open and next_ at 10, the
        // rounds take 7 and 9, then the probe sees 10 and stops.
        int fd = fcntl(fds_.front(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        fds_.push_back(fd);
    }
    ok_ = NextDescriptor() >= next_;
    return ok_;
}

DescriptorFiller::~DescriptorFiller() {
    for (int fd : fds_) {
        close(fd);
    }
}

// Relies on open() returning the lowest free number. The result is closed again, so another thread
// may take it at any moment.
int DescriptorFiller::NextDescriptor() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    return fd;
}

bool SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // 1500 ms becomes 1 s and 500000 us. A zero timeout means that sends wait without limit.
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

#endif

bool WaitWhileProgressing(const std::function<bool()>& done,
                          const std::function<uint64_t()>& progress,
                          std::chrono::milliseconds stall,
                          std::chrono::steady_clock::time_point deadline) {
    uint64_t last = progress();
    auto lastChange = std::chrono::steady_clock::now();
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        uint64_t current = progress();
        // Any change restarts the stall clock, even a decrease; the deadline is unaffected by
        // progress.
        if (current != last) {
            last = current;
            lastChange = now;
        } else if (now - lastChange >= stall) {
            // Asked once more, so that a condition met since the loop's test still counts as
            // success.
            return done();
        }
        if (now >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

IPCSocket1* AcceptedSocket(EventLog& log, size_t n, std::chrono::milliseconds budget) {
    IPCSocket1* found = nullptr;
    log.WaitFor(
        [&](const std::vector<Event>& all) {
            // Starts from zero on every call, because the predicate is given the whole event list
            // each time.
            size_t seen = 0;
            for (const Event& e : all) {
                if (e.type == kListenAccepted && ++seen == n) {
                    found = e.socket;
                    return true;
                }
            }
            return false;
        },
        budget);
    return found;
}

PacketSink::PacketSink(std::function<void(IPCPacket1*)> handle) : handle_(std::move(handle)) {
    std::lock_guard<std::mutex> hold(g_sink_mutex);
    // The newest sink wins, and destroying it does not bring an earlier one back.
    g_sink = this;
}

PacketSink::~PacketSink() {
    std::lock_guard<std::mutex> hold(g_sink_mutex);
    if (g_sink == this) {
        g_sink = nullptr;
    }
}

int PacketSink::Callback(IPCPacket1* packet) {
    PacketSink* sink;
    {
        std::lock_guard<std::mutex> hold(g_sink_mutex);
        // Only the pointer is read under the lock; the handler runs outside it and may take long
        // without blocking the slot.
        sink = g_sink;
    }
    // The sink outlives the channel whose dispatch thread runs this, so it cannot go meanwhile.
    if (sink != nullptr && sink->handle_) {
        sink->handle_(packet);
    }
    // Freed even when no sink is installed. A handler must not free the packet or keep pointers
    // into it.
    std::free(packet->data);
    std::free(packet);
    return 0;
}

bool PacketSink::IsEnd(const IPCPacket1* packet) {
    return packet->data == nullptr && packet->length == 0 && packet->value1 == 0 &&
           packet->value2 == 0 && packet->value3 == 0;
}

ListenTally::ListenTally() {
    std::lock_guard<std::mutex> hold(g_tally_mutex);
    g_tally = this;
}

ListenTally::~ListenTally() {
    std::lock_guard<std::mutex> hold(g_tally_mutex);
    if (g_tally == this) {
        g_tally = nullptr;
    }
}

int ListenTally::Callback(IPCServerListenData1* event) {
    // Held while counting, unlike in PacketSink, so a tally cannot be destroyed halfway through an
    // event from another thread.
    std::lock_guard<std::mutex> hold(g_tally_mutex);
    if (g_tally != nullptr && event->type >= 0 && event->type < 5) {
        g_tally->counts_[event->type].fetch_add(1);
    }
    return 0;
}

uint64_t ListenTally::Count(int type) const {
    return type >= 0 && type < 5 ? counts_[type].load() : 0;
}

ChunkCountingChannel::~ChunkCountingChannel() {
    // The receive thread calls the override: it must end before this object's members go.
    StopThreads();
}

void ChunkCountingChannel::ProcessReceiveData(IPCSocket1* socket, const char* data, int len) {
    if (data != nullptr) {
        chunks_.fetch_add(1);
        bytes_.fetch_add(static_cast<uint64_t>(len));
        if (len > maxChunk_.load()) {
            maxChunk_.store(len);  // Only the receive thread writes it.
        }
    }
    // Counted before this call, so a test may see a chunk in the counts before the base class has
    // finished with it. The end of a connection is passed on uncounted.
    norv::IPCPacketChannel::ProcessReceiveData(socket, data, len);
}

}  // namespace norv_test
