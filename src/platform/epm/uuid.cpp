#include "platform/epm/uuid.h"

#include <algorithm>
#include <random>

namespace dmi::rpc::epm {

namespace {

// Position in the text of each octet's first hex digit, in wire order: the first three
// fields are written most significant first but travel least significant first.
constexpr std::array<int, 16> kTextPosition{6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool Uuid::isNil() const noexcept {
    return std::all_of(octets.begin(), octets.end(), [](std::uint8_t o) { return o == 0; });
}

std::optional<Uuid> parseUuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : hexValue(text[i]) < 0) return std::nullopt;
    }
    Uuid uuid;
    for (std::size_t i = 0; i < 16; ++i) {
        int at = kTextPosition[i];
        uuid.octets[i] = static_cast<std::uint8_t>(hexValue(text[at]) << 4 | hexValue(text[at + 1]));
    }
    return uuid;
}

std::string formatUuid(const Uuid &uuid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(36, '-');
    for (std::size_t i = 0; i < 16; ++i) {
        int at = kTextPosition[i];
        text[at] = kDigits[uuid.octets[i] >> 4];
        text[at + 1] = kDigits[uuid.octets[i] & 0xf];
    }
    return text;
}

Uuid randomUuid() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    Uuid uuid;
    for (std::size_t i = 0; i < 16; i += 8) {
        std::uint64_t bits = engine();
        for (std::size_t j = 0; j < 8; ++j) uuid.octets[i + j] = static_cast<std::uint8_t>(bits >> (8 * j));
    }
    uuid.octets[7] = static_cast<std::uint8_t>((uuid.octets[7] & 0x0f) | 0x40); // version 4
    uuid.octets[8] = static_cast<std::uint8_t>((uuid.octets[8] & 0x3f) | 0x80); // variant
    return uuid;
}

} // namespace dmi::rpc::epm
