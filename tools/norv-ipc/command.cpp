// What the listen and send commands share: their error line and the settings both put on their
// channel.
#include "command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace norv_tool {

int Fail(const char* command, const std::string& message) {
    std::fprintf(stderr, "norv-ipc%s%s: %s\n", command[0] != '\0' ? " " : "", command,
                 message.c_str());
    return 1;
}

void ApplyTimeouts(norv::IPCChannel& channel, const Timeouts& timeouts) {
    channel.SetSendTimeout(timeouts.send);
    channel.SetConnectTimeout(timeouts.connect);
    channel.SetIdleTimeout(timeouts.idle);
}

bool ApplyTls(const char* command, norv::IPCChannel& channel, const TlsFlags& tls) {
    if (!tls.given || channel.SetTls(&tls.options)) {
        return true;
    }
    int code = errno;
    char reason[512];
    norv::IPCChannel::GetLastErrorText(reason, sizeof reason);
    std::fprintf(stderr, "norv-ipc %s: TLS options refused: %s%s%s\n", command,
                 code == ENOTSUP ? "this build of the library has no TLS" : std::strerror(code),
                 code == ENOTSUP || reason[0] == '\0' ? "" : ": ", code == ENOTSUP ? "" : reason);
    return false;
}

}  // namespace norv_tool
