// Test fixtures shared by the suites.
#include "support/test_support.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "support/sockets.h"

namespace norv_test {
namespace {

// Supplies what the suites share: deadline-bound waiting, a recorder for listen events, plain
// loopback sockets, process thread and descriptor counts, and builders for test bytes. Listen
// events arrive through a static callback, which finds the current log in a process-wide slot,
// appends a copy and wakes waiters. Two locks are involved, always taken in the order slot lock,
// then the log's own. The socket helpers go through the sock functions, and reads that take a
// budget fix one deadline at the start and spend it across their polls.
EventLog* g_log = nullptr;
// Guards g_log and is held for the whole of Callback(), so a log's destructor waits for a running
// callback and later ones find the slot empty.
std::mutex g_log_mutex;

#if !defined(_WIN32)
// Counts the entries of a directory, leaving out names that start with a dot, or returns -1 when
// it cannot be opened. Listing /proc/self/fd opens a descriptor that shows up in the list: with 0,
// 1 and 2 open, four entries are seen and 3 is returned.
int CountEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n - (std::strcmp(path, "/proc/self/fd") == 0 ? 1 : 0);  // opendir's own descriptor
}
#endif

// Sanitizer runtimes start a helper thread with the first thread a program makes. One thread
// started and joined before any test runs keeps it out of the thread counts tests compare.
const bool g_threads_warmed = [] {
    std::thread([] {}).join();
    return true;
}();

// Milliseconds left until a deadline, rounded down and never negative. The floor of 0 matters
// because poll() takes a negative timeout as "wait for ever".
int RemainingMs(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The scale of a build whose environment names none: the sanitizer presets' own factors where
// the build is sanitized (also when the sanitizer came in the plain compiler flags), else 1.
int DefaultTimeScale() {
#if defined(__SANITIZE_THREAD__)
    return 5;
#elif defined(__SANITIZE_ADDRESS__)
    return 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 5;
#elif __has_feature(address_sanitizer)
    return 3;
#else
    return 1;
#endif
#else
    return 1;
#endif
}

}  // namespace

std::chrono::milliseconds Budget(int ms) {
    const char* scale = std::getenv("NORV_TEST_TIME_SCALE");
    int factor = scale != nullptr ? std::atoi(scale) : DefaultTimeScale();
    return std::chrono::milliseconds(ms * (factor > 0 ? factor : 1));
}

// The condition is tested before the clock, so it is tried even with a budget of 0. It runs on the
// calling thread with no lock held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds budget) {
    auto until = std::chrono::steady_clock::now() + budget;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            // One last test after the deadline, so that a condition which came true since the
            // previous test still counts.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

EventLog::EventLog() {
    std::lock_guard<std::mutex> hold(g_log_mutex);
    // The newest log takes the slot. An older one still alive receives nothing more, and does not
    // get the slot back when the newer one goes.
    g_log = this;
}

EventLog::~EventLog() {
    std::lock_guard<std::mutex> hold(g_log_mutex);
    // A log that has been replaced must not clear the slot, or it would cut off its successor.
    if (g_log == this) {
        g_log = nullptr;
    }
}

// Hands the event to the installed log; with none installed the event is dropped and 0 returned.
// The result for a due heartbeat is the value set through SetDueResult().
int EventLog::Callback(IPCServerListenData1* event) {
    std::lock_guard<std::mutex> hold(g_log_mutex);
    if (g_log == nullptr) {
        return 0;
    }
    g_log->Add(*event);
    if (event->type == kListenHeartbeatDue) {
        // Add() has released mutex_ by now. It must have, because std::mutex cannot be locked
        // twice by one thread.
        std::lock_guard<std::mutex> inner(g_log->mutex_);
        return g_log->due_result_;
    }
    return 0;
}

void EventLog::Add(const IPCServerListenData1& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The text is copied into a std::string while the callback is still running; a null message is
    // stored as an empty one.
    events_.push_back(
        Event{event.type, event.socket, event.tick, event.message != nullptr ? event.message : ""});
    changed_.notify_all();
}

// Returns a copy, so the caller can walk it while callbacks keep adding events.
std::vector<Event> EventLog::Events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
}

