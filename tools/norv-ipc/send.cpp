// norv-ipc send: the input (standard input or --file) read as lines or raw bytes and sent as
// packets on one client connection of a packet channel.
//   Three steps on the main thread: the command line was read (options.cpp); OpenInput opens
//   and looks at the input before any connection is made; RunSend connects and sends it with
//   one of the three senders (lines, --raw --chunk pieces, --raw as one packet).
//   Library threads call ConnectionWatch::OnEvent (a reconnect) and, with --progress, a thread of
//   Progress prints the rate; g_errorLines orders their lines on standard error.
#include <norv/ipc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Orders the lines written to standard error by library threads, the progress thread and the
// caller's thread.
std::mutex g_errorLines;

// The payload bytes sent, reported with --progress: a thread of its own prints a line to
// standard error about once a second while the send runs, whether or not bytes move (a stalled
// peer shows as a falling rate), and Finish() prints the last one. Without --progress it counts
// and prints nothing.
class Progress {
  public:
    explicit Progress(bool on) : on_(on), start_(std::chrono::steady_clock::now()) {
        if (on_) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    ~Progress() { Stop(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Any thread.
    void Add(uint64_t bytes) { sent_.fetch_add(bytes, std::memory_order_relaxed); }
    // The thread that made it: stops the reports and prints the last line.
    void Finish() {
        if (on_ && Stop()) {
            Print();
        }
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!changed_.wait_for(hold, std::chrono::seconds(1), [this] { return stop_; })) {
            Print();
        }
    }
    // True when this call stopped the thread.
    bool Stop() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stop_) {
                return false;
            }
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return true;
    }
    void Print() {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        uint64_t bytes = sent_.load(std::memory_order_relaxed);
        std::lock_guard<std::mutex> hold(g_errorLines);
        std::fprintf(stderr, "progress: %" PRIu64 " bytes in %.1f s, %.1f MiB/s\n", bytes, seconds,
                     seconds > 0 ? bytes / seconds / 1048576.0 : 0.0);
        std::fflush(stderr);
    }

    const bool on_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<uint64_t> sent_{0};
    std::mutex mutex_;  // Guards stop_.
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_;
};

// The input of send, opened and looked at before any connection is made. Owns file unless it is
// stdin.
struct Input {
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() {
        if (file != nullptr && file != stdin) {
            std::fclose(file);
        }
    }

    FILE* file = stdin;
    std::string name = "standard input";  // As the error lines name it: 'F' or standard input.
    // --raw without --chunk, from a regular file with bytes left: sent as one packet while it
    // is read, of this many bytes (what is left of the file from where the input stands).
    bool wholeFile = false;
    uint64_t fileLeft = 0;
    // --raw without --chunk, other input: all of it, read before connecting.
    std::string bytes;
};

// Reads the rest of input into bytes. False with errno set on a read error.
bool ReadAll(FILE* input, std::string* bytes) {
    char block[1 << 16];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, input)) > 0) {
        bytes->append(block, n);
    }
    return std::ferror(input) == 0;
}

// Opens the input of options into *input and reads what has to be read before connecting. A
// file of known size streams as one packet; other input of --raw without --chunk is read whole
// first, since a packet's length goes before its bytes, so that a read error there sends
// nothing. --chunk and line mode send as they read. 0, or 1 after the error line.
int OpenInput(const SendOptions& options, Input* input) {
    if (options.file) {
        input->name = "'" + *options.file + "'";
        input->file = std::fopen(options.file->c_str(), "rb");
        if (input->file == nullptr) {
            return Fail("send", "cannot open " + input->name + ": " + std::strerror(errno));
        }
    }
    // A directory opens for reading but yields no bytes, only errors: refused up front.
    struct stat status {};
    if (fstat(fileno(input->file), &status) == 0 && S_ISDIR(status.st_mode)) {
        return Fail("send", "cannot read " + input->name + ": it is a directory");
    }
    // A redirected standard input may have been read from already: what is left counts.
    int64_t left = 0;
    if (S_ISREG(status.st_mode)) {
        long long at = static_cast<long long>(ftello(input->file));
        left = at >= 0 ? static_cast<int64_t>(status.st_size) - at : 0;
    }
    input->wholeFile = options.raw && options.chunk == 0 && left > 0;
    input->fileLeft = input->wholeFile ? static_cast<uint64_t>(left) : 0;
    if (options.raw && options.chunk == 0 && !input->wholeFile &&
        !ReadAll(input->file, &input->bytes)) {
        int code = errno;
        return Fail("send", "cannot read " + input->name + ": " + std::strerror(code));
    }
    return 0;
}

