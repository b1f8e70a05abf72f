// Test fixtures shared by the suites: bounded waits, an event log fed by the listen callback,
// plain loopback sockets, and counts of descriptors and threads.
#ifndef NORV_TESTS_SUPPORT_TEST_SUPPORT_H
#define NORV_TESTS_SUPPORT_TEST_SUPPORT_H

#include <norv/ipc.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace norv_test {

// ms scaled by NORV_TEST_TIME_SCALE, for slow builds such as sanitizers; without it, by 5 in a
// ThreadSanitizer build, 3 in an AddressSanitizer build and 1 otherwise (what the presets set).
std::chrono::milliseconds Budget(int ms);

// Polls done() until it holds or budget runs out; true when it held. Never a fixed sleep: the
// poll interval is short and the answer comes as soon as the condition holds.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds budget);

// One listen event, with the text copied (it dies with the callback).
struct Event {
    int type;
    IPCSocket1* socket;
    int tick;
    std::string message;
};

// Collects listen events. The callback has no context pointer, so a log installs itself in a
// process-wide slot for its lifetime; Callback() is what a channel is given.
class EventLog {
  public:
    EventLog();
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    static int Callback(IPCServerListenData1* event);  // Any thread.

    std::vector<Event> Events();
    size_t Count(int type);
    size_t CountText(const std::string& text);
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::milliseconds budget);
    // Result of kListenHeartbeatDue callbacks (0: send the heartbeat).
    void SetDueResult(int result);

  private:
    void Add(const IPCServerListenData1& event);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    int due_result_ = 0;
};

// The port a listening record is bound to.
int BoundPort(const IPCSocket1* listener);
int BoundPort(int fd);
// Closes a socket of the test's own (GetNewSocket, PlainListener::Accept): close() on Linux,
// closesocket() on Windows.
void CloseSocket(int fd);

// A port below the system's ephemeral range (ip_local_port_range; 32768 where it cannot be
// read, which is below Windows' range too) that nothing on 127.0.0.1 held when it was probed;
// 0 when none of the ports tried was free. For a server that closes and binds its port again:
// the system hands ports of its range to any bind(0) or connect(), and a test elsewhere that
// took such a number and released it may bind it again while the server is between its runs.
int PortBelowEphemeralRange();

// A plain listening socket on 127.0.0.1 with a system-chosen port.
class PlainListener {
  public:
    PlainListener();
    ~PlainListener();
    int port() const { return port_; }
    // Accepts one connection within budget; -1 when none came.
    int Accept(std::chrono::milliseconds budget);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A plain client socket connected to 127.0.0.1:port (-1 fd when it failed).
class PlainClient {
  public:
    explicit PlainClient(int port);
    explicit PlainClient(int fd, bool adopt) : fd_(fd) { (void)adopt; }
    // A client bound to the local address source (dotted text, 127.0.0.2 say) before it
    // connects to 127.0.0.1:port (-1 fd when either failed).
    PlainClient(const char* source, int port);
    ~PlainClient();
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;
    PlainClient(PlainClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

    int fd() const { return fd_; }
    bool Send(const void* data, size_t size);
    bool Send(const std::string& bytes) { return Send(bytes.data(), bytes.size()); }
    // Sets TCP_NODELAY: each send goes out as a segment of its own. True when it was set.
    bool NoDelay();
    // Sends bytes in pieces cut at the given offsets (ascending), with TCP_NODELAY.
    bool SendSplit(const std::string& bytes, const std::vector<size_t>& cuts);
    // Reads exactly size bytes within budget; what was read (shorter on timeout or EOF).
    std::string ReadExactly(size_t size, std::chrono::milliseconds budget);
    // True when the peer closed (read returns 0 or an error) within budget.
    bool WaitForEof(std::chrono::milliseconds budget);
    // How the stream ended: reads (and drops) until the end, an error or budget. 0 when the
    // peer's end came (recv gave 0), the errno of a failed recv (ECONNRESET: a reset), or -1
    // when neither came within budget. *bytes, when not null, gets the number of bytes read.
    int ReadUntilEnd(std::chrono::milliseconds budget, size_t* bytes = nullptr);
    // Resets the connection (SO_LINGER 0, then close).
    void Reset();
    void Close();

  private:
    int fd_ = -1;
};

// Holds a listener's accept thread in its kListenAccepting event until the test lets one
// accept() through, so that a client's bytes have arrived before its connection is accepted.
// Call Pass() from the listen callback for kListenAccepting.
class AcceptGate {
  public:
    // Waits until Open() (or Release()) let one accept through, at most budget.
    void Pass(std::chrono::milliseconds budget);
    // Lets the next accept() through.
    void Open();
    // Lets every accept() through from now on (before the channel is destroyed).
    void Release();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int open_ = 0;
    bool released_ = false;
};

// Entries in /proc/self/fd and /proc/self/task.
int OpenDescriptorCount();
int ThreadCount();

// One thread of this process as /proc/self/task/<tid>/stat shows it.
struct ThreadInfo {
    long tid;
    char state;  // 'R' running or ready, 'S' asleep, 'D' in the disk wait, ...; 0: unreadable.
};
// The id of the calling thread (gettid).
long CurrentThreadId();
// The state letter of thread tid of this process, 0 when it cannot be read (it ended).
char ThreadState(long tid);
// The threads of this process other than the caller, each with its state.
std::vector<ThreadInfo> OtherThreads();

// Bytes written after the bytes under test (WriteData): reading exactly the expected bytes and
// then these shows that the writer sent neither more nor fewer bytes than expected.
extern const std::string kSentinel;
// Writes kSentinel to connection through channel's WriteData; true when it went out.
bool WriteSentinel(norv::IPCChannel& channel, IPCSocket1* connection);
// Reads size bytes and then kSentinel from peer within budget. The size bytes when the sentinel
// follows them at once; otherwise an empty result, with *failure saying what arrived instead.
std::string ReadUntilSentinel(PlainClient& peer, size_t size, std::chrono::milliseconds budget,
                              std::string* failure);

// Ports an int holds but TCP does not; cut to 16 bits they would name 0, 80, 4464, 65535, 0
// and 65535. The endpoints refuse every one.
inline constexpr int kOutOfRangePorts[] = {65536, 65616, 70000, -1, INT_MIN, INT_MAX};
inline constexpr const char* kOutOfRangePortNames[] = {"Is65536",  "Is65616", "Is70000",
                                                       "MinusOne", "IntMin",  "IntMax"};

// Frame bytes as the wire format defines them.
std::string Frame(uint64_t value1, uint32_t value2, uint16_t value3, const std::string& payload);

}  // namespace norv_test

#endif  // NORV_TESTS_SUPPORT_TEST_SUPPORT_H
