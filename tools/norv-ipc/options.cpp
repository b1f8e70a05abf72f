// Reading the command lines of listen and send (options.h): each argument in turn, the options
// both commands share first, then the command's own, then the checks that need all of them.
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

// How an argument was taken by one of the readers of the shared options.
enum class Taken {
    kNo,     // Not one of its options.
    kYes,    // Taken, with its value.
    kError,  // One of its options, with a missing or bad value: *error says which.
};

// The reading position in the arguments of one command.
class ArgReader {
  public:
    explicit ArgReader(const std::vector<std::string>& args) : args_(args) {}

    // Next() does not check the end itself, so a caller must see Done() return false first.
    // Value() makes that check and returns null instead.
    bool Done() const { return at_ >= args_.size(); }
    // The argument at the position, and the position moved past it.
    const std::string& Next() { return args_[at_++]; }
    // The value after an option, or null when the arguments end there.
    const std::string* Value() { return Done() ? nullptr : &args_[at_++]; }

  private:
    // Held by reference: the vector must outlive the reader and stay unchanged, because the
    // references and pointers handed out by Next() and Value() point into it.
    const std::vector<std::string>& args_;
    size_t at_ = 0;
};

// --send-timeout, --connect-timeout and --idle-timeout with their values.
Taken TakeTimeoutOption(const std::string& arg, ArgReader& reader, Timeouts* timeouts,
                        std::string* error) {
    int* slot = arg == "--send-timeout"      ? &timeouts->send
                : arg == "--connect-timeout" ? &timeouts->connect
                : arg == "--idle-timeout"    ? &timeouts->idle
                                             : nullptr;
    // Returns before Value() is called, so the position has not moved and the next reader sees the
    // same argument with its value still ahead.
    if (slot == nullptr) {
        return Taken::kNo;
    }
    // The value is whatever comes next, even if it looks like an option: "--send-timeout --raw"
    // takes "--raw" as the number and fails on it.
    const std::string* text = reader.Value();
    uint64_t value = 0;
    if (text == nullptr || !ParseUnsigned(*text, INT_MAX, &value)) {
        *error = arg + " needs milliseconds 0 .. " + std::to_string(INT_MAX);
        return Taken::kError;
    }
    *slot = static_cast<int>(value);
    return Taken::kYes;
}

// The TLS options with their values.
Taken TakeTlsOption(const std::string& arg, ArgReader& reader, TlsFlags* tls, std::string* error) {
    std::string* slot = arg == "--tls-cert"   ? &tls->options.certificateFile
                        : arg == "--tls-key"  ? &tls->options.keyFile
                        : arg == "--tls-ca"   ? &tls->options.caFile
                        : arg == "--tls-name" ? &tls->options.serverName
                                              : nullptr;
    // --tls-verify has no string to fill, so its slot is null as well; it must be told apart by
    // name or it would be passed on as unknown.
    if (slot == nullptr && arg != "--tls-verify") {
        return Taken::kNo;
    }
    const std::string* value = reader.Value();
    if (value == nullptr) {
        *error = "missing value after " + arg;
        return Taken::kError;
    }
    // Any TLS option sets this, even --tls-verify none. ApplyTls calls SetTls only when it is set,
    // so without it the options read here would be silently dropped.
    tls->given = true;
    if (slot != nullptr) {
        *slot = *value;
    } else if (*value == "none") {
        tls->options.verifyPeer = norv::kTlsVerifyNone;
    } else if (*value == "optional") {
        tls->options.verifyPeer = norv::kTlsVerifyOptional;
    } else if (*value == "required") {
        tls->options.verifyPeer = norv::kTlsVerifyRequired;
    } else {
        *error = "--tls-verify needs none, optional or required";
        return Taken::kError;
    }
    return Taken::kYes;
}

// The options both commands take: the timeouts and TLS.
Taken TakeSharedOption(const std::string& arg, ArgReader& reader, Timeouts* timeouts, TlsFlags* tls,
                       std::string* error) {
    // An error counts as taken too: it is returned at once with its message, and the TLS reader is
    // asked only when the timeout reader did not know the argument.
    Taken taken = TakeTimeoutOption(arg, reader, timeouts, error);
    return taken != Taken::kNo ? taken : TakeTlsOption(arg, reader, tls, error);
}

