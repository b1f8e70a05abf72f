// Two network namespaces of the test's own, joined by a veth pair, with nftables partitions
// between them; threads whose sockets are made inside one of them; per-side logs of packets and
// listen events with arrival times. For the netns suite, which needs root, iproute2 and nftables.
#ifndef NORV_TESTS_SUPPORT_NETNS_SUPPORT_H
#define NORV_TESTS_SUPPORT_NETNS_SUPPORT_H

#include <norv/ipc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norv_netns {

using Clock = std::chrono::steady_clock;

// Runs argv (searched in PATH) under `timeout 20`, with input on its standard input; returns
// the exit status (-1 when it could not be started) and puts standard output and error, merged,
// into *output when given. Async-signal-safe between fork and exec (posix_spawn).
int RunCommand(const std::vector<std::string>& argv, const std::string& input = "",
               std::string* output = nullptr);

// True when program is an executable in PATH.
bool HaveProgram(const std::string& program);

// Namespaces left by an earlier run of this scheme whose process is gone ("norv-a-<pid>",
// "norv-b-<pid>" with no such pid) are deleted. Namespaces of live runs stay.
void RemoveStaleNamespaces();

// A pair of network namespaces, "norv-a-<pid>" and "norv-b-<pid>", joined by a veth pair:
// side A holds kAddressA/24, side B kAddressB/24, loopback up in both. Deleting the namespaces
// (destructor) removes the veth pair and every nftables table in them as well.
class NamespacePair {
  public:
    static constexpr const char* kAddressA = "10.231.7.1";
    static constexpr const char* kAddressB = "10.231.7.2";
    // IPv6 on the same link, one /64: A holds two addresses of it, B one.
    static constexpr const char* kAddress6A = "fd00:231:7::1";
    static constexpr const char* kAddress6A2 = "fd00:231:7::3";
    static constexpr const char* kAddress6B = "fd00:231:7::2";

    NamespacePair();
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // Empty when the pair is up; otherwise why it is not (the caller skips).
    const std::string& error() const { return error_; }
    // Empty when the IPv6 addresses are up too; otherwise why not.
    const std::string& ipv6_error() const { return ipv6_error_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

    // Runs argv inside namespace ns (ip netns exec); the exit status, output as RunCommand.
    int Exec(const std::string& ns, const std::vector<std::string>& argv,
             const std::string& input = "", std::string* output = nullptr);

    // Silent partition: in namespace B, table inet norv_partition drops every packet from and
    // to kAddressA, in input and output. Nothing is refused or reset; packets just vanish.
    // Empty on success, else nft's output.
    std::string Partition();
    // Drops only the connection requests (SYN without ACK) that reach B from kAddressA.
    std::string BlackHoleSyn();
    // Deletes the table again (either kind); true when it existed.
    bool Heal();

  private:
    std::string Apply(const std::string& ruleset);
    std::string a_;
    std::string b_;
    std::string error_;
    std::string ipv6_error_;
    bool made_a_ = false;
    bool made_b_ = false;
};

// A thread that joins a network namespace (setns) and then runs the tasks given to Run, one at
// a time. Sockets belong to the namespace of the thread that makes them, and threads inherit
// the namespace of the thread that starts them: a channel constructed on this thread, and the
// listening and client sockets it makes in calls on this thread, live in the namespace, together
// with every thread the library starts for them.
class NamespaceThread {
  public:
    explicit NamespaceThread(const std::string& ns);
    ~NamespaceThread();
    NamespaceThread(const NamespaceThread&) = delete;
    NamespaceThread& operator=(const NamespaceThread&) = delete;

    // Empty once the thread runs inside the namespace; otherwise why not.
    const std::string& error() const { return error_; }
    // Runs task on the thread and waits for it. Any thread but this one.
    void Run(const std::function<void()>& task);

  private:
    void Loop(int fd);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    uint64_t posted_ = 0;  // Tasks given to Run, and tasks finished; guarded by mutex_.
    uint64_t done_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    std::string error_;
    std::thread thread_;
};

// One packet as a side's callback saw it, stamped on arrival.
struct Arrival {
    uint64_t value1 = 0;
    std::string payload;
    bool end = false;  // The end-of-connection packet.
    IPCSocket1* socket = nullptr;
    Clock::time_point at;
};

// One listen event, its text copied, stamped.
struct Notice {
    int type = 0;
    IPCSocket1* socket = nullptr;
    std::string message;
    Clock::time_point at;
};

// What one side of a test saw. The callbacks have no context pointer, so side n's log sits in
// a process-wide slot, and PacketCallback<n> / EventCallback<n> are what its channel is given.
// Create the log before its channel, so that the channel (and its threads) goes first.
class SideLog {
  public:
    explicit SideLog(int side);
    ~SideLog();
    SideLog(const SideLog&) = delete;
    SideLog& operator=(const SideLog&) = delete;

    template <int N>
    static int PacketCallback(IPCPacket1* packet) {
        return Slot(N)->OnPacket(packet);
    }
    template <int N>
    static int EventCallback(IPCServerListenData1* event) {
        return Slot(N)->OnEvent(event);
    }

    // Every packet that arrives with a non-zero value1 is answered on its connection through
    // channel with value1 + 1 and the same payload (null: no answer).
    void EchoThrough(norv::IPCPacketChannel* channel) { echo_.store(channel); }

    std::vector<Arrival> Arrivals();
    std::vector<Notice> Notices();
    // The first packet or event that matches within budget, else false.
    bool WaitArrival(const std::function<bool(const Arrival&)>& match,
                     std::chrono::milliseconds budget, Arrival* found);
    bool WaitNotice(const std::function<bool(const Notice&)>& match,
                    std::chrono::milliseconds budget, Notice* found);

  private:
    static SideLog* Slot(int side);
    int OnPacket(IPCPacket1* packet);
    int OnEvent(IPCServerListenData1* event);

    int side_;
    std::atomic<norv::IPCPacketChannel*> echo_{nullptr};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
    std::vector<Notice> notices_;
};

// Seconds from from to to, for the printed figures.
double Seconds(Clock::time_point from, Clock::time_point to);

}  // namespace norv_netns

#endif  // NORV_TESTS_SUPPORT_NETNS_SUPPORT_H
