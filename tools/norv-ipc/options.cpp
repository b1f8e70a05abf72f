// Reading the command lines of listen and send (options.h): each command's options are rows of
// one table (the rows both commands share, then the command's own), read by one loop; then the
// checks that need the whole line.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "platform.h"

namespace norv_tool {

namespace {

// Unsigned decimal without sign, spaces or trailing characters, at most max.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    // strtoull() would skip leading spaces and accept a sign, turning "-1" into a huge positive
    // number, so the first character must be a digit before it is called.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    // strtoull() sets errno on overflow but leaves it alone on success, so a value left over from
    // an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    // Overflow shows in errno, trailing text in end and the range in max. "12x" stops at the 'x'
    // and is refused, and "70000" with max 65535 parses but is too large. *value is written only
    // after all three checks, so a refused text leaves the caller's number as it was.
    if (errno != 0 || *end != '\0' || parsed > max) {
        return false;
    }
    *value = parsed;
    return true;
}

// "-x" and "--x" are options; "-1" is a (bad) number.
bool IsOption(const std::string& arg) {
    // A lone "-" is too short to be an option and "-1" has a digit second, so both go on as
    // positional arguments and are refused later by the port or host check.
    return arg.size() > 1 && arg[0] == '-' && (arg[1] < '0' || arg[1] > '9');
}

// "FIRST,MAX": two numbers 1 .. INT_MAX, FIRST <= MAX.
bool ParseReconnect(const std::string& text, int* first, int* most) {
    // The split is at the first comma. "100,5000" gives 100 and 5000; "1,2,3" leaves "2,3" for the
    // second number, which ParseUnsigned refuses at its comma.
    size_t comma = text.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    uint64_t a = 0;
    uint64_t b = 0;
    // MAX needs no zero test of its own: FIRST is at least 1 and may not exceed MAX. Both outputs
    // stay untouched unless the whole pair is good.
    if (!ParseUnsigned(text.substr(0, comma), INT_MAX, &a) ||
        !ParseUnsigned(text.substr(comma + 1), INT_MAX, &b) || a == 0 || a > b) {
        return false;
    }
    *first = static_cast<int>(a);
    *most = static_cast<int>(b);
    return true;
}

// One option of a command line: its name, whether a value follows it, and what taking it does.
// The rows of a command are read by ReadArguments; the builders below make the usual kinds.
struct Flag {
    std::string name;
    bool help = false;        // --help or -h: ends the reading with kHelp.
    bool takesValue = false;  // The next argument is its value, whatever it looks like.
    std::string missing;      // The error when the arguments end before the value.
    std::string bad;          // The error when take refuses the value.
    // Stores the value ("" for an option without one); false refuses it.
    std::function<bool(const std::string& value)> take;
};

// An option without a value that sets *on.
Flag Switch(const char* name, bool* on) {
    return Flag{name, false, false, "", "", [on](const std::string&) {
                    *on = true;
                    return true;
                }};
}

// --help or -h.
Flag Help(const char* name) {
    return Flag{name, true, false, "", "", nullptr};
}

// An option whose value is taken as it is ("missing WHAT after NAME" when it is not there).
// Slot: std::string or std::optional<std::string>.
template <typename Slot>
Flag Text(const char* name, const char* what, Slot* slot) {
    return Flag{name,
                false,
                true,
                std::string("missing ") + what + " after " + name,
                "",
                [slot](const std::string& value) {
                    *slot = value;
                    return true;
                }};
}

// An option whose value is a number min .. max ("NAME needs WHAT MIN .. MAX" when it is missing
// or outside). Slot: int or uint64_t, wide enough for max.
template <typename Slot>
Flag Number(const char* name, const char* what, uint64_t min, uint64_t max, Slot* slot) {
    std::string refusal = std::string(name) + " needs " + what + " " + std::to_string(min) +
                          " .. " + std::to_string(max);
    return Flag{name, false, true, refusal, refusal, [min, max, slot](const std::string& text) {
                    uint64_t value = 0;
                    if (!ParseUnsigned(text, max, &value)) {
                        return false;
                    }
                    *slot = static_cast<Slot>(value);
                    return value >= min;
                }};
}

// The flag, which also sets *given when it is taken (before its value is checked).
Flag Marking(Flag flag, bool* given) {
    flag.take = [given, take = std::move(flag.take)](const std::string& value) {
        *given = true;
        return take(value);
    };
    return flag;
}

// The options listen and send share: --help, --raw, --quiet, the timeouts and TLS. raw and quiet
// are the command's own fields of those names.
std::vector<Flag> SharedFlags(Timeouts* timeouts, TlsFlags* tls, bool* raw, bool* quiet) {
    norv::IPCTlsOptions* options = &tls->options;
    Flag verify{"--tls-verify",
                false,
                true,
                "missing value after --tls-verify",
                "--tls-verify needs none, optional or required",
                [options](const std::string& v) {
                    int mode = v == "none"       ? norv::kTlsVerifyNone
                               : v == "optional" ? norv::kTlsVerifyOptional
                               : v == "required" ? norv::kTlsVerifyRequired
                                                 : -1;
                    if (mode < 0) {
                        return false;
                    }
                    options->verifyPeer = mode;
                    return true;
                }};
    return {
        Help("--help"),
        Help("-h"),
        Switch("--raw", raw),
        Switch("--quiet", quiet),
        Number("--send-timeout", "milliseconds", 0, INT_MAX, &timeouts->send),
        Number("--connect-timeout", "milliseconds", 0, INT_MAX, &timeouts->connect),
        Number("--idle-timeout", "milliseconds", 0, INT_MAX, &timeouts->idle),
        Marking(Text("--tls-cert", "value", &options->certificateFile), &tls->given),
        Marking(Text("--tls-key", "value", &options->keyFile), &tls->given),
        Marking(Text("--tls-ca", "value", &options->caFile), &tls->given),
        Marking(Text("--tls-name", "value", &options->serverName), &tls->given),
        Marking(std::move(verify), &tls->given),
    };
}

// Reads args by the rows of flags: the first error or --help ends the reading; arguments that are
// not options go to *positional, at most most of them. command names the command in the error
// of an unknown option.
Parsed ReadArguments(const std::vector<std::string>& args, const std::vector<Flag>& flags,
                     size_t most, const char* command, std::vector<std::string>* positional,
                     std::string* error) {
    for (size_t at = 0; at < args.size(); ++at) {
        const std::string& arg = args[at];
        auto row = std::find_if(flags.begin(), flags.end(),
                                [&arg](const Flag& candidate) { return candidate.name == arg; });
        const Flag* flag = row == flags.end() ? nullptr : &*row;
        if (flag != nullptr && flag->help) {
            return Parsed::kHelp;
        } else if (flag != nullptr) {
            if (flag->takesValue && at + 1 >= args.size()) {
                *error = flag->missing;
                return Parsed::kError;
            }
            if (!flag->take(flag->takesValue ? args[++at] : std::string())) {
                *error = flag->bad;
                return Parsed::kError;
            }
        } else if (IsOption(arg)) {
            *error = "unknown option '" + arg + "' (see norv-ipc " + command + " --help)";
            return Parsed::kError;
        } else if (positional->size() < most) {
            positional->push_back(arg);
        } else {
            *error = "unexpected argument '" + arg + "'";
            return Parsed::kError;
        }
    }
    return Parsed::kRun;
}

// Sets *error and returns kError, for the one-line failures of the readers below.
Parsed Refuse(std::string* error, std::string text) {
    *error = std::move(text);
    return Parsed::kError;
}

bool IsUnixHost(const std::string& host) {
    return host.compare(0, 5, "unix:") == 0;
}

bool IsNameLabelChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
}

