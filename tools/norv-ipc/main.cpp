// norv-ipc: see and make traffic of the packet protocol by hand, or move bytes with it.
//
//   norv-ipc listen [--host H] [--hex | --raw] [--count N] [--once] [--quiet] [TIMEOUTS] PORT
//                  prints every event and packet as it arrives (--raw: payload bytes only)
//   norv-ipc send [--value1 N] [--value2 N] [--value3 N] [--file F] [--raw [--chunk N]]
//                 [--quiet] [TIMEOUTS] [--reconnect FIRST_MS,MAX_MS] [--queue BYTES] HOST PORT
//                  sends each input line as one packet (--raw: the whole input, or N-byte cuts)
//   TIMEOUTS: --send-timeout MS, --connect-timeout MS, --idle-timeout MS (the Set... calls)
//   TLS (both): --tls-cert F --tls-key F --tls-ca F --tls-verify none|optional|required
//               --tls-name NAME (SetTls); listen also: --allow LIST, --max-connections N,
//               --max-per-address N (SetPeerFilter, SetConnectionLimits)
//
// listen runs until SIGINT or SIGTERM, or until --count or --once is met. The signals (and
// SIGUSR1, which the dispatch thread sends to end after --count or --once) are blocked before
// the channel starts its threads (which inherit the mask) and taken with sigwait() on the main
// thread, so no work runs in a signal handler. On Windows, which has no such signals, Ctrl-C,
// Ctrl-Break and the console's closing reach a handler thread, which wakes the main thread as
// the dispatch thread does, through a condition variable.
#include <norv/ipc.h>
#include <pthread.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kToolUsage =
    "Usage: norv-ipc COMMAND [OPTIONS] ...\n"
    "See and make traffic of the norv_ipc packet protocol (TCP, IPv4), or move files with it.\n"
    "\n"
    "Commands:\n"
    "  listen [--host H] [--hex | --raw] [--count N] [--once] [--quiet | --verbose]\n"
    "         [TIMEOUTS] PORT\n"
    "                                   print every event and packet received on H:PORT\n"
    "  send [--value1 N] [--value2 N] [--value3 N] [--file F] [--raw [--chunk N]] [--quiet]\n"
    "       [--progress] [TIMEOUTS] [--reconnect FIRST_MS,MAX_MS] HOST PORT\n"
    "                                   send each line of standard input (or F) as a packet\n"
    "TIMEOUTS: --send-timeout MS, --connect-timeout MS, --idle-timeout MS.\n"
    "\n"
    "Options:\n"
    "  --help     print this help\n"
    "  --version  print the version of the norv_ipc library in use\n"
    "\n"
    "Run 'norv-ipc COMMAND --help' for the options of a command.\n";

constexpr const char* kListenUsage =
    "Usage: norv-ipc listen [--host H] [--hex | --raw] [--count N] [--once]\n"
    "                       [--quiet | --verbose] [--send-timeout MS] [--connect-timeout MS]\n"
    "                       [--idle-timeout MS] PORT\n"
    "Listen on H:PORT with a packet channel and print every listen event and every packet\n"
    "(its three values, its length and its payload) as it arrives, one line each; payloads\n"
    "longer than 256 bytes are cut, with their length shown. A connection's end, as the\n"
    "library reports it, prints 'end of connection fd=N'.\n"
    "The first line is 'listening on H:P' with the port actually bound: PORT 0 lets the\n"
    "system choose one. Ends cleanly on Ctrl-C (SIGINT) or SIGTERM; ends with status 1 and\n"
    "a message when its output cannot be written (a closed pipe).\n"
    "\n"
    "Options:\n"
    "  --host H   dotted IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 for all)\n"
    "  --hex      print payloads as hex bytes instead of text (text shows valid UTF-8 as\n"
    "             it is and escapes other bytes)\n"
    "  --raw      write the payloads alone to standard output, each packet's bytes exactly\n"
    "             as they came: no separator is added between packets and none is taken\n"
    "             away; every other line (the first 'listening on' line included) goes to\n"
    "             standard error\n"
    "  --count N  end after N packets (1 .. 18446744073709551615)\n"
    "  --once     end when the first connection ends\n"
    "  --quiet    print no listen events\n"
    "  --verbose  also print the routine events: each accept() begun and the library's\n"
    "             diagnostics of every connection (its socket options, its end as read);\n"
    "             accepted connections, ends and errors are printed without it\n"
    "%s"
    "  --help     print this help\n";

constexpr const char* kSendUsage =
    "Usage: norv-ipc send [--value1 N] [--value2 N] [--value3 N] [--file F] [--raw [--chunk N]]\n"
    "                     [--quiet] [--progress] [--send-timeout MS] [--connect-timeout MS]\n"
    "                     [--idle-timeout MS] [--reconnect FIRST_MS,MAX_MS]\n"
    "                     [--queue BYTES] HOST PORT\n"
    "Connect to HOST:PORT (dotted IPv4) and send each line of standard input, or of file F,\n"
    "as one packet (the line without its line end is the payload). Prints one line for\n"
    "every packet sent, then closes the connection. An empty line is sent as an empty packet,\n"
    "with value1 1 unless --value1 is given (so that it never has the look of the end of a\n"
    "connection, every field zero).\n"
    "\n"
    "Options:\n"
    "  --value1 N   the packet's value1, 0 .. 18446744073709551615 (default 0)\n"
    "  --value2 N   the packet's value2, 0 .. 4294967295 (default 0)\n"
    "  --value3 N   the packet's value3, 0 .. 65535 (default 0)\n"
    "  --file F     read from F instead of standard input\n"
    "  --raw        send the whole input, bytes as they are, as one packet; a file is sent\n"
    "               as it is read, other input (a pipe) is read whole first, since the\n"
    "               packet's length goes before its bytes\n"
    "  --chunk N    with --raw: cut the input into packets of N bytes (the last may be\n"
    "               shorter; an empty input sends none), 1 .. 18446744073709551615; each\n"
    "               packet goes out once its bytes are read, so one packet at a time is held\n"
    "  --quiet      print no line per packet, only the count at the end\n"
    "  --progress   print the bytes sent and the rate to standard error about once a\n"
    "               second, and once more at the end\n"
    "%s"
    "  --reconnect FIRST_MS,MAX_MS\n"
    "               make the connection again when it ends, with delays doubling from\n"
    "               FIRST_MS up to MAX_MS (1 .. 2147483647 each, FIRST_MS <= MAX_MS);\n"
    "               later packets go on the new connection (SetReconnect)\n"
    "  --queue BYTES  queue up to BYTES per connection and send from the library's send\n"
    "               thread: a packet counts as sent once queued (SetSendQueue);\n"
    "               1 .. 18446744073709551615\n"
    "  --help       print this help\n";