// The listen handler of send's channel: keeps the text of a failed connect for the error line,
// and the connection later packets go on, the newest record once --reconnect made one again.
class ConnectionWatch {
  public:
    // The caller's thread (a failed connect) or a library thread (kListenReconnected).
    int OnEvent(IPCServerListenData1* event) {
        if (event->type == kListenReconnected && event->socket != nullptr) {
            newest_.store(event->socket);
            std::lock_guard<std::mutex> hold(g_errorLines);
            std::fprintf(stderr, "norv-ipc send: reconnected (fd=%d)\n", event->socket->fd);
            return 0;
        }
        if (event->type == kListenMessage && event->message != nullptr &&
            std::strncmp(event->message, "connect error: ", 15) == 0) {
            std::lock_guard<std::mutex> hold(g_errorLines);
            connectError_ = ConnectErrorReason(event->message + 15);
        } else if (event->type == kListenMessage && event->message != nullptr &&
                   std::strncmp(event->message, "TLS ", 4) == 0) {
            // The second text of a failed secured connect: why the handshake failed.
            std::lock_guard<std::mutex> hold(g_errorLines);
            connectError_ += std::string(" (") + event->message + ")";
        }
        return 0;
    }
    // Why the connect failed, "" when the library said nothing. Any thread.
    std::string ConnectError() {
        std::lock_guard<std::mutex> hold(g_errorLines);
        return connectError_;
    }
    // The record of the newest connection after a reconnect, else first. Any thread.
    IPCSocket1* Current(IPCSocket1* first) const {
        IPCSocket1* newest = newest_.load();
        return newest != nullptr ? newest : first;
    }

  private:
    std::string connectError_;  // Guarded by g_errorLines.
    std::atomic<IPCSocket1*> newest_{nullptr};
};

// Sends the input as packets on one connection and counts them; the caller's thread.
class PacketSender {
  public:
    PacketSender(norv::IPCPacketChannel& channel, IPCSocket1* connection,
                 const ConnectionWatch& watch, const SendOptions& options, Input& input)
        : channel_(channel),
          connection_(connection),
          watch_(watch),
          options_(options),
          input_(input),
          progress_(options.progress) {}

    // Sends the whole input by the options' mode; the exit status, after the error line.
    int SendAll();
    // Packets sent so far.
    long Sent() const { return sent_; }

  private:
    // Sends one packet of the given payload and prints its line unless --quiet; false after
    // the error line.
    bool SendOne(const char* data, size_t length);
    // --raw, no --chunk, a regular file with bytes left: one packet, sent as it is read.
    void SendWholeFile();
    // --raw --chunk N: one chunk at a time, read whole (or up to the end of the input), sent.
    void SendChunks();
    // Line mode: each line without its line end ("\n" or "\r\n") as one packet.
    void SendLines();
    // The line of a packet sent, unless --quiet; text mode shows the payload.
    void PrintSent(uint64_t value1, const char* data, uint64_t length) const;
    // The error line of a failed send, as the status.
    void Failed(const std::string& why) {
        result_ =
            Fail("send", "sending failed after " + std::to_string(sent_) + " packet(s): " + why);
    }
    // After the reading loops: the error line of a failed read, when no other came first.
    void CheckRead() {
        if (result_ == 0 && std::ferror(input_.file) != 0) {
            result_ = Fail("send", "cannot read " + input_.name + ": " + std::strerror(errno));
        }
    }

    norv::IPCPacketChannel& channel_;
    IPCSocket1* const connection_;
    const ConnectionWatch& watch_;
    const SendOptions& options_;
    Input& input_;
    Progress progress_;
    long sent_ = 0;
    int result_ = 0;
};

int PacketSender::SendAll() {
    if (input_.wholeFile) {
        SendWholeFile();
    } else if (options_.raw && options_.chunk == 0) {
        SendOne(input_.bytes.data(), input_.bytes.size());  // An empty input: one empty packet.
    } else if (options_.raw) {
        SendChunks();
    } else {
        SendLines();
    }
    progress_.Finish();
    return result_;
}

void PacketSender::PrintSent(uint64_t value1, const char* data, uint64_t length) const {
    if (options_.quiet) {
        return;
    }
    std::printf("sent value1=%" PRIu64 " value2=%" PRIu64 " value3=%" PRIu64 " length=%" PRIu64,
                value1, options_.values[1], options_.values[2], length);
    if (options_.raw) {
        std::printf("\n");
    } else {
        std::printf(" text=%s\n", QuotedText(data, length).c_str());
    }
}

bool PacketSender::SendOne(const char* data, size_t length) {
    IPCPacket1 packet{};
    // An empty packet with every value zero looks like the end of a connection to a receiver
    // that goes by the look; value1 1 keeps it apart unless the user chose value1.
    packet.value1 = length == 0 && !options_.value1Given ? 1 : options_.values[0];
    packet.value2 = static_cast<uint32_t>(options_.values[1]);
    packet.value3 = static_cast<uint16_t>(options_.values[2]);
    packet.data = length > 0 ? const_cast<char*>(data) : nullptr;
    packet.length = length;
    packet.socket = watch_.Current(connection_);
    if (!channel_.WritePacket(&packet)) {
        Failed(std::strerror(errno));
        return false;
    }
    PrintSent(packet.value1, data, length);
    progress_.Add(length);
    ++sent_;
    return true;
}

