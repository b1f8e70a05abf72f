// norv_fair_read_probe: how a packet channel over its queue limit serves peers whose large frames
// stop arriving, measured from outside through the public interface. Peers are plain sockets of
// this process on 127.0.0.1; the channel keeps its default settings (64 MiB queue limit).
//
//   norv_fair_read_probe stalled-one [--frame=BYTES]
//       one peer announces a 65 MiB frame and sends all but its last byte, then waits; another
//       sends one frame of BYTES (default 200000) payload bytes.
//   norv_fair_read_probe stalled-two [--frame=BYTES]
//       two peers announce 40 MiB frames and send 39 MiB of them, then wait; another sends one
//       frame of BYTES (default 2 MiB).
//   norv_fair_read_probe reset --peers=K [--announce-mb=A]
//       K peers each announce a frame of A MiB (default 1), send 20 KiB of it and go silent;
//       then all are reset at once.
//
// Prints one line per case: for the stalled cases, whether and when the other frame arrived and
// the process's VmRSS; for reset, the receive thread's CPU time from the resets until the last
// descriptor came back, and how long that took. Not a test: it measures, and bounds every wait.
#include <dirent.h>
#include <linux/sockios.h>
#include <norv/ipc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_peer.h"

namespace {

using raw_peer::Connect;
using raw_peer::Header;
using raw_peer::ResidentKb;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // The directory's own descriptor.
}

// CPU time (user + system) of thread tid of this process, in ms; -1 when it cannot be read.
double ThreadCpuMs(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return -1;
    }
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        size_t space = text.find(' ', at);
        if (space == std::string::npos) {
            space = text.size();
        }
        fields.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    if (fields.size() < 13) {
        return -1;
    }
    const double ticks =
        std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes this side sent that the peer has not acknowledged yet.
