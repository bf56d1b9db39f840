// What a peer may send that we refuse, and what the caller is left with: a clear status,
// nothing to free, out slots null, and memory bounded by the message length.
#include <gtest/gtest.h>

#include "wire_support.h"

namespace dmi::wire::testing {
namespace {

using rpc::RPC_X_BAD_STUB_DATA;

struct Outcome {
    RpcStatus status;
    std::size_t liveObjects;
    std::size_t peakBytes;
};

// The three out records of a GetVersion-shaped reply, then its status.
RpcStatus GetVersionReply(NdrStream &s, DmiString **specLevel, DmiMultiRowData **rows, DmiFileTypeList **types) {
    GetOut(s, specLevel);
    GetOut(s, rows);
    GetOut(s, types);
    return GetStatus(s);
}

// A GetVersion-shaped reply decoded whole, its records left to the allocator's owner.
struct VersionReply {
    DmiString *specLevel = nullptr;
    DmiMultiRowData *rows = nullptr;
    DmiFileTypeList *types = nullptr;
    RpcStatus Decode(const Octets &octets, Allocator &allocator) {
        FullPointerTable table;
        NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, table, allocator);
        return GetVersionReply(s, &specLevel, &rows, &types);
    }
};

// Decodes a GetVersion-shaped reply into `slots`.
Outcome DecodeReply(const Octets &octets, long failAt = -1, DmiString **specLevel = nullptr,
                    DmiMultiRowData **rows = nullptr, DmiFileTypeList **types = nullptr) {
    DmiString *a = reinterpret_cast<DmiString *>(0x1);
    DmiMultiRowData *b = reinterpret_cast<DmiMultiRowData *>(0x1);
    DmiFileTypeList *c = reinterpret_cast<DmiFileTypeList *>(0x1);
    specLevel = specLevel ? specLevel : &a;
    rows = rows ? rows : &b;
    types = types ? types : &c;
    FullPointerTable table;
    TestAllocator allocator(failAt);
    RpcStatus status;
    {
        NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, table, allocator);
        status = StatusOf([&] {
            ClearOutSlots(specLevel, rows, types);
            GetVersionReply(s, specLevel, rows, types);
        });
    }
    if (status != rpc::RPC_S_OK) {
        EXPECT_EQ(*specLevel, nullptr);
        EXPECT_EQ(*rows, nullptr);
        EXPECT_EQ(*types, nullptr);
    }
    return {status, allocator.liveObjects(), allocator.peakBytes()};
}

Octets RichReply(std::uint32_t seed) {
    RecordGenerator generator(seed);
    const DmiString *spec = generator.New<DmiString>();
    const DmiMultiRowData *rows = generator.New<DmiMultiRowData>();
    const DmiFileTypeList *types = generator.New<DmiFileTypeList>();
    const auto put = [&](NdrStream &s) {
        PutFull(s, spec);
        PutFull(s, rows);
        PutFull(s, types);
        PutStatus(s, 0);
    };
    return EncodeMessage(put);
}

TEST(BadInput, EveryTruncationIsRefusedAndLeavesNothing) {
    for (std::uint32_t seed : {3u, 5u, 8u}) {
        const Octets octets = RichReply(seed);
        ASSERT_EQ(DecodeReply(octets).status, rpc::RPC_S_OK);
        for (std::size_t length = 0; length < octets.size(); ++length) {
            const Outcome outcome = DecodeReply(Octets(octets.begin(), octets.begin() + length));
            EXPECT_EQ(outcome.status, RPC_X_BAD_STUB_DATA) << "seed " << seed << " length " << length;
            EXPECT_EQ(outcome.liveObjects, 0u);
        }
    }
}

TEST(BadInput, EveryFailedAllocationIsOutOfMemoryAndLeavesNothing) {
    const Octets octets = RichReply(8);
    TestAllocator counter;
    VersionReply().Decode(octets, counter);
    ASSERT_GT(counter.allocations(), 10u);
    for (long failAt = 0; failAt < static_cast<long>(counter.allocations()); ++failAt) {
        const Outcome outcome = DecodeReply(octets, failAt);
        EXPECT_EQ(outcome.status, rpc::ERROR_OUTOFMEMORY) << failAt;
        EXPECT_EQ(outcome.liveObjects, 0u);
    }
}

