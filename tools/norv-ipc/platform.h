// What the tool needs of the system beyond the library and the C++ standard library: one
// declaration per concern here, the POSIX bodies in platform_posix.cpp and the Windows ones in
// platform_win32.cpp (exactly one of the two is built).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace norv_tool {

// The process set-up for the whole run, made first thing in main and kept until it returns.
// POSIX: a closed pipe on standard output makes the writes fail (EPIPE), which both commands
// report, instead of ending the process without a word (SIGPIPE ignored). Windows: Winsock is
// started before the first call into the library and stopped after the last channel is gone,
// and the standard streams carry bytes as they are, with no CR-LF translation of payloads.
class PlatformScope {
  public:
    PlatformScope();
    ~PlatformScope();
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;
};

// True when stream writes to a terminal (a person reads it), false for a file or a pipe.
bool IsTerminal(FILE* stream);

// True when text is a dotted IPv4 address, as inet_pton(AF_INET) reads one.
bool IsDottedIPv4(const char* text);
// True when text is an IPv6 address without brackets or scope, as inet_pton(AF_INET6) reads one.
bool IsIPv6Literal(const char* text);

// The next line of input, with its '\n' when it has one, into *line (grown with realloc as
// needed; the caller frees it), and its length; -1 at the end of the input or on an error. As
// POSIX getline(), which Windows' C library lacks.
ssize_t ReadLine(char** line, size_t* capacity, FILE* input);

// The end of listen: the main thread waits in WaitForStop until SIGINT or SIGTERM (Windows:
// Ctrl-C, Ctrl-Break or the console's closing) arrives, or until a library thread calls
// WakeStopWait. No work runs in a signal handler.
//
// Main thread, before the channel starts its threads. POSIX: blocks SIGINT, SIGTERM and SIGUSR1,
// so that the threads the channel starts inherit the mask and the main thread alone takes them
// with sigwait(). Windows: installs the console handler, which wakes the main thread through a
// condition variable.
void PrepareStopWait();
// Any thread, after PrepareStopWait: wakes WaitForStop. The caller sets done first.
void WakeStopWait();
// Main thread: waits for a stop and returns the name of the signal that ended listen ("SIGINT"
// or "SIGTERM"), or "" when WakeStopWait did. POSIX: a SIGUSR1 counts only once done is set, so
// one sent from outside is ignored.
std::string WaitForStop(const std::atomic<bool>& done);

}  // namespace norv_tool
