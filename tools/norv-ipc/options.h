// The command lines of `norv-ipc listen` and `norv-ipc send`, read into the settings each
// command runs with. Parsing only checks what can be checked without the system (numbers,
// ranges, addresses, options that exclude each other); opening files, listening and connecting
// are the commands' own.
#pragma once

#include <norv/ipc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norv_tool {

// --send-timeout, --connect-timeout and --idle-timeout in milliseconds (0: not given, which
// keeps the library's default).
struct Timeouts {
    int send = 0;
    int connect = 0;
    int idle = 0;
};

// --tls-cert, --tls-key, --tls-ca, --tls-verify and --tls-name; given: any of them was, which
// turns TLS on (SetTls).
struct TlsFlags {
    bool given = false;
    norv::IPCTlsOptions options;
};

// The settings of listen.
struct ListenOptions {
    std::string host = "127.0.0.1";  // --host, or HOST of HOST:PORT (see IsHostText).
    std::string portText;            // PORT as given, for the lines that name it.
    int port = 0;                    // 0 .. 65535; 0 lets the system choose.
    bool hex = false;                // --hex: payloads as hex bytes.
    bool raw = false;                // --raw: payload bytes alone on standard output.
    bool quiet = false;              // --quiet: no listen events.
    bool verbose = false;            // --verbose: the routine events too.
    bool once = false;               // --once: end when the first connection ends.
    uint64_t count = 0;              // --count: end after this many packets; 0: no limit.
    Timeouts timeouts;
    TlsFlags tls;
    std::string allow;       // --allow: the peer filter; "" lets everyone in.
    int maxConnections = 0;  // --max-connections; 0: no limit.
    int maxPerAddress = 0;   // --max-per-address; 0: no limit.
    int statsSeconds = 0;    // --stats: the counters every this many seconds; 0: none.
};

// The settings of send.
struct SendOptions {
    std::string host;                 // HOST (see IsHostText).
    std::string portText;             // PORT as given, for the lines that name it.
    int port = 0;                     // 1 .. 65535.
    uint64_t values[3] = {0, 0, 0};   // --value1, --value2, --value3 (within their widths).
    bool value1Given = false;         // --value1 was given: an empty packet keeps it.
    bool raw = false;                 // --raw: the input's bytes as they are.
    uint64_t chunk = 0;               // --chunk: packets of this many bytes; 0: one packet.
    bool quiet = false;               // --quiet: only the count at the end.
    bool progress = false;            // --progress: bytes and rate on standard error.
    std::optional<std::string> file;  // --file: read from it instead of standard input.
    Timeouts timeouts;
    TlsFlags tls;
    int reconnectFirst = 0;  // --reconnect FIRST_MS,MAX_MS; both 0: no reconnect.
    int reconnectMax = 0;
    uint64_t queue = 0;  // --queue: the send queue's size in bytes; 0: no queue.
    bool stats = false;  // --stats: the connection's counters and the channel's at the end.
};

enum class Parsed {
    kRun,    // The settings are complete: run the command.
    kHelp,   // --help or -h came before any error: print the command's help, status 0.
    kError,  // *error says what is wrong: print it, status 1.
};

// Read the arguments after "listen" or "send" from left to right; the first error or --help
// ends the reading. *options is filled in as far as the arguments went; *error is set for
// kError alone, as the text after "norv-ipc listen: " or "norv-ipc send: ".
Parsed ParseListen(const std::vector<std::string>& args, ListenOptions* options,
                   std::string* error);
Parsed ParseSend(const std::vector<std::string>& args, SendOptions* options, std::string* error);

// A host the library takes: an IPv4 or IPv6 address (bare, with a scope "%eth0", or in
// brackets), a host name, "unix:PATH" or "unix:@NAME".
bool IsHostText(const std::string& host);

// Splits an endpoint "HOST:PORT", "[V6]:PORT", "unix:PATH" or "unix:@NAME" (no port: "0") into
// its host and port texts; false when text is none of them.
bool SplitEndpoint(const std::string& text, std::string* host, std::string* port);

// How the lines name host and port: "HOST:PORT", "[V6]:PORT", or the Unix socket alone.
std::string EndpointText(const std::string& host, const std::string& port);

}  // namespace norv_tool
