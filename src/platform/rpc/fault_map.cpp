#include "platform/rpc/fault_map.h"

#include <iterator>

#include "platform/rpc/pdu.h"

namespace dmi::rpc {
namespace {

struct FaultRow {
    std::uint32_t wire;
    RpcStatus status;
};

// Read in both directions: a received code becomes the status; a raised status is sent as
// the code. Statuses not listed travel as themselves (what Windows-compatible servers do
// with a status raised by a stub, 1783 bad stub data among them).
constexpr FaultRow kFaultTable[] = {
    {nca::kCommFailure, RPC_S_COMM_FAILURE},
    {nca::kOpRangeError, RPC_S_PROCNUM_OUT_OF_RANGE},
    {nca::kUnknownInterface, RPC_S_UNKNOWN_IF},
    {nca::kProtocolError, RPC_S_PROTOCOL_ERROR},
    {nca::kServerTooBusy, RPC_S_SERVER_TOO_BUSY},
    {nca::kStringTooLong, RPC_S_STRING_TOO_LONG},
    {nca::kUnsupportedType, RPC_S_UNSUPPORTED_TYPE},
    {nca::kIntDivByZero, RPC_S_ZERO_DIVIDE},
    {nca::kAddressError, RPC_S_ADDRESS_ERROR},
    {nca::kInvalidTag, RPC_S_INVALID_TAG},
    {nca::kInvalidBound, RPC_S_INVALID_BOUND},
    {nca::kCancel, RPC_S_CALL_CANCELLED},
    {nca::kUnspecified, RPC_S_CALL_FAILED},
    {nca::kRemoteNoMemory, ERROR_NOT_ENOUGH_SERVER_MEMORY},
    {nca::kContextMismatch, ERROR_INVALID_HANDLE},
    // Received only: the server restarted or lost our state; the call did not complete.
    {nca::kWrongBootTime, RPC_S_CALL_FAILED},
    {nca::kYouCrashed, RPC_S_CALL_FAILED},
    {nca::kOutArgsTooBig, ERROR_NOT_ENOUGH_SERVER_MEMORY},
};

} // namespace

RpcStatus StatusFromFault(std::uint32_t code) noexcept {
    for (const FaultRow &row : kFaultTable)
        if (row.wire == code) return row.status;
    return code;
}

std::uint32_t FaultFromStatus(RpcStatus status) noexcept {
    for (const FaultRow &row : kFaultTable)
        if (row.status == status) return row.wire;
    return status;
}

RpcStatus StatusFromBindNak(std::uint16_t reason) noexcept {
    switch (reason) {
    case bindnak::kTemporaryCongestion: return RPC_S_SERVER_TOO_BUSY;
    case bindnak::kLocalLimitExceeded: return RPC_S_SERVER_TOO_BUSY;
    case bindnak::kProtocolVersionNotSupported: return RPC_S_PROTOCOL_ERROR;
    case bindnak::kAuthenticationTypeNotRecognized: return RPC_S_UNKNOWN_AUTHN_SERVICE;
    case bindnak::kInvalidChecksum: return ERROR_ACCESS_DENIED;
    default: return RPC_S_CALL_FAILED_DNE;
    }
}

RpcStatus StatusFromContextRejection(std::uint16_t result, std::uint16_t reason) noexcept {
    if (result == context::kAcceptance) return RPC_S_OK;
    switch (reason) {
    case context::kAbstractSyntaxNotSupported: return RPC_S_UNKNOWN_IF;
    case context::kTransferSyntaxesNotSupported: return RPC_S_UNSUPPORTED_TRANS_SYN;
    case context::kLocalLimitExceeded: return RPC_S_SERVER_TOO_BUSY;
    default: return RPC_S_CALL_FAILED_DNE;
    }
}

} // namespace dmi::rpc