struct Refusal {
    const char *name;
    const char *octets; // a DmiString behind a full pointer, or what the name says
    RpcStatus status;
};

class RefusedMessage : public ::testing::TestWithParam<Refusal> {};

// Each message is decoded as one out record of the kind in its name, then the status.
TEST_P(RefusedMessage, IsRefusedWithItsStatus) {
    const Refusal &refusal = GetParam();
    const Octets octets = FromHex(refusal.octets);
    const std::string name = refusal.name;
    FullPointerTable table;
    TestAllocator allocator;
    RpcStatus status;
    DmiDataUnion *value;
    DmiGroupInfo *group;
    DmiStringList *list;
    DmiAttributeInfo *info;
    DmiString *string;
    {
        NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, table, allocator);
        status = StatusOf([&] {
            if (name.starts_with("Union")) {
                GetOut(s, &value);
            } else if (name.starts_with("Group")) {
                GetOut(s, &group);
            } else if (name.starts_with("StringList")) {
                GetOut(s, &list);
            } else if (name.starts_with("Attribute")) {
                GetOut(s, &info);
            } else {
                GetOut(s, &string);
            }
            GetStatus(s);
        });
    }
    EXPECT_EQ(status, refusal.status);
    EXPECT_EQ(allocator.liveObjects(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, RefusedMessage,
    ::testing::Values(
        Refusal{"CountAboveMaxCount", "01000000 03000000 02000000 02000000 616263 00 00000000", RPC_X_BAD_STUB_DATA},
        Refusal{"CountBelowMaxCount", "01000000 02000000 02000000 03000000 616263 00 00000000", RPC_X_BAD_STUB_DATA},
        Refusal{"CountWithNullArray", "01000000 05000000 00000000 00000000", RPC_X_BAD_STUB_DATA},
        Refusal{"MaxCountBeyondTheMessage", "01000000 ffffffff 02000000 ffffffff 6162", RPC_X_BAD_STUB_DATA},
        Refusal{"BodyIdNamingTheStringItself", "01000000 02000000 01000000 00000000", RPC_X_BAD_STUB_DATA},
        // Two strings share one body array but claim different lengths.
        Refusal{"StringListSharedBodyOfAnotherLength",
                "01000000 02000000 02000000 02000000 03000000 04000000"
                " 02000000 05000000 02000000 6162 0000 03000000 05000000 00000000",
                RPC_X_BAD_STUB_DATA},
        // name is a DmiString at id 3; keyList names the same id as a DmiIdList.
        Refusal{"GroupKeyListNamingAString",
                "01000000 07000000 03000000 00000000 00000000 00000000 03000000"
                " 01000000 04000000 01000000 61 000000 00000000",
                RPC_X_BAD_STUB_DATA},
        Refusal{"UnionTypeZero", "01000000 0000 0000 00000000 00000000", rpc::RPC_S_INVALID_TAG},
        Refusal{"UnionTypeFour", "01000000 0400 0000 00000000 00000000", rpc::RPC_S_INVALID_TAG},
        Refusal{"UnionTypeNine", "01000000 0900 0000 00000000 00000000", rpc::RPC_S_INVALID_TAG},
        Refusal{"UnionTypeTen", "01000000 0a00 0000 00000000 00000000", rpc::RPC_S_INVALID_TAG},
        Refusal{"UnionTypeTwelve", "01000000 0c00 0000 00000000 00000000", rpc::RPC_S_INVALID_TAG},
        // A type above what we send still selects no arm.
        Refusal{"UnionType8001", "01000000 0180 0000 00000000 00000000", rpc::RPC_S_INVALID_TAG}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

TEST(BadInput, HugeCountsAllocateNothingForTheirArray) {
    // A DmiStringList behind a full pointer that claims 2^30 elements in 20 octets.
    const Octets octets = FromHex("01000000 00000040 02000000 00000040 00000000");
    FullPointerTable table;
    TestAllocator allocator;
    NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, table, allocator);
    DmiStringList *list = nullptr;
    EXPECT_EQ(StatusOf([&] { GetOut(s, &list); }), RPC_X_BAD_STUB_DATA);
    EXPECT_EQ(allocator.allocations(), 1u); // the list record only
    EXPECT_EQ(list, nullptr);
}

// Messages built to make the most objects out of the fewest octets stay within the bound
// documented for decoded memory: twice the message length, plus 16 bytes.
TEST(BadInput, DecodedMemoryStaysWithinTwiceTheMessage) {
    const auto bound = [](const Octets &octets) { return 2 * octets.size() + 16; };
    Octets emptyStrings = FromHex("01000000 00010000 02000000 00010000");
    for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint32_t id = 3 + 2 * i;
        for (std::uint32_t v : {id}) emptyStrings.insert(emptyStrings.begin() + 16 + 4 * i, {std::uint8_t(v), std::uint8_t(v >> 8), 0, 0});
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint32_t body = 4 + 2 * i;
        const Octets string = {0, 0, 0, 0, std::uint8_t(body), std::uint8_t(body >> 8), 0, 0, 0, 0, 0, 0};
        emptyStrings.insert(emptyStrings.end(), string.begin(), string.end());
    }
    const Octets status(4, 0);
    emptyStrings.insert(emptyStrings.end(), status.begin(), status.end());
    FullPointerTable table;
    TestAllocator allocator;
    {
        NdrStream s = NdrStream::Decoding(emptyStrings, kLittleEndianAscii, table, allocator);
        DmiStringList *list = nullptr;
        GetOut(s, &list);
        GetStatus(s);
        ASSERT_EQ(list->size, 256u);
        EXPECT_EQ(list->list[255]->size, 0u);
        EXPECT_NE(list->list[255]->body, nullptr);
    }
    EXPECT_EQ(allocator.allocations(), 2u + 2 * 256);
    EXPECT_LE(allocator.peakBytes(), bound(emptyStrings));

    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        const Octets octets = RichReply(seed);
        const Outcome outcome = DecodeReply(octets);
        ASSERT_EQ(outcome.status, rpc::RPC_S_OK);
        EXPECT_LE(outcome.peakBytes, bound(octets)) << seed;
    }
}

