// Fan-out: a server sends every packet to each of 20 clients and one client stops reading. With
// a send queue, the queue's policy keeps that client from holding up the others: kSendQueueDrop
// refuses its packets at once (the writer gives false with EAGAIN and goes on), kSendQueueEnd
// ends its connection once its queue is full. The program first measures how fast the clients
// read when the server writes as fast as it can (kSendQueueDrop, every client reading), then
// runs each policy with the server publishing at a third of that rate, with every client reading
// and with one stalled, and prints the packets a second that the 19 others read in both runs.
//
// Last, the default kSendQueueWait with a send timeout shows what the policies avoid: every write
// to the stalled client waits out the timeout, and the others wait with it.
//
// A publisher faster than its readers fills every queue: kSendQueueDrop then drops for every
// client, and kSendQueueEnd ends every one. The end policy suits a publisher whose rate the
// readers can follow, with a queue that absorbs their hiccups.
#include <norv/ipc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "socket_layer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 20;
constexpr int kStalled = kClients - 1;         // The client that stops reading, in a stalled run.
constexpr uint64_t kQueueBytes = 1024 * 1024;  // Per connection.
constexpr auto kWriting = std::chrono::milliseconds(1000);  // How long the server writes.
constexpr auto kLongestWriting = std::chrono::seconds(20);  // Until the stalled one is full.
constexpr int kMaxRounds = 10000000;

// Holds the stalled client's packet callback until the run is over.
struct Gate {
    void Wait() {
        std::unique_lock<std::mutex> hold(mutex);
        opened.wait(hold, [this] { return open; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        opened.notify_all();
    }
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

// One client: its channel and what it read. The stalled one's callback waits at the gate, and
// its small queue limit then stops its receive thread, so TCP holds the server's sends back.
struct Client {
    std::atomic<long> packets{0};
    std::atomic<int64_t> lastNs{0};  // Clock time of the last packet read.
    std::atomic<bool> ended{false};  // Its end-of-connection arrived.
    norv::IPCPacketChannel channel;
};

struct Result {
    double rate = 0;   // Packets a second each of the 19 others read (their mean).
    long refused = 0;  // Writes to the stalled client that gave false.
    long othersRefused = 0;
    int othersEnded = 0;        // Other clients whose connection the policy ended.
    bool stalledEnded = false;  // "SelectRecv end: send queue full" for the stalled client.
    bool complete = true;       // Every client not ended read every packet that was queued for it.
};

// One run: 20 clients, the last one stalled when stall is set, the server writing rounds of one
// packet to every client for kWriting (and, with a stalled client, until a write to it gave
// false), pace rounds a second (0: as fast as it can).
Result Run(int policy, bool stall, double pace, int sendTimeoutMs = 0) {
    Result result;
    std::mutex mutex;  // Guards the two maps below (the accept and receive threads fill them).
    std::map<int, IPCSocket1*> byPeerPort;  // Accepted record of each client's local port.
    std::map<IPCSocket1*, bool> fullEnds;   // Records ended with "send queue full".
    norv::IPCPacketChannel server;
    server.SetListenHandler([&](IPCServerListenData1* e) {
        std::lock_guard<std::mutex> hold(mutex);
        if (e->type == kListenAccepted) {
            int port = 0;
            if (norv::IPCChannel::GetPeerAddress(e->socket, nullptr, 0, &port) == 0)
                byPeerPort[port] = e->socket;
        } else if (e->type == kListenMessage &&
                   std::strcmp(e->message, "SelectRecv end: send queue full") == 0) {
            fullEnds[e->socket] = true;
        }
        return 0;
    });
    server.SetSendQueue(kQueueBytes);
    server.SetSendQueuePolicy(policy);
    server.SetSendTimeout(sendTimeoutMs);  // kSendQueueWait: how long a write waits for room
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr)
        return Result{};
    const int port = norv::IPCChannel::GetBoundPort(listener);

    Gate gate;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<IPCSocket1*> records(kClients, nullptr);  // The server's record of each client.
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>());
        Client& c = *clients.back();
        const bool stalled = stall && i == kStalled;
        if (stalled)
            c.channel.SetQueueLimit(64 * 1024);
        c.channel.SetEndHandler([&c](IPCSocket1*) { c.ended = true; });
        c.channel.SetPacketHandler([&c, &gate, stalled](IPCPacket1* p) {
            norv::PacketPtr owned(p);
            if (stalled)
                gate.Wait();
            c.packets.fetch_add(1, std::memory_order_relaxed);
            c.lastNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        });
        IPCSocket1* record = c.channel.CreateClient(port, "127.0.0.1");
        int local = record != nullptr ? norv::IPCChannel::GetBoundPort(record) : -1;
        for (auto until = Clock::now() + std::chrono::seconds(10);
             records[i] == nullptr && Clock::now() < until;) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                auto found = byPeerPort.find(local);
                if (found != byPeerPort.end())
                    records[i] = found->second;
            }
            if (records[i] == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (records[i] == nullptr)
            return Result{};
    }