// Sets *error and returns kError, for the one-line failures of the readers below.
Parsed Refuse(std::string* error, std::string text) {
    *error = std::move(text);
    return Parsed::kError;
}

}  // namespace

// Fills *options while it reads, so after kHelp or kError they may be half set; main uses them
// only on kRun. A repeated option overwrites its earlier value. Checks that involve several
// options, or the port and host, wait until the loop is over, so the order of the arguments does
// not matter to them.
Parsed ParseListen(const std::vector<std::string>& args, ListenOptions* options,
                   std::string* error) {
    ArgReader reader(args);
    bool portGiven = false;
    while (!reader.Done()) {
        const std::string& arg = reader.Next();
        Taken taken = TakeSharedOption(arg, reader, &options->timeouts, &options->tls, error);
        if (taken == Taken::kError) {
            return Parsed::kError;
        } else if (taken == Taken::kYes) {
            continue;
        }
        // Help wins over whatever follows it, but not over an error before it: "--help --bogus"
        // shows the help, while "--bogus --help" is refused.
        if (arg == "--help" || arg == "-h") {
            return Parsed::kHelp;
        } else if (arg == "--allow") {
            // Only the presence of a value is checked here; the list itself is judged by
            // SetPeerFilter in RunListen, which reports a bad one.
            const std::string* list = reader.Value();
            if (list == nullptr) {
                return Refuse(error, "missing LIST after --allow");
            }
            options->allow = *list;
        } else if (arg == "--max-connections" || arg == "--max-per-address") {
            int* slot =
                arg == "--max-connections" ? &options->maxConnections : &options->maxPerAddress;
            const std::string* text = reader.Value();
            uint64_t value = 0;
            if (text == nullptr || !ParseUnsigned(*text, INT_MAX, &value)) {
                return Refuse(error, arg + " needs a number 0 .. " + std::to_string(INT_MAX));
            }
            *slot = static_cast<int>(value);
        } else if (arg == "--hex") {
            options->hex = true;
        } else if (arg == "--raw") {
            options->raw = true;
        } else if (arg == "--quiet") {
            options->quiet = true;
        } else if (arg == "--verbose") {
            options->verbose = true;
        } else if (arg == "--once") {
            options->once = true;
        } else if (arg == "--count") {
            const std::string* text = reader.Value();
            // Zero is refused because the listener reads a count of 0 as no limit; "--count 0"
            // would otherwise run until a signal.
            if (text == nullptr || !ParseUnsigned(*text, UINT64_MAX, &options->count) ||
                options->count == 0) {
                return Refuse(
                    error, "--count needs a number of packets 1 .. " + std::to_string(UINT64_MAX));
            }
        } else if (arg == "--host") {
            const std::string* host = reader.Value();
            if (host == nullptr) {
                return Refuse(error, "missing address after --host");
            }
            options->host = *host;
        } else if (IsOption(arg)) {
            // Must come before the port branch, or a mistyped option would be taken as PORT and
            // reported as a bad port.
            return Refuse(error, "unknown option '" + arg + "' (see norv-ipc listen --help)");
        } else if (!portGiven) {
            options->portText = arg;
            portGiven = true;
        } else {
            return Refuse(error, "unexpected argument '" + arg + "'");
        }
    }
    if (options->raw && options->hex) {
        return Refuse(error, "--raw and --hex exclude each other");
    }
    if (options->quiet && options->verbose) {
        return Refuse(error, "--quiet and --verbose exclude each other");
    }
    if (!portGiven) {
        return Refuse(error, "missing PORT (see norv-ipc listen --help)");
    }
    uint64_t port = 0;
    // Port 0 is allowed here: the system then picks a free port, and Listener::Start prints the
    // one actually bound.
    if (!ParseUnsigned(options->portText, 65535, &port)) {
        return Refuse(error, "bad port '" + options->portText + "': expected 0 .. 65535");
    }
    options->port = static_cast<int>(port);
    if (!IsDottedIPv4(options->host.c_str())) {
        return Refuse(error, "bad host '" + options->host + "': expected dotted IPv4");
    }
    return Parsed::kRun;
}

