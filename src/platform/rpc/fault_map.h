// The one table between the codes that travel in fault PDUs, bind_nak reasons and context
// rejections, and the statuses this runtime reports.
#pragma once

#include <cstdint>

#include "platform/dce/status.h"

namespace dmi::rpc {

// Codes of the DCE fault and reject sets that appear in fault PDUs.
namespace nca {
inline constexpr std::uint32_t kCommFailure = 0x1c010001;
inline constexpr std::uint32_t kOpRangeError = 0x1c010002;
inline constexpr std::uint32_t kUnknownInterface = 0x1c010003;
inline constexpr std::uint32_t kWrongBootTime = 0x1c010006;
inline constexpr std::uint32_t kYouCrashed = 0x1c010009;
inline constexpr std::uint32_t kProtocolError = 0x1c01000b;
inline constexpr std::uint32_t kOutArgsTooBig = 0x1c010013;
inline constexpr std::uint32_t kServerTooBusy = 0x1c010014;
inline constexpr std::uint32_t kStringTooLong = 0x1c010015;
inline constexpr std::uint32_t kUnsupportedType = 0x1c010017;
inline constexpr std::uint32_t kIntDivByZero = 0x1c000001;
inline constexpr std::uint32_t kAddressError = 0x1c000002;
inline constexpr std::uint32_t kInvalidTag = 0x1c000006;
inline constexpr std::uint32_t kInvalidBound = 0x1c000007;
inline constexpr std::uint32_t kCancel = 0x1c00000d;
inline constexpr std::uint32_t kUnspecified = 0x1c000012;
inline constexpr std::uint32_t kRemoteNoMemory = 0x1c000018;
inline constexpr std::uint32_t kContextMismatch = 0x1c00001a;
inline constexpr std::uint32_t kNdr = 0x000006f7;
// Codes that are statuses already.
inline constexpr std::uint32_t kAccessDenied = 0x00000005;
inline constexpr std::uint32_t kSecPkgError = 0x00000721;
} // namespace nca

// A fault code received from a peer as the status the caller sees. Codes outside the table
// are statuses already and pass unchanged.
RpcStatus StatusFromFault(std::uint32_t faultCode) noexcept;
// A status raised on the server as the code its fault carries.
std::uint32_t FaultFromStatus(RpcStatus status) noexcept;
// A bind_nak reason as the status of the call that needed the bind.
RpcStatus StatusFromBindNak(std::uint16_t reason) noexcept;
// A rejected presentation context (its result and reason) as the status of the call.
RpcStatus StatusFromContextRejection(std::uint16_t result, std::uint16_t reason) noexcept;

} // namespace dmi::rpc
