#include "platform/dce/uuid.h"

#include <algorithm>
#include <cstdio>

namespace dmi::rpc {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Octet positions in wire order of each pair of hex digits of the text form.
constexpr int kTextToWire[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

} // namespace

bool Uuid::isNil() const noexcept {
    return std::all_of(octets.begin(), octets.end(), [](std::uint8_t o) { return o == 0; });
}

std::optional<Uuid> ParseUuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.octets[kTextToWire[i]] = std::uint8_t(hi << 4 | lo);
        pos += 2;
    }
    return u;
}

std::string FormatUuid(const Uuid &u) {
    std::string out;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        std::uint8_t o = u.octets[kTextToWire[i]];
        out.push_back(digits[o >> 4]);
        out.push_back(digits[o & 15]);
    }
    return out;
}

} // namespace dmi::rpc
