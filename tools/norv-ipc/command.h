// The two commands of norv-ipc, run with the settings their command lines gave (options.h),
// and what both do with a channel before it listens or connects. Main thread.
#pragma once

#include <norv/ipc.h>

#include <string>

#include "options.h"

namespace norv_tool {

// listen (listen.cpp) and send (send.cpp): the exit status of the command.
int RunListen(const ListenOptions& options);
int RunSend(const SendOptions& options);

// Prints "norv-ipc COMMAND: message" on standard error ("norv-ipc: message" for command "")
// and returns 1, the status of every failure.
int Fail(const char* command, const std::string& message);

// The timeouts onto the channel, before it listens or connects, so that they hold from the
// first operation.
void ApplyTimeouts(norv::IPCChannel& channel, const Timeouts& timeouts);

// SetTls when a TLS option was given; false after a line on standard error.
bool ApplyTls(const char* command, norv::IPCChannel& channel, const TlsFlags& tls);

}  // namespace norv_tool
