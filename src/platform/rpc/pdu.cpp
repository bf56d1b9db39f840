#include "platform/rpc/pdu.h"

#include <algorithm>

namespace dmi::rpc {
namespace {

constexpr std::size_t kAuthVerifierHeader = kSecTrailerSize;

void PutU16(std::uint8_t *at, std::uint16_t v) noexcept {
    at[0] = std::uint8_t(v);
    at[1] = std::uint8_t(v >> 8);
}

void PutU32(std::uint8_t *at, std::uint32_t v) noexcept {
    PutU16(at, std::uint16_t(v));
    PutU16(at + 2, std::uint16_t(v >> 16));
}

std::size_t BeginPdu(Octets &out, PduType type, std::uint8_t flags, std::uint32_t callId) {
    std::size_t start = out.size();
    OctetWriter w(out);
    w.u8(5);
    w.u8(0);
    w.u8(std::uint8_t(type));
    w.u8(flags);
    w.bytes(kLocalDataRep);
    w.u16(0); // fragment length, patched by EndPdu
    w.u16(0);
    w.u32(callId);
    return start;
}

void EndPdu(Octets &out, std::size_t start) {
    OctetWriter(out).patchU16(start + 8, std::uint16_t(out.size() - start));
}

// The octets of a PDU's body, without its authentication trailer.
std::span<const std::uint8_t> Body(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    std::size_t end = h.fragLength;
    if (h.authLength) end -= h.authLength + kAuthVerifierHeader;
    return pdu.subspan(0, std::min(end, pdu.size()));
}

} // namespace

HeaderStatus ParseHeader(std::span<const std::uint8_t> in, PduHeader &h) {
    if (in.size() < kHeaderSize) return HeaderStatus::NeedMore;
    if (in[0] != 5 || in[1] != 0) return HeaderStatus::Malformed;
    h.type = PduType(in[2]);
    h.flags = in[3];
    std::copy(in.begin() + 4, in.begin() + 8, h.dataRep.begin());
    OctetReader r(in.subspan(8, 8), h.littleEndian());
    h.fragLength = r.u16();
    h.authLength = r.u16();
    h.callId = r.u32();
    if (h.fragLength < kHeaderSize) return HeaderStatus::Malformed;
    if (h.authLength && std::size_t(h.authLength) + kAuthVerifierHeader + kHeaderSize > h.fragLength)
        return HeaderStatus::Malformed;
    return HeaderStatus::Complete;
}

void AppendBind(Octets &out, PduType type, std::uint32_t callId, const BindBody &b) {
    std::size_t start = BeginPdu(out, type, pfc::kFirstFrag | pfc::kLastFrag, callId);
    OctetWriter w(out);
    w.u16(b.maxXmitFrag);
    w.u16(b.maxRecvFrag);
    w.u32(b.assocGroup);
    w.u8(std::uint8_t(b.contexts.size()));
    w.zeros(3);
    for (const ContextElement &c : b.contexts) {
        w.u16(c.id);
        w.u8(std::uint8_t(c.transfers.size()));
        w.u8(0);
        WriteSyntax(w, c.abstract);
        for (const SyntaxId &t : c.transfers) WriteSyntax(w, t);
    }
    EndPdu(out, start);
}

void AppendBindAck(Octets &out, PduType type, std::uint32_t callId, const BindAckBody &b) {
    std::size_t start = BeginPdu(out, type, pfc::kFirstFrag | pfc::kLastFrag, callId);
    OctetWriter w(out);
    w.u16(b.maxXmitFrag);
    w.u16(b.maxRecvFrag);
    w.u32(b.assocGroup);
    if (b.secondaryAddress.empty()) {
        w.u16(0);
    } else {
        w.u16(std::uint16_t(b.secondaryAddress.size() + 1));
        w.bytes({reinterpret_cast<const std::uint8_t *>(b.secondaryAddress.data()), b.secondaryAddress.size()});
        w.u8(0);
    }
    w.alignFrom(start, 4);
    w.u8(std::uint8_t(b.results.size()));
    w.zeros(3);
    for (const ContextResult &r : b.results) {
        w.u16(r.result);
        w.u16(r.reason);
        WriteSyntax(w, r.transfer);
    }
    EndPdu(out, start);
}

void AppendBindNak(Octets &out, std::uint32_t callId, std::uint16_t reason) {
    std::size_t start = BeginPdu(out, PduType::BindNak, pfc::kFirstFrag | pfc::kLastFrag, callId);
    OctetWriter w(out);
    w.u16(reason);
    w.u8(1); // one protocol version supported: 5.0
    w.u8(5);
    w.u8(0);
    w.alignFrom(start, 4);
    EndPdu(out, start);
}

namespace {

// The 16-octet common header, little-endian, at the start of `at`.
void PutCommonHeader(std::uint8_t *at, PduType type, std::uint8_t flags, std::size_t fragLength,
                     std::uint32_t callId, std::uint16_t authLength = 0) noexcept {
    at[0] = 5;
    at[1] = 0;
    at[2] = std::uint8_t(type);
    at[3] = flags;
    std::copy(kLocalDataRep.begin(), kLocalDataRep.end(), at + 4);
    PutU16(at + 8, std::uint16_t(fragLength));
    PutU16(at + 10, authLength);
    PutU32(at + 12, callId);
}

} // namespace

RequestHeader EncodeRequestHeader(std::uint32_t callId, std::uint8_t flags, std::uint32_t allocHint,
                                  std::uint16_t contextId, std::uint16_t opnum, std::size_t stubLength,
                                  std::uint16_t authLength) noexcept {
    RequestHeader h;
    PutCommonHeader(h.data(), PduType::Request, flags, kRequestHeaderSize + stubLength, callId, authLength);
    PutU32(&h[16], allocHint);
    PutU16(&h[20], contextId);
    PutU16(&h[22], opnum);
    return h;
}

ResponseHeader EncodeResponseHeader(std::uint32_t callId, std::uint8_t flags, std::uint32_t allocHint,
                                    std::uint16_t contextId, std::size_t stubLength,
                                    std::uint16_t authLength) noexcept {
    ResponseHeader h;
    PutCommonHeader(h.data(), PduType::Response, flags, kResponseHeaderSize + stubLength, callId, authLength);
    PutU32(&h[16], allocHint);
    PutU16(&h[20], contextId);
    h[22] = 0; // cancel count
    h[23] = 0;
    return h;
}

FaultPdu EncodeFault(std::uint32_t callId, std::uint16_t contextId, std::uint32_t status, bool didNotExecute) noexcept {
    FaultPdu f{};
    std::uint8_t flags = pfc::kFirstFrag | pfc::kLastFrag | (didNotExecute ? pfc::kDidNotExecute : 0);
    PutCommonHeader(f.data(), PduType::Fault, flags, kFaultSize, callId);
    PutU32(&f[16], 0); // alloc hint
    PutU16(&f[20], contextId);
    PutU32(&f[24], status); // after the cancel count and a reserved octet; 4 reserved octets follow
    return f;
}

void AppendRequest(Octets &out, std::uint32_t callId, std::uint8_t flags, std::uint32_t allocHint,
                   std::uint16_t contextId, std::uint16_t opnum, std::span<const std::uint8_t> stub) {
    RequestHeader h = EncodeRequestHeader(callId, flags, allocHint, contextId, opnum, stub.size());
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), stub.begin(), stub.end());
}

