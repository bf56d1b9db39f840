#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ndr/call_allocator.h"

namespace dmi::ndr {
namespace {

TEST(CallAllocator, AlignsAndSweepsEveryBlock) {
    CallAllocator allocator;
    std::vector<void *> objects;
    for (std::size_t size : {1u, 3u, 16u, 1000u, 70000u, 8u, 0u}) objects.push_back(allocator.Allocate(size));
    for (void *object : objects) {
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(object) % alignof(std::max_align_t), 0u);
    }
    std::memset(objects[4], 1, 70000);
    EXPECT_GE(allocator.BytesReserved(), 71000u);
    allocator.ReleaseAll();
    EXPECT_EQ(allocator.BytesReserved(), 0u);
    EXPECT_NE(allocator.Allocate(10), nullptr);
}

// Calls on many threads, each with records past the largest block size: the blocks one
// call gave back serve the next calls, and no two live calls ever share one.
TEST(CallAllocator, CallsOnManyThreadsNeverShareABlock) {
    constexpr int kThreads = 8, kCalls = 40;
    constexpr std::size_t kObject = 48 * 1024, kObjects = 24;
    std::vector<std::thread> threads;
    std::atomic<int> overwritten{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int call = 0; call < kCalls; ++call) {
                CallAllocator allocator;
                std::vector<unsigned char *> objects;
                const auto mark = static_cast<unsigned char>(t * kCalls + call);
                for (std::size_t i = 0; i < kObjects; ++i) {
                    auto *object = static_cast<unsigned char *>(allocator.Allocate(kObject));
                    ASSERT_NE(object, nullptr);
                    std::memset(object, mark, kObject);
                    objects.push_back(object);
                }
                std::this_thread::yield();
                for (unsigned char *object : objects)
                    if (object[0] != mark || object[kObject - 1] != mark) ++overwritten;
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(overwritten, 0);
}

} // namespace
} // namespace dmi::ndr
