// How the codec refuses: every failure leaves as an RpcException carrying its status, which a
// stub lets travel on as the call's failure. Callers that speak statuses use StatusOf.
#pragma once

#include <new>

#include "platform/dce/status.h"

namespace dmi::ndr {

using rpc::RpcStatus;

[[noreturn]] inline void Refuse(RpcStatus status) { rpc::RpcRaiseException(status); }

template <class Work>
RpcStatus StatusOf(Work &&work) noexcept {
    try {
        work();
        return rpc::RPC_S_OK;
    } catch (const rpc::RpcException &failure) {
        return failure.status();
    } catch (const std::bad_alloc &) {
        return rpc::ERROR_OUTOFMEMORY;
    }
}

} // namespace dmi::ndr
