// norv-ipc: see and make traffic of the packet protocol by hand.
//
//   norv-ipc listen [--host H] [--hex] [TIMEOUTS] PORT
//                                                 prints every event and packet as it arrives
//   norv-ipc send [--value1 N] [--value2 N] [--value3 N] [--file F] [TIMEOUTS]
//                 [--reconnect FIRST_MS,MAX_MS] HOST PORT
//                                                 sends each input line as one packet
//   TIMEOUTS: --send-timeout MS, --connect-timeout MS, --idle-timeout MS (the Set... calls)
//
// listen runs until SIGINT or SIGTERM. Both signals are blocked before the channel starts its
// threads (which inherit the mask) and taken with sigwait() on the main thread, so no work runs
// in a signal handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <norv/ipc.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

namespace {

constexpr const char* kToolUsage =
    "Usage: norv-ipc COMMAND [OPTIONS] ...\n"
    "See and make traffic of the norv_ipc packet protocol (TCP, IPv4).\n"
    "\n"
    "Commands:\n"
    "  listen [--host H] [--hex] [TIMEOUTS] PORT\n"
    "                                   print every event and packet received on H:PORT\n"
    "  send [--value1 N] [--value2 N] [--value3 N] [--file F] [TIMEOUTS]\n"
    "       [--reconnect FIRST_MS,MAX_MS] HOST PORT\n"
    "                                   send each line of standard input (or F) as a packet\n"
    "TIMEOUTS: --send-timeout MS, --connect-timeout MS, --idle-timeout MS.\n"
    "\n"
    "Run 'norv-ipc COMMAND --help' for the options of a command.\n";

constexpr const char* kListenUsage =
    "Usage: norv-ipc listen [--host H] [--hex] [--send-timeout MS] [--connect-timeout MS]\n"
    "                       [--idle-timeout MS] PORT\n"
    "Listen on H:PORT with a packet channel and print every listen event and every packet\n"
    "(its three values, its length and its payload) as it arrives, one line each.\n"
    "The first line is 'listening on H:P' with the port actually bound: PORT 0 lets the\n"
    "system choose one. Ends cleanly on Ctrl-C (SIGINT) or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --host H   dotted IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 for all)\n"
    "  --hex      print payloads as hex bytes instead of text\n"
    "%s"
    "  --help     print this help\n";

constexpr const char* kSendUsage =
    "Usage: norv-ipc send [--value1 N] [--value2 N] [--value3 N] [--file F]\n"
    "                     [--send-timeout MS] [--connect-timeout MS] [--idle-timeout MS]\n"
    "                     [--reconnect FIRST_MS,MAX_MS] HOST PORT\n"
    "Connect to HOST:PORT (dotted IPv4) and send each line of standard input, or of file F,\n"
    "as one packet (the line without its line end is the payload). Prints one line for\n"
    "every packet sent, then closes the connection.\n"
    "\n"
    "Options:\n"
    "  --value1 N   the packet's value1, 0 .. 18446744073709551615 (default 0)\n"
    "  --value2 N   the packet's value2, 0 .. 4294967295 (default 0)\n"
    "  --value3 N   the packet's value3, 0 .. 65535 (default 0)\n"
    "  --file F     read lines from F instead of standard input\n"
    "%s"
    "  --reconnect FIRST_MS,MAX_MS\n"
    "               make the connection again when it ends, with delays doubling from\n"
    "               FIRST_MS up to MAX_MS (1 .. 2147483647 each, FIRST_MS <= MAX_MS);\n"
    "               later lines go on the new connection (SetReconnect)\n"
    "  --help       print this help\n";

// The options both commands share, inserted into their help at the %s.
constexpr const char* kTimeoutUsage =
    "  --send-timeout MS     a send that cannot go out within MS ms fails (SetSendTimeout)\n"
    "  --connect-timeout MS  a connect gives up after MS ms (SetConnectTimeout)\n"
    "  --idle-timeout MS     end a connection on which nothing arrived for MS ms, and send\n"
    "                        heartbeats to keep it alive meanwhile (SetIdleTimeout)\n"
    "                        MS: 0 .. 2147483647 each; 0 keeps the default\n";

// Listen events and packets arrive on several library threads: one line at a time.
std::mutex g_output;
bool g_hex = false;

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
    }
    return "unknown";
}