// The options both commands share, inserted into their help at the %s.
constexpr const char* kTimeoutUsage =
    "  --send-timeout MS     a send that cannot go out within MS ms fails (SetSendTimeout)\n"
    "  --connect-timeout MS  a connect gives up after MS ms (SetConnectTimeout)\n"
    "  --idle-timeout MS     end a connection on which nothing arrived for MS ms, and send\n"
    "                        heartbeats to keep it alive meanwhile (SetIdleTimeout)\n"
    "                        MS: 0 .. 2147483647 each; 0 keeps the default\n";

// The TLS and admission options, printed after the help of each command.
constexpr const char* kTlsUsage =
    "TLS (SetTls; any of these turns it on, files are PEM):\n"
    "  --tls-cert F           this side's certificate chain (a listener needs one)\n"
    "  --tls-key F            its private key\n"
    "  --tls-ca F             trust anchors for the peer's certificate (default: the system's)\n"
    "  --tls-verify V         none, optional or required (default): how the peer's certificate\n"
    "                         is checked; a listener with required wants client certificates\n"
    "  --tls-name NAME        send: the name the server's certificate must carry (and SNI);\n"
    "                         default: its address\n";
constexpr const char* kAdmissionUsage =
    "Admission (listen):\n"
    "  --allow LIST           only peers in LIST may come in: IPv4 addresses and CIDR blocks,\n"
    "                         comma-separated (SetPeerFilter)\n"
    "  --max-connections N    at most N connections at once (SetConnectionLimits)\n"
    "  --max-per-address N    at most N connections from one address\n";

// The settings of the TLS options; given: any of them was.
struct TlsFlags {
    bool given = false;
    norv::IPCTlsOptions options;
};

// Takes argv[*i] when it is one of the TLS options, with its value from argv[*i + 1]. Returns
// 1 when taken, 0 when it is another argument, -1 after a usage error on stderr.
int TakeTlsOption(const char* command, int argc, char** argv, int* i, TlsFlags* tls) {
    std::string arg = argv[*i];
    std::string* text = arg == "--tls-cert"   ? &tls->options.certificateFile
                        : arg == "--tls-key"  ? &tls->options.keyFile
                        : arg == "--tls-ca"   ? &tls->options.caFile
                        : arg == "--tls-name" ? &tls->options.serverName
                                              : nullptr;
    if (text == nullptr && arg != "--tls-verify") {
        return 0;
    }
    if (++*i == argc) {
        std::fprintf(stderr, "norv-ipc %s: missing value after %s\n", command, arg.c_str());
        return -1;
    }
    tls->given = true;
    if (text != nullptr) {
        *text = argv[*i];
        return 1;
    }
    std::string value = argv[*i];
    if (value == "none") {
        tls->options.verifyPeer = norv::kTlsVerifyNone;
    } else if (value == "optional") {
        tls->options.verifyPeer = norv::kTlsVerifyOptional;
    } else if (value == "required") {
        tls->options.verifyPeer = norv::kTlsVerifyRequired;
    } else {
        std::fprintf(stderr, "norv-ipc %s: --tls-verify needs none, optional or required\n",
                     command);
        return -1;
    }
    return 1;
}

// SetTls when a TLS option was given; false after a line on stderr.
bool ApplyTls(const char* command, norv::IPCChannel& channel, const TlsFlags& tls) {
    if (!tls.given || channel.SetTls(&tls.options)) {
        return true;
    }
    int code = errno;
    std::fprintf(stderr, "norv-ipc %s: TLS options refused: %s\n", command,
                 code == ENOTSUP ? "this build of the library has no TLS"
                                 : std::strerror(code));
    return false;
}

// Listen events and packets arrive on several library threads: one line at a time.
std::mutex g_output;

int Fail(const char* command, const std::string& message) {
    std::fprintf(stderr, "norv-ipc%s%s: %s\n", command[0] != '\0' ? " " : "", command,
                 message.c_str());
    return 1;
}

// Unsigned decimal without sign, spaces or trailing characters, at most max.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t* value) {
    if (text == nullptr || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > max) {
        return false;
    }
    *value = parsed;
    return true;
}

// "-x" and "--x" are options; "-1" is a (bad) number.
bool IsOption(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && (arg[1] < '0' || arg[1] > '9');
}

// The settings of --send-timeout, --connect-timeout and --idle-timeout (0: not given).
struct Timeouts {
    int send = 0;
    int connect = 0;
    int idle = 0;
};

