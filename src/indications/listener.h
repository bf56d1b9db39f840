// The library's indication listener: the process's RPC server with the indication
// interface registered, on every protocol sequence of the runtime, its bindings in the
// endpoint map of this host. ListenerBindings holds the server's binding vector while the
// listener is started.
#pragma once

#include <atomic>

#include "dmi/dmi.h"
#include "platform/rpc/api.h"

namespace dmi::indications {

// Filled and emptied only under the exclusive library lock; read under either lock.
std::atomic<rpc::RPC_BINDING_VECTOR *> &ListenerBindings() noexcept;

DmiErrorStatus RegisterListener(rpc::RPC_IF_HANDLE ifSpec, std::atomic<rpc::RPC_BINDING_VECTOR *> &slot) noexcept;
DmiErrorStatus UnregisterListener(rpc::RPC_IF_HANDLE ifSpec, std::atomic<rpc::RPC_BINDING_VECTOR *> &slot) noexcept;

} // namespace dmi::indications