    // Rounds of one packet to every client, for kWriting. A client whose connection the policy
    // ended gets no more.
    std::vector<long> queued(kClients, 0), refused(kClients, 0);
    std::vector<bool> gone(kClients, false);
    char payload[1024] = "fan-out";
    const Clock::time_point start = Clock::now();
    // With a stalled client, on until it was refused too (its socket buffers and its queue
    // full), however slow the machine, within a bound.
    auto writing = [&] {
        const Clock::duration took = Clock::now() - start;
        return took < kWriting || (stall && refused[kStalled] == 0 && took < kLongestWriting);
    };
    for (int n = 1; n <= kMaxRounds && writing(); ++n) {
        if (pace > 0) {
            std::this_thread::sleep_until(start +
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>((n - 1) / pace)));
        }
        for (int i = 0; i < kClients; ++i) {
            if (gone[i])
                continue;
            IPCPacket1 p{static_cast<uint64_t>(n), 0, 0, payload, sizeof payload, records[i]};
            if (server.WritePacket(&p)) {
                ++queued[i];
            } else {
                ++refused[i];
                // kSendQueueEnd: EPIPE, and the connection ends. kSendQueueWait: ETIMEDOUT
                // after the send timeout, and the connection goes on.
                gone[i] = errno != EAGAIN && errno != ETIMEDOUT;
            }
        }
    }
    // Until every client still connected has read what was queued for it.
    auto done = [&] {
        for (int i = 0; i < kClients; ++i) {
            if (!(stall && i == kStalled) && !gone[i] && clients[i]->packets < queued[i])
                return false;
        }
        return true;
    };
    for (auto until = Clock::now() + std::chrono::seconds(20); !done() && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    result.complete = done();

    double sum = 0;
    int counted = 0;
    for (int i = 0; i < kClients; ++i) {
        if (i == kStalled)
            continue;  // The 19 others, in both runs.
        result.othersRefused += refused[i];
        result.othersEnded += gone[i];
        double seconds = (clients[i]->lastNs - start.time_since_epoch().count()) / 1e9;
        if (seconds > 0) {
            sum += clients[i]->packets / seconds;
            ++counted;
        }
    }
    result.rate = counted > 0 ? sum / counted : 0;
    result.refused = refused[kStalled];
    {
        std::lock_guard<std::mutex> hold(mutex);
        result.stalledEnded = fullEnds.count(records[kStalled]) != 0;
    }
    gate.Open();
    return result;
}

}  // namespace

int main() {
    SocketLayer sockets;  // Before every channel, gone after them.
    Result fastest = Run(norv::kSendQueueDrop, false, 0);
    const double pace = fastest.rate / 3;
    std::printf(
        "full speed: each client reads %.0f packets/s (%ld writes refused); the server "
        "now publishes %.0f packets/s to each\n",
        fastest.rate, fastest.othersRefused, pace);
    bool ok = fastest.complete && pace > 0;
    const struct {
        int policy;
        const char* name;
    } policies[] = {{norv::kSendQueueDrop, "drop"}, {norv::kSendQueueEnd, "end"}};
    for (const auto& policy : policies) {
        Result all = Run(policy.policy, false, pace);
        Result stalled = Run(policy.policy, true, pace);
        double ratio = all.rate > 0 ? stalled.rate / all.rate : 0;
        std::printf(
            "%-4s: the 19 others read %.0f packets/s each with every client reading, "
            "%.0f with one stalled: %.2fx (goal 0.9x)\n",
            policy.name, all.rate, stalled.rate, ratio);
        std::printf(
            "      stalled client: %ld writes refused%s; others: %ld refused, %d ended "
            "(every client reading: %ld refused, %d ended)\n",
            stalled.refused, stalled.stalledEnded ? ", its connection ended (send queue full)" : "",
            stalled.othersRefused, stalled.othersEnded, all.othersRefused, all.othersEnded);
        // What must hold however busy the machine: the stalled client never held the writer
        // (the run ended), it was refused or ended as the policy says, and every client still
        // connected read every packet that was queued for it.
        ok = ok && all.complete && stalled.complete && stalled.refused > 0 &&
             (policy.policy != norv::kSendQueueEnd || stalled.stalledEnded);
    }
    // Without a policy for a full queue, each write to the stalled client waits the send
    // timeout for room: the others get a round of packets per timeout.
    Result waiting = Run(norv::kSendQueueWait, true, pace, 100);
    std::printf(
        "wait: with a send timeout of 100 ms, the 19 others read %.0f packets/s each with "
        "one stalled (%ld writes to it timed out)\n",
        waiting.rate, waiting.refused);
    ok = ok && waiting.complete;
    return ok ? 0 : 1;
}
