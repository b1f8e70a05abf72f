// The help texts of the tool and of its two commands. The man page (norv-ipc.1) says the same;
// the tool test compares the two.
#include "usage.h"

#include <cstdio>

namespace norv_tool {

namespace {

// Holds the help as string constants and prints it by joining blocks, so that options shared by
// both commands are written once. The tool's own help is complete in one constant, handed out
// through kToolUsage for a caller to print. The help of listen and of send is a printf format with
// one %s, where the shared timeout options go. The TLS block follows both, and the admission block
// follows listen's alone. Nothing is computed from the option parser: names, defaults and ranges
// are plain text and have to be kept in step with it by hand.
constexpr const char* kToolUsageText =
    "Usage: norv-ipc COMMAND [OPTIONS] ...\n"
    "See and make traffic of the norv_ipc packet protocol (TCP over IPv4 or IPv6, or Unix\n"
    "sockets), or move files with it.\n"
    "\n"
    "Commands:\n"
    "  listen [--host H] [--hex | --raw] [--count N] [--once] [--quiet | --verbose]\n"
    "         [--stats SECONDS] [TIMEOUTS] PORT | ENDPOINT\n"
    "                                   print every event and packet received on H:PORT\n"
    "  send [--value1 N] [--value2 N] [--value3 N] [--file F] [--raw [--chunk N]] [--quiet]\n"
    "       [--progress] [--stats] [TIMEOUTS] [--reconnect FIRST_MS,MAX_MS]\n"
    "       HOST PORT | ENDPOINT\n"
    "                                   send each line of standard input (or F) as a packet\n"
    "TIMEOUTS: --send-timeout MS, --connect-timeout MS, --idle-timeout MS.\n"
    "ENDPOINT: HOST:PORT, [IPV6]:PORT, localhost:PORT, unix:PATH or unix:@NAME.\n"
    "\n"
    "Options:\n"
    "  --help     print this help\n"
    "  --version  print the version of the norv_ipc library in use\n"
    "\n"
    "Run 'norv-ipc COMMAND --help' for the options of a command.\n";

// This text is a printf format, not a plain string. Its single %s takes kTimeoutUsage, so the
// timeouts appear inside the options list, just before --help. A percent sign meant for the reader
// would have to be written %%, and a second conversion would need another argument in
// PrintListenHelp. The options also stand in short form in kToolUsageText, so a change to one of
// them may be needed in both places. The upper limit of --count is 2^64 - 1, the largest unsigned
// 64-bit number, and that of --stats is 86400 seconds, one day.
constexpr const char* kListenUsage =
    "Usage: norv-ipc listen [--host H] [--hex | --raw] [--count N] [--once]\n"
    "                       [--quiet | --verbose] [--stats SECONDS] [--send-timeout MS]\n"
    "                       [--connect-timeout MS] [--idle-timeout MS] PORT | ENDPOINT\n"
    "Listen on H:PORT (or on ENDPOINT: HOST:PORT, [IPV6]:PORT, unix:PATH, unix:@NAME) with a\n"
    "packet channel and print every listen event and every packet\n"
    "(its three values, its length and its payload) as it arrives, one line each; payloads\n"
    "longer than 256 bytes are cut, with their length shown. A connection's end, as the\n"
    "library reports it, prints 'end of connection fd=N'.\n"
    "The first line is 'listening on H:P' with the port actually bound: PORT 0 lets the\n"
    "system choose one. Ends cleanly on Ctrl-C (SIGINT) or SIGTERM; ends with status 1 and\n"
    "a message when its output cannot be written (a closed pipe).\n"
    "\n"
    "Options:\n"
    "  --host H   address to listen on: IPv4, IPv6, a host name, unix:PATH or unix:@NAME\n"
    "             (default 127.0.0.1; 0.0.0.0 for all IPv4, :: for both families)\n"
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
    "  --stats SECONDS  every SECONDS (1 .. 86400), print each connection's counters and\n"
    "             the channel's totals (GetConnectionStats, GetChannelStats) with the other\n"
    "             lines: a table on a terminal, else one JSON object a line, a\n"
    "             {\"connection\":FD,...} per connection and then {\"channel\":{...}}\n"
    "%s"
    "  --help     print this help\n";

// A printf format like kListenUsage, with the same rules: one %s for kTimeoutUsage, here placed
// before --reconnect, and %% for a literal percent sign. Line breaks in the output come only from
// \n, not from the way the literals are split: the one ending in "or of " has none, so "file F,"
// continues the same line. The ranges of the three values are those of unsigned 64, 32 and 16 bit
// numbers: 65535 is 2^16 - 1 for value3. The reconnect delays end at 2147483647, which is 2^31 -
// 1.
constexpr const char* kSendUsage =
    "Usage: norv-ipc send [--value1 N] [--value2 N] [--value3 N] [--file F] [--raw [--chunk N]]\n"
    "                     [--quiet] [--progress] [--stats] [--send-timeout MS]\n"
    "                     [--connect-timeout MS]\n"
    "                     [--idle-timeout MS] [--reconnect FIRST_MS,MAX_MS]\n"
    "                     [--queue BYTES] HOST PORT | ENDPOINT\n"
    "Connect to HOST:PORT (an IPv4 or IPv6 address or a host name; or ENDPOINT:\n"
    "HOST:PORT, [IPV6]:PORT, unix:PATH, unix:@NAME) and send each line of standard input, or of "
    "file F,\n"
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
    "  --stats      at the end, once the connection is closed, print its counters and the\n"
    "               channel's totals to standard output: a table and the end's reason on a\n"
    "               terminal, else a {\"connection\":FD,...} and a {\"channel\":{...}} line\n"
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

// The TLS options, printed after the help of each command, and the admission options, after
// listen's.
constexpr const char* kTlsUsage =
    "TLS (SetTls; any of these turns it on, files are PEM):\n"
    "  --tls-cert F           this side's certificate chain (a listener needs one)\n"
    "  --tls-key F            its private key\n"
    "  --tls-ca F             trust anchors for the peer's certificate (default: the system's,\n"
    "                         for a side without --tls-cert only; F = system: the system's)\n"
    "  --tls-verify V         none, optional or required (default): how the peer's certificate\n"
    "                         is checked; a listener with required wants client certificates\n"
    "  --tls-name NAME        send: the name the server's certificate must carry (and SNI);\n"
    "                         default: its address\n";
// Kept apart from the TLS block because only listen takes these options; PrintSendHelp leaves them
// out. The text is passed to printf as an argument, so a percent sign could stand in it as it is.
constexpr const char* kAdmissionUsage =
    "Admission (listen):\n"
    "  --allow LIST           only peers in LIST may come in: IPv4 addresses and CIDR blocks,\n"
    "                         comma-separated (SetPeerFilter)\n"
    "  --max-connections N    at most N connections at once (SetConnectionLimits)\n"
    "  --max-per-address N    at most N connections from one address\n";

}  // namespace

// Copies only the pointer; the text itself is the literal above and lives as long as the program.
// The initializer is a constant expression, so the value is in place before any dynamic
// initialization runs. Unlike the formats of the two commands, this text has no %s to fill and is
// complete as it stands.
const char* const kToolUsage = kToolUsageText;

// Writes the listen help to standard output in two steps, and their order is the order the reader
// sees: usage and options with the timeouts inside, then TLS, then admission. Each block ends with
// its own newline, so the next one starts on a fresh line without a separator.
void PrintListenHelp() {
    // The format and its argument belong together: with the argument gone, the %s in kListenUsage
    // would make printf read a value that was never passed.
    std::printf(kListenUsage, kTimeoutUsage);
    // These blocks go through "%s%s" rather than serving as formats, so nothing in them is taken
    // as a conversion.
    std::printf("%s%s", kTlsUsage, kAdmissionUsage);
}

// The counterpart for send, built the same way from its own format and the same two shared blocks.
// An option added to kTimeoutUsage or kTlsUsage therefore shows up in the help of both commands at
// once; one that only a single command takes belongs in that command's format or, like --tls-name,
// must say so in its text.
void PrintSendHelp() {
    std::printf(kSendUsage, kTimeoutUsage);
    // Nothing follows the TLS block here, since the admission options concern incoming
    // connections.
    std::printf("%s", kTlsUsage);
}

}  // namespace norv_tool