// Takes argv[*i] when it is one of the timeout options, with its value from argv[*i + 1].
// Returns 1 when taken, 0 when it is another argument, -1 after a usage error on stderr.
int TakeTimeoutOption(const char* command, int argc, char** argv, int* i, Timeouts* timeouts) {
    std::string arg = argv[*i];
    int* slot = arg == "--send-timeout"      ? &timeouts->send
                : arg == "--connect-timeout" ? &timeouts->connect
                : arg == "--idle-timeout"    ? &timeouts->idle
                                             : nullptr;
    if (slot == nullptr) {
        return 0;
    }
    uint64_t value = 0;
    if (++*i == argc || !ParseUnsigned(argv[*i], INT_MAX, &value)) {
        std::fprintf(stderr, "norv-ipc %s: %s needs milliseconds 0 .. %d\n", command,
                     arg.c_str(), INT_MAX);
        return -1;
    }
    *slot = static_cast<int>(value);
    return 1;
}

// Applied before the channel listens or connects, so that they hold from the first operation.
void ApplyTimeouts(norv::IPCChannel& channel, const Timeouts& timeouts) {
    channel.SetSendTimeout(timeouts.send);
    channel.SetConnectTimeout(timeouts.connect);
    channel.SetIdleTimeout(timeouts.idle);
}

// "FIRST,MAX": two numbers 1 .. INT_MAX, FIRST <= MAX.
bool ParseReconnect(const char* text, int* first, int* most) {
    const char* comma = std::strchr(text, ',');
    if (comma == nullptr) {
        return false;
    }
    std::string head(text, static_cast<size_t>(comma - text));
    uint64_t a = 0;
    uint64_t b = 0;
    if (!ParseUnsigned(head.c_str(), INT_MAX, &a) || !ParseUnsigned(comma + 1, INT_MAX, &b) ||
        a == 0 || a > b) {
        return false;
    }
    *first = static_cast<int>(a);
    *most = static_cast<int>(b);
    return true;
}

bool ValidHost(const char* host) {
    in_addr address;
    return inet_pton(AF_INET, host, &address) == 1;
}

const char* KindName(int type) {
    switch (type) {
        case kListenAccepting:
            return "accepting";
        case kListenAccepted:
            return "accepted";
        case kListenHeartbeatDue:
            return "heartbeat-due";
        case kListenHeartbeatTick:
            return "heartbeat-tick";
        case kListenMessage:
            return "message";
        case kListenReconnected:
            return "reconnected";
        case kListenSecured:
            return "secured";
        case kListenRejected:
            return "rejected";
    }
    return "unknown";
}