size_t EventLog::Count(int type) {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (const Event& e : events_) {
        n += e.type == type ? 1 : 0;
    }
    return n;
}

// Counts kListenMessage events whose text equals the given one entirely; a partial match does not
// count.
size_t EventLog::CountText(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (const Event& e : events_) {
        n += e.type == kListenMessage && e.message == text ? 1 : 0;
    }
    return n;
}

// The condition runs with mutex_ held, so it must look only at the vector it is given: calling
// Events() or Count() on the same log from inside it would lock the mutex a second time.
bool EventLog::WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
                       std::chrono::milliseconds budget) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is tried before the first wait, so events logged earlier satisfy it, and once
    // more at the timeout.
    return changed_.wait_for(hold, budget, [&] { return done(events_); });
}

void EventLog::SetDueResult(int result) {
    std::lock_guard<std::mutex> hold(mutex_);
    due_result_ = result;
}

int BoundPort(int fd) {
    sockaddr_in address{};
    if (sock::LocalAddress(fd, &address) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

int BoundPort(const IPCSocket1* listener) {
    return BoundPort(listener->fd);
}

void CloseSocket(int fd) {
    sock::CloseSocket(fd);
}

// Picks a candidate by binding it for a moment and letting it go. The port is not reserved
// afterwards, so the caller should bind it soon.
int PortBelowEphemeralRange() {
    int low = 32768;
    int high = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (range >> low >> high) {
        // The cap keeps the choice below 32768 even where the range starts higher. A range
        // starting at 32768 gives first = 24576 and count = 8192; one starting at 5000 gives first
        // = 1024 and count = 3976.
        low = std::min(low, 32768);
    } else {
        // A failed extraction may have overwritten low, so the default is put back.
        low = 32768;
    }
    // The ports 8192 below the range, from a random start, so that tests running at once
    // mostly probe different ports.
    const int first = std::max(1024, low - 8192);
    const int count = low - first;
    // Happens when the range starts at 1024 or lower, leaving no unprivileged port beneath it.
    if (count <= 0) {
        return 0;
    }
    std::random_device seed;
    const int start = static_cast<int>(seed() % static_cast<unsigned>(count));
    for (int i = 0; i < count && i < 256; ++i) {
        // Wraps within the window: with first 24576, count 8192 and start 8190, the ports tried
        // are 32766, 32767, 24576 and so on, up to 256 of them.
        const int port = first + (start + i) % count;
        int fd = sock::PlainSocket();
        if (fd < 0) {
            return 0;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        // SO_REUSEADDR is not set, so on Linux a port that still has connections in TIME_WAIT also
        // counts as taken.
        const bool free = sock::BindSocket(fd, address) == 0;
        sock::CloseSocket(fd);
        if (free) {
            return port;
        }
    }
    return 0;
}

// The address keeps port 0, which makes bind() choose a free port; the number can be read back
// only after that.
PlainListener::PlainListener() {
    fd_ = sock::PlainSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sock::BindSocket(fd_, address);
    sock::ListenSocket(fd_, 128);
    port_ = BoundPort(fd_);
}

PlainListener::~PlainListener() {
    if (fd_ >= 0) {
        sock::CloseSocket(fd_);
    }
}

// The poll bounds the wait, since accept() on this blocking socket has no limit of its own. A
// timeout and a poll error both give -1. The caller owns the returned descriptor and closes it.
int PlainListener::Accept(std::chrono::milliseconds budget) {
    if (sock::PollOne(fd_, POLLIN, static_cast<int>(budget.count()), nullptr) != 1) {
        return -1;
    }
    return sock::Accept(fd_);
}

PlainClient::PlainClient(int port) {
    fd_ = sock::PlainSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (sock::ConnectSocketTo(fd_, address) != 0) {
        sock::CloseSocket(fd_);
        fd_ = -1;
    }
}

PlainClient::PlainClient(const char* source, int port) {
    fd_ = sock::PlainSocket();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Only the source address is fixed; the local port stays 0, so the system picks it.
    local.sin_addr.s_addr = inet_addr(source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (sock::BindSocket(fd_, local) != 0 || sock::ConnectSocketTo(fd_, address) != 0) {
        sock::CloseSocket(fd_);
        fd_ = -1;
    }
}

PlainClient::~PlainClient() {
    Close();
}

void PlainClient::Close() {
    if (fd_ >= 0) {
        sock::CloseSocket(fd_);
        // Marks the descriptor as gone, so that a second Close() or the destructor cannot close an
        // unrelated one that has been given the same number.
        fd_ = -1;
    }
}

// Repeats until everything is handed over, because send() may take only part. On false some of the
// bytes may already have gone out; a size of 0 succeeds without a call.
bool PlainClient::Send(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = sock::SendBytes(fd_, p, size, false);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool PlainClient::NoDelay() {
    return sock::SetIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, 1) == 0;
}

// Cuts {2, 5} on 8 bytes send the ranges 0-2, 2-5 and 5-8. No cut may be smaller than the one
// before or larger than bytes.size(), as the unsigned subtraction would wrap. TCP_NODELAY stops
// the system from holding back small pieces to join them.
bool PlainClient::SendSplit(const std::string& bytes, const std::vector<size_t>& cuts) {
    NoDelay();
    size_t at = 0;
    for (size_t cut : cuts) {
        if (!Send(bytes.data() + at, cut - at)) {
            return false;
        }
        at = cut;
    }
    return Send(bytes.data() + at, bytes.size() - at);
}

std::string PlainClient::ReadExactly(size_t size, std::chrono::milliseconds budget) {
    auto until = std::chrono::steady_clock::now() + budget;
    std::string out;
    char buffer[65536];
    while (out.size() < size) {
        // With no time left the timeout is 0, so bytes that have already arrived are still picked
        // up.
        if (sock::PollOne(fd_, POLLIN, RemainingMs(until), nullptr) != 1) {
            break;
        }
        // Never asks for more than is missing, so whatever follows the wanted bytes stays in the
        // socket for the next read.
        ssize_t n = sock::ReceiveBytes(fd_, buffer, std::min(sizeof buffer, size - out.size()));
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Reads and discards data until the stream ends. A connection reset counts as closed too; only
// running out of time, or a failed poll, gives false.
bool PlainClient::WaitForEof(std::chrono::milliseconds budget) {
    auto until = std::chrono::steady_clock::now() + budget;
    char buffer[4096];
    for (;;) {
        if (sock::PollOne(fd_, POLLIN, RemainingMs(until), nullptr) != 1) {
            return false;
        }
        ssize_t n = sock::ReceiveBytes(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            return true;
        }
    }
}

int PlainClient::ReadUntilEnd(std::chrono::milliseconds budget, size_t* bytes) {
    auto until = std::chrono::steady_clock::now() + budget;
    char buffer[4096];
    size_t total = 0;
    int result = -1;
    while (sock::PollOne(fd_, POLLIN, RemainingMs(until), nullptr) == 1) {
        ssize_t n = sock::ReceiveBytes(fd_, buffer, sizeof buffer);
        if (n > 0) {
            total += static_cast<size_t>(n);
            continue;
        }
        result = n == 0 ? 0 : errno;
        break;
    }
    if (bytes != nullptr) {
        *bytes = total;
    }
    return result;
}

void AcceptGate::Pass(std::chrono::milliseconds budget) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (changed_.wait_for(hold, budget, [&] { return open_ > 0 || released_; }) && open_ > 0) {
        --open_;
    }
}

void AcceptGate::Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++open_;
    changed_.notify_all();
}

void AcceptGate::Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
}

void PlainClient::Reset() {
    // Linger on with a time of 0 makes the close drop unsent data and send a reset in place of an
    // orderly end. It must be set before Close().
    linger hard{1, 0};
#if defined(_WIN32)
    setsockopt(static_cast<SOCKET>(fd_), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard),
               sizeof hard);
#else
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
    Close();
}

#if defined(_WIN32)
// Windows has no descriptor table to count, and Winsock and the system's thread pool start
// threads of their own when they please: both counts are -1 there, equal at every moment, so
// the checks that compare them hold trivially and only the Linux build checks them.
int OpenDescriptorCount() {
    return -1;
}

int ThreadCount() {
    return -1;
}
#else
int OpenDescriptorCount() {
    return CountEntries("/proc/self/fd");
}

int ThreadCount() {
    return CountEntries("/proc/self/task");
}
#endif

#if defined(_WIN32)
long CurrentThreadId() {
    return static_cast<long>(GetCurrentThreadId());
}

// Windows shows no thread's state to a test (Linux has /proc): unknown, and no other threads
// listed. The tests that watch thread states skip on Windows.
char ThreadState(long tid) {
    (void)tid;
    return 0;
}

std::vector<ThreadInfo> OtherThreads() {
    return {};
}
#else
long CurrentThreadId() {
    return static_cast<long>(gettid());
}

// For the line "12 (a) b) S 1" the last ')' is at index 8 and the state at index 10, past one
// space. A thread that has ended has no file, so the line is empty and the result is 0.
char ThreadState(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the parenthesised command name, which may itself hold parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return 0;
    }
    return line[close + 2];
}

std::vector<ThreadInfo> OtherThreads() {
    std::vector<ThreadInfo> threads;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return threads;
    }
    const long self = CurrentThreadId();
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid != self) {
            // Threads may end while the directory is being read, so an entry can carry state 0.
            threads.push_back(ThreadInfo{tid, ThreadState(tid)});
        }
    }
    closedir(tasks);
    return threads;
}
#endif

