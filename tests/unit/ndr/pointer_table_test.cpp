// The pointer table's own paths: ids in reach order across its hashed start, its pages and
// its collisions; received ids dense, sparse, and sparse before the dense range reaches them.
// Whole messages that alias through it are in the wire tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "platform/ndr/description.h"
#include "platform/ndr/full_pointer_table.h"

#include "counting_allocator.h"

namespace dmi::ndr {
namespace {

struct Record {};

// Each object is reached twice: the second reach must give the first id back. Objects sit
// one octet apart in one buffer (so many share a 16-octet granule), then spread across memory.
TEST(FullPointerTable, EveryRepeatFindsItsIdWhereverTheObjectLies) {
    std::vector<char> packed(5000);
    std::vector<std::unique_ptr<char[]>> scattered;
    std::vector<const void *> objects;
    for (std::size_t i = 0; i < packed.size(); ++i) objects.push_back(&packed[i]);
    for (int i = 0; i < 3000; ++i) {
        scattered.push_back(std::make_unique<char[]>(1 + i % 200));
        objects.push_back(scattered.back().get());
    }
    constexpr TypeTag kRecord = kTypeTag<Record>;
    constexpr TypeTag kArray = kTypeTag<ArrayOf<char>>;
    // Packed first, the first repeat a possible one comes at once; scattered first, thousands
    // of ids are given before the packed objects share a granule.
    for (const bool scatteredFirst : {false, true}) {
        if (scatteredFirst) std::rotate(objects.begin(), objects.begin() + packed.size(), objects.end());
        const auto reachAll = [&](FullPointerTable &table) {
            for (std::size_t i = 0; i < objects.size(); ++i) {
                const auto first = table.Reach(objects[i], kRecord, 0);
                ASSERT_TRUE(first.isNew) << i;
                ASSERT_EQ(first.id, i + 1);
            }
            for (std::size_t i = 0; i < objects.size(); ++i) {
                const auto again = table.Reach(objects[i], kRecord, 0);
                ASSERT_FALSE(again.isNew) << i;
                ASSERT_EQ(again.id, i + 1) << i;
            }
            // The same address as another kind of object, or as an array of another length, is new.
            EXPECT_TRUE(table.Reach(objects[0], kArray, 0).isNew);
            EXPECT_TRUE(table.Reach(objects[0], kArray, 3).isNew);
            EXPECT_FALSE(table.Reach(objects[0], kArray, 3).isNew);
            EXPECT_EQ(table.IdsGiven(), objects.size() + 2);
        };
        // As an encoding does it: marks only until a repeat may have come, then all indexed.
        FullPointerTable table;
        int runs = 0;
        table.RunWithIds([&] {
            ++runs;
            reachAll(table);
        });
        EXPECT_EQ(runs, 2) << scatteredFirst; // the repeats had it indexed
    }
}

TEST(FullPointerTable, ReceivedIdsDenseSparseAndMixed) {
    FullPointerTable table;
    CountingAllocator allocator;
    const auto add = [&](std::uint32_t id) {
        table.Add(id, FullPointerTable::Referent{allocator.Allocate(1), kTypeTag<Record>, id});
    };
    add(0x00020000); // far above the count: hashed
    for (std::uint32_t id = 1; id <= 3000; ++id) add(id);
    add(0x00020004);
    for (std::uint32_t id : {1u, 1500u, 3000u, 0x00020000u, 0x00020004u}) {
        const auto *found = table.Find(id);
        ASSERT_NE(found, nullptr) << id;
        EXPECT_EQ(found->count, id);
    }
    EXPECT_EQ(table.Find(3001), nullptr);
    EXPECT_EQ(table.Find(0x00020008), nullptr);
    EXPECT_EQ(table.DecodedCount(), 3002u);
    table.ReleaseDecoded(allocator);
    EXPECT_EQ(allocator.liveObjects(), 0u);
    EXPECT_EQ(table.Find(1), nullptr);
}

} // namespace
} // namespace dmi::ndr