// Works like ParseListen, but collects up to two positional arguments and interprets them after
// the loop, so options may stand before, between or after HOST and PORT.
Parsed ParseSend(const std::vector<std::string>& args, SendOptions* options, std::string* error) {
    // The largest --value1, --value2 and --value3, in that order, for fields of 64, 32 and 16
    // bits.
    const uint64_t limits[3] = {UINT64_MAX, UINT32_MAX, UINT16_MAX};
    std::vector<std::string> positional;  // HOST and PORT.
    ArgReader reader(args);
    while (!reader.Done()) {
        const std::string& arg = reader.Next();
        Taken taken = TakeSharedOption(arg, reader, &options->timeouts, &options->tls, error);
        if (taken == Taken::kError) {
            return Parsed::kError;
        } else if (taken == Taken::kYes) {
            continue;
        }
        // The index into both limits and options->values, or -1 for any other argument. "--value2"
        // gives 1, so its number may be at most UINT32_MAX.
        int value = arg == "--value1" ? 0 : arg == "--value2" ? 1 : arg == "--value3" ? 2 : -1;
        if (arg == "--help" || arg == "-h") {
            return Parsed::kHelp;
        } else if (arg == "--reconnect") {
            const std::string* text = reader.Value();
            if (text == nullptr ||
                !ParseReconnect(*text, &options->reconnectFirst, &options->reconnectMax)) {
                return Refuse(error, "--reconnect needs FIRST_MS,MAX_MS: 1 .. " +
                                         std::to_string(INT_MAX) + " each, FIRST_MS <= MAX_MS");
            }
        } else if (arg == "--queue") {
            const std::string* text = reader.Value();
            if (text == nullptr || !ParseUnsigned(*text, UINT64_MAX, &options->queue) ||
                options->queue == 0) {
                return Refuse(error,
                              "--queue needs a number of bytes 1 .. " + std::to_string(UINT64_MAX));
            }
        } else if (value >= 0) {
            const std::string* text = reader.Value();
            if (text == nullptr || !ParseUnsigned(*text, limits[value], &options->values[value])) {
                return Refuse(error, arg + " needs a number 0 .. " + std::to_string(limits[value]));
            }
            // Stays true once set, whatever value options follow, and records an explicit
            // "--value1 0" that the number alone may not reveal.
            options->value1Given = options->value1Given || value == 0;
        } else if (arg == "--file") {
            const std::string* file = reader.Value();
            if (file == nullptr) {
                return Refuse(error, "missing file name after --file");
            }
            options->file = *file;
        } else if (arg == "--raw") {
            options->raw = true;
        } else if (arg == "--quiet") {
            options->quiet = true;
        } else if (arg == "--progress") {
            options->progress = true;
        } else if (arg == "--chunk") {
            const std::string* text = reader.Value();
            // Refusing 0 lets the check after the loop read a nonzero chunk as "--chunk was
            // given".
            if (text == nullptr || !ParseUnsigned(*text, UINT64_MAX, &options->chunk) ||
                options->chunk == 0) {
                return Refuse(error,
                              "--chunk needs a number of bytes 1 .. " + std::to_string(UINT64_MAX));
            }
        } else if (IsOption(arg)) {
            return Refuse(error, "unknown option '" + arg + "' (see norv-ipc send --help)");
        } else if (positional.size() < 2) {
            positional.push_back(arg);
        } else {
            return Refuse(error, "unexpected argument '" + arg + "'");
        }
    }
    if (positional.empty()) {
        return Refuse(error, "missing HOST and PORT (see norv-ipc send --help)");
    }
    if (positional.size() == 1) {
        // "send --file 127.0.0.1 5000" forgot the file name: say where the host went.
        std::string took =
            options->file ? "; --file took '" + *options->file + "' as its file name" : "";
        return Refuse(error, "missing PORT after HOST '" + positional[0] + "'" + took +
                                 " (see norv-ipc send --help)");
    }
    // Checked after the loop so that --chunk may come before --raw.
    if (options->chunk != 0 && !options->raw) {
        return Refuse(error, "--chunk cuts the input of --raw: add --raw");
    }
    options->host = positional[0];
    options->portText = positional[1];
    if (!IsDottedIPv4(options->host.c_str())) {
        return Refuse(error, "bad host '" + options->host + "': expected dotted IPv4");
    }
    uint64_t port = 0;
    // Unlike listen, 0 is refused: it asks the system for a free port when binding, but is no port
    // to connect to.
    if (!ParseUnsigned(options->portText, 65535, &port) || port == 0) {
        return Refuse(error, "bad port '" + options->portText + "': expected 1 .. 65535");
    }
    options->port = static_cast<int>(port);
    return Parsed::kRun;
}

}  // namespace norv_tool
