// The interfaces a server dispatches to, by UUID and version: a request for major.minor
// finds the registration of the same major version and a minor version at least as high.
#pragma once

#include <map>
#include <shared_mutex>
#include <utility>

#include "platform/rpc/dispatch.h"
#include "platform/rpc/status.h"

namespace dmi::rpc {

class InterfaceRegistry {
public:
    // RPC_S_OK for a spec registered again; RPC_S_TYPE_ALREADY_REGISTERED for a second spec
    // of the same UUID and major version.
    RpcStatus Register(const InterfaceSpec *spec);
    // RPC_S_UNKNOWN_IF when it is not registered. Calls already dispatched finish.
    RpcStatus Unregister(const InterfaceSpec *spec);
    void UnregisterAll();
    const InterfaceSpec *Find(const SyntaxId &requested) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::pair<Uuid, std::uint16_t>, const InterfaceSpec *> specs_;
};

} // namespace dmi::rpc
