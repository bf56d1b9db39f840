#include "platform/rpc/interface_registry.h"

#include <mutex>

namespace dmi::rpc {

RpcStatus InterfaceRegistry::Register(const InterfaceSpec *spec) {
    if (!spec) return ERROR_INVALID_PARAMETER;
    std::unique_lock g(mutex_);
    auto [it, added] = specs_.emplace(std::pair(spec->id.uuid, spec->id.major), spec);
    if (!added && it->second != spec) return RPC_S_TYPE_ALREADY_REGISTERED;
    generation_.fetch_add(1, std::memory_order_release);
    return RPC_S_OK;
}

RpcStatus InterfaceRegistry::Unregister(const InterfaceSpec *spec) {
    if (!spec) return ERROR_INVALID_PARAMETER;
    std::unique_lock g(mutex_);
    auto it = specs_.find(std::pair(spec->id.uuid, spec->id.major));
    if (it == specs_.end() || it->second != spec) return RPC_S_UNKNOWN_IF;
    specs_.erase(it);
    generation_.fetch_add(1, std::memory_order_release);
    return RPC_S_OK;
}

void InterfaceRegistry::UnregisterAll() {
    std::unique_lock g(mutex_);
    specs_.clear();
    generation_.fetch_add(1, std::memory_order_release);
}

const InterfaceSpec *InterfaceRegistry::Find(const SyntaxId &requested) const {
    std::shared_lock g(mutex_);
    auto it = specs_.find(std::pair(requested.uuid, requested.major));
    if (it == specs_.end() || it->second->id.minor < requested.minor) return nullptr;
    return it->second;
}

} // namespace dmi::rpc
