// Aliasing through the pointer table in whole messages of DMI records: ids in reach order
// across the table's stages, each shared string encoded once and decoded as one object.
#include <gtest/gtest.h>

#include <set>

#include "wire_support.h"

namespace dmi::wire::testing {
namespace {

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
