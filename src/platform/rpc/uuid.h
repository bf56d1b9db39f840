// UUIDs and syntax identifiers as PDUs carry them, and the syntaxes the runtime knows.
#pragma once

#include <cstdint>

#include "platform/dce/uuid.h"
#include "platform/rpc/octets.h"

namespace dmi::rpc {

void WriteUuid(OctetWriter &w, const Uuid &uuid);
// Reorders the first three fields when the peer is big-endian.
Uuid ReadUuid(OctetReader &r);
void WriteSyntax(OctetWriter &w, const SyntaxId &s);
SyntaxId ReadSyntax(OctetReader &r);

extern const SyntaxId kNdr20Syntax;
extern const SyntaxId kNdr64Syntax;

// The bind-time feature negotiation pseudo syntax: its UUID starts with these 8 octets (in
// wire order) and its last 8 carry the client's feature bits.
bool IsBindTimeFeatureSyntax(const SyntaxId &s) noexcept;
std::uint64_t BindTimeFeatureBits(const SyntaxId &s) noexcept;

} // namespace dmi::rpc
