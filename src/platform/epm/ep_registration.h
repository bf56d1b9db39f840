// Registering a server's bindings with the endpoint mapper of this host, under the
// platform's names. The bindings' endpoints (TCP ports, socket names) go into the map with
// one entry per binding and object UUID; the entries die with this process, and are made
// again at a mapper that restarts while they are registered (registration_keeper.h).
#pragma once

#include "platform/epm/registration_keeper.h"
#include "platform/rpc/api.h"

namespace dmi::rpc {

struct UUID_VECTOR {
    std::uint32_t Count;
    rpc::Uuid *Uuid[1];
};

// EPT_S_CANT_PERFORM_OP when no endpoint mapper answers; epm::LastMapperFailureText() then
// says to start one.
RPC_STATUS RpcEpRegisterNoReplaceA(RPC_IF_HANDLE ifSpec, RPC_BINDING_VECTOR *bindingVector, UUID_VECTOR *uuidVector,
                                   unsigned char *annotation) noexcept;
RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE ifSpec, RPC_BINDING_VECTOR *bindingVector, UUID_VECTOR *uuidVector) noexcept;

namespace epm {
// RpcEpRegisterNoReplaceA with a choice of when the registration is kept: with
// KeepWhen::Always, EPT_S_CANT_PERFORM_OP (no mapper now) still leaves it to be made when a
// mapper starts. RpcEpUnregister ends it.
RPC_STATUS RegisterBindings(RPC_IF_HANDLE ifSpec, RPC_BINDING_VECTOR *bindingVector, UUID_VECTOR *uuidVector,
                            const unsigned char *annotation, KeepWhen when) noexcept;
} // namespace epm

} // namespace dmi::rpc
