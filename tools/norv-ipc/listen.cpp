// norv-ipc listen: a plain packet channel on H:PORT whose listen events, packets and connection
// ends are printed as they arrive, until SIGINT or SIGTERM, --count or --once ends the run.
//   The accept, receive and heartbeat threads call Listener::OnEvent; the dispatch thread calls
//   OnPacket and OnEnd, the channel's packet and end handlers. The main thread waits in
//   WaitForStop (platform.h) until a signal arrives or a handler ends the run, then closes the
//   channel and prints the last line. With --stats, a thread of StatsTicker prints the counters
//   every SECONDS meanwhile. Listener::output_ orders every line and payload written.
#include <norv/ipc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "platform.h"
#include "stats.h"
#include "text.h"

namespace norv_tool {

namespace {

// Text mode shows at most this many payload bytes of a packet; the length field tells the rest.
constexpr uint64_t kShownBytes = 256;

int SocketFd(const IPCSocket1* socket) {
    return socket != nullptr ? socket->fd : -1;
}

// The library's routine diagnostics of every connection, shown only with --verbose: each
// accept() begun, the accepted socket's options, the end of a connection as the receive loop
// read it (the end prints as its own line), and a heartbeat received.
bool Routine(const IPCServerListenData1* event) {
    if (event->type == kListenAccepting) {
        return true;
    }
    if (event->type != kListenMessage || event->message == nullptr) {
        return false;
    }
    const char* const routine[] = {
        "SO_KEEPALIVE Value: ", "Set SO_KEEPALIVE: ON", "Set ioctlsocket : FIONBIO ON",
        "SelectRecv recv: readed: 0,code: 0", "SelectRecv Heart Test Receive: "};
    for (const char* text : routine) {
        if (std::strncmp(event->message, text, std::strlen(text)) == 0) {
            return true;
        }
    }
    return false;
}

// What listen prints, and when it is done. Made by RunListen before the channel, so that it
// outlives every call of the channel's threads.
class Listener {
  public:
    explicit Listener(const ListenOptions& options)
        : options_(options), lines_(options.raw ? stderr : stdout) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Main thread, once the handlers are set: listens on the options' host and port and prints
    // the first line. 0, or 1 after the error line.
    int Start(norv::IPCPacketChannel& channel);
    // Main thread, after the channel was closed: prints the last line with the signal's name
    // (or the reason a handler ended the run for "") and returns the exit status.
    int Stop(const std::string& signal);
    // Set once the run is over: by a handler (--count, --once, a failed write) or by Stop.
    const std::atomic<bool>& Done() const { return done_; }

    // Accept, receive and heartbeat threads; the event and its text live only for this call.
    int OnEvent(IPCServerListenData1* event);
    // Dispatch thread: every packet a peer sent, empty ones included; it is ours to free.
    void OnPacket(IPCPacket1* received);
    // Dispatch thread: the end of a connection, after its last packet.
    void OnEnd(IPCSocket1* socket);
    // The statistics thread: the counters of the channel's connections and its totals, as a
    // table when the lines go to a terminal, else one JSON object a line.
    void PrintStats(norv::IPCPacketChannel& channel);

  private:
    // Under output_: ends the run with this reason, and wakes the main thread.
    void FinishLocked(const std::string& reason);
    // Under output_, after lines went to lines_: flushes them; when standard output (where the
    // lines go, or the payloads with --raw) cannot be written, says so once and ends the run
    // with status 1.
    void FlushLinesLocked();
    // Under output_, text mode: the packet's line, its payload cut after kShownBytes.
    void PrintPacketLineLocked(const IPCPacket1* packet);

