/*
 * Checks the return codes of the semaphore and the mutex on a single thread: a new semaphore
 * counts zero, and each post allows one wait.
 */
#include "zr_base/ZrMutex.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace {

TEST(ZrCountingSemaphore, PostThenTryWait) {
    ZrCountingSemaphore sem;
    int32_t value = -5;
    EXPECT_EQ(sem.tryWait(), -1);
    EXPECT_EQ(sem.getValue(value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(sem.post(), 0);
    EXPECT_EQ(sem.getValue(value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(sem.tryWait(), 0);
    EXPECT_EQ(sem.tryWait(), -1);
    EXPECT_EQ(sem.post(), 0);
    // Does not block, because the post just before left one count.
    EXPECT_EQ(sem.wait(), 0);
}

TEST(ZrMutex, TryLockOnHeldMutexIsBusy) {
    ZrMutex m;
    EXPECT_EQ(m.lock(), 0);
    EXPECT_EQ(m.tryLock(), EBUSY);
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_EQ(m.tryLock(), 0);
    EXPECT_EQ(m.unlock(), 0);
}

}  // namespace
