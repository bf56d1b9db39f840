// Status codes of the RPC runtime, with the values Windows-compatible runtimes report, and
// the exception that carries one through a call.
#pragma once

#include <cstdint>
#include <exception>

namespace dmi::rpc {

using RpcStatus = std::uint32_t;

inline constexpr RpcStatus RPC_S_OK = 0;
inline constexpr RpcStatus ERROR_ACCESS_DENIED = 5;
inline constexpr RpcStatus ERROR_INVALID_HANDLE = 6;
inline constexpr RpcStatus ERROR_OUTOFMEMORY = 14;
inline constexpr RpcStatus ERROR_INVALID_PARAMETER = 87;
inline constexpr RpcStatus ERROR_MAX_THRDS_REACHED = 164;
inline constexpr RpcStatus ERROR_NOT_ENOUGH_SERVER_MEMORY = 1130;
inline constexpr RpcStatus RPC_S_INVALID_STRING_BINDING = 1700;
inline constexpr RpcStatus RPC_S_WRONG_KIND_OF_BINDING = 1701;
inline constexpr RpcStatus RPC_S_INVALID_BINDING = 1702;
inline constexpr RpcStatus RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
inline constexpr RpcStatus RPC_S_INVALID_RPC_PROTSEQ = 1704;
inline constexpr RpcStatus RPC_S_INVALID_STRING_UUID = 1705;
inline constexpr RpcStatus RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr RpcStatus RPC_S_INVALID_NET_ADDR = 1707;
inline constexpr RpcStatus RPC_S_NO_ENDPOINT_FOUND = 1708;
inline constexpr RpcStatus RPC_S_INVALID_TIMEOUT = 1709;
inline constexpr RpcStatus RPC_S_OBJECT_NOT_FOUND = 1710;
inline constexpr RpcStatus RPC_S_ALREADY_REGISTERED = 1711;
inline constexpr RpcStatus RPC_S_TYPE_ALREADY_REGISTERED = 1712;
inline constexpr RpcStatus RPC_S_ALREADY_LISTENING = 1713;
inline constexpr RpcStatus RPC_S_NO_PROTSEQS_REGISTERED = 1714;
inline constexpr RpcStatus RPC_S_NOT_LISTENING = 1715;
inline constexpr RpcStatus RPC_S_UNKNOWN_MGR_TYPE = 1716;
inline constexpr RpcStatus RPC_S_UNKNOWN_IF = 1717;
inline constexpr RpcStatus RPC_S_NO_BINDINGS = 1718;
inline constexpr RpcStatus RPC_S_NO_PROTSEQS = 1719;
inline constexpr RpcStatus RPC_S_CANT_CREATE_ENDPOINT = 1720;
inline constexpr RpcStatus RPC_S_OUT_OF_RESOURCES = 1721;
inline constexpr RpcStatus RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr RpcStatus RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr RpcStatus RPC_S_INVALID_NETWORK_OPTIONS = 1724;
inline constexpr RpcStatus RPC_S_NO_CALL_ACTIVE = 1725;
inline constexpr RpcStatus RPC_S_CALL_FAILED = 1726;
inline constexpr RpcStatus RPC_S_CALL_FAILED_DNE = 1727;
inline constexpr RpcStatus RPC_S_PROTOCOL_ERROR = 1728;
inline constexpr RpcStatus RPC_S_UNSUPPORTED_TRANS_SYN = 1730;
inline constexpr RpcStatus RPC_S_UNSUPPORTED_TYPE = 1732;
inline constexpr RpcStatus RPC_S_INVALID_TAG = 1733;
inline constexpr RpcStatus RPC_S_INVALID_BOUND = 1734;
inline constexpr RpcStatus RPC_S_NO_ENTRY_NAME = 1735;
inline constexpr RpcStatus RPC_S_INVALID_NAME_SYNTAX = 1736;
inline constexpr RpcStatus RPC_S_UNSUPPORTED_NAME_SYNTAX = 1737;
inline constexpr RpcStatus RPC_S_UUID_NO_ADDRESS = 1739;
inline constexpr RpcStatus RPC_S_DUPLICATE_ENDPOINT = 1740;
inline constexpr RpcStatus RPC_S_UNKNOWN_AUTHN_TYPE = 1741;
inline constexpr RpcStatus RPC_S_MAX_CALLS_TOO_SMALL = 1742;
inline constexpr RpcStatus RPC_S_STRING_TOO_LONG = 1743;
inline constexpr RpcStatus RPC_S_PROTSEQ_NOT_FOUND = 1744;
inline constexpr RpcStatus RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr RpcStatus RPC_S_BINDING_HAS_NO_AUTH = 1746;
inline constexpr RpcStatus RPC_S_UNKNOWN_AUTHN_SERVICE = 1747;
inline constexpr RpcStatus RPC_S_UNKNOWN_AUTHN_LEVEL = 1748;
inline constexpr RpcStatus RPC_S_INVALID_AUTH_IDENTITY = 1749;
inline constexpr RpcStatus RPC_S_UNKNOWN_AUTHZ_SERVICE = 1750;
inline constexpr RpcStatus EPT_S_INVALID_ENTRY = 1751;
inline constexpr RpcStatus EPT_S_CANT_PERFORM_OP = 1752;
inline constexpr RpcStatus EPT_S_NOT_REGISTERED = 1753;
inline constexpr RpcStatus RPC_S_NOTHING_TO_EXPORT = 1754;
inline constexpr RpcStatus RPC_S_INCOMPLETE_NAME = 1755;
inline constexpr RpcStatus RPC_S_INVALID_VERS_OPTION = 1756;
inline constexpr RpcStatus RPC_S_NO_MORE_MEMBERS = 1757;
inline constexpr RpcStatus RPC_S_NOT_ALL_OBJS_UNEXPORTED = 1758;
inline constexpr RpcStatus RPC_S_INTERFACE_NOT_FOUND = 1759;
inline constexpr RpcStatus RPC_S_INTERNAL_ERROR = 1766;
inline constexpr RpcStatus RPC_S_ZERO_DIVIDE = 1767;
inline constexpr RpcStatus RPC_S_ADDRESS_ERROR = 1768;
inline constexpr RpcStatus RPC_S_CALL_CANCELLED = 1818;
inline constexpr RpcStatus RPC_S_COMM_FAILURE = 1820;
inline constexpr RpcStatus RPC_S_SEC_PKG_ERROR = 1825;
inline constexpr RpcStatus RPC_X_NULL_REF_POINTER = 1780;
inline constexpr RpcStatus RPC_X_ENUM_VALUE_OUT_OF_RANGE = 1781;
inline constexpr RpcStatus RPC_X_BYTE_COUNT_TOO_SMALL = 1782;
inline constexpr RpcStatus RPC_X_BAD_STUB_DATA = 1783;
inline constexpr RpcStatus RPC_S_CALL_IN_PROGRESS = 1791;
inline constexpr RpcStatus RPC_S_NO_MORE_BINDINGS = 1806;

// The exception that carries an RPC status out of the runtime and the stubs.
class RpcException : public std::exception {
public:
    explicit RpcException(RpcStatus status) noexcept : status_(status) {}
    RpcStatus status() const noexcept { return status_; }
    const char *what() const noexcept override { return "RPC failure"; }

private:
    RpcStatus status_;
};

[[noreturn]] inline void RpcRaiseException(RpcStatus status) { throw RpcException(status); }

} // namespace dmi::rpc
