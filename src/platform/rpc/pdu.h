// Connection-oriented PDUs (protocol version 5.0): encoding and parsing, no I/O. Every
// parser takes one whole fragment, header included, and returns nothing when the fragment
// is not a well-formed PDU of that type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/fragments.h"
#include "platform/rpc/octets.h"
#include "platform/rpc/security.h"
#include "platform/rpc/uuid.h"

namespace dmi::rpc {

enum class PduType : std::uint8_t {
    Request = 0,
    Response = 2,
    Fault = 3,
    Bind = 11,
    BindAck = 12,
    BindNak = 13,
    AlterContext = 14,
    AlterContextResp = 15,
    Auth3 = 16,
    Shutdown = 17,
    CoCancel = 18,
    Orphaned = 19,
};

namespace pfc {
inline constexpr std::uint8_t kFirstFrag = 0x01;
inline constexpr std::uint8_t kLastFrag = 0x02;
inline constexpr std::uint8_t kPendingCancel = 0x04;
// The same bit on bind, bind_ack, alter_context and alter_context_resp: the sender signs
// the headers and the security trailer of protected fragments too.
inline constexpr std::uint8_t kSupportHeaderSign = 0x04;
inline constexpr std::uint8_t kConcMpx = 0x10;
inline constexpr std::uint8_t kDidNotExecute = 0x20;
inline constexpr std::uint8_t kMaybe = 0x40;
inline constexpr std::uint8_t kObjectUuid = 0x80;
} // namespace pfc

inline constexpr std::size_t kHeaderSize = 16;
// Every peer must receive fragments this large whatever it negotiated (binds among them);
// smaller negotiated sizes bind only what is sent.
inline constexpr std::size_t kMustReceiveFragment = 1432;
inline constexpr std::size_t kRequestHeaderSize = 24;
inline constexpr std::size_t kResponseHeaderSize = 24;
inline constexpr std::size_t kFaultSize = 32;
// Little-endian integers, ASCII characters, IEEE floating point: what this runtime sends.
inline constexpr std::array<std::uint8_t, 4> kLocalDataRep{0x10, 0x00, 0x00, 0x00};

struct PduHeader {
    PduType type{};
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 4> dataRep{};
    std::uint16_t fragLength = 0;
    std::uint16_t authLength = 0;
    std::uint32_t callId = 0;