void AppendResponse(Octets &out, std::uint32_t callId, std::uint8_t flags, std::uint32_t allocHint,
                    std::uint16_t contextId, std::span<const std::uint8_t> stub) {
    ResponseHeader h = EncodeResponseHeader(callId, flags, allocHint, contextId, stub.size());
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), stub.begin(), stub.end());
}

void AppendFault(Octets &out, std::uint32_t callId, std::uint16_t contextId, std::uint32_t status,
                 bool didNotExecute) {
    FaultPdu f = EncodeFault(callId, contextId, status, didNotExecute);
    out.insert(out.end(), f.begin(), f.end());
}

void AppendHeaderOnly(Octets &out, PduType type, std::uint32_t callId, std::uint8_t flags) {
    std::size_t start = BeginPdu(out, type, flags, callId);
    EndPdu(out, start);
}

void WriteSecTrailer(std::uint8_t *at, const SecTrailer &t) noexcept {
    at[0] = std::uint8_t(t.type);
    at[1] = std::uint8_t(t.level);
    at[2] = t.padLength;
    at[3] = 0;
    PutU32(at + 4, t.contextId);
}

void AppendAuth(Octets &out, std::size_t start, SecTrailer trailer, std::span<const std::uint8_t> value) {
    OctetWriter w(out);
    std::size_t before = out.size();
    w.alignFrom(start, 4);
    trailer.padLength = std::uint8_t(out.size() - before);
    std::size_t at = out.size();
    w.zeros(kSecTrailerSize);
    WriteSecTrailer(&out[at], trailer);
    w.bytes(value);
    w.patchU16(start + 10, std::uint16_t(value.size()));
    EndPdu(out, start);
}

void AppendAuth3(Octets &out, std::uint32_t callId, const SecTrailer &trailer, std::span<const std::uint8_t> value) {
    std::size_t start = BeginPdu(out, PduType::Auth3, pfc::kFirstFrag | pfc::kLastFrag, callId);
    OctetWriter(out).zeros(4);
    AppendAuth(out, start, trailer, value);
}

std::optional<AuthView> ParseAuth(const PduHeader &h, std::span<const std::uint8_t> pdu, std::size_t bodyStart) {
    if (!h.authLength || pdu.size() < h.fragLength) return std::nullopt;
    AuthView v;
    v.trailerAt = std::size_t(h.fragLength) - h.authLength - kSecTrailerSize; // ParseHeader saw it fit
    OctetReader r(pdu.subspan(v.trailerAt, kSecTrailerSize), h.littleEndian());
    v.trailer.type = AuthnType(r.u8());
    v.trailer.level = AuthnLevel(r.u8());
    v.trailer.padLength = r.u8();
    r.skip(1);
    v.trailer.contextId = r.u32();
    if (v.trailerAt < bodyStart || v.trailerAt - bodyStart < v.trailer.padLength) return std::nullopt;
    v.value = pdu.subspan(v.trailerAt + kSecTrailerSize, h.authLength);
    return v;
}

