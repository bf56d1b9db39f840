#include "platform/rpc/uuid.h"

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

void WriteUuid(OctetWriter &w, const Uuid &u) { w.bytes(u.octets); }

Uuid ReadUuid(OctetReader &r) {
    Uuid u;
    auto b = r.bytes(16);
    if (b.size() != 16) return u;
    std::copy(b.begin(), b.end(), u.octets.begin());
    if (!r.littleEndian()) {
        std::reverse(u.octets.begin(), u.octets.begin() + 4);
        std::reverse(u.octets.begin() + 4, u.octets.begin() + 6);
        std::reverse(u.octets.begin() + 6, u.octets.begin() + 8);
    }
    return u;
}

void WriteSyntax(OctetWriter &w, const SyntaxId &s) {
    WriteUuid(w, s.uuid);
    w.u16(s.major);
    w.u16(s.minor);
}

SyntaxId ReadSyntax(OctetReader &r) {
    SyntaxId s;
    s.uuid = ReadUuid(r);
    // The version is one 32-bit field: major in the low half.
    std::uint32_t v = r.u32();
    s.major = std::uint16_t(v & 0xffff);
    s.minor = std::uint16_t(v >> 16);
    return s;
}

const SyntaxId kNdr20Syntax{*ParseUuid("8a885d04-1ceb-11c9-9fe8-08002b104860"), 2, 0};
const SyntaxId kNdr64Syntax{*ParseUuid("71710533-beba-4937-8319-b5dbef9ccc36"), 1, 0};

bool IsBindTimeFeatureSyntax(const SyntaxId &s) noexcept {
    static const Uuid prefix = *ParseUuid("6cb71c2c-9812-4540-0000-000000000000");
    return std::equal(prefix.octets.begin(), prefix.octets.begin() + 8, s.uuid.octets.begin()) &&
           s.major == 1 && s.minor == 0;
}

std::uint64_t BindTimeFeatureBits(const SyntaxId &s) noexcept {
    std::uint64_t bits = 0;
    for (int i = 15; i >= 8; --i) bits = bits << 8 | s.uuid.octets[i];
    return bits;
}

} // namespace dmi::rpc