// The payload as a quoted C-style string: printable ASCII as is, the rest escaped.
std::string QuotedText(const char* data, uint64_t length) {
    std::string out = "\"";
    for (uint64_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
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

// Accept, receive and heartbeat threads; the event and its text live only for this call.
int PrintEvent(IPCServerListenData1* event) {
    std::lock_guard<std::mutex> hold(g_output);
    std::printf("event %s fd=%d", KindName(event->type), SocketFd(event->socket));
    if (event->tick != 0) {
        std::printf(" tick=%d", event->tick);
    }
    if (event->message != nullptr) {
        std::printf(" text=%s", QuotedText(event->message, std::strlen(event->message)).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

// Dispatch thread; the packet and its payload are ours to free.
int PrintPacket(IPCPacket1* packet) {
    {
        std::lock_guard<std::mutex> hold(g_output);
        if (packet->length == 0 && packet->data == nullptr && packet->value1 == 0 &&
            packet->value2 == 0 && packet->value3 == 0) {
            // Also what a frame of three zero values and no payload looks like.
            std::printf("end of connection fd=%d\n", SocketFd(packet->socket));
        } else {
            std::printf("packet fd=%d value1=%" PRIu64 " value2=%" PRIu32
                        " value3=%u length=%" PRIu64,
                        SocketFd(packet->socket), packet->value1, packet->value2,
                        static_cast<unsigned>(packet->value3), packet->length);
            const char* data = packet->data != nullptr ? packet->data : "";
            if (g_hex) {
                std::printf(" hex=%s\n", HexBytes(data, packet->length).c_str());
            } else {
                std::printf(" text=%s\n", QuotedText(data, packet->length).c_str());
            }
        }
        std::fflush(stdout);
    }
    std::free(packet->data);
    std::free(packet);
    return 0;
}

int Listen(int argc, char** argv) {
    const char* host = "127.0.0.1";
    const char* portText = nullptr;
    Timeouts timeouts;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        int taken = TakeTimeoutOption("listen", argc, argv, &i, &timeouts);
        if (taken < 0) {
            return 1;
        } else if (taken > 0) {
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf(kListenUsage, kTimeoutUsage);
            return 0;
        } else if (arg == "--hex") {
            g_hex = true;
        } else if (arg == "--host") {
            if (++i == argc) {
                return Fail("listen", "--host needs an address");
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

    // Block the signals before the channel starts its threads: they inherit the mask, and the
    // main thread alone takes the signals, with sigwait(). A shell starts background commands
    // with SIGINT ignored: restore the default first so the signal is kept pending.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    norv::IPCPacketChannel channel;
    channel.SetPAsycServerListenCallback(PrintEvent);
    channel.SetPAsycPacketCallback(PrintPacket);
    ApplyTimeouts(channel, timeouts);
    {
        // The accept thread starts inside CreateServer: its first event prints after this line.
        std::lock_guard<std::mutex> hold(g_output);
        errno = 0;
        IPCSocket1* listener = channel.CreateServer(static_cast<int>(port), host);
        if (listener == nullptr) {
            std::string why = errno != 0 ? std::string(": ") + std::strerror(errno) : "";
            return Fail("listen", std::string("cannot listen on ") + host + ":" + portText + why);
        }
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        getsockname(listener->fd, reinterpret_cast<sockaddr*>(&bound), &size);
        std::printf("listening on %s:%d\n", host, ntohs(bound.sin_port));
        std::fflush(stdout);
    }

    int signal = 0;
    sigwait(&stop, &signal);
    channel.Close();
    std::lock_guard<std::mutex> hold(g_output);
    std::printf("stopped (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    return 0;
}

// ---- send ------------------------------------------------------------------------------------

// The caller's thread, for a failed connect: keep the text for the error line.
std::string g_connectError;
// The connection later lines go on: the newest record once --reconnect made one again.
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
    }
    return 0;
}

int Send(int argc, char** argv) {
    uint64_t values[3] = {0, 0, 0};
    const uint64_t limits[3] = {UINT64_MAX, UINT32_MAX, UINT16_MAX};
    const char* file = nullptr;
    const char* positional[2] = {nullptr, nullptr};
    int positionals = 0;
    Timeouts timeouts;
    int reconnectFirst = 0;
    int reconnectMax = 0;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        int taken = TakeTimeoutOption("send", argc, argv, &i, &timeouts);
        if (taken < 0) {
            return 1;
        } else if (taken > 0) {
            continue;
        }
        int value = arg == "--value1" ? 0 : arg == "--value2" ? 1 : arg == "--value3" ? 2 : -1;
        if (arg == "--help" || arg == "-h") {
            std::printf(kSendUsage, kTimeoutUsage);
            return 0;
        } else if (arg == "--reconnect") {
            if (++i == argc || !ParseReconnect(argv[i], &reconnectFirst, &reconnectMax)) {
                return Fail("send", "--reconnect needs FIRST_MS,MAX_MS: 1 .. " +
                                        std::to_string(INT_MAX) + " each, FIRST_MS <= MAX_MS");
            }
        } else if (value >= 0) {
            if (++i == argc || !ParseUnsigned(argv[i], limits[value], &values[value])) {
                return Fail("send", arg + " needs a number 0 .. " + std::to_string(limits[value]));
            }
        } else if (arg == "--file") {
            if (++i == argc) {
                return Fail("send", "--file needs a file name");
            }
            file = argv[i];
        } else if (IsOption(arg)) {
            return Fail("send", "unknown option '" + arg + "' (see norv-ipc send --help)");
        } else if (positionals < 2) {
            positional[positionals++] = argv[i];
        } else {
            return Fail("send", "unexpected argument '" + arg + "'");
        }
    }
    if (positionals < 2) {
        return Fail("send", "missing HOST and PORT (see norv-ipc send --help)");
    }
    const char* host = positional[0];
    uint64_t port = 0;
    if (!ValidHost(host)) {
        return Fail("send", std::string("bad host '") + host + "': expected dotted IPv4");
    }
    if (!ParseUnsigned(positional[1], 65535, &port) || port == 0) {
        return Fail("send", std::string("bad port '") + positional[1] + "': expected 1 .. 65535");
    }
    FILE* input = stdin;
    if (file != nullptr) {
        input = std::fopen(file, "rb");
        if (input == nullptr) {
            return Fail("send", std::string("cannot open '") + file + "': " + std::strerror(errno));
        }
    }

    norv::IPCPacketChannel channel;
    channel.SetPAsycServerListenCallback(KeepConnectError);
    ApplyTimeouts(channel, timeouts);
    channel.SetReconnect(reconnectFirst, reconnectMax);
    IPCSocket1* connection = channel.CreateClient(static_cast<int>(port), host);
    if (connection == nullptr) {
        std::string why = g_connectError.empty() ? "" : ": " + g_connectError;
        if (input != stdin) {
            std::fclose(input);
        }
        return Fail("send", std::string("cannot connect to ") + host + ":" + positional[1] + why);
    }

    char* line = nullptr;
    size_t capacity = 0;
    ssize_t read = 0;
    long sent = 0;
    int status = 0;
    while ((read = getline(&line, &capacity, input)) >= 0) {
        size_t length = static_cast<size_t>(read);
        if (length > 0 && line[length - 1] == '\n') {
            --length;
        }
        if (length > 0 && line[length - 1] == '\r') {
            --length;
        }
        IPCPacket1 packet{};
        packet.value1 = values[0];
        packet.value2 = static_cast<uint32_t>(values[1]);
        packet.value3 = static_cast<uint16_t>(values[2]);
        packet.data = length > 0 ? line : nullptr;
        packet.length = length;
        IPCSocket1* newest = g_connection.load();
        packet.socket = newest != nullptr ? newest : connection;
        if (!channel.WritePacket(&packet)) {
            status = Fail("send", "sending failed after " + std::to_string(sent) + " packet(s)");
            break;
        }
        ++sent;
        std::printf("sent value1=%" PRIu64 " value2=%" PRIu64 " value3=%" PRIu64
                    " length=%zu text=%s\n",
                    values[0], values[1], values[2], length, QuotedText(line, length).c_str());
    }
    std::free(line);
    if (input != stdin) {
        std::fclose(input);
    }
    std::printf("%ld packet(s) sent to %s:%s\n", sent, host, positional[1]);
    std::fflush(stdout);
    channel.Close();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fputs(kToolUsage, stderr);
        return 1;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kToolUsage, stdout);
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
