/*
 * Checks the NDR encoding of the endpoint mapper's messages against octets that do not come from
 * the code under test. Little-endian stubs from other encoders are decoded, compared field by
 * field and encoded again, with the pointer ids in the expected octets renumbered to match.
 * Messages without such stubs go through encode and decode, and a further set covers big-endian
 * EBCDIC peers. The last test overwrites fields at fixed offsets, so a change to the stub
 * constants has to be carried over to those offsets.
 */
#include "platform/epm/operations.h"
#include "platform/epm/tower.h"

#include "hex.h"

#include <gtest/gtest.h>

namespace dmi::rpc::epm {
namespace {

using test::hex;

// A ncacn_ip_tcp tower for 12345678-1234-abcd-ef00-0123456789ab v1.2 at 127.0.0.1[49152].
const std::string kTower = "050013000d785634123412cdabef000123456789ab01000200020013000d045d888aeb1cc9119fe808002b104860"
                           "02000200000001000b020000000100070200c00001000904007f000001";
// The two leading integers are the array's conformance and the tower's own length, both 0x4b,
// since the tower has 75 octets. A stub in which they differ must not decode.
const std::string kTowerBody = "4b0000004b000000" + kTower;
// One entry: nil object, that tower, annotation "dmi".
const std::string kEntry = "00000000000000000000000000000000 01000000 00000000 04000000 646d6900";

// Stubs written by Samba's NDR library and by impacket for the same messages.
const std::vector<std::uint8_t> kInsert = hex("01000000 01000000" + kEntry + kTowerBody + "00 00000000");
// The same as the insert without its last two parts: the octet that pads to a multiple of four
// after the odd-sized tower, and the replace flag.
const std::vector<std::uint8_t> kDelete = hex("01000000 01000000" + kEntry + kTowerBody);
const std::vector<std::uint8_t> kLookup =
    hex("00000000 00000000 00000000 01000000 00000000 00000000000000000000000000000000 f4010000");
// The integers at 20, 24, 28 and 32 are the entry count, then the array's size of 500, its offset
// and its length.
const std::vector<std::uint8_t> kLookupReply = hex("00000000 11111111222233334444555555555555 01000000 f4010000 00000000 01000000" +
                                                   kEntry + kTowerBody + "00 00000000");
const std::vector<std::uint8_t> kMapReply = hex("00000000 00000000000000000000000000000000 01000000 04000000 00000000 01000000"
                                                "01000000" + kTowerBody + "00 d6a0c916");
// impacket's map request for port 0 at 0.0.0.0; it fills with 0xab, so the re-encoding differs there.
const std::string kMapTower = "050013000d785634123412cdabef000123456789ab01000200020013000d045d888aeb1cc9119fe808002b104860"
                              "02000200000001000b0200000001000702000000010009040000000000";
const std::vector<std::uint8_t> kMap = hex("01000000 00000000000000000000000000000000 02000000 4b000000 4b000000" + kMapTower +
                                           "ab 00000000 00000000000000000000000000000000 01000000");

const EntryRecord kDmiEntry{Uuid{}, hex(kTower), "dmi"};

// An independent encoder's stub with its referent ids renumbered as ours are, from 0x00020000.
std::vector<std::uint8_t> withOurReferents(std::vector<std::uint8_t> stub, std::initializer_list<std::size_t> offsets) {
    // Ids go up by 4 in the order of the offsets, so these must be listed in the order in which
    // the encoder meets the pointers: {0, 20} gives 0x00020000 at 0 and 0x00020004 at 20.
    std::uint32_t id = 0x00020000;
    for (std::size_t at : offsets) {
        for (int i = 0; i < 4; ++i) stub[at + i] = static_cast<std::uint8_t>(id >> (8 * i));
        id += 4;
    }
    return stub;
}

template <typename Message>
Message decoded(const std::vector<std::uint8_t> &stub) {
    // A failed decode is recorded as a test failure and the message is returned as it stands, so
    // the caller's checks still run.
    Message m;
    EXPECT_TRUE(decode(stub, m));
    return m;
}

// Every shorter stub and the stub with octets appended must fail to decode.
template <typename Message>
void expectExactLength(const std::vector<std::uint8_t> &stub) {
    for (std::size_t n = 0; n < stub.size(); ++n) {
        Message m;
        EXPECT_FALSE(decode(std::span(stub.data(), n), m)) << "prefix of " << n;
    }
    std::vector<std::uint8_t> longer = stub;
    longer.insert(longer.end(), {0, 0, 0, 0});
    Message m;
    EXPECT_FALSE(decode(longer, m));
}

TEST(Operations, RequestsOfIndependentEncoders) {
    InsertRequest insert = decoded<InsertRequest>(kInsert);
    EXPECT_EQ(insert.entries, std::vector{kDmiEntry});
    EXPECT_FALSE(insert.replace);
    // The tower pointer lies at 24: 4 octets of count, 4 of conformance and the 16 of the entry's
    // object come before it.
    EXPECT_EQ(encode(insert), withOurReferents(kInsert, {24}));
    expectExactLength<InsertRequest>(kInsert);

    DeleteRequest del = decoded<DeleteRequest>(kDelete);
    EXPECT_EQ(del.entries, std::vector{kDmiEntry});
    EXPECT_EQ(encode(del), withOurReferents(kDelete, {24}));
    expectExactLength<DeleteRequest>(kDelete);

    LookupRequest lookup = decoded<LookupRequest>(kLookup);
    EXPECT_EQ(lookup.inquiryType, kAllElements);
    EXPECT_FALSE(lookup.object);
    EXPECT_FALSE(lookup.interface);
    EXPECT_EQ(lookup.versOption, kVersAll);
    EXPECT_TRUE(lookup.handle.isNull());
    EXPECT_EQ(lookup.maxEntries, 500u);
    // No renumbering is needed, as both pointers in this stub are null.
    EXPECT_EQ(encode(lookup), kLookup);
    expectExactLength<LookupRequest>(kLookup);

    MapRequest map = decoded<MapRequest>(kMap);
    ASSERT_TRUE(map.object);
    // A nil UUID behind a pointer is not the same as no object: the pointer id is non-zero here,
    // so the optional has a value.
    EXPECT_TRUE(map.object->isNil());
    EXPECT_EQ(map.tower, hex(kMapTower));
    EXPECT_TRUE(map.handle.isNull());
    EXPECT_EQ(map.maxTowers, 1u);
    std::vector<std::uint8_t> zeroFilled = withOurReferents(kMap, {0, 20});
    // Our encoder pads with zero. The tower starts at 32 and has 75 octets, so the pad is octet
    // 107, just before the handle at 108.
    zeroFilled[32 + 75] = 0;
    EXPECT_EQ(encode(map), zeroFilled);
    expectExactLength<MapRequest>(kMap);
}

TEST(Operations, RepliesOfIndependentEncoders) {
    LookupReply lookup = decoded<LookupReply>(kLookupReply);
    EXPECT_EQ(FormatUuid(lookup.handle.uuid), "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(lookup.maxEntries, 500u);
    EXPECT_EQ(lookup.entries, std::vector{kDmiEntry});
    EXPECT_EQ(lookup.status, RPC_S_OK);
    EXPECT_EQ(encode(lookup), withOurReferents(kLookupReply, {52}));
    expectExactLength<LookupReply>(kLookupReply);

    MapReply map = decoded<MapReply>(kMapReply);
    EXPECT_TRUE(map.handle.isNull());
    EXPECT_EQ(map.maxTowers, 4u);
    EXPECT_EQ(map.towers, std::vector<std::optional<Octets>>{hex(kTower)});
    EXPECT_EQ(map.status, kWireNotRegistered);
    // The handle's 20 octets and four integers put the tower pointer at 36.
    EXPECT_EQ(encode(map), withOurReferents(kMapReply, {36}));
    expectExactLength<MapReply>(kMapReply);
}

TEST(Operations, MessagesWithoutIndependentVectorsRoundTrip) {
    ContextHandle handle{0, *ParseUuid("11111111-2222-3333-4444-555555555555")};
    HandleFreeRequest freeRequest{handle};
    EXPECT_EQ(encode(freeRequest), hex("00000000 11111111222233334444555555555555"));
    EXPECT_EQ(decoded<HandleFreeRequest>(encode(freeRequest)).handle, handle);
    HandleFreeReply freeReply = decoded<HandleFreeReply>(encode(HandleFreeReply{handle, 5}));
    EXPECT_EQ(freeReply.handle, handle);
    EXPECT_EQ(freeReply.status, 5u);
    EXPECT_EQ(decoded<InqObjectReply>(encode(InqObjectReply{handle.uuid, 0})).object, handle.uuid);
    EXPECT_EQ(decoded<StatusReply>(hex("d6a0c916")).status, kWireNotRegistered);

    MgmtDeleteRequest mgmt{true, handle.uuid, hex(kTower)};
    std::vector<std::uint8_t> stub = encode(mgmt);
    // The object follows its own pointer id at once and comes before the tower's id, 0x00020004.
    EXPECT_EQ(stub, hex("01000000 00000200 11111111222233334444555555555555 04000200" + kTowerBody));
    MgmtDeleteRequest back = decoded<MgmtDeleteRequest>(stub);
    EXPECT_TRUE(back.objectSpecified);
    EXPECT_EQ(back.object, mgmt.object);
    EXPECT_EQ(back.tower, mgmt.tower);
    expectExactLength<MgmtDeleteRequest>(stub);

    // A lookup with an object and an interface, and entries without towers or annotations.
    LookupRequest byBoth{kMatchByBoth, handle.uuid, SyntaxId{handle.uuid, 1, 2}, kVersCompatible, handle, 7};
    LookupRequest lookup = decoded<LookupRequest>(encode(byBoth));
    EXPECT_EQ(lookup.object, byBoth.object);
    EXPECT_EQ(lookup.interface, byBoth.interface);
    EXPECT_EQ(lookup.handle, handle);
    // The entry without a tower comes first, so a decoder that gave it the next entry's tower
    // would be noticed.
    InsertRequest bare{{EntryRecord{handle.uuid, std::nullopt, ""}, kDmiEntry}, true};
    InsertRequest insert = decoded<InsertRequest>(encode(bare));
    EXPECT_EQ(insert.entries, bare.entries);
    EXPECT_TRUE(insert.replace);
}

// A big-endian EBCDIC peer's messages, written out by hand from the layouts: integers and the
// first three fields of each UUID reversed, annotations in code page 037, tower octets as
// they are. Each encodes to exactly these octets in that representation and decodes to the
// message it is.
template <typename Message>
void expectBigEndianEbcdicForm(const Message &message, const std::vector<std::uint8_t> &big, const char *name) {
    const ndr::DataRepresentation bigEbcdic{true, true};
    EXPECT_EQ(encode(message, bigEbcdic), big) << name;
    Message back;
    ASSERT_TRUE(decode(big, back, bigEbcdic)) << name;
    // Compares the two messages through their default encoding, which needs no equality operator
    // for the message types.
    EXPECT_EQ(encode(back), encode(message)) << name;
    EXPECT_FALSE(decode(std::span(big.data(), big.size() - 1), back, bigEbcdic)) << name << " cut short";
}

TEST(Operations, BigEndianEbcdicPeersReadAsWritten) {
    const Uuid object = *ParseUuid("12345678-1234-abcd-ef00-0123456789ab");
    const std::string objectBig = "12345678 1234 abcd ef00 0123456789ab";
    // Just the two lengths in front are reversed. Inside, the tower keeps its own byte order, so
    // kTower is used as it is.
    const std::string towerBig = "0000004b 0000004b" + kTower;
    // 84 94 89 is "dmi" in code page 037, closed by a zero octet; the length of 4 counts that
    // octet.
    const std::string entryBig = objectBig + " 00020000 00000000 00000004 84948900";
    const std::string nil = "00000000000000000000000000000000";

    expectBigEndianEbcdicForm(InsertRequest{{EntryRecord{object, hex(kTower), "dmi"}}, true},
                              hex("00000001 00000001" + entryBig + towerBig + "00 00000001"), "insert");
    expectBigEndianEbcdicForm(LookupRequest{kMatchByInterface, std::nullopt, SyntaxId{object, 3, 1}, kVersExact,
                                            ContextHandle{}, 500},
                              hex("00000001 00000000 00020000" + objectBig + "0003 0001 00000003 00000000" + nil +
                                  "000001f4"),
                              "lookup");
    expectBigEndianEbcdicForm(LookupReply{ContextHandle{0, object}, 500, {EntryRecord{object, hex(kTower), "dmi"}}, 0},
                              hex("00000000" + objectBig + "00000001 000001f4 00000000 00000001" + entryBig + towerBig +
                                  "00 00000000"),
                              "lookup reply");
    expectBigEndianEbcdicForm(MapRequest{object, hex(kTower), ContextHandle{}, 4},
                              hex("00020000" + objectBig + "00020004" + towerBig + "00 00000000" + nil + "00000004"),
                              "map");
    // Both pointer ids come before the first tower body, and the missing tower is a null id with
    // no body after it.
    expectBigEndianEbcdicForm(MapReply{ContextHandle{}, 4, {hex(kTower), std::nullopt}, kWireNotRegistered},
                              hex("00000000" + nil + "00000002 00000004 00000000 00000002 00020000 00000000" +
                                  towerBig + "00 16c9a0d6"),
                              "map reply");
}

TEST(Operations, InconsistentStubsFail) {
    auto patched = [](std::vector<std::uint8_t> stub, std::size_t at, std::vector<std::uint8_t> octets) {
        std::copy(octets.begin(), octets.end(), stub.begin() + static_cast<std::ptrdiff_t>(at));
        return stub;
    };
    // Count and conformance agree at 0x0fffffff, so the stub has to be refused for claiming more
    // than it holds and not for a mismatch.
    const std::vector<std::uint8_t> huge = {0xff, 0xff, 0xff, 0x0f, 0xff, 0xff, 0xff, 0x0f};
    const std::vector<std::uint8_t> hugeVarying = {0xff, 0xff, 0xff, 0x0f, 0xff, 0xff, 0xff, 0x0f,
                                                   0, 0, 0, 0, 0xff, 0xff, 0xff, 0x0f};
    InsertRequest insert;
    EXPECT_FALSE(decode(patched(kInsert, 0, huge), insert)) << "count far beyond the stub";
    EXPECT_FALSE(decode(patched(kInsert, 4, {2, 0, 0, 0}), insert)) << "conformance differs from the count";
    EXPECT_FALSE(decode(patched(kInsert, 28, {1, 0, 0, 0}), insert)) << "annotation offset";
    EXPECT_FALSE(decode(patched(kInsert, 32, {65, 0, 0, 0}), insert)) << "annotation longer than its array";
    // 0x4c is 76, one more than the length of 75 that stays behind it.
    EXPECT_FALSE(decode(patched(kInsert, 40, {0x4c}), insert)) << "tower conformance differs from its length";
    // Conformance and length both become 0x0401, which is 1025, so they still agree with each
    // other.
    EXPECT_FALSE(decode(patched(kInsert, 40, {0x01, 0x04, 0, 0, 0x01, 0x04}), insert)) << "tower over the limit";
    LookupReply lookup;
    EXPECT_FALSE(decode(patched(kLookupReply, 20, hugeVarying), lookup)) << "entry count far beyond the stub";
    EXPECT_FALSE(decode(patched(kLookupReply, 24, {0, 0, 0, 0}), lookup)) << "more entries than the array holds";
    EXPECT_FALSE(decode(patched(kLookupReply, 28, {1, 0, 0, 0}), lookup)) << "array offset";
    MapReply map;
    EXPECT_FALSE(decode(patched(kMapReply, 20, hugeVarying), map)) << "tower count far beyond the stub";
    // A length of 2 would fit the array's size of 4; it is the count of 1 that it contradicts.
    EXPECT_FALSE(decode(patched(kMapReply, 32, {2, 0, 0, 0}), map)) << "length differs from the count";
}

} // namespace
} // namespace dmi::rpc::epm
