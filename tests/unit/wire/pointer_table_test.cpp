// The pointer table's own paths: ids in reach order across its hashed start, its pages and
// its collisions; received ids dense, sparse, and sparse before the dense range reaches them.
#include <gtest/gtest.h>

#include <algorithm>

#include "wire_support.h"

namespace dmi::wire::testing {
namespace {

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
    constexpr TypeTag kRecord = kTypeTag<DmiString>;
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
    TestAllocator allocator;
    const auto add = [&](std::uint32_t id) {
        table.Add(id, FullPointerTable::Referent{allocator.Allocate(1), kTypeTag<DmiString>, id});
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

// A big message with shared strings spread over the whole list encodes each string once.
TEST(FullPointerTable, BigListWithSharedStringsRoundTrips) {
    char body[] = "shared";
    DmiString shared{6, body};
    std::vector<DmiString> own(2000);
    std::vector<std::string> texts(2000);
    std::vector<DmiString *> strings;
    for (int i = 0; i < 2000; ++i) {
        texts[i] = "string " + std::to_string(i);
        own[i] = DmiString{static_cast<DmiUnsigned>(texts[i].size()), texts[i].data()};
        strings.push_back(&own[i]);
        if (i % 7 == 0) strings.push_back(&shared);
    }
    DmiStringList list{static_cast<DmiUnsigned>(strings.size()), strings.data()};
    const auto put = [&](NdrStream &s) { PutFull(s, &list); };
    Octets octets(EncodedBound(put));
    FullPointerTable table;
    octets.resize(Encode(octets, table, put));
    EXPECT_EQ(octets.size(), EncodedLength(put));
    EXPECT_EQ(table.IdsGiven(), 2u + 2 * 2000 + 2); // list, array, every string and body once

    FullPointerTable received;
    TestAllocator allocator;
    NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, received, allocator);
    const DmiStringList *decoded = GetFull<DmiStringList>(s);
    s.KeepDecoded();
    ASSERT_EQ(decoded->size, list.size);
    EXPECT_EQ(ToText(*decoded), ToText(list));
    EXPECT_EQ(decoded->list[1], decoded->list[9]); // both the shared string
}

// Aliases at every stage of the table (keys scanned, granules marked, pages): the exact
// length agrees with what is written, each string goes once, and the decoded list aliases
// exactly where the sent one does.
TEST(FullPointerTable, AliasesAtEveryStageEncodeOnceAndDecodeAsAliases) {
    std::vector<std::string> texts(300);
    std::vector<DmiString> strings(300);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        texts[i] = "text " + std::to_string(i);
        strings[i] = DmiString{static_cast<DmiUnsigned>(texts[i].size()), texts[i].data()};
    }
    const auto range = [](std::size_t from, std::size_t to, std::vector<std::size_t> then = {}) {
        std::vector<std::size_t> names;
        for (std::size_t n = from; n < to; ++n) names.push_back(n);
        names.insert(names.end(), then.begin(), then.end());
        return names;
    };
    struct Case {
        const char *name;
        std::vector<std::size_t> names;
    };
    const Case cases[] = {
        {"scanned", {0, 1, 0, 2, 1, 1}},
        {"longer, aliases last", {0, 1, 2, 0, 1}},
        {"marked, then an alias", range(0, 40, {3, 39})},
        {"paged, then aliases", range(0, 150, range(153, 200, {3, 299, 140}))},
        {"paged, every string twice", range(0, 150, range(0, 150))},
    };
    for (const Case &c : cases) {
        std::vector<DmiString *> entries;
        for (std::size_t n : c.names) entries.push_back(&strings[n]);
        DmiStringList list{static_cast<DmiUnsigned>(entries.size()), entries.data()};
        const auto put = [&](NdrStream &s) { PutFull(s, &list); };
        Octets octets(EncodedBound(put));
        FullPointerTable table;
        octets.resize(Encode(octets, table, put));
        EXPECT_EQ(octets.size(), EncodedLength(put)) << c.name;
        const std::set<std::size_t> distinct(c.names.begin(), c.names.end());
        EXPECT_EQ(table.IdsGiven(), 2 + 2 * distinct.size()) << c.name;

        FullPointerTable received;
        TestAllocator allocator;
        NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, received, allocator);
        const DmiStringList *decoded = GetFull<DmiStringList>(s);
        s.KeepDecoded();
        ASSERT_EQ(decoded->size, list.size) << c.name;
        EXPECT_EQ(ToText(*decoded), ToText(list)) << c.name;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_EQ(decoded->list[i] == decoded->list[j], c.names[i] == c.names[j]) << c.name << " " << i;
            }
        }
    }
}

} // namespace
} // namespace dmi::wire::testing
