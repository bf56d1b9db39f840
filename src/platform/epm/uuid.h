// A UUID as it travels in NDR and in tower floors: the first three fields little-endian,
// then the eight clock and node octets, so the 16 octets can be copied to and from the wire.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dmi::rpc::epm {

struct Uuid {
    std::array<std::uint8_t, 16> octets{};

    bool isNil() const noexcept;
    friend bool operator==(const Uuid &, const Uuid &) = default;
};

// Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case.
std::optional<Uuid> parseUuid(std::string_view text);
std::string formatUuid(const Uuid &uuid);
Uuid randomUuid();

// An interface or transfer syntax: its UUID and version.
struct SyntaxId {
    Uuid uuid;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;

    friend bool operator==(const SyntaxId &, const SyntaxId &) = default;
};

inline const SyntaxId kNdr20{*parseUuid("8a885d04-1ceb-11c9-9fe8-08002b104860"), 2, 0};
inline const SyntaxId kEndpointMapperInterface{*parseUuid("e1af8308-5d1f-11c9-91a4-08002b14a0fa"), 3, 0};

} // namespace dmi::rpc::epm
