// Network namespaces, nftables partitions and per-side logs for the netns suite. Every external
// command (ip, nft, sh) is started with posix_spawn and bounded by timeout(1), so nothing but
// exec runs in a forked child, also under the sanitizers.
#include "support/netns_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Joins two network namespaces by a veth pair, cuts and restores the traffic between them, and
// records what each side's channel reports. Commands go through RunCommand; Exec prefixes them
// with `ip netns exec`, and Apply and Heal change B's packet rules that way. Code that must itself
// run inside a namespace is posted to a NamespaceThread, because a network namespace is joined per
// thread. Each SideLog registers in a two-entry slot table, and its callbacks append under its own
// mutex and wake the waiting tests.
extern char** environ;

namespace norv_netns {
namespace {

// A prefix plus the owner's pid is the whole name, as in "norv-a-4711". RemoveStaleNamespaces
// parses the pid back out, so nothing may follow it.
constexpr const char* kPrefixes[] = {"norv-a-", "norv-b-"};
// Partition and BlackHoleSyn both fill this one table, so a single Heal undoes either.
constexpr const char* kTable = "norv_partition";

// Closes both ends of a pipe that are still open.
void ClosePipe(int fds[2]) {
    // A closed end becomes -1, so calling this again, or on a pipe that was never opened, does
    // nothing.
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

// Guards the two pointers only; the contents of a log have that log's own mutex.
std::mutex g_slots_mutex;
SideLog* g_slots[2] = {nullptr, nullptr};

}  // namespace

// Returns the exit status, 128 plus the signal number for a killed child, or -1 when no child
// could be started; in that last case output is left untouched. Standard output and standard error
// arrive in output as one text. When the 20 seconds run out, timeout exits with 124.
int RunCommand(const std::vector<std::string>& argv, const std::string& input,
               std::string* output) {
    std::vector<std::string> full = {"timeout", "20"};
    full.insert(full.end(), argv.begin(), argv.end());
    // These pointers refer into the strings of full, which must stay unchanged until the spawn.
    std::vector<char*> args;
    for (std::string& arg : full) {
        args.push_back(&arg[0]);
    }
    args.push_back(nullptr);

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // With O_CLOEXEC the child keeps only the copies made on 0, 1 and 2. If it inherited in[1], it
    // would hold its own input open and never see the end of it.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ClosePipe(in);
        ClosePipe(out);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. While out[1] stayed open here, the read loop below
    // would never reach end of file.
    close(in[0]);
    in[0] = -1;
    close(out[1]);
    out[1] = -1;
    if (spawned != 0) {
        ClosePipe(in);
        ClosePipe(out);
        return -1;
    }
    // The inputs here are a few hundred bytes: they fit the pipe, so writing all before
    // reading cannot wait on the child. SIGPIPE would end the test if the child left early.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = write(in[1], input.data() + written, input.size() - written);
        // A child that left early makes write fail with EPIPE; its output and exit status are
        // still collected below.
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Closing the write end is what tells a command such as `nft -f -` that its input is complete.
    ClosePipe(in);
    std::string text;
    char buffer[4096];
    for (;;) {
        // The output is drained before waitpid: a child blocked on a full pipe would not exit, and
        // both processes would wait forever.
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ClosePipe(out);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) {
        *output = text;
    }
    // Exit code 3 gives 3; death by signal 9 gives 137, as in a shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool HaveProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    // For "/bin:/usr" (size 9) start goes 0, 5, 10 and the loop ends. The `<=` also admits the
    // empty entry after a trailing colon.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Deletes namespaces whose owning process no longer exists, leaving those of test runs still in
// progress. Without the directory there is nothing to remove.
void RemoveStaleNamespaces() {
    DIR* dir = opendir("/var/run/netns");
    if (dir == nullptr) {
        return;
    }
    // Names are collected first, so the directory does not change while readdir walks it.
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        for (const char* prefix : kPrefixes) {
            size_t length = std::strlen(prefix);
            if (name.compare(0, length, prefix) != 0 || name.size() == length) {
                continue;
            }
            char* end = nullptr;
            long pid = std::strtol(name.c_str() + length, &end, 10);
            // The rest of the name must be a number throughout: "norv-a-12x" is kept. Signal 0
            // only tests for existence, and EPERM means a live process of another user, so ESRCH
            // alone counts as gone. Zero and negative values would address process groups, hence
            // pid > 0.
            if (*end == '\0' && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 &&
                errno == ESRCH) {
                stale.push_back(name);
            }
        }
    }
    closedir(dir);
    for (const std::string& name : stale) {
        RunCommand({"ip", "netns", "delete", name});
    }
}

// Stops at the first failure and leaves the reason in error_ instead of throwing, so the
// destructor still runs and removes what was made. Missing IPv6 goes to ipv6_error_ and does not
// stop the set-up.
NamespacePair::NamespacePair()
    : a_(std::string(kPrefixes[0]) + std::to_string(getpid())),
      b_(std::string(kPrefixes[1]) + std::to_string(getpid())) {
    std::string output;
    // A name of this process left by a run that ended in the middle (same pid reused).
    RunCommand({"ip", "netns", "delete", a_});
    // Both deletes normally fail because no such namespace exists, so their results are ignored.
    RunCommand({"ip", "netns", "delete", b_});
    if (RunCommand({"ip", "netns", "add", a_}, "", &output) != 0) {
        error_ = "network namespaces unavailable: ip netns add: " + output;
        return;
    }
    // Set as soon as the namespace exists, so that it is removed even if a later step fails.
    made_a_ = true;
    if (RunCommand({"ip", "netns", "add", b_}, "", &output) != 0) {
        error_ = "ip netns add " + b_ + ": " + output;
        return;
    }
    made_b_ = true;
    // Each end is made inside its namespace, so no interface ever appears in the host's.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "va", "netns", a_, "type", "veth", "peer", "name", "vb", "netns", b_},
        {"ip", "-n", a_, "addr", "add", std::string(kAddressA) + "/24", "dev", "va"},
        {"ip", "-n", b_, "addr", "add", std::string(kAddressB) + "/24", "dev", "vb"},
        {"ip", "-n", a_, "link", "set", "lo", "up"},
        {"ip", "-n", b_, "link", "set", "lo", "up"},
        {"ip", "-n", a_, "link", "set", "va", "up"},
        {"ip", "-n", b_, "link", "set", "vb", "up"},
    };
    // The order matters: the veth pair must exist before its ends get addresses or are brought up.
    for (const std::vector<std::string>& step : steps) {
        if (RunCommand(step, "", &output) != 0) {
            std::string line;
            for (const std::string& word : step) {
                line += word + " ";
            }
            error_ = "veth set-up failed: " + line + ": " + output;
            return;
        }
    }
    // IPv6 beside IPv4, where the kernel has it: without duplicate address detection, so that
    // the addresses work at once. A pair without them reports why in ipv6_error().
    const std::vector<std::vector<std::string>> steps6 = {
        {"ip", "-n", a_, "addr", "add", std::string(kAddress6A) + "/64", "dev", "va", "nodad"},
        {"ip", "-n", a_, "addr", "add", std::string(kAddress6A2) + "/64", "dev", "va", "nodad"},
        {"ip", "-n", b_, "addr", "add", std::string(kAddress6B) + "/64", "dev", "vb", "nodad"},
    };
    // After one failure the remaining steps are skipped, which keeps the first reason.
    for (const std::vector<std::string>& step : steps6) {
        if (ipv6_error_.empty() && RunCommand(step, "", &output) != 0) {
            ipv6_error_ = "no IPv6 in the namespaces: " + output;
        }
    }
    // Two SYN retries (about 7 s) instead of six (about 2 min) for connects from A that
    // nothing answers, so that a connect without a timeout of its own still ends within the
    // test's time limit. Per namespace: the host's setting is untouched.
    if (Exec(a_, {"sh", "-c", "echo 2 > /proc/sys/net/ipv4/tcp_syn_retries"}, "", &output) != 0) {
        error_ = "cannot set tcp_syn_retries in " + a_ + ": " + output;
        return;
    }
    // nftables must work in the namespace, or no partition can be made.
    if (Exec(b_, {"nft", "list", "ruleset"}, "", &output) != 0) {
        error_ = "nftables unavailable in a namespace: " + output;
    }
}

NamespacePair::~NamespacePair() {
    // The veth pair and every nftables table go with their namespaces.
    if (made_a_) {
        RunCommand({"ip", "netns", "delete", a_});
    }
    if (made_b_) {
        RunCommand({"ip", "netns", "delete", b_});
    }
}

int NamespacePair::Exec(const std::string& ns, const std::vector<std::string>& argv,
                        const std::string& input, std::string* output) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunCommand(full, input, output);
}