// The frame header of the wire format for a packet of length bytes with the values of options:
// [marker 14 | value1 8 | value2 4 | value3 2 | length 8], little-endian numbers.
void EncodeHeader(const SendOptions& options, uint64_t length, unsigned char header[36]) {
    std::memcpy(header, "kCommand\x01\x02\x03\x04\x05\x06", 14);
    auto put = [&header](size_t at, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            header[at + i] = static_cast<unsigned char>(value >> (8 * i));
        }
    };
    put(14, options.values[0], 8);
    put(22, options.values[1], 4);
    put(26, options.values[2], 2);
    put(28, length, 8);
}

// The header goes first with the size, then the bytes in blocks. The channel sends no
// heartbeat (RunSend sets SetHeartbeatInterval(0)), so nothing else can come between the parts
// of the frame. A file that ends early leaves a frame that cannot be finished: the connection
// is closed, so that the peer drops the part it has.
void PacketSender::SendWholeFile() {
    unsigned char header[36];
    EncodeHeader(options_, input_.fileLeft, header);
    if (!channel_.WriteData(connection_, header, sizeof header)) {
        Failed(std::strerror(errno));
        return;
    }
    std::vector<char> block(1 << 16);
    uint64_t left = input_.fileLeft;
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        size_t n = std::fread(block.data(), 1, want, input_.file);
        if (n == 0) {
            std::string why = std::ferror(input_.file) != 0
                                  ? std::string("cannot read the input: ") + std::strerror(errno)
                                  : "the input ended before its size";
            channel_.CloseClient(connection_);
            Failed(why);
            return;
        }
        if (!channel_.WriteData(connection_, block.data(), static_cast<int>(n))) {
            Failed(std::strerror(errno));
            return;
        }
        progress_.Add(n);
        left -= n;
    }
    PrintSent(options_.values[0], nullptr, input_.fileLeft);
    ++sent_;
}

void PacketSender::SendChunks() {
    const uint64_t chunk = options_.chunk;
    std::vector<char> buffer;
    for (;;) {
        buffer.clear();
        while (buffer.size() < chunk) {
            size_t at = buffer.size();
            size_t want = static_cast<size_t>(std::min<uint64_t>(chunk - at, 1 << 20));
            buffer.resize(at + want);
            size_t n = std::fread(buffer.data() + at, 1, want, input_.file);
            buffer.resize(at + n);
            if (n < want) {
                break;  // The end of the input, or an error (CheckRead).
            }
        }
        if (buffer.empty() || !SendOne(buffer.data(), buffer.size()) || buffer.size() < chunk) {
            break;
        }
    }
    CheckRead();
}

void PacketSender::SendLines() {
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t read = 0;
    while ((read = ReadLine(&line, &capacity, input_.file)) >= 0) {
        size_t length = static_cast<size_t>(read);
        if (length > 0 && line[length - 1] == '\n') {
            --length;
        }
        if (length > 0 && line[length - 1] == '\r') {
            --length;
        }
        if (!SendOne(line, length)) {
            break;
        }
    }
    CheckRead();
    std::free(line);
}

// send --stats: the connection's counters and the channel's totals, after the close, on
// standard output: a table and the end's reason on a terminal, else one JSON object a line.
void PrintFinalStats(norv::IPCPacketChannel& channel, IPCSocket1* record, ConnectionRow* row) {
    norv::IPCChannel::GetConnectionStats(record, &row->stats);
    norv::IPCChannelStats totals{};
    channel.GetChannelStats(&totals);
    if (IsTerminal(stdout)) {
        std::printf("%send: %s\n", StatsTable({*row}, totals).c_str(),
                    EndReasonName(row->stats.endReason));
    } else {
        std::printf("%s\n%s\n", ConnectionJson(*row).c_str(), ChannelJson(totals).c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int RunSend(const SendOptions& options) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Input input;
    if (OpenInput(options, &input) != 0) {
        return 1;
    }

    ConnectionWatch watch;
    norv::IPCPacketChannel channel;
    channel.SetListenHandler(
        [&watch](IPCServerListenData1* event) { return watch.OnEvent(event); });
    ApplyTimeouts(channel, options.timeouts);
    channel.SetReconnect(options.reconnectFirst, options.reconnectMax);
    channel.SetSendQueue(options.queue);
    if (input.wholeFile) {
        channel.SetHeartbeatInterval(0);
    }
    if (!ApplyTls("send", channel, options.tls)) {
        return 1;
    }
    IPCSocket1* connection = channel.CreateClient(options.port, options.host.c_str());
    if (connection == nullptr) {
        std::string why = watch.ConnectError();
        return Fail("send", "cannot connect to " + EndpointText(options.host, options.portText) +
                                (why.empty() ? "" : ": " + why));
    }

    PacketSender sender(channel, connection, watch, options, input);
    int result = sender.SendAll();
    std::printf("%ld packet(s) sent to %s\n", sender.Sent(),
                EndpointText(options.host, options.portText).c_str());
    std::fflush(stdout);
    // The peer is asked while the connection is open; the counters once Close() wrote the
    // queue out and ended it, when they are final.
    IPCSocket1* last = watch.Current(connection);
    ConnectionRow row = RowOf(last);
    channel.Close();
    if (options.stats) {
        PrintFinalStats(channel, last, &row);
    }
    return result;
}

}  // namespace norv_tool