// The length of the UTF-8 sequence at data[i..length) when it is a valid one that is safe to
// show (2 to 4 bytes, shortest form, no surrogate, at most U+10FFFF, not a C1 control
// U+0080..U+009F, which terminals take as commands), else 0.
size_t Utf8Sequence(const unsigned char* data, uint64_t i, uint64_t length) {
    unsigned char lead = data[i];
    size_t size = lead >= 0xc2 && lead <= 0xdf   ? 2
                  : lead >= 0xe0 && lead <= 0xef ? 3
                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                 : 0;
    if (size == 0 || length - i < size) {
        return 0;
    }
    uint32_t code = lead & (0x7f >> size);
    for (size_t k = 1; k < size; ++k) {
        if ((data[i + k] & 0xc0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (data[i + k] & 0x3f);
    }
    const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[size] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
        code <= 0x9f) {
        return 0;
    }
    return size;
}

// The payload as a quoted C-style string: printable ASCII and valid UTF-8 as they are, the
// rest escaped.
std::string QuotedText(const char* data, uint64_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::string out = "\"";
    for (uint64_t i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (size_t size = c >= 0x80 ? Utf8Sequence(bytes, i, length) : 0) {
            out.append(data + i, size);
            i += size - 1;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string HexBytes(const char* data, uint64_t length) {
    std::string out;
    for (uint64_t i = 0; i < length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x",
                      static_cast<unsigned char>(data[i]));
        out += byte;
    }
    return out;
}

int SocketFd(const IPCSocket1* socket) {
    return socket != nullptr ? socket->fd : -1;
}

// ---- listen ----------------------------------------------------------------------------------

// The settings of listen, fixed before the channel starts.
struct ListenOptions {
    bool hex = false;
    bool raw = false;
    bool quiet = false;
    bool verbose = false;
    bool once = false;
    uint64_t count = 0;  // 0: no limit.
};
ListenOptions g_listen;
// Where the lines that are not payload go: standard output, or standard error with --raw.
FILE* g_lines = stdout;

// Text mode shows at most this many payload bytes of a packet; the length field tells the rest.
constexpr uint64_t kShownBytes = 256;

// Set under g_output once --count or --once is met (or a payload could not be written); the
// dispatch thread then wakes the main thread with SIGUSR1.
std::atomic<bool> g_done{false};
std::string g_stopReason;    // Guarded by g_output.
bool g_writeFailed = false;  // Guarded by g_output.
uint64_t g_packets = 0;      // Dispatch thread only (under g_output).

#if defined(_WIN32)
// The main thread's wait for the end of listen: set by the console handler (the signal's name)
// or by FinishLocked (woken, the reason in g_stopReason).
std::mutex g_stopMutex;
std::condition_variable g_stopCond;
bool g_stopWoken = false;        // Guarded by g_stopMutex.
std::string g_stopSignal;        // Guarded by g_stopMutex.

BOOL WINAPI OnConsoleEvent(DWORD kind) {
    std::lock_guard<std::mutex> hold(g_stopMutex);
    g_stopSignal = kind == CTRL_C_EVENT ? "SIGINT" : "SIGTERM";
    g_stopWoken = true;
    g_stopCond.notify_all();
    return TRUE;
}

void PrepareStopWait() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

// POSIX getline(), which Windows' C library lacks: the next line with its '\n' into *line
// (grown with realloc as needed), its length, or -1 at the end of the input or on an error.
ssize_t getline(char** line, size_t* capacity, FILE* input) {
    size_t length = 0;
    int c;
    while ((c = std::fgetc(input)) != EOF) {
        if (length + 2 > *capacity || *line == nullptr) {
            size_t grown = *capacity < 128 ? 128 : *capacity * 2;
            char* larger = static_cast<char*>(std::realloc(*line, grown));
            if (larger == nullptr) {
                return -1;
            }
            *line = larger;
            *capacity = grown;
        }
        (*line)[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    if (length == 0) {
        return -1;
    }
    (*line)[length] = '\0';
    return static_cast<ssize_t>(length);
}

void WakeStopWait() {
    std::lock_guard<std::mutex> hold(g_stopMutex);
    g_stopWoken = true;
    g_stopCond.notify_all();
}

// The name of the signal that ended listen, or "" when --count, --once or a failed write did.
std::string WaitForStop() {
    std::unique_lock<std::mutex> hold(g_stopMutex);
    g_stopCond.wait(hold, [] { return g_stopWoken; });
    return g_stopSignal;
}
#else
pthread_t g_mainThread;
sigset_t g_stopSignals;

// Block the signals before the channel starts its threads: they inherit the mask, and the
// main thread alone takes the signals, with sigwait(). A shell starts background commands
// with SIGINT ignored: restore the default first so the signal is kept pending.
void PrepareStopWait() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    sigaddset(&g_stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
    g_mainThread = pthread_self();
}

void WakeStopWait() {
    pthread_kill(g_mainThread, SIGUSR1);
}

// The name of the signal that ended listen, or "" when --count, --once or a failed write did.
// SIGUSR1 counts only when the dispatch thread sent it; one from outside is ignored.
std::string WaitForStop() {
    int signal = 0;
    do {
        sigwait(&g_stopSignals, &signal);
    } while (signal == SIGUSR1 && !g_done.load());
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "";
}
#endif

// Under g_output: end listen with this reason on the main thread.
void FinishLocked(const std::string& reason) {
    if (!g_done.exchange(true)) {
        g_stopReason = reason;
        WakeStopWait();
    }
}

// The library's routine diagnostics of every connection, shown only with --verbose: the
// accepted socket's options, the end of a connection as the receive loop read it (the end
// prints as its own line), and a heartbeat received.
bool Routine(const IPCServerListenData1* event) {
    if (event->type == kListenAccepting) {
        return true;
    }
    if (event->type != kListenMessage || event->message == nullptr) {
        return false;
    }
    const char* const routine[] = {"SO_KEEPALIVE Value: ", "Set SO_KEEPALIVE: ON",
                                   "Set ioctlsocket : FIONBIO ON",
                                   "SelectRecv recv: readed: 0,code: 0",
                                   "SelectRecv Heart Test Receive: "};
    for (const char* text : routine) {
        if (std::strncmp(event->message, text, std::strlen(text)) == 0) {
            return true;
        }
    }
    return false;
}

// Under g_output, after lines went to g_lines: flushes them; when standard output (where the
// lines go, or the payloads with --raw) cannot be written, says so once and ends listen with
// status 1.
void FlushLinesLocked() {
    if ((std::fflush(g_lines) != 0 || std::ferror(g_lines) != 0) && g_lines == stdout &&
        !g_writeFailed) {
        std::fprintf(stderr, "norv-ipc listen: cannot write to standard output: %s\n",
                     std::strerror(errno));
        g_writeFailed = true;
        FinishLocked("write error");
    }
}

// Accept, receive and heartbeat threads; the event and its text live only for this call.
int PrintEvent(IPCServerListenData1* event) {
    if (g_listen.quiet || (!g_listen.verbose && Routine(event))) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_output);
    if (g_done.load()) {
        return 0;
    }
    std::fprintf(g_lines, "event %s fd=%d", KindName(event->type), SocketFd(event->socket));
    if (event->tick != 0) {
        std::fprintf(g_lines, " tick=%d", event->tick);
    }
    if (event->message != nullptr) {
        std::fprintf(g_lines, " text=%s",
                     QuotedText(event->message, std::strlen(event->message)).c_str());
    }
    std::fprintf(g_lines, "\n");
    if (event->type == kListenSecured) {
        char identity[1024];
        if (norv::IPCChannel::GetPeerIdentity(event->socket, identity, sizeof identity) == 0) {
            std::fprintf(g_lines, "peer fd=%d identity=%s\n", SocketFd(event->socket), identity);
        } else {
            std::fprintf(g_lines, "peer fd=%d identity=none (%s)\n", SocketFd(event->socket),
                         errno == ENOENT ? "no certificate" : std::strerror(errno));
        }
    }
    FlushLinesLocked();
    return 0;
}

// Text mode: one line, the payload cut after kShownBytes.
void PrintPacketLine(const IPCPacket1* packet) {
    std::fprintf(g_lines,
                 "packet fd=%d value1=%" PRIu64 " value2=%" PRIu32 " value3=%u length=%" PRIu64,
                 SocketFd(packet->socket), packet->value1, packet->value2,
                 static_cast<unsigned>(packet->value3), packet->length);
    const char* data = packet->data != nullptr ? packet->data : "";
    uint64_t shown = packet->length < kShownBytes ? packet->length : kShownBytes;
    if (g_listen.hex) {
        std::fprintf(g_lines, " hex=%s", HexBytes(data, shown).c_str());
    } else {
        std::fprintf(g_lines, " text=%s", QuotedText(data, shown).c_str());
    }
    if (shown < packet->length) {
        std::fprintf(g_lines, "... (first %" PRIu64 " of %" PRIu64 " bytes)", shown,
                     packet->length);
    }
    std::fprintf(g_lines, "\n");
}

// Dispatch thread: the end of a connection, after its last packet (SetEndHandler).
void PrintEnd(IPCSocket1* socket) {
    std::lock_guard<std::mutex> hold(g_output);
    if (g_done.load()) {
        return;
    }
    std::fprintf(g_lines, "end of connection fd=%d\n", SocketFd(socket));
    FlushLinesLocked();
    if (g_listen.once) {
        FinishLocked("--once");
    }
}

// Dispatch thread: every packet a peer sent, empty ones included.
void PrintPacket(IPCPacket1* received) {
    norv::PacketPtr packet(received);
    std::lock_guard<std::mutex> hold(g_output);
    if (g_done.load()) {
        return;  // Arrived after --count, --once or a failed write: not ours to show.
    }
    ++g_packets;
    if (!g_listen.raw) {
        PrintPacketLine(packet.get());
        FlushLinesLocked();
    } else if (packet->length > 0 &&
               std::fwrite(packet->data, 1, packet->length, stdout) != packet->length) {
        std::fprintf(stderr, "norv-ipc listen: cannot write to standard output: %s\n",
                     std::strerror(errno));
        g_writeFailed = true;
        FinishLocked("write error");
        return;
    }
    if (g_listen.count != 0 && g_packets == g_listen.count) {
        FinishLocked("--count " + std::to_string(g_listen.count));
    }
}

int Listen(int argc, char** argv) {
    const char* host = "127.0.0.1";
    const char* portText = nullptr;
    Timeouts timeouts;
    TlsFlags tls;
    const char* allow = nullptr;
    uint64_t maxConnections = 0;
    uint64_t maxPerAddress = 0;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        int taken = TakeTimeoutOption("listen", argc, argv, &i, &timeouts);
        if (taken == 0) {
            taken = TakeTlsOption("listen", argc, argv, &i, &tls);
        }
        if (taken < 0) {
            return 1;
        } else if (taken > 0) {
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf(kListenUsage, kTimeoutUsage);
            std::printf("%s%s", kTlsUsage, kAdmissionUsage);
            return 0;
        } else if (arg == "--allow") {
            if (++i == argc) {
                return Fail("listen", "missing LIST after --allow");
            }
            allow = argv[i];
        } else if (arg == "--max-connections" || arg == "--max-per-address") {
            uint64_t* slot = arg == "--max-connections" ? &maxConnections : &maxPerAddress;
            if (++i == argc || !ParseUnsigned(argv[i], INT_MAX, slot)) {
                return Fail("listen", arg + " needs a number 0 .. " + std::to_string(INT_MAX));
            }
        } else if (arg == "--hex") {
            g_listen.hex = true;
        } else if (arg == "--raw") {
            g_listen.raw = true;
        } else if (arg == "--quiet") {
            g_listen.quiet = true;
        } else if (arg == "--verbose") {
            g_listen.verbose = true;
        } else if (arg == "--once") {
            g_listen.once = true;
        } else if (arg == "--count") {
            if (++i == argc || !ParseUnsigned(argv[i], UINT64_MAX, &g_listen.count) ||
                g_listen.count == 0) {
                return Fail("listen", "--count needs a number of packets 1 .. " +
                                          std::to_string(UINT64_MAX));
            }
        } else if (arg == "--host") {
            if (++i == argc) {
                return Fail("listen", "missing address after --host");
            }
            host = argv[i];
        } else if (IsOption(arg)) {
            return Fail("listen", "unknown option '" + arg + "' (see norv-ipc listen --help)");
        } else if (portText == nullptr) {
            portText = argv[i];
        } else {
            return Fail("listen", "unexpected argument '" + arg + "'");
        }
    }
    if (g_listen.raw && g_listen.hex) {
        return Fail("listen", "--raw and --hex exclude each other");
    }
    if (g_listen.quiet && g_listen.verbose) {
        return Fail("listen", "--quiet and --verbose exclude each other");
    }
    if (portText == nullptr) {
        return Fail("listen", "missing PORT (see norv-ipc listen --help)");
    }
    uint64_t port = 0;
    if (!ParseUnsigned(portText, 65535, &port)) {
        return Fail("listen", std::string("bad port '") + portText + "': expected 0 .. 65535");
    }
    if (!ValidHost(host)) {
        return Fail("listen", std::string("bad host '") + host + "': expected dotted IPv4");
    }
    // Nothing was written to standard output yet. Payload bytes go out in large blocks; lines
    // go out one at a time, so that a reader sees each as it happens: each is flushed by the
    // code that printed it (FlushLinesLocked), whose fflush() then reports a failed write.
    if (g_listen.raw) {
        g_lines = stderr;
    }
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

    PrepareStopWait();

    norv::IPCPacketChannel channel;
    channel.SetPAsycServerListenCallback(PrintEvent);
    channel.SetPacketHandler(PrintPacket);
    channel.SetEndHandler(PrintEnd);
    ApplyTimeouts(channel, timeouts);
    if (!ApplyTls("listen", channel, tls)) {
        return 1;
    }
    if (!channel.SetPeerFilter(allow)) {
        return Fail("listen", std::string("bad --allow list '") + allow +
                                  "': expected IPv4 addresses and CIDR blocks, comma-separated");
    }
    channel.SetConnectionLimits(static_cast<int>(maxConnections), static_cast<int>(maxPerAddress));
    {
        // The accept thread starts inside CreateServer: its first event prints after this line.
        std::lock_guard<std::mutex> hold(g_output);
        errno = 0;
        IPCSocket1* listener = channel.CreateServer(static_cast<int>(port), host);
        if (listener == nullptr) {
            std::string why = errno != 0 ? std::string(": ") + std::strerror(errno) : "";
            return Fail("listen", std::string("cannot listen on ") + host + ":" + portText + why);
        }
        std::fprintf(g_lines, "listening on %s:%d\n", host,
                     norv::IPCChannel::GetBoundPort(listener));
        FlushLinesLocked();
    }

    std::string signal = WaitForStop();
    channel.Close();
    std::lock_guard<std::mutex> hold(g_output);
    g_done.store(true);
    std::string reason = !signal.empty() ? signal : g_stopReason;
    std::fprintf(g_lines, "stopped (%s)\n", reason.c_str());
    std::fflush(g_lines);
    if (std::fflush(stdout) != 0 && !g_writeFailed) {
        std::fprintf(stderr, "norv-ipc listen: cannot write to standard output: %s\n",
                     std::strerror(errno));
        g_writeFailed = true;
    }
    return g_writeFailed ? 1 : 0;
}

// ---- send ------------------------------------------------------------------------------------

// The caller's thread, for a failed connect: keep the text for the error line.
std::string g_connectError;
// The connection later packets go on: the newest record once --reconnect made one again.
std::atomic<IPCSocket1*> g_connection{nullptr};

// The caller's thread (failed connect) or a library thread (kListenReconnected).
int KeepConnectError(IPCServerListenData1* event) {
    if (event->type == kListenReconnected && event->socket != nullptr) {
        g_connection.store(event->socket);
        std::lock_guard<std::mutex> hold(g_output);
        std::fprintf(stderr, "norv-ipc send: reconnected (fd=%d)\n", event->socket->fd);
        return 0;
    }
    if (event->type == kListenMessage && event->message != nullptr &&
        std::strncmp(event->message, "connect error: ", 15) == 0) {
        int code = std::atoi(event->message + 15);
        std::lock_guard<std::mutex> hold(g_output);
        g_connectError = std::strerror(code);
    } else if (event->type == kListenMessage && event->message != nullptr &&
               std::strncmp(event->message, "TLS ", 4) == 0) {
        // The second text of a failed secured connect: why the handshake failed.
        std::lock_guard<std::mutex> hold(g_output);
        g_connectError += std::string(" (") + event->message + ")";
    }
    return 0;
}

// The settings of send.
struct SendOptions {
    uint64_t values[3] = {0, 0, 0};
    bool value1Given = false;
    bool raw = false;
    bool quiet = false;
    bool progress = false;
    uint64_t chunk = 0;  // 0: the whole input as one packet.
};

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

    void Add(uint64_t bytes) { sent_.fetch_add(bytes, std::memory_order_relaxed); }
    // Stops the reports and prints the last line.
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
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
                             .count();
        uint64_t bytes = sent_.load(std::memory_order_relaxed);
        std::lock_guard<std::mutex> hold(g_output);
        std::fprintf(stderr, "progress: %" PRIu64 " bytes in %.1f s, %.1f MiB/s\n", bytes,
                     seconds, seconds > 0 ? bytes / seconds / 1048576.0 : 0.0);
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

// Reads the rest of input into bytes. False with errno set on a read error.
bool ReadAll(FILE* input, std::string* bytes) {
    char block[1 << 16];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, input)) > 0) {
        bytes->append(block, n);
    }
    return std::ferror(input) == 0;
}