// Feeds the rules to nft in B's namespace and returns "" on success. A failure without any output
// gets a fixed text, so that it cannot be taken for success.
std::string NamespacePair::Apply(const std::string& ruleset) {
    std::string output;
    if (Exec(b_, {"nft", "-f", "-"}, ruleset, &output) != 0) {
        return output.empty() ? std::string("nft -f - failed") : output;
    }
    return "";
}

// Drops A's packets at B in both directions. Dropping sends no reset, so open connections meet
// silence rather than an error. The rules match IPv4 addresses; IPv6 traffic still passes.
std::string NamespacePair::Partition() {
    const std::string peer = kAddressA;
    return Apply(std::string("table inet ") + kTable +
                 " {\n"
                 "  chain input { type filter hook input priority 0; policy accept;\n"
                 "    ip saddr " +
                 peer +
                 " drop; }\n"
                 "  chain output { type filter hook output priority 0; policy accept;\n"
                 "    ip daddr " +
                 peer +
                 " drop; }\n"
                 "}\n");
}

// Of the SYN and ACK bits, only SYN may be set: a connect's first packet (0x02 & 0x12 == 0x02) is
// dropped, a SYN-ACK (0x12) passes. New IPv4 connects from A go unanswered, while open connections
// and connects from B to A keep working.
std::string NamespacePair::BlackHoleSyn() {
    const std::string peer = kAddressA;
    return Apply(std::string("table inet ") + kTable +
                 " {\n"
                 "  chain input { type filter hook input priority 0; policy accept;\n"
                 "    ip saddr " +
                 peer +
                 " tcp flags & (syn | ack) == syn drop; }\n"
                 "}\n");
}

