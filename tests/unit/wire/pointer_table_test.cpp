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
        FullPointerTable table;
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
    Octets octets(EncodedSize(put));
    FullPointerTable table;
    ASSERT_EQ(Encode(octets, table, put), octets.size());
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

// Encoding replays the ids that sizing gave while each reach matches the one sized. One list
// is sized, then changed and encoded: it must encode exactly as it does with nothing sized.
TEST(FullPointerTable, EncodingAfterSizingAChangedMessageGivesTheSameOctets) {
    std::vector<std::string> texts(300);
    std::vector<DmiString> strings(300);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        texts[i] = "text " + std::to_string(i);
        strings[i] = DmiString{static_cast<DmiUnsigned>(texts[i].size()), texts[i].data()};
    }
    std::vector<DmiString *> entries(600);
    DmiStringList list{0, entries.data()};
    const auto put = [&](NdrStream &s) { PutFull(s, &list); };
    // The list names these strings (an alias wherever an earlier entry names the same one).
    const auto name = [&](const std::vector<std::size_t> &names) {
        list.size = static_cast<DmiUnsigned>(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) entries[i] = &strings[names[i]];
    };
    const auto encode = [&] {
        Octets octets(1 << 16);
        FullPointerTable table;
        octets.resize(Encode(octets, table, put));
        return std::pair{ToHex(octets), table.IdsGiven()};
    };
    const auto range = [](std::size_t from, std::size_t to, std::vector<std::size_t> then = {}) {
        std::vector<std::size_t> names;
        for (std::size_t n = from; n < to; ++n) names.push_back(n);
        names.insert(names.end(), then.begin(), then.end());
        return names;
    };
    struct Case {
        const char *name;
        std::vector<std::size_t> sized, sent;
    };
    const Case cases[] = {
        {"the same, with aliases", {0, 1, 0, 2, 1, 1}, {0, 1, 0, 2, 1, 1}},
        {"an alias where a new string was sized", {0, 1, 2, 3}, {0, 1, 0, 3}},
        {"a new string where an alias was sized", {0, 1, 0, 3}, {0, 1, 2, 3}},
        {"another alias", {0, 1, 0, 2}, {0, 1, 1, 2}},
        {"a new string where another was sized", {0, 1, 2}, {0, 3, 1}},
        {"longer than sized", {0, 1}, {0, 1, 2, 0, 1}},
        {"paged, then an alias where a new string was sized", range(0, 200),
         range(0, 150, range(153, 200, {3, 299, 140}))},
        {"paged, then aliases", range(0, 150, range(150, 300)), range(0, 150, range(0, 150))},
    };
    for (const Case &c : cases) {
        name(c.sized);
        EncodedSize(put);
        name(c.sent);
        const auto replayed = encode();
        EncodedSize([](NdrStream &) {}); // nothing to replay
        EXPECT_EQ(replayed, encode()) << c.name;
    }
}

} // namespace
} // namespace dmi::wire::testing