// The line of a packet sent, unless --quiet; text mode shows the payload.
void PrintSent(const SendOptions& options, uint64_t value1, const char* data, uint64_t length) {
    if (options.quiet) {
        return;
    }
    std::printf("sent value1=%" PRIu64 " value2=%" PRIu64 " value3=%" PRIu64 " length=%" PRIu64,
                value1, options.values[1], options.values[2], length);
    if (options.raw) {
        std::printf("\n");
    } else {
        std::printf(" text=%s\n", QuotedText(data, length).c_str());
    }
}

// Sends one packet of the given payload; prints its line unless --quiet.
bool SendOne(norv::IPCPacketChannel& channel, IPCSocket1* connection, const SendOptions& options,
             const char* data, size_t length) {
    IPCPacket1 packet{};
    // An empty packet with every value zero looks like the end of a connection to a receiver
    // that goes by the look; value1 1 keeps it apart unless the user chose value1.
    packet.value1 = length == 0 && !options.value1Given ? 1 : options.values[0];
    packet.value2 = static_cast<uint32_t>(options.values[1]);
    packet.value3 = static_cast<uint16_t>(options.values[2]);
    packet.data = length > 0 ? const_cast<char*>(data) : nullptr;
    packet.length = length;
    IPCSocket1* newest = g_connection.load();
    packet.socket = newest != nullptr ? newest : connection;
    if (!channel.WritePacket(&packet)) {
        return false;
    }
    PrintSent(options, packet.value1, data, length);
    return true;
}