// Deleting the table takes its chains and rules along. False when there was no table to delete.
bool NamespacePair::Heal() {
    return Exec(b_, {"nft", "delete", "table", "inet", kTable}) == 0;
}

// Returns only after the thread has tried to join the namespace, so error_ is settled by then. If
// the open fails, no thread exists and Run returns at once.
NamespaceThread::NamespaceThread(const std::string& ns) {
    std::string path = "/var/run/netns/" + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = "open " + path + ": " + std::strerror(errno);
        return;
    }
    // Loop takes over fd and closes it.
    thread_ = std::thread([this, fd] { Loop(fd); });
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return started_; });
}

NamespaceThread::~NamespaceThread() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
}

void NamespaceThread::Loop(int fd) {
    // setns on one thread of a process moves that thread alone (network namespaces allow it in
    // a process with several threads).
    int joined = setns(fd, CLONE_NEWNET);
    // Saved because close may overwrite errno.
    int saved = errno;
    close(fd);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (joined != 0) {
            error_ = std::string("setns: ") + std::strerror(saved);
            stopping_ = true;
        }
        // Set on failure too, or the constructor would wait forever.
        started_ = true;
    }
    changed_.notify_all();
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        changed_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
        // Stopping takes effect only once the queue is empty, so tasks already posted still run
        // before the destructor's join returns.
        if (tasks_.empty()) {
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        // The task runs unlocked so that others can post meanwhile. New tasks go to the back, so
        // pop_front still removes this one.
        hold.unlock();
        task();
        hold.lock();
        tasks_.pop_front();
        ++done_;
        changed_.notify_all();
    }
}

// Blocks until the task has finished on the namespace's thread; after a failed start or during
// shutdown the task is dropped. A task must not call Run on its own thread object, since it would
// wait for itself.
void NamespaceThread::Run(const std::function<void()>& task) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!error_.empty() || stopping_) {
        return;
    }
    tasks_.push_back(task);
    // With two tasks posted so far, this one gets ticket 3 and waits until done_ reaches 3.
    uint64_t ticket = ++posted_;  // Tasks run in the order posted.
    changed_.notify_all();
    changed_.wait(hold, [&] { return done_ >= ticket; });
}

