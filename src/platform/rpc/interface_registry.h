// The interfaces a server dispatches to, by UUID and version: a request for major.minor
// finds the registration of the same major version and a minor version at least as high.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <utility>

#include "platform/rpc/dispatch.h"
#include "platform/dce/status.h"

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
    // Changes with every registration and unregistration: a Find made when it had the value
    // it has now would give the same answer, so a connection need not look again (nor take
    // the lock every call thread would share).
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mutex_;
    std::atomic<std::uint64_t> generation_{0};
    std::map<std::pair<Uuid, std::uint16_t>, const InterfaceSpec *> specs_;
};

} // namespace dmi::rpc