// The frame header of the wire format for a packet of length bytes with the values of options.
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

// --raw, no --chunk, a file of size bytes (not 0): one packet, sent as the file is read. The
// header goes first with the size, then the bytes in blocks. The channel sends no heartbeat
// (SetHeartbeatInterval(0)), so nothing else can come between the parts of the frame. A file
// that ends early leaves a frame that cannot be finished: the connection is closed, so that the
// peer drops the part it has. False with *why on a failure.
bool SendFileAsOnePacket(norv::IPCPacketChannel& channel, IPCSocket1* connection,
                         const SendOptions& options, FILE* input, uint64_t size,
                         Progress& progress, std::string* why) {
    unsigned char header[36];
    EncodeHeader(options, size, header);
    if (!channel.WriteData(connection, header, sizeof header)) {
        *why = std::strerror(errno);
        return false;
    }
    std::vector<char> block(1 << 16);
    uint64_t left = size;
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        size_t n = std::fread(block.data(), 1, want, input);
        if (n == 0) {
            *why = std::ferror(input) != 0 ? std::string("cannot read the input: ") +
                                                 std::strerror(errno)
                                           : "the input ended before its size";
            channel.CloseClient(connection);
            return false;
        }
        if (!channel.WriteData(connection, block.data(), static_cast<int>(n))) {
            *why = std::strerror(errno);
            return false;
        }
        progress.Add(n);
        left -= n;
    }
    PrintSent(options, options.values[0], nullptr, size);
    return true;
}