int Unacknowledged(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Bytes received on fd that the reader has not read yet.
int Unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The channel under test and what reached its callbacks.
struct Server {
    norv::IPCPacketChannel channel;
    IPCSocket1* listener = nullptr;
    int port = 0;
    std::mutex mutex;
    std::vector<IPCSocket1*> accepted;       // In accept order.
    std::map<uint64_t, double> deliveredMs;  // value1 -> ms after start, data packets only.
    std::atomic<long> receiveTid{0};
    Clock::time_point start = Clock::now();

    Server() {
        channel.SetListenHandler([this](IPCServerListenData1* event) {
            if (event->type == kListenAccepted) {
                std::lock_guard<std::mutex> hold(mutex);
                accepted.push_back(event->socket);
            } else if (event->type == kListenMessage && event->message != nullptr &&
                       std::strncmp(event->message, "SelectRecv", 10) == 0) {
                receiveTid.store(static_cast<long>(syscall(SYS_gettid)));
            }
            return 0;
        });
        channel.SetPacketHandler([this](IPCPacket1* packet) {
            if (packet->length != 0) {
                std::lock_guard<std::mutex> hold(mutex);
                deliveredMs[packet->value1] = MsSince(start);
            }
            std::free(packet->data);
            std::free(packet);
            return 0;
        });
        listener = channel.CreateServer(0, "127.0.0.1");
        port = listener != nullptr ? norv::IPCChannel::GetBoundPort(listener) : 0;
    }

    size_t Accepted() {
        std::lock_guard<std::mutex> hold(mutex);
        return accepted.size();
    }
    IPCSocket1* AcceptedAt(size_t i) {
        std::lock_guard<std::mutex> hold(mutex);
        return i < accepted.size() ? accepted[i] : nullptr;
    }
    double DeliveredMs(uint64_t value1) {
        std::lock_guard<std::mutex> hold(mutex);
        auto it = deliveredMs.find(value1);
        return it == deliveredMs.end() ? -1 : it->second;
    }
};

// A staller: announces `announced` payload bytes and sends `send` of them. Returns its socket
// once the server read what it took of them (or the probe gave up), with *sent the bytes sent.
int Stall(Server& server, uint64_t value1, uint64_t announced, uint64_t send, uint64_t* sent) {
    const size_t index = server.Accepted();
    int fd = Connect(server.port);
    if (fd < 0) {
        return -1;
    }
    const std::string header = Header(value1, announced);
    ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    *sent = raw_peer::SendUntilStalled(fd, send, 2000, 256 * 1024);
    WaitFor([&] { return server.Accepted() > index; }, 10000);
    IPCSocket1* record = server.AcceptedAt(index);
    // Read by the server: nothing left unacknowledged here, nothing unread there.
    WaitFor([&] { return Unacknowledged(fd) == 0 && record != nullptr && Unread(record->fd) == 0; },
            10000);
    return fd;
}

// Sends one frame of payload bytes from a new peer and waits up to 5 s for its packet.
void SendAndTime(Server& server, uint64_t value1, uint64_t payload, const char* label) {
    int fd = Connect(server.port);
    const std::string header = Header(value1, payload);
    const auto start = Clock::now();
    const double startMs = MsSince(server.start);
    std::thread sender([&] {
        ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        raw_peer::SendUntilStalled(fd, payload, 5000, 256 * 1024);
    });
    const bool arrived = WaitFor([&] { return server.DeliveredMs(value1) >= 0; }, 5000);
    const double waited = MsSince(start);
    sender.join();
    std::printf("%s frame=%llu delivered=%s", label, static_cast<unsigned long long>(payload),
                arrived ? "yes" : "no");
    if (arrived) {
        std::printf(" in_ms=%.1f", server.DeliveredMs(value1) - startMs);
    } else {
        std::printf(" waited_ms=%.0f", waited);
    }
    std::printf(" rss_mb=%ld\n", ResidentKb() / 1024);
    close(fd);
}

int StalledOne(uint64_t frame) {
    Server server;
    if (server.listener == nullptr) {
        std::perror("CreateServer");
        return 1;
    }
    uint64_t sent = 0;
    const uint64_t announced = uint64_t{65} << 20;
    int staller = Stall(server, 1, announced, announced - 1, &sent);
    std::printf("stalled-one staller announced_mb=65 sent=%llu of %llu\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(announced));
    SendAndTime(server, 2, frame, "stalled-one");
    close(staller);
    return 0;
}

int StalledTwo(uint64_t frame) {
    Server server;
    if (server.listener == nullptr) {
        std::perror("CreateServer");
        return 1;
    }
    const uint64_t announced = uint64_t{40} << 20;
    uint64_t sent1 = 0;
    uint64_t sent2 = 0;
    int one = Stall(server, 1, announced, uint64_t{39} << 20, &sent1);
    int two = Stall(server, 2, announced, uint64_t{39} << 20, &sent2);
    // What the server took of the second staller's bytes, as this side sees it.
    const int stuck = Unacknowledged(two);
    std::printf("stalled-two stallers announced_mb=40 sent_mb=%.1f,%.1f unread_by_server_mb=%.1f\n",
                static_cast<double>(sent1) / (1 << 20), static_cast<double>(sent2) / (1 << 20),
                static_cast<double>(stuck) / (1 << 20));
    SendAndTime(server, 3, frame, "stalled-two");
    close(one);
    close(two);
    return 0;
}

int Reset(int peers, uint64_t announceMb) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(2 * peers + 64)) {
        std::fprintf(stderr, "reset: %d peers need %d descriptors, the limit is %llu\n", peers,
                     2 * peers + 64, static_cast<unsigned long long>(limit.rlim_cur));
        return 1;
    }
    Server server;
    if (server.listener == nullptr) {
        std::perror("CreateServer");
        return 1;
    }
    const int base = OpenDescriptors();
    const std::string start = Header(1, announceMb << 20) + std::string(20 * 1024, 'p');
    std::vector<int> fds;
    for (int i = 0; i < peers; ++i) {
        int fd = Connect(server.port);
        if (fd < 0) {
            std::perror("connect");
            return 1;
        }
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Every peer accepted, and what each sent read by the server.
    const bool read = WaitFor(
        [&] {
            if (server.Accepted() < static_cast<size_t>(peers)) {
                return false;
            }
            for (int i = 0; i < peers; ++i) {
                if (Unread(server.AcceptedAt(static_cast<size_t>(i))->fd) != 0) {
                    return false;
                }
            }
            return true;
        },
        120000);
    if (!read) {
        std::fprintf(stderr, "reset: the server did not take every peer's bytes within 120 s\n");
    }
    std::map<long, double> cpuBefore;
    {
        DIR* dir = opendir("/proc/self/task");
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            if (entry->d_name[0] != '.') {
                long tid = std::strtol(entry->d_name, nullptr, 10);
                cpuBefore[tid] = ThreadCpuMs(tid);
            }
        }
        if (dir != nullptr) {
            closedir(dir);
        }
    }
    const long rssKb = ResidentKb();
    const auto resetAt = Clock::now();
    for (int fd : fds) {
        linger off{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        close(fd);
    }
    const bool back = WaitFor([&] { return OpenDescriptors() <= base; }, 600000);
    const double backMs = MsSince(resetAt);
    const long tid = server.receiveTid.load();
    const double cpu = tid != 0 ? ThreadCpuMs(tid) - cpuBefore[tid] : -1;
    std::printf(
        "reset peers=%d announced_mb=%llu rss_mb_before=%ld descriptors_back=%s "
        "after_ms=%.0f receive_thread_cpu_ms=%.0f\n",
        peers, static_cast<unsigned long long>(announceMb), rssKb / 1024, back ? "yes" : "no",
        backMs, cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: norv_fair_read_probe stalled-one|stalled-two [--frame=BYTES] | "
                     "reset --peers=K [--announce-mb=A]\n");
        return 2;
    }
    const std::string mode = argv[1];
    uint64_t frame = 0;
    int peers = 4000;
    uint64_t announceMb = 1;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--frame=", 0) == 0) {
            frame = std::strtoull(arg.c_str() + 8, nullptr, 10);
        } else if (arg.rfind("--peers=", 0) == 0) {
            peers = std::atoi(arg.c_str() + 8);
        } else if (arg.rfind("--announce-mb=", 0) == 0) {
            announceMb = std::strtoull(arg.c_str() + 14, nullptr, 10);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (mode == "stalled-one") {
        return StalledOne(frame != 0 ? frame : 200000);
    }
    if (mode == "stalled-two") {
        return StalledTwo(frame != 0 ? frame : uint64_t{2} << 20);
    }
    if (mode == "reset") {
        return Reset(peers, announceMb);
    }
    std::fprintf(stderr, "unknown case %s\n", mode.c_str());
    return 2;
}
