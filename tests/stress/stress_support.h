// Helpers of the stress suites: a listening packet channel on 127.0.0.1 feeding a PacketLog,
// and the process's resident memory.
#ifndef NORV_TESTS_STRESS_STRESS_SUPPORT_H
#define NORV_TESTS_STRESS_STRESS_SUPPORT_H

#include <norv/ipc.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace norv_stress {

// VmRSS of this process in KiB, or -1.
inline long ResidentKb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kb = std::atol(line + 6);
            break;
        }
    }
    std::fclose(status);
    return kb;
}

// A packet channel listening on 127.0.0.1 (system-chosen port) whose packets go to the
// process's PacketLog and whose listen events go to the EventLog, if one exists.
struct PacketServer {
    PacketServer() : channel(new norv::IPCPacketChannel) {
        channel->SetPAsycServerListenCallback(norv_test::EventLog::Callback);
        channel->SetPAsycPacketCallback(norv_test::PacketLog::Callback);
        listener = channel->CreateServer(0, "127.0.0.1");
        port = listener != nullptr ? norv_test::BoundPort(listener) : 0;
    }
    std::unique_ptr<norv::IPCPacketChannel> channel;
    IPCSocket1* listener = nullptr;
    int port = 0;
};

}  // namespace norv_stress

#endif  // NORV_TESTS_STRESS_STRESS_SUPPORT_H