// side indexes g_slots, so it must be 0 or 1. A later log for the same side replaces the earlier
// one.
SideLog::SideLog(int side) : side_(side) {
    std::lock_guard<std::mutex> hold(g_slots_mutex);
    g_slots[side_] = this;
}

SideLog::~SideLog() {
    std::lock_guard<std::mutex> hold(g_slots_mutex);
    g_slots[side_] = nullptr;
}

// Null when the side has no log. The lock covers only the lookup, so the log must outlive the
// caller's use of the pointer.
SideLog* SideLog::Slot(int side) {
    std::lock_guard<std::mutex> hold(g_slots_mutex);
    return g_slots[side];
}

// Takes ownership of the packet and its data and releases both with std::free, after copying what
// the log keeps.
int SideLog::OnPacket(IPCPacket1* packet) {
    Arrival arrival;
    arrival.at = Clock::now();
    arrival.value1 = packet->value1;
    arrival.socket = packet->socket;
    arrival.end = packet->value1 == 0 && packet->value2 == 0 && packet->value3 == 0 &&
                  packet->length == 0 && packet->data == nullptr;
    if (packet->data != nullptr) {
        arrival.payload.assign(packet->data, packet->length);
    }
    // Loaded once, so the null test and the call use the same pointer. A request with value1 7 is
    // answered with 8; value1 0, which includes the end-of-connection packet, gets no answer.
    norv::IPCPacketChannel* echo = echo_.load();
    if (echo != nullptr && packet->value1 != 0) {
        IPCPacket1 answer{};
        answer.value1 = packet->value1 + 1;
        answer.data = packet->data;
        answer.length = packet->length;
        answer.socket = packet->socket;
        echo->WritePacket(&answer);
    }
    // The answer borrows packet->data, so freeing comes after WritePacket.
    std::free(packet->data);
    std::free(packet);
    {
        // Recorded last: once a waiter sees this arrival, the echo's WritePacket call has already
        // returned.
        std::lock_guard<std::mutex> hold(mutex_);
        arrivals_.push_back(arrival);
    }
    changed_.notify_all();
    return 0;
}

// Copies the event's fields and text; unlike OnPacket it frees nothing.
int SideLog::OnEvent(IPCServerListenData1* event) {
    Notice notice;
    notice.at = Clock::now();
    notice.type = event->type;
    notice.socket = event->socket;
    if (event->message != nullptr) {
        notice.message = event->message;
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        notices_.push_back(notice);
    }
    changed_.notify_all();
    return 0;
}

// Returns a copy, so a test can walk it while callbacks keep appending.
std::vector<Arrival> SideLog::Arrivals() {
    std::lock_guard<std::mutex> hold(mutex_);
    return arrivals_;
}

std::vector<Notice> SideLog::Notices() {
    std::lock_guard<std::mutex> hold(mutex_);
    return notices_;
}

// Every wake-up scans from the beginning, so arrivals from before the call match too and the
// earliest match wins. match runs with mutex_ held and must not call this log's locking methods.
bool SideLog::WaitArrival(const std::function<bool(const Arrival&)>& match,
                          std::chrono::milliseconds budget, Arrival* found) {
    std::unique_lock<std::mutex> hold(mutex_);
    auto until = Clock::now() + budget;
    for (;;) {
        for (const Arrival& arrival : arrivals_) {
            if (match(arrival)) {
                if (found != nullptr) {
                    *found = arrival;
                }
                return true;
            }
        }
        // Tested after the scan, so a zero budget still gets one look and an arrival at the
        // deadline is not missed.
        if (Clock::now() >= until) {
            return false;
        }
        changed_.wait_until(hold, until);
    }
}

// Works as WaitArrival does, on the notices, with the same restriction on match.
bool SideLog::WaitNotice(const std::function<bool(const Notice&)>& match,
                         std::chrono::milliseconds budget, Notice* found) {
    std::unique_lock<std::mutex> hold(mutex_);
    auto until = Clock::now() + budget;
    for (;;) {
        for (const Notice& notice : notices_) {
            if (match(notice)) {
                if (found != nullptr) {
                    *found = notice;
                }
                return true;
            }
        }
        if (Clock::now() >= until) {
            return false;
        }
        changed_.wait_until(hold, until);
    }
}

// 1500 ms gives 1.5; the result is negative when to lies before from.
double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace norv_netns
