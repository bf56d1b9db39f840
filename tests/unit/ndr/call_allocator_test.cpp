#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

} // namespace
} // namespace dmi::ndr