const std::string kSentinel = "END!";

bool WriteSentinel(norv::IPCChannel& channel, IPCSocket1* connection) {
    return channel.WriteData(connection, const_cast<char*>(kSentinel.data()),
                             static_cast<int>(kSentinel.size()));
}

// Payload and sentinel are read in one call and share one budget. For size 10, 14 bytes are read:
// two surplus bytes push the sentinel along and the comparison fails, while one missing byte
// leaves 13 and runs into the timeout. When size is 0 the result is empty either way, so *failure
// is what tells success from failure.
std::string ReadUntilSentinel(PlainClient& peer, size_t size, std::chrono::milliseconds budget,
                              std::string* failure) {
    std::string got = peer.ReadExactly(size + kSentinel.size(), budget);
    if (got.size() != size + kSentinel.size() ||
        got.compare(size, kSentinel.size(), kSentinel) != 0) {
        *failure = "got " + std::to_string(got.size()) + " bytes, expected " +
                   std::to_string(size) + " and the sentinel";
        return "";
    }
    failure->clear();
    return got.substr(0, size);
}

std::string Frame(uint64_t value1, uint32_t value2, uint16_t value3, const std::string& payload) {
    // Eight letters and six bytes make the 14 given as the length. With the fields of 8, 4, 2 and
    // 8 bytes the header is 36 bytes, so a payload of "echo" gives a frame of 40.
    std::string out("kCommand\x01\x02\x03\x04\x05\x06", 14);
    // Writes the low byte first, whatever the byte order of the machine: 0x0102 with width 2
    // becomes 02 01.
    auto put = [&out](uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    put(value1, 8);
    put(value2, 4);
    put(value3, 2);
    put(payload.size(), 8);
    return out + payload;
}

}  // namespace norv_test
