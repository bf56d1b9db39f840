#include "platform/rpc/connection_security.h"

#include "platform/rpc/fragments.h"

namespace dmi::rpc {
namespace {

std::size_t PadFor(std::size_t stubLength) { return (kAuthPadAlignment - stubLength % kAuthPadAlignment) % kAuthPadAlignment; }

SecurityFailure Refused(const char *why) { return {RPC_S_SEC_PKG_ERROR, why}; }

thread_local SecurityFailure lastFailure;

} // namespace

std::size_t ConnectionSecurity::FragmentOverhead() const {
    return kSecTrailerSize + context_->SignatureSize();
}

std::size_t ConnectionSecurity::ProtectedLength(std::size_t stubLength) const {
    return stubLength + PadFor(stubLength) + kSecTrailerSize + context_->SignatureSize();
}

SecurityFailure ConnectionSecurity::Protect(Octets &out, std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> stub) {
    const std::size_t start = out.size();
    const std::size_t pad = PadFor(stub.size());
    const std::size_t signature = context_->SignatureSize();
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), stub.begin(), stub.end());
    out.insert(out.end(), pad + kSecTrailerSize + signature, 0);
    SecTrailer trailer = agreed_;
    trailer.padLength = std::uint8_t(pad);
    std::uint8_t *base = out.data() + start;
    const std::size_t trailerAt = header.size() + stub.size() + pad;
    WriteSecTrailer(base + trailerAt, trailer);
    ProtectedPdu pdu{{base, header.size()},
                     {base + header.size(), stub.size() + pad},
                     {base + trailerAt, kSecTrailerSize},
                     headerSigning_};
    std::span<std::uint8_t> value(base + trailerAt + kSecTrailerSize, signature);
    SecurityFailure failure =
        agreed_.level == AuthnLevel::Privacy ? context_->Seal(pdu, value) : context_->Sign(pdu, value);
    if (failure) out.resize(start);
    return failure;
}

SecurityFailure ConnectionSecurity::Open(const PduHeader &h, std::span<std::uint8_t> pdu, std::size_t headerSize,
                                         std::span<const std::uint8_t> &stub) {
    auto auth = ParseAuth(h, pdu, headerSize);
    if (!auth) {
        if (!protects() && !h.authLength) return {}; // connect level: the fragment goes as it is
        return Refused(h.authLength ? "malformed security trailer" : "unprotected fragment");
    }
    if (!Matches(auth->trailer)) return Refused("security trailer of another context");
    const std::size_t body = auth->trailerAt - headerSize;
    stub = std::span<const std::uint8_t>(pdu.data() + headerSize, body - auth->trailer.padLength);
    if (!protects()) return {}; // a signature at connect level proves nothing more than the bind did
    ProtectedPdu p{pdu.first(headerSize), pdu.subspan(headerSize, body), pdu.subspan(auth->trailerAt, kSecTrailerSize),
                   headerSigning_};
    return agreed_.level == AuthnLevel::Privacy ? context_->Unseal(p, auth->value) : context_->Verify(p, auth->value);
}

SecurityFailure AppendProtectedResponse(Octets &out, ConnectionSecurity &security, std::uint32_t callId,
                                        std::uint16_t contextId, std::size_t maxFrag,
                                        std::span<const std::uint8_t> stub) {
    if (!security.FitsIn(maxFrag, kResponseHeaderSize)) return {RPC_S_PROTOCOL_ERROR, "fragments too small"};
    const std::size_t start = out.size();
    const std::size_t headerSize = kResponseHeaderSize + security.FragmentOverhead();
    Fragments fragments(stub, maxFrag, headerSize, kAuthPadAlignment);
    out.reserve(start + stub.size() + fragments.count() * headerSize);
    for (FragmentPart part; fragments.Next(part);) {
        ResponseHeader h = EncodeResponseHeader(callId, part.flags, std::uint32_t(stub.size()), contextId,
                                                security.ProtectedLength(part.stub.size()), security.authLength());
        if (SecurityFailure failure = security.Protect(out, h, part.stub)) {
            out.resize(start);
            return failure;
        }
    }
    return {};
}

const SecurityFailure &LastSecurityFailure() { return lastFailure; }

void NoteSecurityFailure(const SecurityFailure &failure) { lastFailure = failure; }

} // namespace dmi::rpc
