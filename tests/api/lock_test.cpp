// IPCLock: one process-wide mutex per address, its blocking rules, and the scoped object.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace {

using norv::IPCLock;
using norv_test::Budget;
using norv_test::WaitUntil;

TEST(LockTest, HeldAddressBlocksOnlyItsOwnLockers) {
    char x = 0;
    char y = 0;
    char z = 0;  // never locked before
    IPCLock::GLock(&x);
    std::atomic<bool> b_trying{false};
    std::atomic<bool> b_holds{false};
    std::thread b([&] {
        b_trying = true;
        IPCLock::GLock(&x);
        b_holds = true;
        IPCLock::GUnLock(&x);
    });
    ASSERT_TRUE(WaitUntil([&] { return b_trying.load(); }, Budget(5000)));
    std::atomic<bool> c_done{false};
    std::thread c([&] {
        IPCLock::GLock(&y);
        IPCLock::GUnLock(&y);
        IPCLock::GLock(&z);
        IPCLock::GUnLock(&z);
        c_done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return c_done.load(); }, Budget(5000)));
    c.join();
    EXPECT_FALSE(b_holds.load()) << "B got X while A held it";
    // B's wait holds no lock of the registry: A can release, and B then gets X.
    IPCLock::GUnLock(&x);
    EXPECT_TRUE(WaitUntil([&] { return b_holds.load(); }, Budget(5000)));
    b.join();
}

TEST(LockTest, LockAndUnlockIdentifyTheSameMutex) {
    char bytes[2] = {};
    void* first = IPCLock::GLock(&bytes[0]);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(IPCLock::GUnLock(&bytes[0]), first);
    EXPECT_EQ(IPCLock::GLock(&bytes[0]), first);
    EXPECT_EQ(IPCLock::GUnLock(&bytes[0]), first);
    // One byte apart is another address, with another mutex; both can be held at once.
    void* second = IPCLock::GLock(&bytes[1]);
    void* again = IPCLock::GLock(&bytes[0]);
    EXPECT_NE(second, first);
    EXPECT_EQ(again, first);
    EXPECT_EQ(IPCLock::GUnLock(&bytes[0]), first);
    EXPECT_EQ(IPCLock::GUnLock(&bytes[1]), second);

    void* null_lock = IPCLock::GLock(nullptr);
    EXPECT_EQ(IPCLock::GUnLock(nullptr), null_lock);
    EXPECT_NE(null_lock, first);
}

TEST(LockTest, ScopedObjectHoldsTheAddressForItsLifetime) {
    int x = 0;
    std::atomic<bool> other_trying{false};
    std::atomic<bool> other_holds{false};
    std::thread other;
    {
        IPCLock hold(&x);
        EXPECT_EQ(hold.address, &x);
        other = std::thread([&] {
            other_trying = true;
            IPCLock::GLock(&x);
            other_holds = true;
            IPCLock::GUnLock(&x);
        });
        EXPECT_TRUE(WaitUntil([&] { return other_trying.load(); }, Budget(5000)));
        // Locking a different address from the holding thread is not blocked.
        int y = 0;
        IPCLock::GLock(&y);
        IPCLock::GUnLock(&y);
        EXPECT_FALSE(other_holds.load());
    }
    EXPECT_TRUE(WaitUntil([&] { return other_holds.load(); }, Budget(5000)));
    other.join();
}

}  // namespace