    const ListenOptions& options_;
    FILE* const lines_;  // Where the lines that are not payload go: stdout, or stderr with --raw.
    std::mutex output_;  // Guards the writes to stdout and lines_ and the three fields below.
    std::atomic<bool> done_{false};  // Written under output_; read without it too.
    std::string stopReason_;         // Why a handler ended the run.
    bool writeFailed_ = false;       // Standard output could not be written: status 1.
    uint64_t packets_ = 0;           // Packets printed so far, for --count.
};

int Listener::Start(norv::IPCPacketChannel& channel) {
    // The accept thread starts inside CreateServer: its first event prints after this line.
    std::lock_guard<std::mutex> hold(output_);
    errno = 0;
    IPCSocket1* listener = channel.CreateServer(options_.port, options_.host.c_str());
    if (listener == nullptr) {
        std::string why = errno != 0 ? std::string(": ") + std::strerror(errno) : "";
        return Fail("listen",
                    "cannot listen on " + EndpointText(options_.host, options_.portText) + why);
    }
    const int bound = norv::IPCChannel::GetBoundPort(listener);
    std::fprintf(lines_, "listening on %s\n",
                 EndpointText(options_.host, std::to_string(bound)).c_str());
    FlushLinesLocked();
    return 0;
}

int Listener::Stop(const std::string& signal) {
    std::lock_guard<std::mutex> hold(output_);
    done_.store(true);
    std::string reason = !signal.empty() ? signal : stopReason_;
    std::fprintf(lines_, "stopped (%s)\n", reason.c_str());
    std::fflush(lines_);
    if (std::fflush(stdout) != 0 && !writeFailed_) {
        std::fprintf(stderr, "norv-ipc listen: cannot write to standard output: %s\n",
                     std::strerror(errno));
        writeFailed_ = true;
    }
    return writeFailed_ ? 1 : 0;
}

void Listener::FinishLocked(const std::string& reason) {
    if (!done_.exchange(true)) {
        stopReason_ = reason;
        WakeStopWait();
    }
}

void Listener::FlushLinesLocked() {
    if ((std::fflush(lines_) != 0 || std::ferror(lines_) != 0) && lines_ == stdout &&
        !writeFailed_) {
        std::fprintf(stderr, "norv-ipc listen: cannot write to standard output: %s\n",
                     std::strerror(errno));
        writeFailed_ = true;
        FinishLocked("write error");
    }
}

int Listener::OnEvent(IPCServerListenData1* event) {
    if (options_.quiet || (!options_.verbose && Routine(event))) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(output_);
    if (done_.load()) {
        return 0;
    }
    std::fprintf(lines_, "event %s fd=%d", KindName(event->type), SocketFd(event->socket));
    if (event->tick != 0) {
        std::fprintf(lines_, " tick=%d", event->tick);
    }
    if (event->message != nullptr) {
        std::fprintf(lines_, " text=%s",
                     QuotedText(event->message, std::strlen(event->message)).c_str());
    }
    std::fprintf(lines_, "\n");
    if (event->type == kListenSecured) {
        char identity[1024];
        if (norv::IPCChannel::GetPeerIdentity(event->socket, identity, sizeof identity) == 0) {
            std::fprintf(lines_, "peer fd=%d identity=%s\n", SocketFd(event->socket), identity);
        } else {
            std::fprintf(lines_, "peer fd=%d identity=none (%s)\n", SocketFd(event->socket),
                         errno == ENOENT ? "no certificate" : std::strerror(errno));
        }
    }
    FlushLinesLocked();
    return 0;
}

void Listener::PrintPacketLineLocked(const IPCPacket1* packet) {
    std::fprintf(lines_,
                 "packet fd=%d value1=%" PRIu64 " value2=%" PRIu32 " value3=%u length=%" PRIu64,
                 SocketFd(packet->socket), packet->value1, packet->value2,
                 static_cast<unsigned>(packet->value3), packet->length);
    const char* data = packet->data != nullptr ? packet->data : "";
    uint64_t shown = packet->length < kShownBytes ? packet->length : kShownBytes;
    if (options_.hex) {
        std::fprintf(lines_, " hex=%s", HexBytes(data, shown).c_str());
    } else {
        std::fprintf(lines_, " text=%s", QuotedText(data, shown).c_str());
    }
    if (shown < packet->length) {
        std::fprintf(lines_, "... (first %" PRIu64 " of %" PRIu64 " bytes)", shown, packet->length);
    }
    std::fprintf(lines_, "\n");
}

void Listener::OnEnd(IPCSocket1* socket) {
    std::lock_guard<std::mutex> hold(output_);
    if (done_.load()) {
        return;
    }
    std::fprintf(lines_, "end of connection fd=%d\n", SocketFd(socket));
    FlushLinesLocked();
    if (options_.once) {
        FinishLocked("--once");
    }
}

void Listener::OnPacket(IPCPacket1* received) {
    norv::PacketPtr packet(received);
    std::lock_guard<std::mutex> hold(output_);
    if (done_.load()) {
        return;  // Arrived after --count, --once or a failed write: not ours to show.
    }
    ++packets_;
    if (!options_.raw) {
        PrintPacketLineLocked(packet.get());
        FlushLinesLocked();
    } else if (packet->length > 0 &&
               std::fwrite(packet->data, 1, packet->length, stdout) != packet->length) {
        std::fprintf(stderr, "norv-ipc listen: cannot write to standard output: %s\n",
                     std::strerror(errno));
        writeFailed_ = true;
        FinishLocked("write error");
        return;
    }
    if (options_.count != 0 && packets_ == options_.count) {
        FinishLocked("--count " + std::to_string(options_.count));
    }
}

void Listener::PrintStats(norv::IPCPacketChannel& channel) {
    std::vector<IPCSocket1*> records;
    channel.LockClientSocket();
    records.assign(channel.clientSockets->begin(), channel.clientSockets->end());
    channel.UnlockClientSocket();
    std::vector<ConnectionRow> rows;
    for (IPCSocket1* record : records) {
        rows.push_back(RowOf(record));  // Valid after its end too: records are never freed.
    }
    norv::IPCChannelStats totals{};
    channel.GetChannelStats(&totals);
    std::string text;
    if (IsTerminal(lines_)) {
        text = StatsTable(rows, totals);
    } else {
        for (const ConnectionRow& row : rows) {
            text += ConnectionJson(row) + "\n";
        }
        text += ChannelJson(totals) + "\n";
    }
    std::lock_guard<std::mutex> hold(output_);
    if (done_.load()) {
        return;
    }
    std::fputs(text.c_str(), lines_);
    FlushLinesLocked();
}

// listen --stats SECONDS: a thread that sleeps SECONDS (or until the run ends) between two
// prints of the counters. Made after PrepareStopWait, so that it inherits the blocked signals,
// and gone before the channel closes.
class StatsTicker {
  public:
    StatsTicker(Listener& listener, norv::IPCPacketChannel& channel, int seconds)
        : listener_(listener), channel_(channel), period_(seconds) {
        thread_ = std::thread([this] { Run(); });
    }
    ~StatsTicker() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    StatsTicker(const StatsTicker&) = delete;
    StatsTicker& operator=(const StatsTicker&) = delete;