// A reply that reuses an id the request gave to one of the caller's objects gets a new
// object decoded from the reply, never a pointer into the caller's request.
TEST(BadInput, ReplyIdsNeverResolveToRequestObjects) {
    char body[] = {'k'};
    DmiString key{1, body};
    DmiAttributeData entry{};
    entry.id = 1;
    entry.data.type = MIF_DISPLAYSTRING;
    entry.data.value.displayString = &key;
    DmiAttributeValues keyList{1, &entry};
    FullPointerTable table;
    const auto request = [&](NdrStream &s) { PutFull(s, &keyList); };
    Octets octets(EncodedBound(request));
    octets.resize(Encode(octets, table, request));
    ASSERT_EQ(table.IdsGiven(), 4u); // keyList 1, its array 2, the string 3, its body 4

    const Octets reply = FromHex("01000000 0800 0000 03000000 01000000 04000000 01000000 7a 000000 00000000");
    ClientAllocator allocator;
    DmiDataUnion *value = nullptr;
    {
        NdrStream s = NdrStream::Decoding(reply, kLittleEndianAscii, table, allocator);
        GetOut(s, &value);
        GetStatus(s);
    }
    ASSERT_NE(value, nullptr);
    EXPECT_NE(value->value.displayString, &key);
    EXPECT_EQ(ToText(*value), R"(DmiDataUnion{displayString=DmiString{size=1, body="z"}})");
    FreeClientRecord(value);
}

TEST(BadInput, ReplyWithNullValueLeavesTheSlotNull) {
    const Octets reply = FromHex("00000000 05000000");
    FullPointerTable table;
    TestAllocator allocator;
    DmiDataUnion *value = reinterpret_cast<DmiDataUnion *>(0x1);
    NdrStream s = NdrStream::Decoding(reply, kLittleEndianAscii, table, allocator);
    GetOut(s, &value);
    EXPECT_EQ(GetStatus(s), 5u);
    EXPECT_EQ(value, nullptr);
}