// A host name's form: labels of letters, digits, '-' and '_', the last not all digits.
bool IsHostName(const std::string& text) {
    std::string name = text;
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    size_t label = 0;
    bool digits = true;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            digits = true;
        } else if (!IsNameLabelChar(c) || ++label > 63) {
            return false;
        } else {
            digits = digits && c >= '0' && c <= '9';
        }
    }
    return label != 0 && !digits;
}

// An IPv6 address, with an optional scope after '%'.
bool IsIPv6Host(const std::string& text) {
    const size_t scope = text.find('%');
    if (scope != std::string::npos && scope + 1 == text.size()) {
        return false;
    }
    return IsIPv6Literal(text.substr(0, scope).c_str());
}

Parsed BadHost(std::string* error, const std::string& host) {
    return Refuse(error, "bad host '" + host +
                             "': expected an IPv4 or IPv6 address, a host name, unix:PATH or "
                             "unix:@NAME");
}

}  // namespace

bool IsHostText(const std::string& host) {
    if (IsUnixHost(host)) {
        return host.size() > 5 && host != "unix:@";
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return IsIPv6Host(host.substr(1, host.size() - 2));
    }
    return IsDottedIPv4(host.c_str()) || IsIPv6Host(host) || IsHostName(host);
}

bool SplitEndpoint(const std::string& text, std::string* host, std::string* port) {
    if (IsUnixHost(text)) {
        *host = text;
        *port = "0";
        return IsHostText(text);
    }
    size_t colon;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            return false;
        }
        colon = close + 1;
    } else {
        // One colon only: a bare IPv6 address has several, and needs its brackets here.
        colon = text.find(':');
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
            return false;
        }
    }
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    return !host->empty() && !port->empty();
}

std::string EndpointText(const std::string& host, const std::string& port) {
    if (IsUnixHost(host)) {
        return host;
    }
    if (host.find(':') != std::string::npos && host.front() != '[') {
        return "[" + host + "]:" + port;
    }
    return host + ":" + port;
}

