// The process-wide registry that gives every address a mutex of its own.
#ifndef NORV_LOCK_LOCK_REGISTRY_H
#define NORV_LOCK_LOCK_REGISTRY_H

#include <pthread.h>

#include <cstddef>

namespace norv::detail {

// The mutex of address, made (default attributes) on the first call for that address. The
// mutex never moves and is never removed, so the pointer stays valid for the life of the
// process. Any thread; takes the registry's guard for one lookup only.
pthread_mutex_t* AddressMutex(void* address);

// The mutex of address if it has one, else null; makes nothing.
pthread_mutex_t* FindAddressMutex(void* address);

// Removes the mutex of address, if it has one (a freed connection record: nothing locks it any
// more).
void ForgetAddressMutex(void* address);

// Number of addresses that have a mutex. For tests.
size_t AddressMutexCount();

}  // namespace norv::detail

#endif  // NORV_LOCK_LOCK_REGISTRY_H
