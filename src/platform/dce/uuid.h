// UUIDs and syntax identifiers and their text form: the vocabulary that the NDR engine, the
// runtime and the endpoint mapper share (in the runtime's namespace).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dmi::rpc {

// The 16 octets in little-endian wire order: time_low, time_mid and time_hi_and_version
// little-endian, then clock_seq and node as they stand in the text form.
struct Uuid {
    std::array<std::uint8_t, 16> octets{};

    bool isNil() const noexcept;
    friend bool operator==(const Uuid &, const Uuid &) = default;
    friend auto operator<=>(const Uuid &, const Uuid &) = default;
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case.
std::optional<Uuid> ParseUuid(std::string_view text);
std::string FormatUuid(const Uuid &uuid);

// An interface or transfer syntax: its UUID and major.minor version.
struct SyntaxId {
    Uuid uuid;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    friend bool operator==(const SyntaxId &, const SyntaxId &) = default;
    friend auto operator<=>(const SyntaxId &, const SyntaxId &) = default;
};

} // namespace dmi::rpc
