// The translation of platform and RPC statuses into DMI error codes, and the guarded region
// around every call to a provider.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/dce/status.h"

namespace dmi::frame {

// A lookup by exact value; every status it does not list gives DMIERR_RPC_OTHER_FAILURE.
DmiErrorStatus MapRpcStatus(std::uint32_t status) noexcept;

// What a provider-calling function returns in place of "server can't be reached".
constexpr DmiErrorStatus RewriteUnreachable(DmiErrorStatus status) noexcept {
    return status == DMIERR_RPC_SERVER_UNREACHABLE ? DMIERR_SP_INACTIVE : status;
}

// Runs one provider call; its result is the provider's status, or the translation of the
// status that an exception leaving the call carried. Anything thrown that carries no RPC
// status is "any other failure". Nothing escapes.
template <class Call>
DmiErrorStatus GuardedProviderCall(Call &&call) noexcept {
    try {
        return call();
    } catch (const rpc::RpcException &e) {
        return MapRpcStatus(e.status());
    } catch (...) {
        return DMIERR_RPC_OTHER_FAILURE;
    }
}

} // namespace dmi::frame
