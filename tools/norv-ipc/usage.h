// The help texts of norv-ipc (usage.cpp), printed to standard output by --help.
#pragma once

namespace norv_tool {

// The tool's own help: its commands and the options that need none (--help, --version).
extern const char* const kToolUsage;

// The help of listen, and of send: their options, the timeouts and TLS, and listen's admission.
void PrintListenHelp();
void PrintSendHelp();

}  // namespace norv_tool
