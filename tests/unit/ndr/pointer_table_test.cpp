// The pointer table's own paths: ids in reach order across its hashed start, its pages and
// its collisions; received ids dense, sparse, and sparse before the dense range reaches them.
// Whole messages that alias through it are in the wire tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <map>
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
        // The records' repeats had their type hashed; the arrays then met a record's mark.
        EXPECT_EQ(runs, 3) << scatteredFirst;
    }
}

// Reaches against a map of keys: a repeated key gets its first id back and any other key the
// next id, whichever stage the table is in (keys scanned, marks, one type hashed beside the
// others' marks, all indexed) and however far apart in memory and in time the two reaches are.
TEST(FullPointerTable, ReachesAgreeWithAMapOfKeys) {
    struct Key {
        const void *object;
        TypeTag type;
        std::uint32_t count;
        auto operator<=>(const Key &) const = default;
    };
    constexpr TypeTag kRecord = kTypeTag<Record>;
    constexpr TypeTag kArray = kTypeTag<ArrayOf<char>>;
    constexpr TypeTag kOther = kTypeTag<ArrayOf<Record>>;
    std::vector<std::unique_ptr<char[]>> blocks;
    const auto objects = [&](std::size_t count, std::size_t spacing) {
        blocks.push_back(std::make_unique<char[]>(count * spacing + 1));
        std::vector<const void *> made;
        for (std::size_t i = 0; i < count; ++i) made.push_back(blocks.back().get() + i * spacing);
        return made;
    };
    const auto near = objects(3000, 32);
    blocks.push_back(std::make_unique<char[]>(std::size_t{8} << 20)); // the next ones far away
    const auto far = objects(3000, 48);
    const auto all = [](const std::vector<const void *> &list, TypeTag type, std::vector<Key> then = {}) {
        std::vector<Key> keys;
        for (const void *object : list) keys.push_back({object, type, 0});
        keys.insert(keys.end(), then.begin(), then.end());
        return keys;
    };
    const auto join = [](std::vector<Key> a, const std::vector<Key> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const void *x = near[7];
    struct Case {
        const char *name;
        std::vector<Key> keys;
        int runs = 0; // the walks the message takes, where it matters
    };
    const auto first = [&](std::size_t count, TypeTag type) {
        return all(std::vector<const void *>(near.begin(), near.begin() + count), type);
    };
    const Case cases[] = {
        {"a repeat first met after thousands of objects, then a new object of its type",
         all(near, kRecord, all(far, kArray, {{near[0], kRecord, 0}, {far[1], kRecord, 0}, {far[1], kRecord, 0}}))},
        {"one type repeats early, another late and far apart",
         join(all(near, kRecord, {{near[20], kRecord, 0}}), all(far, kArray, {{far[2999], kArray, 0}, {far[0], kArray, 0}}))},
        {"one type repeats, then a third repeats among them",
         join(all(near, kRecord, {{near[20], kRecord, 0}}),
              join(all(far, kArray), all(far, kOther, {{far[5], kOther, 0}, {far[5], kArray, 0}, {near[5], kRecord, 0}})))},
        {"objects of three types at one address",
         all(near, kRecord, {{x, kArray, 0}, {x, kOther, 0}, {x, kArray, 0}, {x, kRecord, 0}, {x, kOther, 0}})},
        {"arrays of different counts at one address", [&] {
             std::vector<Key> keys = all(far, kRecord);
             for (std::uint32_t n = 0; n < 40; ++n) keys.push_back({x, kArray, n % 20});
             return keys;
         }()},
        // A type repeating among the first keys is indexed from there on, those keys with it.
        {"a type repeats among the first keys, then its first objects far apart in time",
         join(first(6, kRecord), join({{near[2], kRecord, 0}}, all(far, kArray, {{near[0], kRecord, 0}, {near[5], kRecord, 0},
                                                                                  {near[2], kRecord, 0}, {far[9], kRecord, 0}}))),
         1},
        {"a type repeats among the first keys, another after marking",
         join(first(6, kRecord), join({{near[4], kRecord, 0}}, all(far, kArray, {{near[1], kRecord, 0}, {far[3], kArray, 0}}))),
         2},
        {"two types repeat among the first keys",
         join(first(4, kRecord), join({{near[1], kRecord, 0}, {far[0], kArray, 0}, {far[0], kArray, 0}},
                                      all(far, kArray, {{near[3], kRecord, 0}, {far[2000], kArray, 0}}))),
         2},
    };
    for (const Case &c : cases) {
        FullPointerTable table;
        int runs = 0;
        table.RunWithIds([&] {
            ++runs;
            std::map<Key, std::uint32_t> given;
            for (std::size_t i = 0; i < c.keys.size(); ++i) {
                const Key &key = c.keys[i];
                const auto [it, isNew] = given.try_emplace(key, static_cast<std::uint32_t>(given.size() + 1));
                const auto reached = table.Reach(key.object, key.type, key.count);
                ASSERT_EQ(reached.isNew, isNew) << c.name << ", reach " << i;
                ASSERT_EQ(reached.id, it->second) << c.name << ", reach " << i;
            }
            EXPECT_EQ(table.IdsGiven(), given.size()) << c.name;
        });
        if (c.runs != 0) EXPECT_EQ(runs, c.runs) << c.name;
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
