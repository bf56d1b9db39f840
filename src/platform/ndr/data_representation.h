// The data representation label of a message: integer byte order and character set. We send
// little-endian ASCII; we read whatever a peer declares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dmi::ndr {

struct DataRepresentation {
    bool bigEndian = false;
    bool ebcdic = false;

    // Refuses (RPC_X_BAD_STUB_DATA) an integer or character format that NDR does not define.
    static DataRepresentation FromLabel(std::span<const std::uint8_t, 4> label);
    std::array<std::uint8_t, 4> Label() const;

    bool operator==(const DataRepresentation &) const = default;
};

inline constexpr DataRepresentation kLittleEndianAscii{};

// EBCDIC is IBM code page 037 (US/Canada), translated to and from ISO 8859-1, whose first 128
// characters are ASCII; the two tables are inverse bijections of all 256 octets.
std::uint8_t EbcdicToAscii(std::uint8_t octet);
std::uint8_t AsciiToEbcdic(std::uint8_t octet);
void CopyFromEbcdic(char *to, const std::uint8_t *from, std::size_t count);
void CopyToEbcdic(std::uint8_t *to, const char *from, std::size_t count);

} // namespace dmi::ndr