  private:
    void Run() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!changed_.wait_for(hold, period_, [this] { return stop_; })) {
            hold.unlock();
            listener_.PrintStats(channel_);
            hold.lock();
        }
    }

    Listener& listener_;
    norv::IPCPacketChannel& channel_;
    const std::chrono::seconds period_;
    std::mutex mutex_;  // Guards stop_.
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

int RunListen(const ListenOptions& options) {
    // Nothing was written to standard output yet. Payload bytes go out in large blocks; lines
    // go out one at a time, so that a reader sees each as it happens: each is flushed by the
    // code that printed it (FlushLinesLocked), whose fflush() then reports a failed write.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    Listener listener(options);
    PrepareStopWait();

    // A plain packet channel with handlers (not a class derived from it), so that its receive
    // thread takes the library's own reassembly path.
    norv::IPCPacketChannel channel;
    channel.SetListenHandler(
        [&listener](IPCServerListenData1* event) { return listener.OnEvent(event); });
    channel.SetPacketHandler([&listener](IPCPacket1* packet) { listener.OnPacket(packet); });
    channel.SetEndHandler([&listener](IPCSocket1* socket) { listener.OnEnd(socket); });
    ApplyTimeouts(channel, options.timeouts);
    if (!ApplyTls("listen", channel, options.tls)) {
        return 1;
    }
    if (!channel.SetPeerFilter(options.allow.c_str())) {
        return Fail("listen", "bad --allow list '" + options.allow +
                                  "': expected IPv4 addresses and CIDR blocks, comma-separated");
    }
    channel.SetConnectionLimits(options.maxConnections, options.maxPerAddress);
    if (listener.Start(channel) != 0) {
        return 1;
    }
    std::unique_ptr<StatsTicker> ticker;
    if (options.statsSeconds > 0) {
        ticker = std::make_unique<StatsTicker>(listener, channel, options.statsSeconds);
    }
    std::string signal = WaitForStop(listener.Done());
    ticker.reset();
    channel.Close();
    return listener.Stop(signal);
}

}  // namespace norv_tool
