// IPCLock: process-wide mutexes keyed by address.
//
// The registry is one ordered map from address to mutex and the guard that protects the map.
// The guard is held for a lookup (and, the first time, an insertion) only: a thread never waits
// for an address's mutex while it holds the guard, so the guard is always the last lock taken.
// std::map nodes never move, which lets callers lock an entry's mutex after the guard is gone.
#include "lock/lock_registry.h"

#include <norv/ipc.h>

#include <map>

#include "lock/mutex_guard.h"

namespace norv::detail {
namespace {

struct LockRegistry {
    Mutex guard;
    // Entries are erased only for freed connection records (ForgetAddressMutex).
    std::map<void*, pthread_mutex_t> mutexes GUARDED_BY(guard);
};

// Made on first use and never destroyed: channels that outlive static destruction (globals,
// threads still ending at exit) may still send, and a record's mutex must stay where it is.
LockRegistry& Registry() {
    static LockRegistry* registry = new LockRegistry;
    return *registry;
}

}  // namespace

pthread_mutex_t* AddressMutex(void* address) {
    LockRegistry& r = Registry();
    MutexGuard hold(r.guard);
    auto it = r.mutexes.find(address);
    if (it == r.mutexes.end()) {
        it = r.mutexes.emplace(address, pthread_mutex_t{}).first;
        pthread_mutex_init(&it->second, nullptr);
    }
    return &it->second;
}

pthread_mutex_t* FindAddressMutex(void* address) {
    LockRegistry& r = Registry();
    MutexGuard hold(r.guard);
    auto it = r.mutexes.find(address);
    return it == r.mutexes.end() ? nullptr : &it->second;
}

void ForgetAddressMutex(void* address) {
    LockRegistry& r = Registry();
    MutexGuard hold(r.guard);
    auto it = r.mutexes.find(address);
    if (it != r.mutexes.end()) {
        pthread_mutex_destroy(&it->second);
        r.mutexes.erase(it);
    }
}

size_t AddressMutexCount() {
    LockRegistry& r = Registry();
    MutexGuard hold(r.guard);
    return r.mutexes.size();
}

}  // namespace norv::detail

namespace norv {

void* IPCLock::GLock(void* address) {
    pthread_mutex_t* m = detail::AddressMutex(address);
    pthread_mutex_lock(m);
    return m;
}

void* IPCLock::GUnLock(void* address) {
    // An address that was never locked has no mutex to release: nothing is made or unlocked.
    pthread_mutex_t* m = detail::FindAddressMutex(address);
    if (m != nullptr) {
        pthread_mutex_unlock(m);
    }
    return m;
}

IPCLock::IPCLock(void* locked) : address(locked) {
    GLock(locked);
}

IPCLock::~IPCLock() {
    GUnLock(address);
}

IPCLock& IPCLock::operator=(const IPCLock& other) {
    address = other.address;
    return *this;
}

}  // namespace norv
