// The address lock registry: one mutex per address, made on the first lock and only then.
#include "lock/lock_registry.h"

#include <gtest/gtest.h>
#include <norv/ipc.h>
#include <pthread.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

using norv::IPCLock;
using norv::detail::AddressMutex;
using norv::detail::AddressMutexCount;
using norv::detail::FindAddressMutex;

TEST(LockRegistryTest, FirstLockOfAnAddressAddsOneEntryAndLaterPairsNone) {
    static char target;
    const size_t before = AddressMutexCount();
    ASSERT_EQ(FindAddressMutex(&target), nullptr);

    void* first = IPCLock::GLock(&target);
    EXPECT_EQ(AddressMutexCount(), before + 1);
    EXPECT_EQ(IPCLock::GUnLock(&target), first);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(IPCLock::GLock(&target), first);
        EXPECT_EQ(IPCLock::GUnLock(&target), first);
    }
    { IPCLock scoped(&target); }
    EXPECT_EQ(AddressMutexCount(), before + 1);
    EXPECT_EQ(FindAddressMutex(&target), first);
    EXPECT_EQ(AddressMutex(&target), first);
}

TEST(LockRegistryTest, AddressesOneByteApartHaveDistinctMutexes) {
    static char bytes[2];
    const size_t before = AddressMutexCount();
    void* a = IPCLock::GLock(&bytes[0]);
    // Held together: a shared mutex would deadlock here (it is not recursive).
    void* b = IPCLock::GLock(&bytes[1]);
    EXPECT_NE(a, b);
    EXPECT_EQ(AddressMutexCount(), before + 2);
    // The first stays held while the second is released.
    IPCLock::GUnLock(&bytes[1]);
    EXPECT_EQ(pthread_mutex_trylock(static_cast<pthread_mutex_t*>(a)), EBUSY);
    EXPECT_EQ(pthread_mutex_trylock(static_cast<pthread_mutex_t*>(b)), 0);
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(b));
    IPCLock::GUnLock(&bytes[0]);
}

TEST(LockRegistryTest, UnlockOfANeverLockedAddressMakesNothing) {
    static char never;
    const size_t before = AddressMutexCount();
    EXPECT_EQ(IPCLock::GUnLock(&never), nullptr);
    EXPECT_EQ(AddressMutexCount(), before);
    EXPECT_EQ(FindAddressMutex(&never), nullptr);
}

// Threads that meet at the same fresh addresses at once get one mutex per address between them.
TEST(LockRegistryTest, ConcurrentFirstLocksMakeOneMutexPerAddress) {
    constexpr int kThreads = 8;
    constexpr int kAddresses = 211;  // Prime: every stride below is a permutation.
    static char block[kAddresses];
    const size_t before = AddressMutexCount();
    std::vector<std::vector<void*>> seen(kThreads, std::vector<void*>(kAddresses));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kAddresses; ++i) {
                // Different threads walk the block in different orders.
                int at = (i * (2 * t + 1)) % kAddresses;
                seen[t][at] = IPCLock::GLock(&block[at]);
                IPCLock::GUnLock(&block[at]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(AddressMutexCount(), before + kAddresses);
    for (int i = 0; i < kAddresses; ++i) {
        for (int t = 1; t < kThreads; ++t) {
            ASSERT_EQ(seen[t][i], seen[0][i]) << "address " << i;
        }
    }
}

}  // namespace
