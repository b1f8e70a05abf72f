// norv-ipc: see and make traffic of the packet protocol by hand, or move bytes with it.
//
//   norv-ipc listen [--host H] [--hex | --raw] [--count N] [--once] [--quiet | --verbose]
//                   [TIMEOUTS] PORT
//                  prints every event and packet as it arrives (--raw: payload bytes only)
//   norv-ipc send [--value1 N] [--value2 N] [--value3 N] [--file F] [--raw [--chunk N]]
//                 [--quiet] [--progress] [TIMEOUTS] [--reconnect FIRST_MS,MAX_MS]
//                 [--queue BYTES] HOST PORT
//                  sends each input line as one packet (--raw: the whole input, or N-byte cuts)
//   TIMEOUTS: --send-timeout MS, --connect-timeout MS, --idle-timeout MS (the Set... calls)
//   TLS (both): --tls-cert F --tls-key F --tls-ca F --tls-verify none|optional|required
//               --tls-name NAME (SetTls); listen also: --allow LIST, --max-connections N,
//               --max-per-address N (SetPeerFilter, SetConnectionLimits)
//
// The files, one job each: options.cpp reads the command lines, usage.cpp holds the help texts,
// listen.cpp and send.cpp run the commands (command.cpp has what both share), text.cpp shows
// payloads, and platform_posix.cpp or platform_win32.cpp hold the system calls (platform.h).
#include <norv/ipc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "options.h"
#include "platform.h"
#include "usage.h"

int main(int argc, char** argv) {
    norv_tool::PlatformScope platform;
    if (argc < 2) {
        std::fputs(norv_tool::kToolUsage, stderr);
        return 1;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    std::string error;
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(norv_tool::kToolUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        // The library's own version, which may be newer than the headers this was built with.
        std::printf("norv-ipc %s\n", norv::IPCVersion());
        return 0;
    }
    if (command == "listen") {
        norv_tool::ListenOptions options;
        switch (norv_tool::ParseListen(args, &options, &error)) {
            case norv_tool::Parsed::kHelp:
                norv_tool::PrintListenHelp();
                return 0;
            case norv_tool::Parsed::kError:
                return norv_tool::Fail("listen", error);
            case norv_tool::Parsed::kRun:
                break;
        }
        return norv_tool::RunListen(options);
    }
    if (command == "send") {
        norv_tool::SendOptions options;
        switch (norv_tool::ParseSend(args, &options, &error)) {
            case norv_tool::Parsed::kHelp:
                norv_tool::PrintSendHelp();
                return 0;
            case norv_tool::Parsed::kError:
                return norv_tool::Fail("send", error);
            case norv_tool::Parsed::kRun:
                break;
        }
        return norv_tool::RunSend(options);
    }
    return norv_tool::Fail("", "unknown command '" + command + "' (see norv-ipc --help)");
}
