// The octets of messages and records, as tables: what we send must match a peer built from
// the same interface definition octet for octet.
#include <functional>

#include <gtest/gtest.h>

#include "wire_support.h"

namespace dmi::wire::testing {
namespace {

// Checks the wire form of hand-built records octet for octet. Each table row pairs a function that
// writes parameters to a stream with the hex text it must produce, and one parameterised test runs
// that function to encode, to measure and to bound. The records are globals that point at one
// another, so a row only names its root and the pointers lead to the rest. Two further tests cover
// shared pointers: one decodes a shared string and compares addresses, the other encodes one array
// under two lengths.
char kAb[] = {'a', 'b'};
char kC[] = {'c'};
char kAbc[] = {'a', 'b', 'c'};
// The size is the only end marker: the arrays hold no terminating NUL, so a count larger than the
// array would read past it.
DmiString ab{2, kAb};
DmiString c{1, kC};
DmiString abc{3, kAbc};

DmiAttributeData Integer(DmiId id, DmiInteger value) {
    DmiAttributeData d{};
    d.id = id;
    d.data.type = MIF_INTEGER;
    d.data.value.integer = value;
    return d;
}
// Stores the pointer itself, not a copy of the text. Passing the same string to two calls
// therefore gives two arms with one referent, while two different strings give two referents.
DmiAttributeData Display(DmiId id, DmiString *text) {
    DmiAttributeData d{};
    d.id = id;
    d.data.type = MIF_DISPLAYSTRING;
    d.data.value.displayString = text;
    return d;
}

// The text is 14 + 1 + 6 + 1 + 3 + 3 = 28 characters and fills the whole record, trailing blanks
// included. Copying sizeof t octets leaves out the literal's NUL, as the record has no room for
// it.
DmiTimestamp Stamp() {
    DmiTimestamp t;
    std::memcpy(&t, "19961231235959.000000-300   ", sizeof t);
    return t;
}

struct Layout {
    const char *name;
    // Run once for the octets, once for the length and once for the bound, so it must write the
    // same values on every call and keep no state between them.
    std::function<void(NdrStream &)> put;
    // Hex digits in wire order, so numbers appear little-endian. Blanks only group the digits by
    // field and fill.
    const char *octets;
};

class MessageLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(MessageLayout, EncodesAndSizesExactly) {
    const Layout &layout = GetParam();
    const Octets expected = FromHex(layout.octets);
    // Both sides are compared as hex text, so a failure prints readable octets.
    EXPECT_EQ(ToHex(EncodeMessage(layout.put)), ToHex(expected));
    EXPECT_EQ(EncodedLength(layout.put), expected.size());
    // The bound may exceed the real size, since it serves to size a buffer before encoding; it
    // must never fall below it.
    EXPECT_GE(EncodedBound(layout.put), expected.size());
}

DmiAttributeData exampleKeys[] = {Integer(1, 10), Display(2, &ab)};
DmiAttributeValues exampleKeyList{2, exampleKeys};
// Both entries point at ab, so its record and body must appear once. The distinct list below
// differs only in its second string and shows what is sent without sharing.
DmiAttributeData sharedKeys[] = {Display(1, &ab), Display(2, &ab)};
DmiAttributeValues sharedKeyList{2, sharedKeys};
DmiAttributeData distinctKeys[] = {Display(1, &ab), Display(2, &c)};
DmiAttributeValues distinctKeyList{2, distinctKeys};
DmiAttributeData oneKey[] = {Integer(9, 42)};
DmiAttributeValues oneKeyList{1, oneKey};

DmiAttributeData MixedWidths(int i) {
    DmiAttributeData d{};
    d.id = static_cast<DmiId>(i + 1);
    if (i == 0) {
        d.data.type = MIF_COUNTER64;
        d.data.value.counter64 = 0x1122334455667788ULL;
    } else if (i == 1) {
        d.data.value.counter64 = 0xa5a5a5a5a5a5a5a5ULL; // octets past a 32-bit arm are not sent
        d.data.type = MIF_GAUGE;
        d.data.value.gauge = 9;
    } else {
        d = Integer(3, -1);
    }
    return d;
}
DmiAttributeData mixed[] = {MixedWidths(0), MixedWidths(1), MixedWidths(2)};
DmiAttributeValues mixedList{3, mixed};

DmiTimestamp stamp = Stamp();
DmiAttributeData withDate[] = {Display(1, &abc), [] {
                                   DmiAttributeData d{};
                                   d.id = 2;
                                   d.data.type = MIF_DATE;
                                   d.data.value.date = &stamp;
                                   return d;
                               }()};
DmiAttributeValues withDateList{2, withDate};

// Each entry takes four 4-octet fields and one octet, 17 in all. Three octets of fill bring the
// second entry to offset 20 from the first, but none follow the last entry.
DmiComponentInfo components[] = {{7, nullptr, nullptr, nullptr, 1}, {8, nullptr, nullptr, nullptr, 0}};
DmiComponentList componentList{2, components};
DmiFileType fileTypes[] = {DMI_MIF_FILE_NAME, DMI_MIF_FILE_DATA, VENDOR_FORMAT_FILE_DATA};
DmiFileTypeList fileTypeList{3, fileTypes};

char kAddress[] = {'a', 'b'};
char kDce[] = {'D', 'C', 'E'};
char kNcalrpc[] = {'n', 'c', 'a', 'l', 'r', 'p', 'c'};
DmiString address{2, kAddress}, rpcName{3, kDce}, transport{7, kNcalrpc};
// Lengths 2, 3 and 7 leave different fill after each body. A string takes its own id and then its
// body's before the next string is numbered, so the three pointers in the flat part read 1, 3 and
// 5, and the bodies are 2, 4 and 6.
DmiNodeAddress sender{&address, &rpcName, &transport};
// The sender's flat part and referents: ids 1 to 6 in the order the strings are reached.
#define SENDER_OCTETS                                                        \
    "01000000 03000000 05000000"                                             \
    " 02000000 02000000 02000000 6162 0000"                                  \
    " 03000000 04000000 03000000 444345 00"                                  \
    " 07000000 06000000 07000000 6e63616c727063"

// The last argument turns each row's name into the test's name, so names must be unique and hold
// only characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Wire, MessageLayout,
    ::testing::Values(
        Layout{"SetConfigRequest",
               [](NdrStream &s) {
                   PutScalar(s, 5u);
                   // A reference pointer puts no id of its own on the wire. The string starts
                   // directly with its size, and the first id, 1, goes to its body.
                   PutRef(s, &ab);
               },
               "05000000 02000000 01000000 02000000 6162"},
        Layout{"GetAttributeRequestWithTwoKeys",
               [](NdrStream &s) {
                   // These four values plus the list's id, size, array id and maximum count take
                   // 32 octets, so the entries already start on a multiple of 8 and need no fill
                   // before them.
                   for (std::uint32_t v : {7u, 1u, 2u, 3u}) PutScalar(s, v);
                   PutFull(s, &exampleKeyList);
               },
               "07000000 01000000 02000000 03000000 01000000 02000000 02000000 02000000"
               " 01000000 0500 0000 0a000000 00000000 02000000 0800 0000 03000000"
               " 02000000 04000000 02000000 6162"},
        Layout{"EmptyStringWithBody", [](NdrStream &s) { DmiString e{0, kAb}; PutRef(s, &e); },
               "00000000 01000000 00000000"},
        Layout{"EmptyStringWithoutBody", [](NdrStream &s) { DmiString e{0, nullptr}; PutRef(s, &e); },
               "00000000 00000000"},
        Layout{"EmptyListBehindFullPointer", [](NdrStream &s) { DmiIdList e{0, nullptr}; PutFull(s, &e); },
               "01000000 00000000 00000000"},
        Layout{"NullFullPointer", [](NdrStream &s) { PutFull<DmiAttributeValues>(s, nullptr); }, "00000000"},
        Layout{"ValuesWhoseMaxCountEndsFourPastEight", [](NdrStream &s) { PutRef(s, &oneKeyList); },
               "01000000 01000000 01000000 00000000 09000000 0500 0000 2a000000"},
        Layout{"SixteenOctetArmsAndFillAfterTwelve", [](NdrStream &s) { PutRef(s, &mixedList); },
               "03000000 01000000 03000000 00000000"
               " 01000000 0200 0000 8877665544332211"
               " 02000000 0300 0000 09000000 00000000"
               " 03000000 0500 0000 ffffffff"},
        Layout{"TwoArmsSharingOneString", [](NdrStream &s) { PutFull(s, &sharedKeyList); },
               "01000000 02000000 02000000 02000000"
               " 01000000 0800 0000 03000000 00000000"
               " 02000000 0800 0000 03000000"
               " 02000000 04000000 02000000 6162"},
        Layout{"TwoArmsWithTheirOwnStrings", [](NdrStream &s) { PutFull(s, &distinctKeyList); },
               "01000000 02000000 02000000 02000000"
               " 01000000 0800 0000 03000000 00000000"
               " 02000000 0800 0000 05000000"
               " 02000000 04000000 02000000 6162 0000"
               " 01000000 06000000 01000000 63"},
        Layout{"DateReferentAtAnyPosition",
               [](NdrStream &s) {
                   // The entries end at octet 44 and the string's 15 octets at 59. The date has no
                   // alignment, so it starts right there and ends at 87; one octet of fill then
                   // brings the status to 88.
                   PutRef(s, &withDateList);
                   PutStatus(s, 0);
               },
               "02000000 01000000 02000000 00000000"
               " 01000000 0800 0000 02000000 00000000"
               " 02000000 0b00 0000 04000000"
               " 03000000 03000000 03000000 616263"
               " 3139393631323331323335393539 2e 303030303030 2d 333030 202020"
               " 00 00000000"},
        Layout{"TimestampParameterThenAlignedValue",
               [](NdrStream &s) {
                   // The boolean takes one octet and the timestamp 28, ending at 29, so three
                   // octets of fill come before the number at 32.
                   PutScalar(s, DmiBoolean{1});
                   PutRef(s, &stamp);
                   PutScalar(s, 9u);
               },
               "01 3139393631323331323335393539 2e 303030303030 2d 333030 202020 000000 09000000"},
        Layout{"ComponentsTwentyOctetsApart", [](NdrStream &s) { PutFull(s, &componentList); },
               "01000000 02000000 02000000 02000000"
               " 07000000 00000000 00000000 00000000 01 000000"
               " 08000000 00000000 00000000 00000000 00"},
        Layout{"ThreeFileTypes", [](NdrStream &s) { PutRef(s, &fileTypeList); },
               "03000000 01000000 03000000 0200 0300 0900"},
        Layout{"ListComponentsByClassWithoutKeys",
               [](NdrStream &s) {
                   PutScalar(s, 5u);
                   PutScalar(s, DMI_FIRST);
                   PutScalar(s, 10u);
                   // The two booleans sit side by side at octets 12 and 13; the next four-octet
                   // value then needs two octets of fill to reach 16.
                   PutScalar(s, DmiBoolean{1});
                   PutScalar(s, DmiBoolean{0});
                   PutScalar(s, 4u);
                   PutRef(s, &abc);
                   PutFull<DmiAttributeValues>(s, nullptr);
               },
               "05000000 0100 0000 0a000000 01 00 0000 04000000"
               " 03000000 01000000 03000000 616263 00 00000000"},
        Layout{"SetAttributeWithoutKeysAndCounter64",
               [](NdrStream &s) {
                   for (std::uint32_t v : {5u, 1u, 2u, 3u}) PutScalar(s, v);
                   PutFull<DmiAttributeValues>(s, nullptr);
                   // This two-octet value lies at 20 and the union's type at 22, so the
                   // eight-octet arm falls on 24 without fill.
                   PutScalar(s, DMI_RESERVE);
                   DmiDataUnion value{};
                   value.type = MIF_COUNTER64;
                   value.value.counter64 = 0x0102030405060708ULL;
                   PutRef(s, &value);
               },
               "05000000 01000000 02000000 03000000 00000000 0100 0200 0807060504030201"},
        Layout{"ComponentDeletedIndication",
               [](NdrStream &s) {
                   PutScalar(s, 3u);
                   PutRef(s, &sender);
                   // The sender ends at octet 67 after the seven-octet transport name, so one
                   // octet of fill precedes this number.
                   PutScalar(s, 12u);
               },
               "03000000 " SENDER_OCTETS " 00 0c000000"},
        Layout{"SubscriptionNoticeIndication",
               [](NdrStream &s) {
                   PutScalar(s, 3u);
                   PutRef(s, &sender);
                   // A boolean needs no alignment, so it takes octet 67, which is fill in the
                   // previous row, and the row data starts at 68.
                   PutScalar(s, DmiBoolean{1});
                   DmiRowData row{4, 5, nullptr, nullptr, nullptr};
                   PutRef(s, &row);
               },
               "03000000 " SENDER_OCTETS " 01 04000000 05000000 00000000 00000000 00000000"},
        Layout{"AddComponentReplyWithoutErrors",
               [](NdrStream &s) {
                   PutScalar(s, 42u);
                   // A null full pointer is sent as a zero id with no referent after it.
                   PutFull<DmiStringList>(s, nullptr);
                   PutStatus(s, 0);
               },
               "2a000000 00000000 00000000"}),
    [](const ::testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

// Short strings take an inline copy by length: each length sends its characters, then fill.
TEST(MessageLayoutOfStrings, EveryShortLengthSendsItsCharactersAndNoMore) {
    char letters[80];
    for (std::size_t i = 0; i < sizeof letters; ++i) letters[i] = static_cast<char>('!' + i);
    for (std::uint32_t n = 0; n <= sizeof letters; ++n) {
        DmiString text{n, letters};
        const Octets octets = EncodeMessage([&](NdrStream &s) {
            PutRef(s, &text);
            PutScalar(s, 0x11223344u);
        });
        Octets expected;
        for (const std::uint32_t word : {n, 1u, n}) {
            for (int shift = 0; shift < 32; shift += 8) expected.push_back(static_cast<std::uint8_t>(word >> shift));
        }
        expected.insert(expected.end(), letters, letters + n);
        expected.resize((expected.size() + 3) / 4 * 4, 0);
        for (const std::uint8_t octet : {0x44, 0x33, 0x22, 0x11}) expected.push_back(octet);
        EXPECT_EQ(ToHex(octets), ToHex(expected)) << n;
    }
}

// Two pointers that were one object at the sender are one object at the receiver.
TEST(Aliasing, SharedStringDecodesToOneObject) {
    // Both entries carry id 3, and the string with that id follows the array once. The last four
    // octets are the status.
    const Octets octets = FromHex(
        "01000000 02000000 02000000 02000000 01000000 0800 0000 03000000 00000000"
        " 02000000 0800 0000 03000000 02000000 04000000 02000000 6162 0000 00000000");
    FullPointerTable table;
    TestAllocator allocator;
    DmiAttributeValues *values = nullptr;
    NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, table, allocator);
    GetOut(s, &values);
    // Reading the status after the record also shows that decoding stopped at the right octet: a
    // second string read for the repeated id would have consumed it.
    EXPECT_EQ(GetStatus(s), 0u);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->size, 2u);
    // Compares addresses, not text: two equal copies would print alike but fail here.
    EXPECT_EQ(values->list[0].data.value.displayString, values->list[1].data.value.displayString);
    EXPECT_EQ(ToText(*values->list[0].data.value.displayString), R"(DmiString{size=2, body="ab"})");
    EXPECT_EQ(allocator.liveObjects(), 4u); // the values, their array, one string, one body
}

// An array reached twice with the same length is sent once; with another length it is
// another referent, so no receiver sees a count that differs from its array.
TEST(Aliasing, ArraySharedByStringsOfOneLengthOnly) {
    char body[] = {'x', 'y', 'z'};
    // All three strings start at the same address; only the length separates the third from the
    // others.
    DmiString three{3, body}, alsoThree{3, body}, two{2, body};
    DmiString *strings[] = {&three, &alsoThree, &two};
    DmiStringList list{3, strings};
    const auto put = [&](NdrStream &s) { PutRef(s, &list); };
    // The entries get ids 2, 4 and 5 because the first string's body takes 3 before the second
    // string is reached. The second string repeats body id 3 and sends no characters; the third
    // has length 2, so its body gets id 6 and is sent again as 7879.
    EXPECT_EQ(ToHex(EncodeMessage(put)), ToHex(FromHex("03000000 01000000 03000000 02000000 04000000 05000000"
                                           " 03000000 03000000 03000000 78797a 00"
                                           " 03000000 03000000"
                                           " 02000000 06000000 02000000 7879")));
}

} // namespace
} // namespace dmi::wire::testing
