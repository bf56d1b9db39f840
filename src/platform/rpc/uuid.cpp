#include "platform/rpc/uuid.h"

#include <algorithm>

namespace dmi::rpc {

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
