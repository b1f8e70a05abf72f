// errno names that the library tests for and that one of its systems lacks.
//
// Windows' C library has neither ENONET nor EHOSTDOWN; its Winsock never reports the two
// conditions (net.h's translation gives no code for them). They are given numbers outside the
// range of the errno codes and of the Winsock codes, so that a test for them is never true there.
#ifndef NORV_PLATFORM_ERRORS_H
#define NORV_PLATFORM_ERRORS_H

#include <cerrno>

#if defined(_WIN32)
#ifndef ENONET
#define ENONET 0x4E4F0001
#endif
#ifndef EHOSTDOWN
#define EHOSTDOWN 0x4E4F0002
#endif
#endif

#endif  // NORV_PLATFORM_ERRORS_H
