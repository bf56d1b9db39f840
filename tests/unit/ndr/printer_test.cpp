// The text form of records that traces print, for the shapes the engine knows beyond the
// DMI records: UUIDs in their text form, octets in hex, strings with their escapes, unique
// pointers and the two kinds of array.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ndr/printer.h"

namespace dmi::ndr {
namespace {

struct Entry {
    rpc::Uuid object;
    Unique<CountedOctets<8>> tower;
    VaryingString<8> annotation;
};

} // namespace

template <>
struct Record<Entry> {
    static constexpr std::string_view name = "entry";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{Field("object", &Entry::object), Field("tower", &Entry::tower),
                                       Field("annotation", &Entry::annotation)};
};

namespace {

TEST(RecordPrinter, ShapesOfTheEngineInTheirTextForm) {
    // 892b2b90-1532-11cf-9a39-00aa0034b922 as it travels: the first three fields little-endian.
    rpc::Uuid uuid{{0x90, 0x2b, 0x2b, 0x89, 0x32, 0x15, 0xcf, 0x11, 0x9a, 0x39, 0x00, 0xaa, 0x00, 0x34, 0xb9, 0x22}};
    std::uint8_t octets[] = {0x05, 0x00, 0xff};
    CountedOctets<8> tower{3, octets};
    Entry full{uuid, {&tower}, {4, "a\"\n"}};
    Entry empty{{}, {nullptr}, {0, {}}};
    EXPECT_EQ(ToText(full), R"(entry{object=892b2b90-1532-11cf-9a39-00aa0034b922, tower=octets[3]=0500ff, )"
                            R"(annotation="a\x22\x0a"})");
    EXPECT_EQ(ToText(empty), R"(entry{object=00000000-0000-0000-0000-000000000000, tower=null, annotation=""})");

    Entry both[] = {full, empty};
    EXPECT_EQ(ToText(ConformantArray<const Entry>{both, 2}), "[" + ToText(full) + ", " + ToText(empty) + "]");
    EXPECT_EQ(ToText(VaryingArray<Entry>{both, 5, 1}), "[" + ToText(full) + "]");
    EXPECT_EQ(ToText(ConformantArray<const Entry>{nullptr, 0}), "null");
}

} // namespace
} // namespace dmi::ndr
