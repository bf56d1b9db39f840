// Data representation labels, and the EBCDIC code page as a bijection of all 256 octets.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <utility>

#include "platform/ndr/data_representation.h"
#include "platform/ndr/refusal.h"

namespace dmi::ndr {
namespace {

TEST(DataRepresentation, LabelsAndCodePage037) {
    const auto from = [](std::array<std::uint8_t, 4> label) { return DataRepresentation::FromLabel(label); };
    EXPECT_EQ(from({0x10, 0, 0, 0}), (DataRepresentation{false, false}));
    EXPECT_EQ(from({0x10, 3, 0, 0}), (DataRepresentation{false, false}));
    EXPECT_EQ(from({0x00, 0, 0, 0}), (DataRepresentation{true, false}));
    EXPECT_EQ(from({0x11, 0, 0, 0}), (DataRepresentation{false, true}));
    EXPECT_EQ(StatusOf([&] { from({0x20, 0, 0, 0}); }), rpc::RPC_X_BAD_STUB_DATA);
    EXPECT_EQ(StatusOf([&] { from({0x12, 0, 0, 0}); }), rpc::RPC_X_BAD_STUB_DATA);
    EXPECT_EQ((DataRepresentation{true, true}.Label()), (std::array<std::uint8_t, 4>{0x01, 0, 0, 0}));
    EXPECT_EQ(kLittleEndianAscii.Label(), (std::array<std::uint8_t, 4>{0x10, 0, 0, 0}));

    const std::pair<std::uint8_t, char> known[] = {{0x81, 'a'}, {0xa9, 'z'}, {0xc1, 'A'}, {0xe9, 'Z'}, {0xf0, '0'},
                                                   {0xf9, '9'}, {0x40, ' '}, {0x4b, '.'}, {0x4e, '+'}, {0x60, '-'},
                                                   {0x7a, ':'}, {0x5b, '$'}, {0x00, '\0'}};
    for (const auto &[ebcdic, ascii] : known) {
        EXPECT_EQ(EbcdicToAscii(ebcdic), static_cast<std::uint8_t>(ascii)) << int(ebcdic);
    }
    std::set<std::uint8_t> images;
    for (int octet = 0; octet < 256; ++octet) {
        images.insert(EbcdicToAscii(static_cast<std::uint8_t>(octet)));
        EXPECT_EQ(AsciiToEbcdic(EbcdicToAscii(static_cast<std::uint8_t>(octet))), octet);
    }
    EXPECT_EQ(images.size(), 256u);
}

} // namespace
} // namespace dmi::ndr
