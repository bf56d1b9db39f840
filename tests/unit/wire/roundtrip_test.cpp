// Every record survives encoding and decoding with random contents and shared objects, under
// every data representation a peer may declare, with both allocators.
#include <gtest/gtest.h>

#include "platform/ndr/call_allocator.h"
#include "wire_support.h"

namespace dmi::wire::testing {
namespace {

template <class T>
class RoundTrip : public ::testing::Test {};

using AllRecords =
    ::testing::Types<DmiString, DmiStringList, DmiIdList, DmiFileTypeList, DmiTimestamp, DmiDataUnion,
                     DmiAttributeData, DmiAttributeValues, DmiComponentInfo, DmiComponentList, DmiGroupInfo,
                     DmiGroupList, DmiAttributeInfo, DmiAttributeList, DmiEnumInfo, DmiEnumList, DmiClassNameInfo,
                     DmiClassNameList, DmiFileDataInfo, DmiFileDataList, DmiRowData, DmiMultiRowData,
                     DmiRowRequest, DmiMultiRowRequest, DmiNodeAddress>;
TYPED_TEST_SUITE(RoundTrip, AllRecords);

constexpr DataRepresentation kRepresentations[] = {
    {false, false}, {true, false}, {false, true}, {true, true}};

// Each message carries the record twice, as a full pointer and in place, so the second copy's
// pointers all repeat ids of the first: aliasing across parameters is exercised as well.
template <class T>
Octets EncodeTwice(const T *record, DataRepresentation representation) {
    const auto put = [&](NdrStream &s) {
        PutFull(s, record);
        PutRef(s, record);
        PutStatus(s, 7);
    };
    return EncodeMessage(put, representation);
}

TYPED_TEST(RoundTrip, DecodesToWhatWasEncoded) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        RecordGenerator generator(seed);
        const TypeParam *original = generator.New<TypeParam>();
        const std::string expected = ToText(*original);
        for (const DataRepresentation representation : kRepresentations) {
            const Octets octets = EncodeTwice(original, representation);
            FullPointerTable table;
            CallAllocator allocator;
            NdrStream s = NdrStream::Decoding(octets, representation, table, allocator);
            const TypeParam *full = GetFull<TypeParam>(s);
            TypeParam inPlace;
            GetRef(s, inPlace);
            ASSERT_EQ(GetStatus(s), 7u);
            EXPECT_EQ(s.position(), octets.size());
            ASSERT_NE(full, nullptr);
            EXPECT_EQ(ToText(*full), expected) << "seed " << seed;
            // Every pointer of the copy in place repeats one of the first copy's ids.
            EXPECT_EQ(ToText(inPlace), ToText(*full)) << "seed " << seed;
        }
    }
}

// Client records belong to the caller, who frees them object by object; shared objects are
// one allocation (ASan reports a double free or a leak otherwise).
TYPED_TEST(RoundTrip, ClientRecordsAreFreedObjectByObject) {
    for (std::uint32_t seed = 100; seed <= 120; ++seed) {
        RecordGenerator generator(seed);
        const TypeParam *original = generator.New<TypeParam>();
        const Octets octets = EncodeTwice(original, kLittleEndianAscii);
        FullPointerTable table;
        ClientAllocator allocator;
        TypeParam *decoded = nullptr;
        TypeParam inPlace;
        {
            NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, table, allocator);
            GetOut(s, &decoded);
            GetRef(s, inPlace);
            GetStatus(s);
        }
        EXPECT_EQ(ToText(*decoded), ToText(*original));
        FreeClientRecord(decoded);
    }
}

// A big-endian, EBCDIC request with junk in its fill octets reads as its little-endian ASCII
// form: the GetAttribute request with a two-entry key list.
TEST(DataRepresentation, BigEndianEbcdicReadsAsLittleEndianAscii) {
    const Octets little = FromHex(
        "07000000 01000000 02000000 03000000 01000000 02000000 02000000 02000000"
        " 01000000 0500 0000 0a000000 00000000 02000000 0800 0000 03000000"
        " 02000000 04000000 02000000 6162");
    const Octets big = FromHex(
        "00000007 00000001 00000002 00000003 00000001 00000002 00000002 00000002"
        " 00000001 0005 abab 0000000a cdcdcdcd 00000002 0008 efef 00000003"
        " 00000002 00000004 00000002 8182");
    const auto read = [](const Octets &octets, DataRepresentation representation) {
        FullPointerTable table;
        CallAllocator allocator;
        NdrStream s = NdrStream::Decoding(octets, representation, table, allocator);
        std::string text;
        for (int i = 0; i < 4; ++i) text += std::to_string(GetScalar<std::uint32_t>(s)) + " ";
        return text + ToText(GetFull<DmiAttributeValues>(s));
    };
    const std::string expected = read(little, kLittleEndianAscii);
    EXPECT_EQ(expected, "7 1 2 3 DmiAttributeValues{size=2, list=[DmiAttributeData{id=1, data=DmiDataUnion{integer=10}}, "
                        "DmiAttributeData{id=2, data=DmiDataUnion{displayString=DmiString{size=2, body=\"ab\"}}}]}");
    const std::array<std::uint8_t, 4> label = {0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(read(big, DataRepresentation::FromLabel(label)), expected);
}

} // namespace
} // namespace dmi::wire::testing