    bool littleEndian() const noexcept { return (dataRep[0] & 0xf0) == 0x10; }
    bool first() const noexcept { return flags & pfc::kFirstFrag; }
    bool last() const noexcept { return flags & pfc::kLastFrag; }
};

enum class HeaderStatus { Complete, NeedMore, Malformed };
// Reads the 16-octet common header from the start of `in`. Malformed: not version 5.0, a
// fragment length shorter than the header, or an authentication trailer that cannot fit.
HeaderStatus ParseHeader(std::span<const std::uint8_t> in, PduHeader &out);

// Results and reasons of presentation context negotiation.
namespace context {
inline constexpr std::uint16_t kAcceptance = 0;
inline constexpr std::uint16_t kUserRejection = 1;
inline constexpr std::uint16_t kProviderRejection = 2;
inline constexpr std::uint16_t kNegotiateAck = 3;
inline constexpr std::uint16_t kReasonNotSpecified = 0;
inline constexpr std::uint16_t kAbstractSyntaxNotSupported = 1;
inline constexpr std::uint16_t kTransferSyntaxesNotSupported = 2;
inline constexpr std::uint16_t kLocalLimitExceeded = 3;
} // namespace context

// Reasons a whole bind is refused.
namespace bindnak {
inline constexpr std::uint16_t kNotSpecified = 0;
inline constexpr std::uint16_t kTemporaryCongestion = 1;
inline constexpr std::uint16_t kLocalLimitExceeded = 2;
inline constexpr std::uint16_t kProtocolVersionNotSupported = 4;
inline constexpr std::uint16_t kAuthenticationTypeNotRecognized = 8;
inline constexpr std::uint16_t kInvalidChecksum = 9;
} // namespace bindnak

// The security trailer that precedes an auth_value, its auth_length octets ending the PDU.
// The stub before it is padded with padLength octets, which protection covers.
inline constexpr std::size_t kSecTrailerSize = 8;
// What the stub of a protected request or response is padded to, counted from its start.
inline constexpr std::size_t kAuthPadAlignment = 16;
struct SecTrailer {
    AuthnType type = AuthnType::None;
    AuthnLevel level = AuthnLevel::None;
    std::uint8_t padLength = 0;
    std::uint32_t contextId = 0;
};
// The trailer of a PDU whose body (the octets after its type's header) begins at `bodyStart`.
struct AuthView {
    SecTrailer trailer;
    std::size_t trailerAt = 0; // from the start of the PDU; the pad ends here
    std::span<const std::uint8_t> value;
};
// Nothing when the PDU has no trailer, or one whose pad would reach back into its header.
std::optional<AuthView> ParseAuth(const PduHeader &h, std::span<const std::uint8_t> pdu, std::size_t bodyStart);
// Pads the PDU that begins at `start` in `out` to 4 octets and appends the trailer and
// `value`, fixing its lengths (bind, bind_ack, alter_context, alter_context_resp, auth3).
void AppendAuth(Octets &out, std::size_t start, SecTrailer trailer, std::span<const std::uint8_t> value);
void WriteSecTrailer(std::uint8_t *at, const SecTrailer &trailer) noexcept;
// An auth3: the header, four octets of pad, the trailer and the third leg's token.
void AppendAuth3(Octets &out, std::uint32_t callId, const SecTrailer &trailer, std::span<const std::uint8_t> value);

struct ContextElement {
    std::uint16_t id = 0;
    SyntaxId abstract;
    std::vector<SyntaxId> transfers;
};

// bind and alter_context share one body.
struct BindBody {
    std::uint16_t maxXmitFrag = 0;
    std::uint16_t maxRecvFrag = 0;
    std::uint32_t assocGroup = 0;
    std::vector<ContextElement> contexts;
};

struct ContextResult {
    std::uint16_t result = 0;
    std::uint16_t reason = 0;
    SyntaxId transfer;
};

// bind_ack and alter_context_resp share one body.
struct BindAckBody {
    std::uint16_t maxXmitFrag = 0;
    std::uint16_t maxRecvFrag = 0;
    std::uint32_t assocGroup = 0;
    std::string secondaryAddress;
    std::vector<ContextResult> results;
};

struct RequestView {
    std::uint32_t allocHint = 0;
    std::uint16_t contextId = 0;
    std::uint16_t opnum = 0;
    std::optional<Uuid> object;
    std::span<const std::uint8_t> stub;
};

struct ResponseView {
    std::uint32_t allocHint = 0;
    std::uint16_t contextId = 0;
    std::uint8_t cancelCount = 0;
    std::span<const std::uint8_t> stub;
};

struct FaultView {
    std::uint16_t contextId = 0;
    std::uint32_t status = 0;
    bool didNotExecute = false;
};

// The header of a request or response fragment whose stub octets follow it, or a whole
// fault: written in place, for a send that takes the stub from where it already is.
// `stubLength` counts every octet after the header (pad, trailer and auth_value among them
// on a protected fragment), `authLength` the auth_value's.
using RequestHeader = std::array<std::uint8_t, kRequestHeaderSize>;
using ResponseHeader = std::array<std::uint8_t, kResponseHeaderSize>;
using FaultPdu = std::array<std::uint8_t, kFaultSize>;
RequestHeader EncodeRequestHeader(std::uint32_t callId, std::uint8_t flags, std::uint32_t allocHint,
                                  std::uint16_t contextId, std::uint16_t opnum, std::size_t stubLength,
                                  std::uint16_t authLength = 0) noexcept;
ResponseHeader EncodeResponseHeader(std::uint32_t callId, std::uint8_t flags, std::uint32_t allocHint,
                                    std::uint16_t contextId, std::size_t stubLength,
                                    std::uint16_t authLength = 0) noexcept;
FaultPdu EncodeFault(std::uint32_t callId, std::uint16_t contextId, std::uint32_t status, bool didNotExecute) noexcept;

// Encoders append one whole fragment to `out`.
void AppendBind(Octets &out, PduType type, std::uint32_t callId, const BindBody &body);
void AppendBindAck(Octets &out, PduType type, std::uint32_t callId, const BindAckBody &body);
void AppendBindNak(Octets &out, std::uint32_t callId, std::uint16_t reason);
void AppendRequest(Octets &out, std::uint32_t callId, std::uint8_t flags, std::uint32_t allocHint,
                   std::uint16_t contextId, std::uint16_t opnum, std::span<const std::uint8_t> stub);
void AppendResponse(Octets &out, std::uint32_t callId, std::uint8_t flags, std::uint32_t allocHint,
                    std::uint16_t contextId, std::span<const std::uint8_t> stub);
void AppendFault(Octets &out, std::uint32_t callId, std::uint16_t contextId, std::uint32_t status,
                 bool didNotExecute);
// shutdown, co_cancel, orphaned: a header and nothing else.
void AppendHeaderOnly(Octets &out, PduType type, std::uint32_t callId, std::uint8_t flags);

std::optional<BindBody> ParseBind(const PduHeader &h, std::span<const std::uint8_t> pdu);
std::optional<BindAckBody> ParseBindAck(const PduHeader &h, std::span<const std::uint8_t> pdu);
std::optional<std::uint16_t> ParseBindNak(const PduHeader &h, std::span<const std::uint8_t> pdu);
std::optional<RequestView> ParseRequest(const PduHeader &h, std::span<const std::uint8_t> pdu);
std::optional<ResponseView> ParseResponse(const PduHeader &h, std::span<const std::uint8_t> pdu);
std::optional<FaultView> ParseFault(const PduHeader &h, std::span<const std::uint8_t> pdu);

// A whole request or response split into fragments of at most `maxFrag` octets (Fragments),
// each with the total length as its alloc hint.
void AppendRequestFragments(Octets &out, std::uint32_t callId, std::uint16_t contextId, std::uint16_t opnum,
                            std::size_t maxFrag, std::span<const std::uint8_t> stub);
void AppendResponseFragments(Octets &out, std::uint32_t callId, std::uint16_t contextId, std::size_t maxFrag,
                             std::span<const std::uint8_t> stub);

} // namespace dmi::rpc