int Send(int argc, char** argv) {
    SendOptions options;
    const uint64_t limits[3] = {UINT64_MAX, UINT32_MAX, UINT16_MAX};
    const char* file = nullptr;
    const char* positional[2] = {nullptr, nullptr};
    int positionals = 0;
    Timeouts timeouts;
    TlsFlags tls;
    int reconnectFirst = 0;
    int reconnectMax = 0;
    uint64_t queue = 0;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        int taken = TakeTimeoutOption("send", argc, argv, &i, &timeouts);
        if (taken == 0) {
            taken = TakeTlsOption("send", argc, argv, &i, &tls);
        }
        if (taken < 0) {
            return 1;
        } else if (taken > 0) {
            continue;
        }
        int value = arg == "--value1" ? 0 : arg == "--value2" ? 1 : arg == "--value3" ? 2 : -1;
        if (arg == "--help" || arg == "-h") {
            std::printf(kSendUsage, kTimeoutUsage);
            std::printf("%s", kTlsUsage);
            return 0;
        } else if (arg == "--reconnect") {
            if (++i == argc || !ParseReconnect(argv[i], &reconnectFirst, &reconnectMax)) {
                return Fail("send", "--reconnect needs FIRST_MS,MAX_MS: 1 .. " +
                                        std::to_string(INT_MAX) + " each, FIRST_MS <= MAX_MS");
            }
        } else if (arg == "--queue") {
            if (++i == argc || !ParseUnsigned(argv[i], UINT64_MAX, &queue) || queue == 0) {
                return Fail("send", "--queue needs a number of bytes 1 .. " +
                                        std::to_string(UINT64_MAX));
            }
        } else if (value >= 0) {
            if (++i == argc || !ParseUnsigned(argv[i], limits[value], &options.values[value])) {
                return Fail("send", arg + " needs a number 0 .. " + std::to_string(limits[value]));
            }
            options.value1Given = options.value1Given || value == 0;
        } else if (arg == "--file") {
            if (++i == argc) {
                return Fail("send", "missing file name after --file");
            }
            file = argv[i];
        } else if (arg == "--raw") {
            options.raw = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--progress") {
            options.progress = true;
        } else if (arg == "--chunk") {
            if (++i == argc || !ParseUnsigned(argv[i], UINT64_MAX, &options.chunk) ||
                options.chunk == 0) {
                return Fail("send", "--chunk needs a number of bytes 1 .. " +
                                        std::to_string(UINT64_MAX));
            }
        } else if (IsOption(arg)) {
            return Fail("send", "unknown option '" + arg + "' (see norv-ipc send --help)");
        } else if (positionals < 2) {
            positional[positionals++] = argv[i];
        } else {
            return Fail("send", "unexpected argument '" + arg + "'");
        }
    }
    if (positionals == 0) {
        return Fail("send", "missing HOST and PORT (see norv-ipc send --help)");
    }
    if (positionals == 1) {
        // "send --file 127.0.0.1 5000" forgot the file name: say where the host went.
        std::string took = file != nullptr
                               ? std::string("; --file took '") + file + "' as its file name"
                               : "";
        return Fail("send", std::string("missing PORT after HOST '") + positional[0] + "'" +
                                took + " (see norv-ipc send --help)");
    }
    if (options.chunk != 0 && !options.raw) {
        return Fail("send", "--chunk cuts the input of --raw: add --raw");
    }
    const char* host = positional[0];
    uint64_t port = 0;
    if (!ValidHost(host)) {
        return Fail("send", std::string("bad host '") + host + "': expected dotted IPv4");
    }
    if (!ParseUnsigned(positional[1], 65535, &port) || port == 0) {
        return Fail("send", std::string("bad port '") + positional[1] + "': expected 1 .. 65535");
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    FILE* input = stdin;
    std::string name = file != nullptr ? std::string("'") + file + "'" : "standard input";
    if (file != nullptr) {
        input = std::fopen(file, "rb");
        if (input == nullptr) {
            return Fail("send", "cannot open " + name + ": " + std::strerror(errno));
        }
    }
    // A directory opens for reading but yields no bytes, only errors: refuse it up front.
    struct stat status {};
    if (fstat(fileno(input), &status) == 0 && S_ISDIR(status.st_mode)) {
        if (input != stdin) {
            std::fclose(input);
        }
        return Fail("send", "cannot read " + name + ": it is a directory");
    }
    // A file of known size streams as one packet; other input of --raw without --chunk is read
    // whole before connecting (a packet's length goes before its bytes), so that a read error
    // there sends nothing. --chunk and line mode send as they read.
    // What is left of a regular file from where the input stands (a redirected standard input
    // may have been read from already).
    int64_t fileLeft = 0;
    if (S_ISREG(status.st_mode)) {
        long long at = static_cast<long long>(ftello(input));
        fileLeft = at >= 0 ? static_cast<int64_t>(status.st_size) - at : 0;
    }
    const bool wholeFile = options.raw && options.chunk == 0 && fileLeft > 0;
    std::string bytes;
    if (options.raw && options.chunk == 0 && !wholeFile && !ReadAll(input, &bytes)) {
        int code = errno;
        if (input != stdin) {
            std::fclose(input);
        }
        return Fail("send", "cannot read " + name + ": " + std::strerror(code));
    }

    norv::IPCPacketChannel channel;
    channel.SetPAsycServerListenCallback(KeepConnectError);
    ApplyTimeouts(channel, timeouts);
    channel.SetReconnect(reconnectFirst, reconnectMax);
    channel.SetSendQueue(queue);
    if (wholeFile) {
        channel.SetHeartbeatInterval(0);
    }
    if (!ApplyTls("send", channel, tls)) {
        if (input != stdin) {
            std::fclose(input);
        }
        return 1;
    }
    IPCSocket1* connection = channel.CreateClient(static_cast<int>(port), host);
    if (connection == nullptr) {
        std::string why = g_connectError.empty() ? "" : ": " + g_connectError;
        if (input != stdin) {
            std::fclose(input);
        }
        return Fail("send", std::string("cannot connect to ") + host + ":" + positional[1] + why);
    }

    Progress progress(options.progress);
    long sent = 0;
    int result = 0;
    auto failed = [&](const std::string& why) {
        result = Fail("send", "sending failed after " + std::to_string(sent) + " packet(s): " + why);
    };
    // Sends one packet; false after the error line.
    auto sendOne = [&](const char* data, size_t length) {
        if (!SendOne(channel, connection, options, data, length)) {
            failed(std::strerror(errno));
            return false;
        }
        progress.Add(length);
        ++sent;
        return true;
    };
    if (wholeFile) {
        std::string why;
        if (SendFileAsOnePacket(channel, connection, options, input,
                                static_cast<uint64_t>(fileLeft), progress, &why)) {
            ++sent;
        } else {
            failed(why);
        }
    } else if (options.raw && options.chunk == 0) {
        sendOne(bytes.data(), bytes.size());  // An empty input makes one empty packet.
    } else if (options.raw) {
        // One chunk at a time: read it whole (or up to the end of the input), send it.
        const uint64_t chunk = options.chunk;
        std::vector<char> buffer;
        for (;;) {
            buffer.clear();
            while (buffer.size() < chunk) {
                size_t at = buffer.size();
                size_t want = static_cast<size_t>(std::min<uint64_t>(chunk - at, 1 << 20));
                buffer.resize(at + want);
                size_t n = std::fread(buffer.data() + at, 1, want, input);
                buffer.resize(at + n);
                if (n < want) {
                    break;  // The end of the input, or an error (below).
                }
            }
            if (buffer.empty() || !sendOne(buffer.data(), buffer.size()) ||
                buffer.size() < chunk) {
                break;
            }
        }
        if (result == 0 && std::ferror(input) != 0) {
            result = Fail("send", "cannot read " + name + ": " + std::strerror(errno));
        }
    } else {
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t read = 0;
        while ((read = getline(&line, &capacity, input)) >= 0) {
            size_t length = static_cast<size_t>(read);
            if (length > 0 && line[length - 1] == '\n') {
                --length;
            }
            if (length > 0 && line[length - 1] == '\r') {
                --length;
            }
            if (!sendOne(line, length)) {
                break;
            }
        }
        if (result == 0 && std::ferror(input) != 0) {
            result = Fail("send", "cannot read " + name + ": " + std::strerror(errno));
        }
        std::free(line);
    }
    progress.Finish();
    if (input != stdin) {
        std::fclose(input);
    }
    std::printf("%ld packet(s) sent to %s:%s\n", sent, host, positional[1]);
    std::fflush(stdout);
    channel.Close();
    return result;
}

}  // namespace