std::optional<BindBody> ParseBind(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    OctetReader r(Body(h, pdu), h.littleEndian());
    r.skip(kHeaderSize);
    BindBody b;
    b.maxXmitFrag = r.u16();
    b.maxRecvFrag = r.u16();
    b.assocGroup = r.u32();
    std::uint8_t n = r.u8();
    r.skip(3);
    for (unsigned i = 0; i < n && !r.failed(); ++i) {
        ContextElement c;
        c.id = r.u16();
        std::uint8_t transfers = r.u8();
        r.skip(1);
        c.abstract = ReadSyntax(r);
        if (transfers == 0) return std::nullopt;
        for (unsigned t = 0; t < transfers && !r.failed(); ++t) c.transfers.push_back(ReadSyntax(r));
        b.contexts.push_back(std::move(c));
    }
    if (r.failed()) return std::nullopt;
    return b;
}

std::optional<BindAckBody> ParseBindAck(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    OctetReader r(Body(h, pdu), h.littleEndian());
    r.skip(kHeaderSize);
    BindAckBody b;
    b.maxXmitFrag = r.u16();
    b.maxRecvFrag = r.u16();
    b.assocGroup = r.u32();
    std::uint16_t addrLen = r.u16();
    auto addr = r.bytes(addrLen);
    if (!addr.empty()) b.secondaryAddress.assign(addr.begin(), addr.end() - (addr.back() == 0 ? 1 : 0));
    r.alignTo(4);
    std::uint8_t n = r.u8();
    r.skip(3);
    for (unsigned i = 0; i < n && !r.failed(); ++i) {
        ContextResult c;
        c.result = r.u16();
        c.reason = r.u16();
        c.transfer = ReadSyntax(r);
        b.results.push_back(c);
    }
    if (r.failed()) return std::nullopt;
    return b;
}

std::optional<std::uint16_t> ParseBindNak(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    OctetReader r(Body(h, pdu), h.littleEndian());
    r.skip(kHeaderSize);
    std::uint16_t reason = r.u16();
    if (r.failed()) return std::nullopt;
    return reason;
}

std::optional<RequestView> ParseRequest(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    auto body = Body(h, pdu);
    OctetReader r(body, h.littleEndian());
    r.skip(kHeaderSize);
    RequestView v;
    v.allocHint = r.u32();
    v.contextId = r.u16();
    v.opnum = r.u16();
    if (h.flags & pfc::kObjectUuid) v.object = ReadUuid(r);
    if (r.failed()) return std::nullopt;
    v.stub = body.subspan(r.pos());
    return v;
}

std::optional<ResponseView> ParseResponse(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    auto body = Body(h, pdu);
    OctetReader r(body, h.littleEndian());
    r.skip(kHeaderSize);
    ResponseView v;
    v.allocHint = r.u32();
    v.contextId = r.u16();
    v.cancelCount = r.u8();
    r.skip(1);
    if (r.failed()) return std::nullopt;
    v.stub = body.subspan(r.pos());
    return v;
}

std::optional<FaultView> ParseFault(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    OctetReader r(Body(h, pdu), h.littleEndian());
    r.skip(kHeaderSize);
    r.skip(4);
    FaultView v;
    v.contextId = r.u16();
    r.skip(2);
    v.status = r.u32();
    v.didNotExecute = h.flags & pfc::kDidNotExecute;
    // Some peers leave out the final reserved field; the status is all that matters.
    if (r.failed()) return std::nullopt;
    return v;
}

namespace {

// Room for every fragment of `stub` at once.
void ReserveFragments(Octets &out, const Fragments &fragments, std::size_t headerSize, std::size_t stubLength) {
    out.reserve(out.size() + fragments.count() * headerSize + stubLength);
}

} // namespace

void AppendRequestFragments(Octets &out, std::uint32_t callId, std::uint16_t contextId, std::uint16_t opnum,
                            std::size_t maxFrag, std::span<const std::uint8_t> stub) {
    Fragments fragments(stub, maxFrag, kRequestHeaderSize);
    ReserveFragments(out, fragments, kRequestHeaderSize, stub.size());
    for (FragmentPart part; fragments.Next(part);)
        AppendRequest(out, callId, part.flags, std::uint32_t(stub.size()), contextId, opnum, part.stub);
}

void AppendResponseFragments(Octets &out, std::uint32_t callId, std::uint16_t contextId, std::size_t maxFrag,
                             std::span<const std::uint8_t> stub) {
    Fragments fragments(stub, maxFrag, kResponseHeaderSize);
    ReserveFragments(out, fragments, kResponseHeaderSize, stub.size());
    for (FragmentPart part; fragments.Next(part);)
        AppendResponse(out, callId, part.flags, std::uint32_t(stub.size()), contextId, part.stub);
}

} // namespace dmi::rpc