// A peer's enumeration values are taken as sent, zero-extended, whatever their 16 bits; only
// our own encoder keeps to 0 to 32767, so what came in that way cannot be sent back.
TEST(BadInput, EnumerationsAboveWhatWeSendAreTakenAsSent) {
    // A GetVersion-shaped reply: no level, no rows, file types 0x8001, 0xffff, 0x7fff.
    const Octets reply = FromHex("00000000 00000000 01000000 03000000 02000000 03000000 0180 ffff ff7f 0000 00000000");
    ClientAllocator allocator;
    VersionReply version;
    EXPECT_EQ(version.Decode(reply, allocator), 0u);
    const DmiFileTypeList *types = version.types;
    ASSERT_NE(types, nullptr);
    ASSERT_EQ(types->size, 3u);
    EXPECT_EQ(RawValue(types->list[0]), 0x8001);
    EXPECT_EQ(RawValue(types->list[1]), 0xffff);
    EXPECT_EQ(RawValue(types->list[2]), 0x7fff);
    EXPECT_EQ(StatusOf([&] { EncodedBound([&](NdrStream &s) { PutFull(s, types); }); }),
              rpc::RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    FreeClientRecord(version.types);

    // An attribute's storage, access and data type (the last not a union's selector here).
    const Octets attribute =
        FromHex("01000000 01000000 00000000 00000000 00000000 0080 ffff 0180 0000 00000000 00000000 00000000");
    DmiAttributeInfo *info = nullptr;
    FullPointerTable infoTable;
    {
        NdrStream s = NdrStream::Decoding(attribute, kLittleEndianAscii, infoTable, allocator);
        GetOut(s, &info);
        GetStatus(s);
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(RawValue(info->storage), 0x8000);
    EXPECT_EQ(RawValue(info->access), 0xffff);
    EXPECT_EQ(RawValue(info->type), 0x8001);
    FreeClientRecord(info);
}

// What we refuse to send, before anything reaches a buffer.
TEST(BadInput, UnencodableParametersAreRefusedWhileSizing) {
    const auto sizingStatus = [](auto put) { return StatusOf([&] { EncodedBound(put); }); };
    for (int type : {0, 4, 9, 10, 12, 40000}) {
        DmiDataUnion value{};
        value.type = static_cast<DmiDataType>(type);
        EXPECT_EQ(sizingStatus([&](NdrStream &s) { PutRef(s, &value); }), rpc::RPC_S_INVALID_TAG) << type;
    }
    for (int mode : {32768, 0x7fffffff, -1}) {
        EXPECT_EQ(sizingStatus([&](NdrStream &s) { PutScalar(s, static_cast<DmiSetMode>(mode)); }),
                  rpc::RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    }
    EXPECT_EQ(sizingStatus([](NdrStream &s) { PutRef<DmiString>(s, nullptr); }), rpc::RPC_X_NULL_REF_POINTER);
    DmiIdList countWithoutArray{3, nullptr};
    EXPECT_EQ(sizingStatus([&](NdrStream &s) { PutRef(s, &countWithoutArray); }), rpc::RPC_S_INVALID_BOUND);
    DmiDataUnion *slot = nullptr;
    EXPECT_EQ(StatusOf([&] { RequireNonNull(&countWithoutArray, static_cast<DmiDataUnion **>(nullptr)); }),
              rpc::RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(StatusOf([&] { RequireNonNull(&countWithoutArray, &slot); }), rpc::RPC_S_OK);
}

TEST(BadInput, EncodingPastTheBufferIsRefused) {
    char body[] = {'a', 'b'};
    DmiString text{2, body};
    Octets octets(13);
    FullPointerTable table;
    EXPECT_EQ(StatusOf([&] { Encode(octets, table, [&](NdrStream &s) { PutRef(s, &text); }); }),
              rpc::RPC_X_BYTE_COUNT_TOO_SMALL);
}

} // namespace
} // namespace dmi::wire::testing
