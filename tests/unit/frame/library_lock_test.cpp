#include "frame/library_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace dmi::frame {
namespace {

using platform::kInfinite;

class LibraryLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateLibraryLock(lock), 1); }
    void TearDown() override { DestroyLibraryLock(lock); }

    // Read while owning the lock's own mutex, which keeps `readers()` from changing.
    std::int32_t Readers() {
        EXPECT_NE(platform::WaitForMutex(lock.mutex, kInfinite), platform::WaitResult::Timeout);
        std::int32_t readers = lock.readers();
        platform::ReleaseKernelMutex(lock.mutex);
        return readers;
    }
    bool NoReaders() { return platform::IsEventSignalled(lock.noReaders); }

    // An acquire on another thread with a short limit: tells whether the lock is available
    // now without relying on how long anything takes.
    int TryExclusiveElsewhere() {
        return std::async(std::launch::async, [&] {
                   int taken = AcquireExclusive(lock, 20);
                   if (taken) ReleaseExclusive(lock);
                   return taken;
               }).get();
    }
    int TrySharedElsewhere() {
        return std::async(std::launch::async, [&] {
                   int taken = AcquireShared(lock, 20);
                   if (taken) ReleaseShared(lock);
                   return taken;
               }).get();
    }

    LibraryLock lock;
};

TEST_F(LibraryLockTest, SharedHoldsOverlapAndTheLastReleaseSignalsNoReaders) {
    constexpr int kHolders = 8;
    std::latch allHolding(kHolders + 1);
    std::vector<std::thread> holders;
    std::vector<std::unique_ptr<std::latch>> done;
    for (int i = 0; i < kHolders; ++i) done.push_back(std::make_unique<std::latch>(1));
    std::vector<std::unique_ptr<std::latch>> go;
    for (int i = 0; i < kHolders; ++i) go.push_back(std::make_unique<std::latch>(1));

    for (int i = 0; i < kHolders; ++i) {
        holders.emplace_back([&, i] {
            ASSERT_EQ(AcquireShared(lock, kInfinite), 1);
            allHolding.count_down(); // every holder gets here only while all hold at once
            go[i]->wait();
            ReleaseShared(lock);
            done[i]->count_down();
        });
    }
    allHolding.arrive_and_wait();
    EXPECT_EQ(Readers(), kHolders);
    EXPECT_FALSE(NoReaders());

    for (int i = 0; i < kHolders; ++i) {
        go[i]->count_down();
        done[i]->wait();
        EXPECT_EQ(Readers(), kHolders - 1 - i);
        EXPECT_EQ(NoReaders(), i == kHolders - 1) << "after release " << i;
    }
    for (auto &t : holders) t.join();
}

TEST_F(LibraryLockTest, ExclusiveWaitsForTheLastReaderWhileNewReadersStillGetIn) {
    ASSERT_EQ(AcquireShared(lock, kInfinite), 1);
    ASSERT_EQ(AcquireShared(lock, kInfinite), 1);

    std::atomic<bool> exclusiveHeld{false};
    std::thread writer([&] {
        ASSERT_EQ(AcquireExclusive(lock, kInfinite), 1);
        exclusiveHeld = true;
        ReleaseExclusive(lock);
    });

    // The pending writer owns nothing: shared acquires still succeed at once.
    EXPECT_EQ(TrySharedElsewhere(), 1);
    EXPECT_EQ(TryExclusiveElsewhere(), 0);
    EXPECT_EQ(Readers(), 2);

    ReleaseShared(lock);
    EXPECT_EQ(TryExclusiveElsewhere(), 0) << "one reader still holds the lock";
    EXPECT_FALSE(exclusiveHeld);

    ReleaseShared(lock);
    writer.join();
    EXPECT_TRUE(exclusiveHeld);
    EXPECT_EQ(Readers(), 0);
    EXPECT_TRUE(NoReaders());
}

TEST_F(LibraryLockTest, SharedWaitsBehindAnExclusiveHolder) {
    ASSERT_EQ(AcquireExclusive(lock, kInfinite), 1);
    EXPECT_EQ(TrySharedElsewhere(), 0);
    EXPECT_EQ(TryExclusiveElsewhere(), 0);

    std::promise<void> readerIn;
    std::thread reader([&] {
        ASSERT_EQ(AcquireShared(lock, kInfinite), 1);
        readerIn.set_value();
    });
    auto in = readerIn.get_future();
    EXPECT_EQ(in.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

    ReleaseExclusive(lock);
    in.wait();
    reader.join();
    EXPECT_EQ(Readers(), 1);
    ReleaseShared(lock);
}

TEST_F(LibraryLockTest, TimedOutAcquiresChangeNothing) {
    ASSERT_EQ(AcquireShared(lock, kInfinite), 1);
    EXPECT_EQ(TryExclusiveElsewhere(), 0);
    EXPECT_EQ(Readers(), 1);
    EXPECT_FALSE(NoReaders());
    ReleaseShared(lock);

    ASSERT_EQ(AcquireExclusive(lock, kInfinite), 1);
    EXPECT_EQ(TrySharedElsewhere(), 0);
    ReleaseExclusive(lock);
    EXPECT_EQ(Readers(), 0);
    EXPECT_TRUE(NoReaders());
    EXPECT_EQ(TryExclusiveElsewhere(), 1);
}

TEST_F(LibraryLockTest, ExclusiveOwnerThatEndsAbandonsTheLockToTheNextAcquire) {
    std::thread([&] { ASSERT_EQ(AcquireExclusive(lock, kInfinite), 1); }).join();
    EXPECT_EQ(AcquireShared(lock, 1000), 1);
    ReleaseShared(lock);
    EXPECT_EQ(AcquireExclusive(lock, 1000), 1);
    ReleaseExclusive(lock);
}

TEST(LibraryLockLifetime, AcquiresOnALockThatDoesNotExistFail) {
    LibraryLock lock;
    EXPECT_EQ(AcquireExclusive(lock, 0), 0);
    EXPECT_EQ(AcquireShared(lock, 0), 0);
    EXPECT_EQ(lock.readers(), 0);
    DestroyLibraryLock(lock);
    EXPECT_EQ(lock.mutex, nullptr);
    EXPECT_EQ(lock.noReaders, nullptr);
}

} // namespace
} // namespace dmi::frame
