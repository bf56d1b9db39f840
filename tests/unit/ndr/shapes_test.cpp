// The shapes beyond the DMI records' full pointers and counted lists, through messages that
// expose what each must get right: unique pointers never alias, whatever ids a peer picks; a
// decode that fails anywhere gives back every object it made.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ndr/conformant_array.h"
#include "platform/ndr/counted_octets.h"
#include "platform/ndr/refusal.h"
#include "platform/ndr/unique_pointer.h"
#include "platform/ndr/varying_string.h"

#include "counting_allocator.h"

namespace dmi::ndr {
namespace {

using Octets = std::vector<std::uint8_t>;

struct Labelled {
    Unique<CountedOctets<16>> octets;
    VaryingString<8> label;
};

} // namespace

template <>
struct Record<Labelled> {
    static constexpr std::string_view name = "Labelled";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{Field("octets", &Labelled::octets), Field("label", &Labelled::label)};
};

namespace {

// Two unique pointers with one id (impacket picks its ids at random) are two objects.
TEST(UniquePointer, ARepeatedIdIsANewObject) {
    const Octets stub = {1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0};
    FullPointerTable table;
    CountingAllocator memory;
    NdrStream s = NdrStream::Decoding(stub, kLittleEndianAscii, table, memory);
    Unique<std::uint32_t> first{}, second{};
    GetWhole(s, first);
    GetWhole(s, second);
    ASSERT_TRUE(first.pointer && second.pointer);
    EXPECT_EQ(*first.pointer, 5u);
    EXPECT_EQ(*second.pointer, 6u);
    EXPECT_EQ(s.position(), stub.size());
    s.KeepDecoded();
}

// A varying array of records, each with a unique pointer to octets and a string: every
// prefix of the message is refused and leaves nothing allocated.
TEST(ArrayInPlace, EveryTruncationIsRefusedAndLeavesNothing) {
    std::uint8_t body[] = {0xde, 0xad, 0xbe};
    CountedOctets<16> octets{3, body};
    Labelled elements[] = {{{&octets}, {3, "ab"}}, {{nullptr}, {1, ""}}, {{&octets}, {8, "seven.."}}};
    Octets stub(256);
    FullPointerTable sent;
    {
        NdrStream s = NdrStream::Encoding(stub, sent);
        PutInPlace(s, VaryingArray<Labelled>{elements, 5, 3});
        stub.resize(s.position());
    }
    for (std::size_t n = 0; n <= stub.size(); ++n) {
        FullPointerTable table;
        CountingAllocator memory;
        const RpcStatus status = StatusOf([&] {
            NdrStream s = NdrStream::Decoding(std::span(stub.data(), n), kLittleEndianAscii, table, memory);
            const VaryingArray<Labelled> got = GetVarying<Labelled>(s, 3);
            ASSERT_EQ(got.maximum, 5u);
            EXPECT_EQ(std::string(got.list[2].label.chars), "seven..");
            EXPECT_EQ(got.list[1].octets.pointer, nullptr);
            EXPECT_EQ(Octets(got.list[2].octets.pointer->octets, got.list[2].octets.pointer->octets + 3),
                      Octets(body, body + 3));
        });
        if (n < stub.size()) {
            EXPECT_EQ(status, rpc::RPC_X_BAD_STUB_DATA) << "prefix of " << n;
        } else {
            EXPECT_EQ(status, rpc::RPC_S_OK);
        }
        EXPECT_EQ(memory.liveObjects(), 0u) << "prefix of " << n;
    }
}

} // namespace
} // namespace dmi::ndr