#if defined(_WIN32)
// Winsock for the whole run, started before the first call into the library and stopped after
// the last channel is gone (at exit, after main's channels were destroyed). The standard streams
// carry bytes as they are: no CR-LF translation of payloads.
class SocketLayer {
  public:
    SocketLayer() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        _setmode(_fileno(stdin), _O_BINARY);
        _setmode(_fileno(stdout), _O_BINARY);
    }
    ~SocketLayer() {
        if (started_) {
            WSACleanup();
        }
    }
    SocketLayer(const SocketLayer&) = delete;
    SocketLayer& operator=(const SocketLayer&) = delete;

  private:
    bool started_ = false;
};
#else
// Nothing to start; a constructor of its own keeps the unused object quiet.
class SocketLayer {
  public:
    SocketLayer() {}
};
#endif

int main(int argc, char** argv) {
    SocketLayer sockets;
#if !defined(_WIN32)
    // A closed pipe on standard output makes the writes fail (EPIPE), which both commands
    // report, instead of ending the process without a word.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (argc < 2) {
        std::fputs(kToolUsage, stderr);
        return 1;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kToolUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        // The library's own version, which may be newer than the headers this was built with.
        std::printf("norv-ipc %s\n", norv::IPCVersion());
        return 0;
    }
    if (command == "listen") {
        return Listen(argc - 2, argv + 2);
    }
    if (command == "send") {
        return Send(argc - 2, argv + 2);
    }
    return Fail("", "unknown command '" + command + "' (see norv-ipc --help)");
}