Parsed ParseListen(const std::vector<std::string>& args, ListenOptions* options,
                   std::string* error) {
    std::vector<Flag> flags =
        SharedFlags(&options->timeouts, &options->tls, &options->raw, &options->quiet);
    flags.insert(flags.end(),
                 {
                     Text("--host", "address", &options->host),
                     Switch("--hex", &options->hex),
                     Switch("--verbose", &options->verbose),
                     Switch("--once", &options->once),
                     Number("--count", "a number of packets", 1, UINT64_MAX, &options->count),
                     Text("--allow", "LIST", &options->allow),
                     Number("--max-connections", "a number", 0, INT_MAX, &options->maxConnections),
                     Number("--max-per-address", "a number", 0, INT_MAX, &options->maxPerAddress),
                     Number("--stats", "seconds", 1, 86400, &options->statsSeconds),
                 });
    std::vector<std::string> positional;  // PORT.
    Parsed parsed = ReadArguments(args, flags, 1, "listen", &positional, error);
    if (parsed != Parsed::kRun) {
        return parsed;
    }
    if (options->raw && options->hex) {
        return Refuse(error, "--raw and --hex exclude each other");
    }
    if (options->quiet && options->verbose) {
        return Refuse(error, "--quiet and --verbose exclude each other");
    }
    if (positional.empty()) {
        return Refuse(error, "missing PORT (see norv-ipc listen --help)");
    }
    options->portText = positional[0];
    // PORT alone (with --host), or the whole endpoint: HOST:PORT, [V6]:PORT, unix:PATH.
    std::string host;
    std::string portText;
    if (SplitEndpoint(positional[0], &host, &portText)) {
        options->host = host;
        options->portText = portText;
    }
    uint64_t port = 0;
    if (!ParseUnsigned(options->portText, 65535, &port)) {
        return Refuse(error, "bad port '" + options->portText + "': expected 0 .. 65535");
    }
    options->port = static_cast<int>(port);
    if (!IsHostText(options->host)) {
        return BadHost(error, options->host);
    }
    return Parsed::kRun;
}

Parsed ParseSend(const std::vector<std::string>& args, SendOptions* options, std::string* error) {
    std::vector<Flag> flags =
        SharedFlags(&options->timeouts, &options->tls, &options->raw, &options->quiet);
    std::string reconnectRefusal = "--reconnect needs FIRST_MS,MAX_MS: 1 .. " +
                                   std::to_string(INT_MAX) + " each, FIRST_MS <= MAX_MS";
    Flag reconnect{"--reconnect",
                   false,
                   true,
                   reconnectRefusal,
                   reconnectRefusal,
                   [options](const std::string& text) {
                       return ParseReconnect(text, &options->reconnectFirst,
                                             &options->reconnectMax);
                   }};
    flags.insert(flags.end(),
                 {
                     Text("--file", "file name", &options->file),
                     Switch("--progress", &options->progress),
                     Switch("--stats", &options->stats),
                     Number("--chunk", "a number of bytes", 1, UINT64_MAX, &options->chunk),
                     Number("--queue", "a number of bytes", 1, UINT64_MAX, &options->queue),
                     Marking(Number("--value1", "a number", 0, UINT64_MAX, &options->values[0]),
                             &options->value1Given),
                     Number("--value2", "a number", 0, UINT32_MAX, &options->values[1]),
                     Number("--value3", "a number", 0, UINT16_MAX, &options->values[2]),
                     std::move(reconnect),
                 });
    std::vector<std::string> positional;  // HOST and PORT.
    Parsed parsed = ReadArguments(args, flags, 2, "send", &positional, error);
    if (parsed != Parsed::kRun) {
        return parsed;
    }
    if (positional.empty()) {
        return Refuse(error, "missing HOST and PORT (see norv-ipc send --help)");
    }
    std::string endpointHost;
    std::string endpointPort;
    if (positional.size() == 1 && SplitEndpoint(positional[0], &endpointHost, &endpointPort)) {
        positional = {endpointHost, endpointPort};
    }
    if (positional.size() == 1) {
        // "send --file 127.0.0.1 5000" forgot the file name: say where the host went.
        std::string took =
            options->file ? "; --file took '" + *options->file + "' as its file name" : "";
        return Refuse(error, "missing PORT after HOST '" + positional[0] + "'" + took +
                                 " (see norv-ipc send --help)");
    }
    if (options->chunk != 0 && !options->raw) {
        return Refuse(error, "--chunk cuts the input of --raw: add --raw");
    }
    options->host = positional[0];
    options->portText = positional[1];
    if (!IsHostText(options->host)) {
        return BadHost(error, options->host);
    }
    uint64_t port = 0;
    // A Unix socket has no port: its 0 stands.
    if (!ParseUnsigned(options->portText, 65535, &port) ||
        (port == 0 && !IsUnixHost(options->host))) {
        return Refuse(error, "bad port '" + options->portText + "': expected 1 .. 65535");
    }
    options->port = static_cast<int>(port);
    return Parsed::kRun;
}

}  // namespace norv_tool
